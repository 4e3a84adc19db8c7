#include "capture/permissions/microphone_check.h"

namespace vardel {

MicrophoneCheck::MicrophoneCheck(Probe probe) : probe_(std::move(probe)) {}

PermissionState MicrophoneCheck::read(Runtime& runtime, Millis wait) {
  std::unique_lock lock(s_->mu);
  const std::uint64_t seen = s_->finished;
  if (!s_->running) {
    s_->running = true;
    // The task ends by taking the lock held here (also when the probe throws), so it cannot
    // have finished yet unless it never ran (the runtime has shut down).
    Task task = runtime.spawn([s = s_, probe = probe_](std::stop_token stop) {
      PermissionState state = PermissionState::unknown;
      struct Done {
        Shared& s;
        PermissionState& state;
        ~Done() {
          {
            std::lock_guard done(s.mu);
            s.last = state;
            s.running = false;
            ++s.finished;
          }
          s.cv.notify_all();
        }
      } done{*s, state};
      state = probe(stop);
    });
    if (task.finished()) {
      s_->running = false;
      return s_->last;
    }
  }
  s_->cv.wait_for(lock, wait, [&] { return s_->finished != seen; });
  return s_->last;
}

}  // namespace vardel
