#pragma once
// The sign-in state wired to the test service (with its fake backend) and to the real keyring
// under an account name of its own, with an AuthHost that records what sign-in reported.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "framework/app.h"
#include "framework/headless/headless_host.h"

namespace vardel::test {

class RecordingAuthHost : public AuthHost {
 public:
  std::optional<std::string> open_url(const std::string& url) override;
  void signed_in(const std::optional<std::string>& workspace_name) override;
  void failed(const std::string& code) override;

  // {"signed_in": workspace} or {"failed": code}, in order.
  std::vector<Json> reports() const;
  std::optional<Json> wait_report(std::chrono::milliseconds timeout);
  std::vector<std::string> opened() const;
  std::atomic<bool> open_fails{false};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> reports_;
  std::vector<std::string> opened_;
};

// A store that passes through to another, or fails on the operations it is told to.
class FlakyStore : public TokenStore {
 public:
  explicit FlakyStore(std::shared_ptr<TokenStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>> read() override;
  Result<void> store(const std::string& token) override;
  Result<void> remove() override;
  // The inner store's own hand-over, unless a failure is asked for.
  Replacement replace(const std::string& token, const ReplaceWatch& watch) override;
  std::atomic<bool> fail_read{false}, fail_store{false}, fail_remove{false};
  TokenStore& inner() { return *inner_; }

 private:
  std::shared_ptr<TokenStore> inner_;
};

// A keyring account name no other test uses.
std::string unique_token_account();

class AuthFixture {
 public:
  explicit AuthFixture(devservice::FakeBackendOptions options = {},
                       std::chrono::milliseconds poll_unit = std::chrono::milliseconds(20), ApiTimeouts timeouts = {});
  ~AuthFixture();

  // What the keyring holds now (through the store, never failing on purpose).
  std::optional<std::string> stored_token() { return store->inner().read().value(); }

  devservice::DevService service;
  std::unique_ptr<devservice::FakeBackend> backend;
  HeadlessHost host{[](const Json&) {}, [](const Json&) {}};
  App app{host};
  std::shared_ptr<RecordingAuthHost> auth_host = std::make_shared<RecordingAuthHost>();
  std::shared_ptr<FlakyStore> store;
  Auth auth;
  const std::string account;
};

}  // namespace vardel::test
