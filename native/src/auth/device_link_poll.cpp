// The poll task of one device link: asks the backend at the link's pace whether the person
// approved it, and hands a redeemed token to the keyring.
//
// The new token is stored before an older one is revoked, so a failed store never leaves the
// program without a working sign-in: on a failed store only the new token is revoked.
#include "api/sessions.h"
#include "auth/auth.h"
#include "core/strict_json.h"

namespace vardel {

namespace {

using Clock = std::chrono::steady_clock;

struct Redeemed {
  std::string token;
  std::optional<std::string> workspace_name;
};

std::optional<Redeemed> read_redeemed(const std::string& text) {
  auto body = parse_strict_json(text);
  if (!body) return std::nullopt;
  try {
    const Json& o = record_object(*body);
    Redeemed r{required_string_field(o, "token"), std::nullopt};
    (void)required_string_field(o, "user_id");
    (void)required_string_field(o, "organization_id");
    r.workspace_name = nullable_string_field(o, "workspace_name");
    // A token that could never be sent would sign in only to fail every later call.
    if (!usable_credential(r.token)) return std::nullopt;
    return r;
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

// One redeem request's outcome: keep polling, fail with a code, or a token.
struct Outcome {
  enum class Kind { KeepPolling, Fail, Redeemed, Stopped } kind;
  std::string code;
  Redeemed redeemed;
};

Outcome redeem_once(const LinkPoll& poll, std::stop_token stop) {
  const ApiClient& client = poll.shared->api_client;
  ApiRequest req = client.request("POST", "/api/desktop/links/" + percent_encode_segment(poll.link_id) + "/redeem");
  req.json(Json{{"poll_secret", poll.poll_secret}});
  req.request.stop = stop;
  http::Outcome out = req.http->perform(req.request);
  if (out.failure == http::Failure::Aborted) return {Outcome::Kind::Stopped, {}, {}};
  if (!out.has_status()) return {Outcome::Kind::KeepPolling, {}, {}};
  const long status = out.response.status;
  if (status == 202 || status == 408 || status == 429) return {Outcome::Kind::KeepPolling, {}, {}};
  if (status == 404) return {Outcome::Kind::Fail, "expired", {}};
  if (status == 409) return {Outcome::Kind::Fail, "already_used", {}};
  if (status >= 200 && status <= 299) {
    if (!out.complete()) return {Outcome::Kind::KeepPolling, {}, {}};
    auto r = read_redeemed(out.response.body);
    if (!r) return {Outcome::Kind::Fail, "invalid_response", {}};
    return {Outcome::Kind::Redeemed, {}, std::move(*r)};
  }
  AppError e = map_api_error(out);
  if (is_transient(e)) return {Outcome::Kind::KeepPolling, {}, {}};
  return {Outcome::Kind::Fail, e.code, {}};
}

void emit_if_current_attempt(const LinkPoll& poll, const std::string& code) {
  if (poll.shared->attempt.get() == poll.attempt) poll.shared->host->failed(code);
}

void hand_over(const LinkPoll& poll, Redeemed redeemed) {
  AuthShared& shared = *poll.shared;
  std::unique_lock lock(shared.sign_in_lock);
  if (shared.attempt.get() != poll.attempt) {
    lock.unlock();
    revoke_token(shared.api_client, std::move(redeemed.token));
    return;
  }
  auto store = shared.token_store;
  auto previous = run_keychain_job(shared.runtime, [store] { return store->read(); });
  const std::string token = redeemed.token;
  auto stored = run_keychain_job(shared.runtime, [store, token] { return store->store(token); });
  if (!stored) {
    lock.unlock();
    revoke_token(shared.api_client, std::move(redeemed.token));
    emit_if_current_attempt(poll, stored.error().code);
    return;
  }
  // Only now that the new token is kept is the older one of no further use.
  if (previous && previous.value() && *previous.value() != token) revoke_token(shared.api_client, *previous.value());
  set_auth_value(shared, std::nullopt);
  shared.signed_in.exchange(true);
  shared.host->signed_in(redeemed.workspace_name);
}

}  // namespace

void poll_device_link(LinkPoll poll, std::stop_token stop) {
  AuthShared& shared = *poll.shared;
  const auto start = Clock::now();
  const auto deadline = start + poll.lifetime;
  auto next_request_at = start;
  while (true) {
    next_request_at += poll.interval;
    auto now = Clock::now();
    if (next_request_at < now) next_request_at = now + poll.interval;
    if (shared.attempt.get() != poll.attempt) return;

    auto until = std::min(next_request_at, deadline);
    auto wait = std::chrono::ceil<Millis>(until - Clock::now());
    if (wait.count() > 0) {
      auto changed = shared.attempt.wait_until(stop, wait, [&](std::uint64_t v) { return v != poll.attempt; });
      if (changed) return;
    }
    if (stop.stop_requested()) return;
    if (shared.attempt.get() != poll.attempt) return;
    if (Clock::now() >= deadline) {
      emit_if_current_attempt(poll, "expired");
      return;
    }

    Outcome outcome = redeem_once(poll, stop);
    switch (outcome.kind) {
      case Outcome::Kind::KeepPolling: continue;
      case Outcome::Kind::Stopped: return;
      case Outcome::Kind::Fail: emit_if_current_attempt(poll, outcome.code); return;
      case Outcome::Kind::Redeemed: hand_over(poll, std::move(outcome.redeemed)); return;
    }
  }
}

}  // namespace vardel
