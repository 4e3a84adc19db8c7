#pragma once
// The recording-session calls of the backend, and revoke_token.
//
// Credentials: calls under "/api/recording/sessions/" carry "X-Recording-Token" with the
// session's access token and never Authorization (any ApiClient serves); calls under
// "/api/desktop/" carry the desktop token as the bearer. None of these calls retries by
// itself; callers use with_session_retry. Each call blocks its task until the exchange ends.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "framework/runtime/runtime.h"

namespace vardel {

struct RecordingSession {
  std::string id;
  std::string status;
  std::string started_at;
  std::string access_token;  // the per-recording credential; never logged

  bool operator==(const RecordingSession&) const = default;
};

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode_segment(std::string_view s);
// "", "." and ".." would change the path even when encoded.
bool usable_path_id(std::string_view id);
// "/api/recording/sessions/{id}{suffix}", or nothing when the id is not usable.
std::optional<std::string> session_path(std::string_view id, std::string_view suffix);

// A time budget that several calls share: each call is given what is left of it as its
// time-out (connecting included), and once it is spent nothing more is sent.
class CallBudget {
 public:
  explicit CallBudget(Millis total) : end_(std::chrono::steady_clock::now() + total) {}
  // What is left; none once the budget is spent.
  std::optional<Millis> left() const;
  // A budget that ends `kept` before this one, so that what comes after its calls still has
  // at least that much of this one.
  CallBudget keeping(Millis kept) const { return CallBudget(end_ - kept); }

 private:
  explicit CallBudget(std::chrono::steady_clock::time_point end) : end_(end) {}
  std::chrono::steady_clock::time_point end_;
};

// POST /api/desktop/sessions {"device_pixel_ratio": ratio or null}, with the desktop token.
Result<RecordingSession> create_session(const ApiClient& client, double device_pixel_ratio);
// The session calls: success on any 2xx reply (its body is not read). With a budget, a call
// made when it is spent fails as "network" without sending anything.
Result<void> discard_session(const ApiClient& client, const RecordingSession& session);
// clock: the recording's ClockData record, serialised by its owner.
Result<void> post_clock(const ApiClient& client, const RecordingSession& session, const Json& clock,
                        const CallBudget* budget = nullptr);
Result<void> post_stop(const ApiClient& client, const RecordingSession& session, const CallBudget* budget = nullptr);
Result<void> post_pause(const ApiClient& client, const RecordingSession& session);
Result<void> post_resume(const ApiClient& client, const RecordingSession& session);

// DELETE /api/desktop/tokens/current with token as the bearer; every outcome is dropped.
void revoke_token(const ApiClient& client, std::string token);

// The callers' retry rule: a failure coded "network" or "server" is tried once more after
// pause (1 second); the second result is final. A stop request during the pause returns the
// first failure. With a budget, the second call is made only when the pause leaves some of it.
bool is_transient(const AppError& e);
template <class Call>
Result<void> with_session_retry(std::stop_token stop, Call call, Millis pause = Millis(1000),
                                const CallBudget* budget = nullptr) {
  Result<void> first = call();
  if (first || !is_transient(first.error())) return first;
  if (budget) {
    auto left = budget->left();
    if (!left || *left <= pause) return first;
  }
  if (!sleep_for(stop, pause)) return first;
  return call();
}

}  // namespace vardel
