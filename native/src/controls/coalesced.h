#pragma once
// One step at a time, none missed: a step that finds another running leaves word and returns;
// the running one steps again before it lets go. For steps that derive everything afresh from
// the current state and that no caller waits for (the pause-shortcut step), so that the last
// state is always what holds in the end.
#include <atomic>
#include <mutex>

namespace vardel {

struct Coalescer {
  std::mutex lock;
  std::atomic<bool> again{false};
};

template <class F>
void run_coalesced(Coalescer& c, F&& step) {
  for (;;) {
    if (!c.lock.try_lock()) {
      c.again.store(true);
      // The holder may have looked for word just before it was left: try once more.
      if (!c.lock.try_lock()) return;
    }
    do {
      c.again.store(false);
      step();
    } while (c.again.load());
    c.lock.unlock();
    // Word left between the last look and the unlock.
    if (!c.again.load()) return;
  }
}

}  // namespace vardel
