// The account check and the sign-out.
#include "api/sessions.h"
#include "auth/auth.h"
#include "core/strict_json.h"
#include "framework/ui_state.h"

namespace vardel {

namespace {

// The job captures its own reference to the store, which therefore lives as long as the job does.
Result<std::optional<std::string>> read_stored(AuthShared& shared) {
  auto store = shared.token_store;
  return run_keychain_job(shared.runtime, [store] { return store->read(); });
}

Result<void> remove_stored(AuthShared& shared) {
  auto store = shared.token_store;
  return run_keychain_job(shared.runtime, [store] { return store->remove(); });
}

// {"workspace_name", "device_name"} from a "me" reply.
Result<Json> read_account(const http::Outcome& reply) {
  auto body = read_json_reply(reply);
  if (!body) return std::move(body).error();
  try {
    // The two ids are read only so that a reply without them counts as invalid; workspace_name may
    // be null.
    const Json& o = record_object(*body);
    (void)required_string_field(o, "user_id");
    (void)required_string_field(o, "organization_id");
    auto workspace = nullable_string_field(o, "workspace_name");
    std::string device = required_string_field(o, "device_name");
    return Json{{"workspace_name", workspace ? Json(*workspace) : Json(nullptr)}, {"device_name", device}};
  } catch (const RecordError&) {
    return api_error::invalid_response();
  }
}

// One attempt: the answer, or nothing when the refused token was replaced meanwhile.
std::optional<Result<Json>> account_attempt(AuthShared& shared) {
  auto stored = read_stored(shared);
  if (!stored) return Result<Json>(std::move(stored).error());
  // No stored token is an answer, not an error: null, without asking the backend.
  if (!stored.value()) {
    shared.signed_in.exchange(false);
    return Result<Json>(Json(nullptr));
  }
  const std::string token = *stored.value();
  ApiClient client = shared.api_client.with_token(token);
  auto req = authorize_request(client, client.request("GET", "/api/desktop/me"));
  auto reply = send_api_request(*req);
  if (reply) {
    auto account = read_account(*reply);
    if (account) shared.signed_in.exchange(true);
    return account;
  }
  // Only a refusal of the token may remove it. A network or server failure leaves both the stored
  // token and signed_in as they were.
  if (reply.error().code != "signed_out") return Result<Json>(std::move(reply).error());

  // Taken only after the reply, so a slow backend does not block a sign-in. Meanwhile a poll task
  // may have stored a new token, hence the second read: if A was refused and A is still stored, it
  // is removed; if B is there now, it is kept and the caller tries again.
  std::lock_guard lock(shared.sign_in_lock);
  auto again = read_stored(shared);
  if (!again) return Result<Json>(std::move(again).error());
  if (again.value() && *again.value() == token) {
    auto removed = remove_stored(shared);
    if (!removed) return Result<Json>(std::move(removed).error());
    shared.signed_in.exchange(false);
    return Result<Json>(Json(nullptr));
  }
  return std::nullopt;
}

}  // namespace

Result<Json> current_account_task(App& app, const Auth& auth) {
  std::optional<Result<Json>> answer;
  // The second round runs only when the first found its token replaced or gone; if that happens
  // again, the answer is "signed_out".
  for (int i = 0; i < 2 && !answer; ++i) answer = account_attempt(*auth.shared);
  if (!answer) answer = Result<Json>(api_error::signed_out());
  refresh_controls(app);
  return std::move(*answer);
}

Result<Json> sign_out_task(App& app, const Auth& auth) {
  AuthShared& shared = *auth.shared;
  Result<Json> answer = Json(nullptr);
  {
    cancel_pending_sign_in(shared);  // a hand-over waiting on the keyring ends, storing nothing
    std::lock_guard lock(shared.sign_in_lock);
    // Repeated under the lock, because a sign-in may have started while this task waited for it;
    // that attempt's id is now out of date too.
    cancel_pending_sign_in(shared);
    shared.signed_in.exchange(false);
    auto stored = read_stored(shared);
    if (!stored) {
      answer = std::move(stored).error();
    } else {
      // Revoked before the removal, while the token is still at hand. The backend's outcome is not
      // reported, so the local token is removed even when the backend cannot be reached.
      if (stored.value()) revoke_token(shared.api_client, *stored.value());
      auto removed = remove_stored(shared);
      if (!removed) answer = std::move(removed).error();
    }
  }
  refresh_controls(app);
  return answer;
}

}  // namespace vardel
