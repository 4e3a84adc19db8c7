/*
 * Runs each task on a detached thread. The task's state is shared with its handles, the core with
 * the Runtime. A task is counted in under the core's lock before its thread starts; the thread
 * marks the state done when the callable ends, then counts itself out. Shutdown closes the core,
 * requests stop through it and waits for the count to reach zero.
 */
#include "framework/runtime/runtime.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace vardel {

struct Task::State {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void Task::abort() const {
  if (state_) state_->stop.request_stop();
}

bool Task::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool Task::wait_for(Millis timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

Runtime::~Runtime() { shutdown(Millis(2000)); }

Task Runtime::spawn(std::function<void(std::stop_token)> fn) {
  auto state = std::make_shared<Task::State>();
  auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) {
      state->done = true;
      return Task(state);
    }
    ++core->running;
  }
  // Abort of the whole runtime reaches every task through its own stop source.
  auto link = std::make_shared<std::stop_callback<std::function<void()>>>(
      core->all.get_token(), std::function<void()>([state] { state->stop.request_stop(); }));
  std::thread([core, state, link, fn = std::move(fn)]() mutable {
    try {
      fn(state->stop.get_token());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task ended with an exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task ended with an exception\n");
    }
    // Releases what the callable captured before done is set, so that whoever waits for the end
    // does not find it still held.
    fn = nullptr;
    link.reset();
    {
      std::lock_guard lock(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
    std::lock_guard lock(core->mu);
    --core->running;
    core->done_cv.notify_all();
  }).detach();
  return Task(state);
}

bool Runtime::shutdown(Millis timeout) {
  {
    // Closing comes before the stop request, so a concurrent spawn() is either refused or already
    // counted for the wait below.
    std::lock_guard lock(core_->mu);
    core_->closed = true;
  }
  core_->all.request_stop();
  std::unique_lock lock(core_->mu);
  return core_->done_cv.wait_for(lock, timeout, [&] { return core_->running == 0; });
}

std::size_t Runtime::running() const {
  std::lock_guard lock(core_->mu);
  return core_->running;
}

bool sleep_for(std::stop_token stop, Millis d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so wait_for() returns false on time-out and on stop alike;
  // only the token tells them apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace vardel
