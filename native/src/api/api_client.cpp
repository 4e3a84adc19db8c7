#include "api/api_client.h"

#include "config/app_config.h"
#include "core/strict_json.h"

namespace vardel {

namespace api_error {
AppError network() { return {"network", msg::kNetwork}; }
AppError server() { return {"server", msg::kServer}; }
AppError rejected() { return {"rejected", msg::kRejected}; }
AppError not_found() { return {"not_found", msg::kNotFound}; }
AppError signed_out() { return {"signed_out", msg::kSignedOut}; }
AppError not_a_member() { return {"signed_out", msg::kNotAMember}; }
AppError invalid_response() { return {"invalid_response", msg::kInvalidResponse}; }
AppError keychain_unavailable() { return {"keychain_unavailable", msg::kKeychainUnavailable}; }
AppError superseded() { return {"superseded", msg::kSuperseded}; }
}  // namespace api_error

ApiRequest& ApiRequest::header(std::string name, std::string value) {
  // A value that cannot be sent is refused by the HTTP client before anything goes out.
  request.headers.push_back({std::move(name), std::move(value)});
  return *this;
}

ApiRequest& ApiRequest::json(const Json& body) {
  header("Content-Type", "application/json");
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return *this;
}

ApiRequest& ApiRequest::drop_success_body() {
  request.skip_success_body = true;
  return *this;
}

ApiClient ApiClient::with_token(std::optional<std::string> t) const {
  ApiClient c = *this;
  c.token = std::move(t);
  return c;
}

ApiRequest ApiClient::request(std::string method, std::string_view path) const {
  ApiRequest r;
  r.http = http;
  r.request.method = std::move(method);
  r.request.url = base_url + std::string(path);
  return r;
}

Result<ApiClient> build_api_client(std::string_view base_url, std::optional<std::string> token, ApiTimeouts timeouts) {
  http::Options options;
  options.user_agent = kApiUserAgent;
  options.connect_timeout = timeouts.connect;
  options.total_timeout = timeouts.request;
  auto client = http::Client::create(std::move(options));
  if (!client) return api_error::network();
  return ApiClient{trim_trailing_slashes(base_url), std::move(token), std::move(client)};
}

bool usable_credential(std::string_view credential) {
  return !credential.empty() && credential.size() <= kMaxCredentialBytes && http::header_value_arrives_whole(credential);
}

Result<ApiRequest> authorize_request(const ApiClient& client, ApiRequest request) {
  if (!client.token) return api_error::signed_out();
  request.header("Authorization", "Bearer " + *client.token);
  return request;
}

Result<http::Outcome> send_api_request(const ApiRequest& request) {
  if (!request.http) return api_error::network();
  http::Outcome out = request.http->perform(request.request);
  if (!out.has_status()) return api_error::network();
  if (out.response.status >= 200 && out.response.status <= 299) return out;
  return map_api_error(out);
}

AppError map_api_error(const http::Outcome& reply) {
  const long status = reply.response.status;
  std::optional<std::string> code;
  if (reply.complete()) {
    if (auto body = parse_strict_json(reply.response.body); body && body->is_object()) {
      auto it = body->find("code");
      if (it != body->end() && it->is_string()) code = it->get<std::string>();
    }
  }
  if (status == 404) return api_error::not_found();
  if (status == 403) return code == "not_a_member" ? api_error::not_a_member() : api_error::rejected();
  if (status == 401) return api_error::signed_out();
  if (status >= 500 && status <= 599) return api_error::server();
  return api_error::rejected();
}

Result<Json> read_json_reply(const http::Outcome& reply) {
  if (!reply.complete()) return api_error::network();
  auto body = parse_strict_json(reply.response.body);
  if (!body) return api_error::invalid_response();
  return std::move(*body);
}

}  // namespace vardel
