// The start and the cancel of a device-link sign-in, the token load, and the reopen of a
// pending link's address.
#include "api/sessions.h"
#include "auth/auth.h"
#include "config/app_config.h"
#include "core/strict_json.h"
#include "core/utf8.h"

namespace vardel {

namespace {

struct LinkCreated {
  std::string link_id, poll_secret, user_code, connect_url;
  std::uint64_t poll_interval_seconds = 0, expires_in_seconds = 0;
};

std::optional<LinkCreated> read_link_created(const Json& body) {
  try {
    const Json& o = record_object(body);
    LinkCreated l{required_string_field(o, "link_id"),        required_string_field(o, "poll_secret"),
                  required_string_field(o, "user_code"),      required_string_field(o, "connect_url"),
                  required_unsigned_field(o, "poll_interval_seconds"), required_unsigned_field(o, "expires_in_seconds")};
    // An id that would change the redeem path even when encoded is no link id.
    if (!usable_path_id(l.link_id)) return std::nullopt;
    return l;
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

}  // namespace

std::uint64_t cancel_pending_sign_in(AuthShared& shared) {
  std::lock_guard lock(shared.pending_url_mu);
  // Every writer of the cell holds pending_url_mu, so read-then-write is one step.
  shared.attempt.set(shared.attempt.get() + 1);
  shared.pending_url.reset();
  shared.hand_over_abandon.request_stop();
  return shared.attempt.get();
}

void set_auth_value(AuthShared& shared, std::optional<std::string> url) {
  std::lock_guard lock(shared.pending_url_mu);
  shared.pending_url = std::move(url);
}

Result<ApiClient> load_token(const Auth& auth) {
  AuthShared& shared = *auth.shared;
  auto store = shared.token_store;
  auto token = run_keychain_job(shared.runtime, [store] { return store->read(); });
  if (!token) return std::move(token).error();
  if (!token.value()) return api_error::signed_out();
  return shared.api_client.with_token(std::move(*token.value()));
}

std::chrono::milliseconds poll_interval_of(std::uint64_t n, std::chrono::milliseconds unit) {
  std::uint64_t units = n == 0 ? 1 : (n > 30 ? 30 : n);
  return unit * static_cast<long>(units);
}

std::chrono::milliseconds link_lifetime_of(std::uint64_t e, std::chrono::milliseconds unit) {
  return unit * static_cast<long>(std::min<std::uint64_t>(e, 3600));
}

bool connect_url_allowed(const std::string& frontend_url, const std::string& connect_url) {
  if (frontend_url.empty()) return false;
  const std::string prefix = trim_trailing_slashes(frontend_url) + "/desktop/connect?";
  return connect_url.size() > prefix.size() && connect_url.compare(0, prefix.size(), prefix) == 0 &&
         !has_space_or_control(connect_url);
}

Result<Json> sign_in_start_task(const Auth& auth) {
  AuthShared& shared = *auth.shared;
  std::uint64_t attempt;
  {
    // A hand-over that waits on the keyring (its password prompt, say) is abandoned first, so
    // that it ends instead of holding the lock until its wait ends.
    cancel_pending_sign_in(shared);
    std::lock_guard lock(shared.sign_in_lock);
    attempt = cancel_pending_sign_in(shared);
  }

  const std::string device_name = device_name_from(computer_pretty_name());
  ApiRequest req = shared.api_client.request("POST", "/api/desktop/links");
  req.json(Json{{"device_name", device_name}});
  auto reply = send_api_request(req);
  if (!reply) return std::move(reply).error();
  auto body = read_json_reply(*reply);
  if (!body) return std::move(body).error();
  auto link = read_link_created(*body);
  if (!link) return api_error::invalid_response();
  if (!connect_url_allowed(auth.frontend_url, link->connect_url)) return api_error::rejected();

  {
    std::lock_guard lock(shared.pending_url_mu);
    if (shared.attempt.get() != attempt) return api_error::superseded();
    shared.pending_url = link->connect_url;
  }

  const bool browser_opened = !shared.host->open_url(link->connect_url).has_value();

  LinkPoll poll{link->link_id,
                link->poll_secret,
                poll_interval_of(link->poll_interval_seconds, auth.poll_unit),
                link_lifetime_of(link->expires_in_seconds, auth.poll_unit),
                auth.shared,
                attempt};
  shared.runtime.spawn([poll = std::move(poll)](std::stop_token stop) mutable { poll_device_link(std::move(poll), stop); });

  return Json{{"user_code", link->user_code}, {"connect_url", link->connect_url}, {"browser_opened", browser_opened}};
}

void sign_in_cancel_task(const Auth& auth) {
  // Abandoned before the lock is waited for: a hand-over waiting on the keyring ends now and
  // stores nothing. The answer comes once it has ended.
  cancel_pending_sign_in(*auth.shared);
  std::lock_guard lock(auth.shared->sign_in_lock);
  cancel_pending_sign_in(*auth.shared);
}

Result<void> reopen_sign_in(const Auth& auth) {
  std::optional<std::string> url;
  {
    std::lock_guard lock(auth.shared->pending_url_mu);
    url = auth.shared->pending_url;
  }
  if (!url) return api_error::not_found();
  if (auth.shared->host->open_url(*url)) return AppError{"browser_failed", msg::kBrowserFailed};
  return ok();
}

}  // namespace vardel
