#pragma once
// TokenStore: where the desktop token lives between runs (the system keyring). One item,
// found by service "io.vardel.recorder" and account "desktop-token".
//
// Every operation blocks the calling thread while the keyring works: callers run them on the
// runtime's blocking pool (run_keychain_job). Every failure but a missing item is
// "keychain_unavailable"; the keyring's own error is dropped. So is a keyring that does not
// answer within its bounds (KeyringBounds): the operation then ends with that failure.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/app_error.h"
#include "framework/runtime/runtime.h"

namespace vardel {

inline constexpr const char* kTokenService = "io.vardel.recorder";
inline constexpr const char* kTokenAccount = "desktop-token";

// What a sign-in's hand-over of a new token gives the store besides the token.
struct ReplaceWatch {
  // Requested when the sign-in is abandoned (cancelled, replaced, signed out): nothing is
  // written from then on, and a wait for the person ends at once.
  std::stop_token abandon;
  // Called once when the write is still unanswered at the keyring's bound; the store keeps
  // waiting for its answer a while longer (kLateWriteLimit) and then says what holds.
  std::function<void()> overdue;
};

// The outcome of replace(): whether the keyring holds the new token now, and what it held.
struct Replacement {
  enum class Stored { Yes, No, Unknown };
  Stored stored = Stored::No;
  // Yes: the token the item held before, none when there was no item.
  std::optional<std::string> previous;
  // No, Unknown: why.
  AppError error;
};

// How long a write that outlived the keyring's bound is still waited for: longer than the
// D-Bus default time-out of a method call (25 s) that a keyring might itself run into.
inline constexpr std::chrono::milliseconds kLateWriteLimit{30'000};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token, or none when there is no item.
  virtual Result<std::optional<std::string>> read() = 0;
  // Creates the item or replaces its secret.
  virtual Result<void> store(const std::string& token) = 0;
  // Removes the item; a missing item is success.
  virtual Result<void> remove() = 0;
  // Reads what the item holds and replaces it with the token, as one keyring operation: the
  // keyring asks to be unlocked at most once, and an item whose token cannot be read is never
  // overwritten (its token could not be revoked). This default reads, then stores.
  virtual Replacement replace(const std::string& token, const ReplaceWatch& watch);
  // Told true when the keyring's password prompt is up for the person, false when the wait
  // for it ends. Set once, before any operation runs.
  virtual void observe_prompts(std::function<void(bool)> observer) { (void)observer; }
};

// How long one operation may wait for the keyring. `service`: the keyring itself (starting it
// when it is only activatable, reading, writing), counted from the start of the operation and
// afresh after a prompt. `person`: a prompt for the keyring's password that a person can see
// and answer; a prompt that cannot appear gets no more than `service`. At the end of either
// the operation fails with "keychain_unavailable"; a prompt still on the screen stays there,
// and a password typed into it later unlocks the keyring for the next operation.
struct KeyringBounds {
  // A few D-Bus round trips, and the start of the service: well under a second on a loaded
  // machine, so 5 s only runs out for a keyring that is stuck.
  std::chrono::milliseconds service{5'000};
  // Long enough to notice the dialog and type a password, short enough that a dialog nobody
  // looks at does not keep the window waiting for ever.
  std::chrono::milliseconds person{60'000};
};

// The keyring store of this platform (Secret Service), for the given account name (another
// name than kTokenAccount only to keep parallel test runs apart). Defined by the platform
// layer that the programs link.
std::shared_ptr<TokenStore> make_system_token_store(const std::string& account = kTokenAccount,
                                                    KeyringBounds bounds = {});

// Runs one store operation on the blocking pool and waits for it; a job that ends without a
// result (it threw, or the runtime no longer runs jobs) is "keychain_unavailable".
template <class F>
auto run_keychain_job(Runtime& runtime, F job) -> std::invoke_result_t<F> {
  auto future = runtime.spawn_blocking(std::move(job));
  try {
    return future.get();
  } catch (...) {
    return AppError{"keychain_unavailable", "The system keychain is not available, so the sign-in cannot be saved."};
  }
}

}  // namespace vardel
