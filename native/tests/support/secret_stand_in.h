#pragma once
// A stand-in Secret Service (secret_service_stand_in.py) on a D-Bus session bus of the test's
// own, for what gnome-keyring cannot be made to do: answer a method late, or never. Clients
// reach the bus through env(); the bus and the stand-in stop with the value.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/child.h"
#include "support/temp_dir.h"

namespace vardel::test {

class SecretStandIn {
 public:
  // items: account -> token, stored beforehand under the service "io.vardel.recorder".
  // delays: Secret Service method -> seconds its answers are held (negative: never answered).
  SecretStandIn(const std::map<std::string, std::string>& items, const std::map<std::string, double>& delays);
  ~SecretStandIn();
  SecretStandIn(const SecretStandIn&) = delete;
  SecretStandIn& operator=(const SecretStandIn&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::map<std::string, std::string> env() const;
  // What the keyring holds now: account -> token; nothing when the stand-in did not answer.
  std::optional<std::map<std::string, std::string>> items() const;
  // Whether the stand-in has been asked the method (answered or not).
  bool called(const std::string& method) const;
  // What the stand-in and its bus wrote, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> stand_in_;
  std::string why_;
  bool ok_ = false;
};

}  // namespace vardel::test
