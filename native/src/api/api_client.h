#pragma once
// ApiClient: the one client of the backend API (JSON over HTTPS), and the mapping of every
// failed backend call to an AppError code.
//
// An ApiClient is a small value, cheap to copy; copies share one http::Client (one connection
// pool). It has no lock: many tasks use copies at once. The token, when present, is the
// desktop token sent as the bearer credential; it is never logged or put into an error.
//
// Calls block the calling task until the exchange ends (bounded by the client's time-outs).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http_client.h"
#include "core/app_error.h"
#include "core/json.h"

namespace vardel {

inline constexpr const char* kApiUserAgent = "VardelRecorder/0.2.2 (linux)";
inline constexpr std::chrono::milliseconds kApiConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kApiRequestTimeout{30'000};

struct ApiTimeouts {
  std::chrono::milliseconds connect = kApiConnectTimeout;
  std::chrono::milliseconds request = kApiRequestTimeout;
};

// The errors of the backend calls, with their fixed messages.
namespace api_error {
AppError network();
AppError server();
AppError rejected();
AppError not_found();
AppError signed_out();
AppError not_a_member();
AppError invalid_response();
AppError keychain_unavailable();
AppError superseded();
}  // namespace api_error

namespace msg {
inline constexpr const char* kNotAMember = "You are no longer a member of this workspace. Sign in again.";
inline constexpr const char* kKeychainUnavailable =
    "The system keychain is not available, so the sign-in cannot be saved.";
inline constexpr const char* kSuperseded = "A newer sign-in replaced this one.";
}  // namespace msg

// A backend request being formed: method, address, headers, optional JSON body.
struct ApiRequest {
  std::shared_ptr<http::Client> http;
  http::Request request;

  ApiRequest& header(std::string name, std::string value);
  // Attaches the body with Content-Type "application/json".
  ApiRequest& json(const Json& body);
  // For calls whose success needs nothing but the status: a 2xx reply is dropped once its
  // headers are in, without reading (or waiting for) its body.
  ApiRequest& drop_success_body();
};

struct ApiClient {
  std::string base_url;              // without trailing "/"
  std::optional<std::string> token;  // desktop token
  std::shared_ptr<http::Client> http;

  // A copy carrying another token; it shares the HTTP client.
  ApiClient with_token(std::optional<std::string> t) const;
  // method + base URL followed directly by path (which begins with "/").
  ApiRequest request(std::string method, std::string_view path) const;
};

// The longest credential (desktop token, recording access token) the program accepts.
inline constexpr std::size_t kMaxCredentialBytes = 8192;

// Whether a credential the backend handed out can travel as a header value on every later
// call: 1 to kMaxCredentialBytes bytes that the HTTP client accepts in a header value (no
// control character but tab) and that do not begin or end with a blank (the server would read
// the header without it). A reply carrying any other is unusable, and is refused as
// "invalid_response".
bool usable_credential(std::string_view credential);

// Builds the HTTP client (user agent, time-outs) and the value; "network" when the HTTP client
// cannot be built. Every trailing "/" of the base URL is removed.
Result<ApiClient> build_api_client(std::string_view base_url, std::optional<std::string> token,
                                   ApiTimeouts timeouts = {});

// Adds "Authorization: Bearer <token>"; "signed_out" (nothing sent) when the client has none.
Result<ApiRequest> authorize_request(const ApiClient& client, ApiRequest request);

// Sends the request; a 2xx reply is returned (its body may be incomplete: see
// read_json_reply), any other status goes through map_api_error, no reply is "network".
Result<http::Outcome> send_api_request(const ApiRequest& request);

// The AppError of a reply whose status lies outside 200-299, from its status and body.
AppError map_api_error(const http::Outcome& reply);

// The body of a 2xx reply as strict JSON: "network" when the body did not arrive whole,
// "invalid_response" when it is not one JSON value.
Result<Json> read_json_reply(const http::Outcome& reply);

}  // namespace vardel
