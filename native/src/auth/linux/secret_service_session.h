#pragma once
// One bounded conversation with the Secret Service of the session bus (gnome-keyring, KWallet,
// KeePassXC...), for one token-store operation.
//
// Every call runs asynchronously on a main context private to this value and the calling
// thread waits on that context until the reply or the deadline; at the deadline the pending
// calls are cancelled (GDBus ends a cancelled call at once), so nothing outlives the value.
// The first failure or time-out ends the conversation: every later call fails at once.
//
// Deadlines: the service itself has `bounds.service` to answer (from the start, and afresh
// after each prompt). A prompt (the service asks the person for the keyring's password) gets
// `bounds.person` once one can appear; see prompt() in the .cpp for how that is decided. The
// whole conversation ends within one of each, `bounds.person` + `bounds.service`, however the
// time was spent. Only a write may be waited for past that (create_item with a LateWrite).
//
// Use from one thread only: the constructor makes the private context the thread's default
// and the destructor restores the previous one.
#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/token_store.h"

namespace vardel::secret {

using Clock = std::chrono::steady_clock;

// What SearchItems found: items that can be read now, and items behind a locked keyring.
struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

// A write's answer that may still be waited for once the bound has passed.
struct LateWrite {
  std::chrono::milliseconds limit;     // how much longer
  const std::function<void()>* overdue;  // called when the bound passes first (may be null)
};

enum class Written { Yes, No, Unknown };

class Session {
 public:
  // prompt_observer: told true when a prompt is up for the person, false when its wait ends.
  explicit Session(KeyringBounds bounds, std::function<void(bool)> prompt_observer = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects (the bus starts the service when it is only activatable) and opens an encrypted
  // session for secrets. False when the service is missing, fails or does not answer in time.
  bool open();
  // From the moment stop is requested every wait ends at once (the write of create_item
  // excepted, which is answered or not), and every later call fails.
  void abandon_on(std::stop_token stop);

  std::optional<Found> search(const std::map<std::string, std::string>& attributes);
  // The secret of an unlocked item as bytes.
  std::optional<std::string> secret_of(const std::string& item);
  // Unlocks the objects, prompting when the service asks to. False when the person dismissed
  // the prompt, no prompt could appear, or the time ran out.
  bool unlock(const std::vector<std::string>& objects);
  // The collection of the alias "default"; "/" when there is none.
  std::optional<std::string> default_collection();
  // Creates the default collection (the service prompts for its new password).
  std::optional<std::string> create_default_collection(const std::string& label);
  std::optional<bool> collection_locked(const std::string& collection);
  // Creates the item in the collection, replacing one with the same attributes. Unknown: the
  // service did not answer, so the item may or may not have been written.
  Written create_item(const std::string& collection, const std::map<std::string, std::string>& attributes,
                      const std::string& label, const std::string& secret, const LateWrite* late = nullptr);
  bool delete_item(const std::string& item);

  struct Core;  // what the callbacks of pending calls share with the session

 private:
  // Calls a method of the service; the reply of reply_type (full reference), or null.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* params,
                 const GVariantType* reply_type);
  // late: the call is a write whose answer is waited for past the bound; *unanswered tells
  // whether it never came.
  GVariant* call_to(const std::string& destination, const std::string& path, const char* interface,
                    const char* method, GVariant* params, const GVariantType* reply_type,
                    const LateWrite* late = nullptr, bool* unanswered = nullptr);
  // Runs the prompt at the path; its result (full reference) when completed, null when it was
  // dismissed, could not appear or ran out of time.
  GVariant* prompt(const std::string& prompt_path);
  // The object of a method's answer that came with a prompt: object when it is not "/", else
  // what the prompt gives.
  std::optional<std::string> object_or_prompt(const std::string& object, const std::string& prompt_path);
  bool is_gnome_keyring();

  KeyringBounds bounds_;
  std::function<void(bool)> prompt_observer_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> abandon_;
  SecretService* service_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::string owner_;  // the service's unique bus name
};

}  // namespace vardel::secret
