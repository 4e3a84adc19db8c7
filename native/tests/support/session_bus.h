#pragma once
// A private D-Bus session bus for one test, with an unlocked gnome-keyring on it (the Secret
// Service), both stopped when the value goes away. Keeps a test's keyring entries and bus
// names apart from every other test running at the same time.
#include <memory>
#include <string>

#include "support/child.h"
#include "support/temp_dir.h"

namespace vardel::test {

class SessionBus {
 public:
  // keyring: also start gnome-keyring-daemon with the secrets component, unlocked.
  explicit SessionBus(bool keyring = true);
  ~SessionBus();

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The value of DBUS_SESSION_BUS_ADDRESS for clients of this bus.
  const std::string& address() const { return address_; }
  // Whether a client owns the name on this bus now.
  bool has_owner(const std::string& name) const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<Child> keyring_;
  std::string address_;
  std::string why_;
  bool ok_ = false;
};

}  // namespace vardel::test
