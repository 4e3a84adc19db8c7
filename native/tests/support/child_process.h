#pragma once
// A program of the build running beside the test, spoken to line by line: the driver, the
// test service. The child is killed (SIGKILL) if it still runs when the value goes away.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vardel::test {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void write_line(const std::string& line);
  void close_stdin();
  // The first line of standard output from now on (earlier lines included, in order, if not
  // yet taken) for which pred holds; lines before it are kept for later waits.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout);
  // The index of the first standard-output line at index from or later for which pred holds,
  // taken or not, once there is one; nothing when the output ended or the time ran out first.
  // Takes no line. For checks of the order of lines.
  std::optional<std::size_t> wait_index(std::size_t from, const std::function<bool(const std::string&)>& pred,
                                        std::chrono::milliseconds timeout);
  // Every standard-output line so far, and standard error so far.
  std::vector<std::string> lines() const;
  std::string err() const;
  // Sends SIGTERM and waits; the exit code, or nothing when it did not end in time. Both waits
  // return once standard error has been read to its end as well (or the time is up), so err()
  // then holds all the child wrote.
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends the signal and waits for the end; true when the child has ended and been reaped.
  bool kill_and_reap(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  std::thread out_reader_, err_reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  std::string err_;
  bool out_closed_ = false, err_closed_ = false;
};

}  // namespace vardel::test
