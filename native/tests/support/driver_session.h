#pragma once
// What the tests that run the JSON-lines driver as a program of its own share: a desktop token
// in the real keyring under an account of its own, and the match for a reply to one request.
#include <functional>
#include <memory>
#include <string>

#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"

namespace vardel::test {

// Stores the token in the keyring for the life of the value.
class KeyringToken {
 public:
  explicit KeyringToken(const std::string& token);
  ~KeyringToken();
  KeyringToken(const KeyringToken&) = delete;
  KeyringToken& operator=(const KeyringToken&) = delete;
  const std::string& account() const { return account_; }
  bool stored() const { return stored_; }

 private:
  std::string account_;
  bool stored_ = false;
};

// The test service listening on loopback with its fake backend, and a desktop token of that
// backend in the keyring: what a signed-in driver needs.
struct SignedInBackend {
  SignedInBackend();
  bool ready() const { return port > 0 && token->stored(); }
  devservice::DevService service;
  int port = -1;
  std::unique_ptr<devservice::FakeBackend> backend;
  std::unique_ptr<KeyringToken> token;
};

// True for the driver's reply line to the request with that id.
std::function<bool(const std::string&)> reply_to(int id);

}  // namespace vardel::test
