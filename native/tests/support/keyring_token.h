#pragma once
// A desktop token stored in the real keyring under an account of its own (secret-tool), for
// tests that run the driver as a process; cleared again when the value goes away.
#include <string>

#include "support/auth_fixture.h"
#include "support/process.h"

namespace vardel::test {

class KeyringToken {
 public:
  explicit KeyringToken(const std::string& token) : account_(unique_token_account()) {
    auto r = run_process({"/usr/bin/secret-tool", "store", "--label=Vardel test", "service", "io.vardel.recorder",
                          "account", account_},
                         token);
    stored_ = r.exit_code == 0;
  }
  ~KeyringToken() {
    (void)run_process({"/usr/bin/secret-tool", "clear", "service", "io.vardel.recorder", "account", account_}, "");
  }
  KeyringToken(const KeyringToken&) = delete;
  KeyringToken& operator=(const KeyringToken&) = delete;
  const std::string& account() const { return account_; }
  bool stored() const { return stored_; }

 private:
  std::string account_;
  bool stored_ = false;
};

}  // namespace vardel::test
