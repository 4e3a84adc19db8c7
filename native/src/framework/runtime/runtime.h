#pragma once
// The asynchronous runtime: every task is a thread with a stop token for abort; the blocking
// pool runs short blocking jobs (keychain, file status, prompts) on threads of their own.
//
// Contract: spawn() and spawn_blocking() may be called from any thread. shutdown() asks every
// task to stop and waits a bounded time for them; after it, spawn() starts nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace vardel {

using Millis = std::chrono::milliseconds;

// A handle to a spawned task. Copies share the task; dropping every handle detaches it.
class Task {
 public:
  Task() = default;
  void abort() const;
  bool finished() const;
  // Waits for the task's end; false when the time ran out first.
  bool wait_for(Millis timeout) const;
  bool valid() const { return state_ != nullptr; }

  struct State;

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts fn on a thread of its own. A task started after shutdown() is never run and its
  // handle reads as finished.
  Task spawn(std::function<void(std::stop_token)> fn);

  // Runs fn on the blocking pool; the future holds its result (or its exception).
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn([promise, fn = std::move(fn)](std::stop_token) mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Asks every task to stop and waits up to timeout for all of them to end. Returns false
  // when some task was still running at the end.
  bool shutdown(Millis timeout);

  std::size_t running() const;

 private:
  // Shared with the task threads, so a task that outlives a timed-out shutdown stays safe.
  struct Core {
    std::mutex mu;
    std::condition_variable done_cv;
    std::stop_source all;
    std::size_t running = 0;
    bool closed = false;
  };
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// Sleeps for d unless stop is requested first; returns true when the whole time passed.
bool sleep_for(std::stop_token stop, Millis d);

}  // namespace vardel
