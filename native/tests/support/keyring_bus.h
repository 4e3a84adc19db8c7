#pragma once
// A D-Bus session bus of one test on which gnome-keyring is only activatable: the bus starts
// it at the first call for the Secret Service, the way a desktop session without a running
// keyring does. Its login keyring is made beforehand with a password and the given tokens, so
// the started keyring finds it locked unless it is told to unlock it itself.
//
// Where the keyring can show its password prompt is chosen too: nowhere, through gcr-prompter
// without a display, or through gcr-prompter on a given X display (where answer_keyring_prompt
// types the password as a person would).
//
// Clients reach the bus through env(); everything the bus started is stopped with the value.
#include <map>
#include <memory>
#include <string>

#include "support/child.h"
#include "support/temp_dir.h"

namespace vardel::test {

enum class KeyringPrompter {
  None,            // no prompter on the bus
  WithoutDisplay,  // gcr-prompter, started without a display
  OnDisplay,       // gcr-prompter on KeyringBusOptions::display
};

struct KeyringBusOptions {
  KeyringPrompter prompter = KeyringPrompter::None;
  std::string display;                        // for OnDisplay: ":N"
  bool unlocked = false;                      // the started keyring unlocks the login keyring itself
  std::map<std::string, std::string> tokens;  // account -> desktop token, stored beforehand
};

class KeyringBus {
 public:
  static constexpr const char* kPassword = "vardel-test";

  explicit KeyringBus(KeyringBusOptions options);
  ~KeyringBus();
  KeyringBus(const KeyringBus&) = delete;
  KeyringBus& operator=(const KeyringBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The environment of a client of this bus (for run_process and ChildProcess).
  std::map<std::string, std::string> env() const;
  bool has_owner(const std::string& name) const;
  // How many token items of the account the keyring holds: {unlocked, locked}.
  std::pair<int, int> token_items(const std::string& account) const;
  // What the bus and the keyring wrote, for failure messages.
  std::string log() const;

 private:
  std::string address() const;
  void write_file(const std::string& name, const std::string& text, bool executable = false) const;
  void stop_started_services();

  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::string why_;
  bool ok_ = false;
};

// Whether the keyring's unlock prompt is on the display now.
bool keyring_prompt_shown(const std::string& display);
// Waits for the unlock prompt on the display (up to 30 s) and types the password into it.
bool answer_keyring_prompt(const std::string& display, const std::string& password = KeyringBus::kPassword);

}  // namespace vardel::test
