// The poll task of one device link: asks the backend at the link's pace whether the person
// approved it, and hands a redeemed token to the keyring.
//
// The new token is stored before an older one is revoked, so a failed store never leaves the
// program without a working sign-in: on a failed store only the new token is revoked, and only
// once it is known not to be in the keyring.
#include "api/sessions.h"
#include "auth/auth.h"
#include "core/strict_json.h"

#include <atomic>
#include <functional>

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

// Puts back what the keyring held before a write that landed for a sign-in abandoned
// meanwhile; true when it did (only then may the token that was written be revoked).
bool put_back(AuthShared& shared, const std::optional<std::string>& previous) {
  auto store = shared.token_store;
  auto restored = run_keychain_job(shared.runtime, [store, previous]() -> Result<void> {
    return previous ? store->store(*previous) : store->remove();
  });
  return restored.ok();
}

void hand_over(const LinkPoll& poll, Redeemed redeemed) {
  AuthShared& shared = *poll.shared;
  std::unique_lock lock(shared.sign_in_lock);
  std::stop_token abandon;
  {
    std::lock_guard url_lock(shared.pending_url_mu);
    if (shared.attempt.get() == poll.attempt) {
      shared.hand_over_abandon = std::stop_source();
      abandon = shared.hand_over_abandon.get_token();
    }
  }
  if (!abandon.stop_possible()) {
    lock.unlock();
    revoke_token(shared.api_client, std::move(redeemed.token));
    return;
  }
  shared.host->saving();

  // Reading the earlier token and writing the new one are one keyring operation: one prompt at
  // most, one bound, and an earlier token that cannot be read is never overwritten. A write the
  // keyring answers only after the bound is reported as failed at the bound; what it did once
  // it answers decides the rest.
  auto store = shared.token_store;
  const std::string token = redeemed.token;
  std::atomic<bool> reported{false};
  std::function<void()> overdue = [&] {
    reported = true;
    emit_if_current_attempt(poll, api_error::keychain_unavailable().code);
  };
  ReplaceWatch watch{abandon, overdue};
  Replacement outcome = [&] {
    try {
      return shared.runtime.spawn_blocking([store, token, &watch] { return store->replace(token, watch); }).get();
    } catch (...) {
      return Replacement{Replacement::Stored::No, std::nullopt, api_error::keychain_unavailable()};
    }
  }();
  const bool current = shared.attempt.get() == poll.attempt;

  if (outcome.stored == Replacement::Stored::Yes && !current) {
    // Abandoned while the write was under way: that sign-in never happened.
    if (put_back(shared, outcome.previous)) revoke_token(shared.api_client, token);
    return;
  }
  if (outcome.stored == Replacement::Stored::Yes) {
    // Only now that the new token is kept is the older one of no further use.
    if (outcome.previous && *outcome.previous != token) revoke_token(shared.api_client, *outcome.previous);
    set_auth_value(shared, std::nullopt);
    shared.signed_in.exchange(true);
    shared.host->signed_in(redeemed.workspace_name);
    return;
  }
  lock.unlock();
  // Not stored: the new token is of no use. Perhaps stored (the keyring never answered the
  // write nor a read afterwards): it is left valid, so the keyring never holds a revoked one.
  if (outcome.stored == Replacement::Stored::No) revoke_token(shared.api_client, std::move(redeemed.token));
  if (!reported) emit_if_current_attempt(poll, outcome.error.code);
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
