#pragma once
// A desktop token stored in the real keyring (the session's gnome-keyring, through
// secret-tool) under an account name no other test uses, removed again at the end.
#include <string>

namespace vardel::test {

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

}  // namespace vardel::test
