#pragma once
// A program of the test run kept running in the background (a display server, the window
// manager, the application itself): started from an argument vector with an environment, its
// output going to a file. The destructor kills and reaps it if it still runs.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardel::test {

class Child {
 public:
  // env as for run_process (an empty value removes the variable). extra_fd, when not -1, is
  // handed to the child as its descriptor 3.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& output_path = "/dev/null", int extra_fd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status once it ended within timeout (128 + n when killed by signal n).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace vardel::test
