#pragma once
// One step at a time, none missed: a step that finds another running leaves word and returns;
// the running one steps again before it lets go. For steps that derive everything afresh from
// the current state (the controls' refreshes), so that the last state is always what shows.
// A caller that may wait (never the UI thread, which the running step may be waiting for) waits
// its turn instead and has run its own step when it returns.
#include <atomic>
#include <mutex>

namespace vardel {

struct Coalescer {
  std::mutex lock;
  std::atomic<bool> again{false};
};

template <class F>
void run_coalesced(Coalescer& c, F&& step, bool may_wait = false) {
  if (may_wait) {
    c.lock.lock();
  } else if (!c.lock.try_lock()) {
    c.again.store(true);
    // The holder may have looked for word just before it was left: try once more.
    if (!c.lock.try_lock()) return;
  }
  for (;;) {
    do {
      c.again.store(false);
      step();
    } while (c.again.load());
    c.lock.unlock();
    // Word left between the last look and the unlock: step again, unless another holds the lock
    // (it has the word then).
    if (!c.again.load() || !c.lock.try_lock()) return;
  }
}

}  // namespace vardel
