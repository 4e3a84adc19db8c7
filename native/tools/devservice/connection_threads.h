#pragma once
// ConnectionThreads: a task queue for cpp-httplib's server that runs each connection on a thread
// of its own, started as the connection is accepted and ended with it. The library's own pool
// has a fixed number of threads, and a connection holds one for as long as it lasts: as many
// clients that send slowly (or wait on replies that hang) as there are threads leave every other
// connection queued behind them. Here nothing waits for a thread; the number of open
// connections, bounded by the process's file descriptors, bounds the threads.
//
// A thread that cannot be started leaves its connection queued for the next thread that ends.
// shutdown() (the library's, once it stops accepting) waits for every connection's thread.
//
// Threads: enqueue() and shutdown() from the server's accepting thread.
#include <httplib.h>

#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vardel::devservice {

class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads() override;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // its last task has returned: joining it does not wait
  };
  void run(Worker& self, std::function<void()> fn);

  std::mutex mu_;
  std::list<Worker> workers_;  // a list: each thread keeps a reference to its own entry
  std::deque<std::function<void()>> queued_;  // tasks whose thread could not be started
};

}  // namespace vardel::devservice
