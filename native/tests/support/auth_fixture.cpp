/*
 * Wires sign-in to a fake backend and a real token store, so a test can drive it and watch what
 * comes out. The fixture starts the service, wraps the system store in a FlakyStore, builds the
 * API client and joins them in the shared sign-in state. RecordingAuthHost keeps reports and
 * opened addresses under one mutex, and a new report wakes a waiting test. FlakyStore looks at its
 * flags on each call, so a test can switch failures on and off midway.
 */
#include "support/auth_fixture.h"

#include <unistd.h>

#include "recording/recorder.h"

namespace vardel::test {

std::optional<std::string> RecordingAuthHost::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  // The address is already recorded here, so a test sees what was tried even when the open is made
  // to fail.
  if (open_fails) return std::string("no browser");
  return std::nullopt;
}

void RecordingAuthHost::signed_in(const std::optional<std::string>& workspace_name) {
  std::lock_guard lock(mu_);
  reports_.push_back(Json{{"signed_in", workspace_name ? Json(*workspace_name) : Json(nullptr)}});
  cv_.notify_all();
}

void RecordingAuthHost::failed(const std::string& code) {
  std::lock_guard lock(mu_);
  reports_.push_back(Json{{"failed", code}});
  cv_.notify_all();
}

std::vector<Json> RecordingAuthHost::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::optional<Json> RecordingAuthHost::wait_report(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !reports_.empty(); })) return std::nullopt;
  // The report stays in the list: a second wait returns this same first report at once, not the
  // next one.
  return reports_.front();
}

std::vector<std::string> RecordingAuthHost::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

Result<std::optional<std::string>> FlakyStore::read() {
  if (fail_read) return AppError{"keychain_unavailable", msg::kKeychainUnavailable};
  return inner_->read();
}

Result<void> FlakyStore::store(const std::string& token) {
  if (fail_store) return AppError{"keychain_unavailable", msg::kKeychainUnavailable};
  return inner_->store(token);
}

Replacement FlakyStore::replace(const std::string& token, const ReplaceWatch& watch) {
  // Either flag fails the replacement before the inner store is called.
  if (fail_read || fail_store)
    return {Replacement::Stored::No, std::nullopt, {"keychain_unavailable", msg::kKeychainUnavailable}};
  return inner_->replace(token, watch);
}

Result<void> FlakyStore::remove() {
  if (fail_remove) return AppError{"keychain_unavailable", msg::kKeychainUnavailable};
  return inner_->remove();
}

std::string unique_token_account() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter the accounts within
  // one: process 4321 gets test-token-4321-0, then test-token-4321-1.
  return "test-token-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

AuthFixture::AuthFixture(devservice::FakeBackendOptions options, std::chrono::milliseconds poll_unit,
                         ApiTimeouts timeouts)
    : account(unique_token_account()) {
  // What the sign-in refreshes (the desktop controls) reads the recorder.
  app.states().manage_once(std::make_shared<Recorder>());
  service.listen();
  backend = std::make_unique<devservice::FakeBackend>(service, std::move(options));
  store = std::make_shared<FlakyStore>(make_system_token_store(account));
  auto client = build_api_client(service.url(), std::nullopt, timeouts);
  auth.frontend_url = service.url();
  auth.poll_unit = poll_unit;
  auth.shared = std::make_shared<AuthShared>(client.value(), store, auth_host, app.runtime());
}

AuthFixture::~AuthFixture() {
  // Work on the runtime is ended first, as it could still be using the store and the service taken
  // down below. The token is then removed through inner(), so a fail_remove left set cannot keep
  // it in the keyring.
  app.runtime().shutdown(std::chrono::seconds(5));
  (void)store->inner().remove();
  // Closing the client's pooled connections lets the service's workers end at once.
  auth.shared.reset();
  service.stop();
}

}  // namespace vardel::test
