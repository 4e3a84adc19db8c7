/*
 * Carries out the backend's side of a recording session: create_session opens it with the desktop
 * token, and the RecordingSession it returns supplies the id and access token for the calls that
 * follow. Clock, stop, pause, resume and discard differ only in method, suffix, body and budget.
 * They all go through session_call, which builds the path, sets the time-out and reduces the reply
 * to success or an error.
 */
#include "api/sessions.h"

#include <cmath>

#include "core/strict_json.h"

namespace vardel {

std::string percent_encode_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a negative char is outside what isalnum accepts and would index kHex
  // wrongly. "é" in UTF-8 is the bytes C3 A9 and becomes "%C3%A9"; '/' is 0x2F and becomes "%2F",
  // so an id cannot add a path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool usable_path_id(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

std::optional<std::string> session_path(std::string_view id, std::string_view suffix) {
  if (!usable_path_id(id)) return std::nullopt;
  // The suffix goes in unencoded, so it must already be a valid piece of path: id "a/b" with
  // "/stop" gives "/api/recording/sessions/a%2Fb/stop".
  return "/api/recording/sessions/" + percent_encode_segment(id) + std::string(suffix);
}

std::optional<Millis> CallBudget::left() const {
  const auto now = std::chrono::steady_clock::now();
  // The end point itself counts as spent, so the difference below is above zero: 200 microseconds
  // left gives 1 ms.
  if (now >= end_) return std::nullopt;
  // Rounded up, so that a budget with time left never gives a time-out of zero (no limit).
  return std::chrono::ceil<Millis>(end_ - now);
}

namespace {

Result<void> session_call(const ApiClient& client, const RecordingSession& session, const char* method,
                          std::string_view suffix, const Json* body, const CallBudget* budget = nullptr) {
  auto path = session_path(session.id, suffix);
  if (!path) return api_error::network();  // nothing is sent for an id that would change the path
  ApiRequest req = client.request(method, *path);
  if (budget) {
    auto left = budget->left();
    // Coded like a failed exchange, so is_transient accepts it; with_session_retry holding the
    // same budget then finds nothing left and returns this failure without pausing.
    if (!left) return api_error::network();
    req.request.timeout = *left;
  }
  req.header("X-Recording-Token", session.access_token);
  if (body) req.json(*body);
  req.drop_success_body();
  auto reply = send_api_request(req);
  if (!reply) return std::move(reply).error();
  return ok();
}

}  // namespace

Result<RecordingSession> create_session(const ApiClient& client, double device_pixel_ratio) {
  auto req = authorize_request(client, client.request("POST", "/api/desktop/sessions"));
  if (!req) return std::move(req).error();
  // JSON has no NaN or infinity, so such a ratio is sent as null, while 1.5 stays 1.5.
  req->json(Json{{"device_pixel_ratio", std::isfinite(device_pixel_ratio) ? Json(device_pixel_ratio) : Json(nullptr)}});
  auto reply = send_api_request(*req);
  if (!reply) return std::move(reply).error();
  auto body = read_json_reply(*reply);
  if (!body) return std::move(body).error();
  try {
    const Json& o = record_object(*body);
    RecordingSession s{required_string_field(o, "id"), required_string_field(o, "status"),
                       required_string_field(o, "started_at"), required_string_field(o, "access_token")};
    // Tested before the token, since the DELETE below needs an id that session_path accepts.
    if (!usable_path_id(s.id)) return api_error::invalid_response();
    if (!usable_credential(s.access_token)) {
      // The session exists at the backend: one DELETE takes it away again, where its token
      // reaches the backend as it was given (only a too long one does).
      if (http::header_value_arrives_whole(s.access_token)) (void)discard_session(client, s);
      return api_error::invalid_response();
    }
    return s;
  } catch (const RecordError&) {
    return api_error::invalid_response();
  }
}

Result<void> discard_session(const ApiClient& client, const RecordingSession& session) {
  return session_call(client, session, "DELETE", "", nullptr);
}

Result<void> post_clock(const ApiClient& client, const RecordingSession& session, const Json& clock,
                        const CallBudget* budget) {
  return session_call(client, session, "POST", "/clock", &clock, budget);
}

Result<void> post_stop(const ApiClient& client, const RecordingSession& session, const CallBudget* budget) {
  return session_call(client, session, "POST", "/stop", nullptr, budget);
}

Result<void> post_pause(const ApiClient& client, const RecordingSession& session) {
  return session_call(client, session, "POST", "/pause", nullptr);
}

Result<void> post_resume(const ApiClient& client, const RecordingSession& session) {
  return session_call(client, session, "POST", "/resume", nullptr);
}

void revoke_token(const ApiClient& client, std::string token) {
  ApiClient holder = client.with_token(std::move(token));
  auto req = authorize_request(holder, holder.request("DELETE", "/api/desktop/tokens/current"));
  if (!req) return;
  (void)send_api_request(req->drop_success_body());
}

// Any other code, such as "signed_out", ends with_session_retry at the first failure.
bool is_transient(const AppError& e) { return e.code == "network" || e.code == "server"; }

}  // namespace vardel
