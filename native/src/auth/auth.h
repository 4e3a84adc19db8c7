#pragma once
// The sign-in state Auth (managed state) and what the sign-in commands share with their poll
// tasks.
//
// A sign-in attempt is named by the attempt id of AuthShared::attempt. Every start, cancel
// and sign-out advances it (cancel_pending_sign_in); whatever belongs to an older id ends
// without effect. Locks: sign_in_lock (one holder) is taken by start and cancel around the
// advance, by a poll task while it hands a redeemed token to the store, and by sign-out and
// the account check; pending_url's mutex is short and always taken before the attempt cell's
// own lock. No lock is held while talking to the backend, except where the callers above say.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "auth/token_store.h"
#include "framework/runtime/sync.h"

namespace vardel {

class App;

// How sign-in reaches the browser and the page. Any thread.
class AuthHost {
 public:
  virtual ~AuthHost() = default;
  // Opens the address in the default browser; a failure text when that did not work.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
  // "auth://signed-in" {"workspace_name"}, then the desktop controls are refreshed.
  virtual void signed_in(const std::optional<std::string>& workspace_name) = 0;
  // "auth://failed" {"code"}.
  virtual void failed(const std::string& code) = 0;
  // "auth://saving": the person approved, and the token goes to the keyring now.
  virtual void saving() {}
  // "auth://keyring-prompt" {"open"}: the keyring's password prompt is up for the person, or
  // the wait for it ended.
  virtual void keyring_prompt(bool open) { (void)open; }
};

// The application's AuthHost, over the App's host.
std::shared_ptr<AuthHost> make_app_auth_host(App& app);

struct AuthShared {
  AuthShared(ApiClient client, std::shared_ptr<TokenStore> store, std::shared_ptr<AuthHost> auth_host, Runtime& rt)
      : api_client(std::move(client)), token_store(std::move(store)), host(std::move(auth_host)), runtime(rt) {}

  const ApiClient api_client;  // without a token
  const std::shared_ptr<TokenStore> token_store;
  const std::shared_ptr<AuthHost> host;
  Runtime& runtime;  // poll tasks and keyring jobs; outlives every task it runs

  Watch<std::uint64_t> attempt{0};
  std::mutex sign_in_lock;
  std::mutex pending_url_mu;
  std::optional<std::string> pending_url;  // under pending_url_mu
  // Requested by the next advance of the attempt id: the keyring operation of the hand-over
  // under way ends its waits and writes nothing more. Under pending_url_mu.
  std::stop_source hand_over_abandon;
  std::atomic<bool> signed_in{false};
};

struct Auth {
  std::string frontend_url;
  std::chrono::milliseconds poll_unit{1000};
  std::shared_ptr<AuthShared> shared;
};

// Advances the attempt id, clears pending_url, abandons a hand-over's keyring wait, returns
// the new id.
std::uint64_t cancel_pending_sign_in(AuthShared& shared);
// Replaces pending_url.
void set_auth_value(AuthShared& shared, std::optional<std::string> url);

// A copy of the client carrying the stored desktop token; "signed_out" when none is stored,
// "keychain_unavailable" when the keyring fails.
Result<ApiClient> load_token(const Auth& auth);

// The command bodies. Each runs as a runtime task.
Result<Json> sign_in_start_task(const Auth& auth);
void sign_in_cancel_task(const Auth& auth);
Result<Json> current_account_task(App& app, const Auth& auth);
Result<Json> sign_out_task(App& app, const Auth& auth);
// The shell's reopen of a pending sign-in's address (synchronous).
Result<void> reopen_sign_in(const Auth& auth);

// What a start hands its poll task.
struct LinkPoll {
  std::string link_id;
  std::string poll_secret;  // never logged, never shown
  std::chrono::milliseconds interval;
  std::chrono::milliseconds lifetime;
  std::shared_ptr<AuthShared> shared;
  std::uint64_t attempt;
};

// The poll task of one device link (runs until signed in, failed, expired or replaced).
void poll_device_link(LinkPoll poll, std::stop_token stop);

// The durations of a link: interval 1 to 30 units (0 counts as 1), lifetime at most 3,600.
std::chrono::milliseconds poll_interval_of(std::uint64_t poll_interval_seconds, std::chrono::milliseconds unit);
std::chrono::milliseconds link_lifetime_of(std::uint64_t expires_in_seconds, std::chrono::milliseconds unit);

// "{frontend_url without trailing /}/desktop/connect?" followed by at least one character,
// byte for byte, with no white space or control character anywhere.
bool connect_url_allowed(const std::string& frontend_url, const std::string& connect_url);

// The computer's name for the device link: trimmed, at most 120 characters, "This computer"
// when empty. raw is the system's name, if any (any bytes; invalid UTF-8 becomes U+FFFD).
std::string device_name_from(const std::optional<std::string>& raw);
// PRETTY_HOSTNAME of machine_info, else the host name.
std::optional<std::string> computer_pretty_name(const std::string& machine_info = "/etc/machine-info");

}  // namespace vardel
