/*
 * Carries a recording's upload through the gateway's steps: a grant from the API is traded for an
 * upload at /init, the parts go to /parts, and /complete closes the upload while /abort gives it
 * up. The InitResponse holds the ids and tokens that the later requests send back, and the etags
 * gained from send_part are what send_complete lists. Replies are checked before a value from them
 * is handed on. send_part and send_complete make one attempt each and tell their caller in
 * AttemptFailure whether to try again; request_grant_and_init repeats itself once at most.
 */
#include "upload/gateway.h"

#include <cctype>
#include <charconv>

#include "api/sessions.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "pending/pending_store.h"
#include "upload/uploads.h"

namespace vardel {

namespace upload_error {
AppError other_workspace() {
  return {"other_workspace", "This recording was made while signed in to a different account or workspace."};
}
// With a limit of 500 the text names "500 MB"; without one it leaves the number out, so a limit
// that could not be read never shows up as a wrong figure.
AppError too_large(std::optional<std::uint64_t> limit_mb) {
  if (!limit_mb) return {"too_large", "This recording is too large to upload. Record a shorter video."};
  return {"too_large", "This recording is too large to upload. The limit is " + std::to_string(*limit_mb) +
                           " MB. Record a shorter video."};
}
AppError upload_failed() {
  return {"upload_failed", "Vardel did not accept the upload. Your recording is still on this computer; try again."};
}
AppError file_missing() { return {"file_missing", "The recording file is no longer on this computer."}; }
AppError cancelled() { return {"cancelled", "Upload cancelled. Your recording is still on this computer."}; }
}  // namespace upload_error

namespace {

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The replace handler turns invalid UTF-8 into U+FFFD. With the library's default handler dump()
// would throw on such a string instead.
std::string compact(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

http::Request gateway_post(const std::string& gateway_url, std::string_view suffix, const Json& body) {
  http::Request r;
  r.method = "POST";
  r.url = gateway_address(gateway_url, suffix);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = compact(body);
  r.timeout = kGatewayRequestTimeout;
  r.max_body_bytes = kGatewayReplyLimit;
  // The init opens an upload at the gateway and the complete closes one: neither may reach it
  // twice by the client's own doing (the complete's repetitions are counted by its caller).
  r.send_once = true;
  return r;
}

// The body of a complete reply as strict JSON, or nothing.
std::optional<Json> reply_json(const http::Outcome& out) {
  if (!out.complete()) return std::nullopt;
  return parse_strict_json(out.response.body);
}

// Asks the API for permission to upload this session. The answer "not_found" is reported as
// other_workspace, because a session the signed-in account cannot see is taken to belong to a
// different one; other errors pass through unchanged.
Result<UploadGrant> request_grant(const ApiClient& api, const PendingEntry& entry) {
  if (!usable_path_id(entry.session_id)) return api_error::network();  // nothing is sent
  const std::string path = "/api/desktop/sessions/" + percent_encode_segment(entry.session_id) + "/upload-grant";
  auto req = authorize_request(api, api.request("POST", path));
  if (!req) return std::move(req).error();
  req->header("X-Recording-Token", entry.recording_access_token);
  auto reply = send_api_request(*req);
  if (!reply) {
    if (reply.error().code == "not_found") return upload_error::other_workspace();
    return std::move(reply).error();
  }
  auto body = read_json_reply(*reply);
  if (!body) return std::move(body).error();
  // The field readers throw RecordError on a missing or mistyped field. It is caught here so that
  // callers see only a Result.
  try {
    const Json& o = record_object(*body);
    return UploadGrant{required_string_field(o, "grant"), required_unsigned_field(o, "expires_in_seconds")};
  } catch (const RecordError&) {
    return api_error::invalid_response();
  }
}

}  // namespace

// The suffix brings its own leading slash, and gateway_url has to end without one, or the address
// gets a double slash.
std::string gateway_address(std::string_view gateway_url, std::string_view suffix) {
  return std::string(gateway_url) + "/api/v1/uploads" + std::string(suffix);
}

// A path that ends in a slash has an empty last component, and "." or ".." names a folder; these
// get a fixed name. The rest goes through utf8_lossy because a Linux file name may hold any bytes,
// while the name is sent inside JSON.
std::string upload_file_name(const std::filesystem::path& file) {
  std::filesystem::path name = file.filename();
  if (name.empty() || name == "." || name == "..") return "recording.mp4";
  return utf8_lossy(name.string());
}

// Accepts 1 to 128 ASCII letters, digits and hyphens. isalnum depends on the locale, so the test
// against 0x80 keeps accented letters out, and the unsigned char keeps its argument in the range
// it is defined for.
bool valid_project_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) && c < 0x80) && c != '-') return false;
  return true;
}

// Division rounded up, with at least one part: 10 bytes in parts of 4 give 2 + 1 = 3, 8 bytes give
// 2, and an empty file still gives 1. part_size must not be zero. Testing the remainder avoids the
// overflow that adding part_size - 1 to the size could cause.
std::uint64_t expected_part_count(std::uint64_t file_size, std::uint64_t part_size) {
  std::uint64_t n = file_size / part_size + (file_size % part_size != 0 ? 1 : 0);
  return n == 0 ? 1 : n;
}

std::optional<InitResponse> read_init_response(const Json& body, std::uint64_t file_size) {
  InitResponse r;
  try {
    const Json& o = record_object(body);
    r.upload_id = required_string_field(o, "upload_id");
    r.project_id = required_string_field(o, "project_id");
    r.object_key = required_string_field(o, "object_key");
    r.part_count = required_unsigned_field(o, "part_count");
    r.part_size = required_unsigned_field(o, "part_size");
    r.upload_token = required_string_field(o, "upload_token");
    r.part_token = required_string_field(o, "part_token");
  } catch (const RecordError&) {
    return std::nullopt;
  }
  // Has to come before the next check, which divides by part_size.
  if (r.part_size == 0) return std::nullopt;
  // The gateway's count must agree with its own part size for this file: for 25 bytes in parts of
  // 10 only 3 is accepted.
  if (r.part_count != expected_part_count(file_size, r.part_size)) return std::nullopt;
  if (!valid_project_id(r.project_id)) return std::nullopt;
  // It travels as a header value with every part, and must arrive as the gateway gave it.
  if (!http::header_value_arrives_whole(r.part_token)) return std::nullopt;
  return r;
}

// Reads the limit out of the error text of a 413 reply: from {"error": "Maximum: 500 MB"} it gets
// 500. Nothing is returned when the body is not a JSON object, the marker or the digits are
// absent, or the number is zero.
std::optional<std::uint64_t> upload_limit_mb(const std::string& body_of_413) {
  std::string text;
  if (auto body = parse_strict_json(body_of_413); body && body->is_object()) {
    auto it = body->find("error");
    if (it != body->end() && it->is_string()) text = it->get<std::string>();
  }
  auto marker = text.find("Maximum:");
  if (marker == std::string::npos) return std::nullopt;
  // 8 is the length of "Maximum:", so the scan begins right after the colon.
  std::size_t i = marker + 8;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::size_t end = i;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, value);
  // from_chars reports a number beyond 64 bits through ec, so an overflowing limit counts as none
  // rather than as a wrapped value.
  if (end == i || ec != std::errc() || ptr != text.data() + end || value == 0) return std::nullopt;
  return value;
}

Result<InitResponse> request_grant_and_init(const ApiClient& api, const Uploads& uploads, const PendingEntry& entry,
                                            const std::filesystem::path& file, std::uint64_t file_size) {
  const std::string filename = upload_file_name(file);
  // The grant is fetched inside the loop, so the second init carries a new one and not the grant
  // the gateway has just refused.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto grant = request_grant(api, entry);
    if (!grant) return std::move(grant).error();
    Json body = Json::object();
    body["content_type"] = entry.content_type;
    body["file_size"] = file_size;
    body["filename"] = filename;
    body["grant"] = grant->grant;
    body["recording_session_id"] = entry.session_id;
    body["source_type"] = "recording";
    http::Outcome out = uploads.client->perform(gateway_post(uploads.gateway_url, "/init", body));
    if (!out.has_status()) return api_error::network();
    const long status = out.response.status;
    // The status can arrive without the whole body, so a 2xx alone is not enough: the ids and
    // tokens are in the body.
    if (is_2xx(status)) {
      if (!out.complete()) return api_error::network();
      auto json = parse_strict_json(out.response.body);
      if (!json) return api_error::invalid_response();
      auto init = read_init_response(*json, file_size);
      if (!init) return api_error::invalid_response();
      if (init->part_count > kMaxPartCount) {
        // Not an upload this program takes on; the gateway should not keep it open either.
        abort_upload(uploads, *init);
        return api_error::invalid_response();
      }
      return std::move(*init);
    }
    // Only the first 403 goes round again; a second one falls through to rejected() below.
    if (status == 403 && attempt == 1) continue;
    // A body that was cut short is not searched for the limit, since its digits might be
    // incomplete.
    if (status == 413) return upload_error::too_large(upload_limit_mb(out.complete() ? out.response.body : ""));
    if (status >= 500 && status <= 599) return api_error::server();
    return api_error::rejected();
  }
  return api_error::rejected();
}

// Best effort: the outcome is dropped, so the caller cannot learn whether the gateway closed the
// upload. The call still blocks until the request ends or times out.
void abort_upload(const Uploads& uploads, const InitResponse& init) {
  Json body = Json::object();
  body["object_key"] = init.object_key;
  body["upload_id"] = init.upload_id;
  body["upload_token"] = init.upload_token;
  (void)uploads.client->perform(gateway_post(uploads.gateway_url, "/abort", body));
}

// Looks in two places for the etag: a string "etag" in the JSON body wins and is returned as it
// stands, and the header serves when the body has none. The header value is stripped to its bare
// content, so W/"abc" becomes abc.
std::optional<std::string> part_etag(const http::Response& reply) {
  std::optional<std::string> candidate;
  if (auto h = reply.header("ETag")) {
    bool printable = true;
    // One control or non-ASCII byte discards the whole header value, not just that byte; the body
    // may still supply the etag.
    for (unsigned char c : *h)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) printable = false;
    if (printable) {
      std::string_view v(*h);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // The weak mark stands before the opening quote, so it has to go before the quotes are
      // stripped.
      if (v.starts_with("W/")) v.remove_prefix(2);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      candidate = std::string(v);
    }
  }
  if (auto body = parse_strict_json(reply.body); body && body->is_object()) {
    auto it = body->find("etag");
    if (it != body->end() && it->is_string()) return it->get<std::string>();
  }
  return candidate;
}

// Sends one part once and returns either its etag or a failure, never both. The failure's flag is
// true where the same bytes may succeed later, and false where the gateway turned the part down or
// gave no usable etag.
PartAttempt send_part(const std::string& gateway_url, const http::Client& client, const std::string& part_token,
                      std::uint64_t part_number, std::uint64_t length, http::BodySource body, std::stop_token stop,
                      http::BodyRewind rewind) {
  http::Request r;
  r.method = "PUT";
  r.url = gateway_address(gateway_url, "/parts");
  r.headers.push_back({"X-Upload-Token", part_token});
  r.headers.push_back({"X-Upload-Part-Number", std::to_string(part_number)});
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  r.body_source = std::move(body);
  r.body_rewind = std::move(rewind);
  r.body_size = length;
  r.timeout = kPartRequestTimeout;
  r.max_body_bytes = kGatewayReplyLimit;
  r.stop = std::move(stop);
  http::Outcome out = client.perform(r);
  if (!out.has_status()) return {std::nullopt, AttemptFailure{api_error::network(), true}};
  const long status = out.response.status;
  // 408 (Request Timeout) and 429 (Too Many Requests) concern the moment and not the part, so they
  // are repeated like a 5xx, unlike the other 4xx codes.
  if ((status >= 500 && status <= 599) || status == 408 || status == 429)
    return {std::nullopt, AttemptFailure{api_error::server(), true}};
  if (!is_2xx(status)) return {std::nullopt, AttemptFailure{upload_error::upload_failed(), false}};
  // The connection dropped or timed out before the reply was whole: the etag may have been in
  // the part that never came, so the part goes again, as after no reply at all.
  if (!out.complete() && out.failure != http::Failure::TooLong)
    return {std::nullopt, AttemptFailure{api_error::network(), true}};
  // A body too long to be a reply counts as unreadable: only the header can name the etag.
  http::Response reply = out.response;
  if (!out.complete()) reply.body.clear();
  auto etag = part_etag(reply);
  if (!etag || etag->empty()) return {std::nullopt, AttemptFailure{api_error::invalid_response(), false}};
  return {std::move(etag), std::nullopt};
}

// Closes the upload with the etags of its parts, listed in the order the caller passes them;
// nothing is sorted here. On success it returns the project id to use from then on.
CompleteAttempt send_complete(const Uploads& uploads, const InitResponse& init, const std::vector<UploadedPart>& parts) {
  Json list = Json::array();
  for (const auto& p : parts) {
    Json item = Json::object();
    item["etag"] = p.etag;
    item["part_number"] = p.part_number;
    list.push_back(std::move(item));
  }
  Json body = Json::object();
  body["object_key"] = init.object_key;
  body["parts"] = std::move(list);
  body["upload_id"] = init.upload_id;
  body["upload_token"] = init.upload_token;
  http::Outcome out = uploads.client->perform(gateway_post(uploads.gateway_url, "/complete", body));
  auto fail = [](AppError e, bool retry) { return CompleteAttempt{std::nullopt, AttemptFailure{std::move(e), retry}}; };
  if (!out.has_status()) return fail(api_error::network(), true);
  const long status = out.response.status;
  // Of the server errors only 502 may be repeated; a 503, for example, gives the same message but
  // ends the attempts.
  if (status == 502) return fail(api_error::server(), true);
  if (status >= 500 && status <= 599) return fail(api_error::server(), false);
  if (!is_2xx(status)) return fail(upload_error::upload_failed(), false);
  // Unlike in send_part, a reply cut short is not repeated: the 2xx shows that the gateway has
  // already accepted the complete.
  if (!out.complete()) return fail(api_error::network(), false);
  // A 2xx without a body (204 No Content, say) names no project: the init's stands.
  if (out.response.body.empty()) return {init.project_id, std::nullopt};
  auto json = reply_json(out);
  if (!json || !json->is_object()) return fail(api_error::invalid_response(), false);
  std::optional<std::string> project;
  try {
    project = nullable_string_field(*json, "project_id");
  } catch (const RecordError&) {
    return fail(api_error::invalid_response(), false);
  }
  // A project id in the reply takes precedence over the one from the init.
  std::string id = project.value_or(init.project_id);
  // The init's id passed this check in read_init_response, but one from this reply has not been
  // checked yet.
  if (!valid_project_id(id)) return fail(api_error::invalid_response(), false);
  return {std::move(id), std::nullopt};
}

}  // namespace vardel
