#pragma once
// The microphone's state as the sound server tells it, read on a task of its own, so that a
// sound server that accepts the connection and never answers holds that task (up to 2 s) and
// never the caller: the permission check runs on the main thread. One reading runs at a time;
// a caller waits for it as long as it may, and otherwise takes the state the last reading gave.
//
// Threads: any; the lock is held only to look at or store the state, never across the reading.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "capture/permissions/permissions.h"
#include "framework/runtime/runtime.h"

namespace vardel {

// How long the main thread's permission check waits for a reading.
inline constexpr Millis kMicrophoneCheckWait{40};
// As long as a reading may take (the sound server's answer is awaited up to 2 s).
inline constexpr Millis kMicrophoneReadLimit{3000};

class MicrophoneCheck {
 public:
  using Probe = std::function<PermissionState(std::stop_token)>;
  explicit MicrophoneCheck(Probe probe = [](std::stop_token stop) { return check_microphone_permission(stop); });

  // Starts a reading on the runtime unless one runs, then waits up to `wait` for a reading to
  // end; the state of the last one that ended ("unknown" before any).
  PermissionState read(Runtime& runtime, Millis wait);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    std::uint64_t finished = 0;
    PermissionState last = PermissionState::unknown;
  };
  Probe probe_;
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace vardel
