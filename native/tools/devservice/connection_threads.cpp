#include "devservice/connection_threads.h"

#include <system_error>
#include <utility>

namespace vardel::devservice {

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // The threads of connections that have ended, so that they do not pile up.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = workers_.erase(it);
  }
  Worker& w = workers_.emplace_back();
  try {
    // The thread marks its entry only under the lock, which is held until the entry is whole.
    w.thread = std::thread([this, &w, fn]() mutable { run(w, std::move(fn)); });
  } catch (const std::system_error&) {
    workers_.pop_back();
    queued_.push_back(std::move(fn));
  }
}

void ConnectionThreads::run(Worker& self, std::function<void()> fn) {
  for (;;) {
    fn();
    fn = nullptr;  // what the task holds goes before the next one runs
    std::lock_guard lock(mu_);
    if (queued_.empty()) {
      self.done = true;
      return;
    }
    fn = std::move(queued_.front());
    queued_.pop_front();
  }
}

void ConnectionThreads::shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);  // the entries stay where their threads know them
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
  // Tasks left queued when no thread could be started at all: each closes its connection.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) return;
      fn = std::move(queued_.front());
      queued_.pop_front();
    }
    fn();
  }
}

}  // namespace vardel::devservice
