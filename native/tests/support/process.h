#pragma once
// Runs a program of the build with an argument vector and an environment, feeds its standard
// input and collects its output, for tests that drive the real executables.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardel::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed or did not end in time
  std::string out;
  std::string err;
  bool timed_out = false;
};

// env entries replace or add to the current environment; an empty value removes the variable.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The current environment with env applied (an empty value removes the variable), as
// "KEY=value" strings.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env);

// A started child with close-on-exec pipes to its standard input, output and error; pid -1
// and the reason when it could not be started.
struct SpawnedChild {
  int pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  std::string error;
};
SpawnedChild spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

std::string build_path(const std::string& rel);

// Splits text into its lines (without the line feeds).
std::vector<std::string> lines_of(const std::string& text);

// The driver's output without the lines of one event (for events that come whenever their
// task gets there, such as the end of start-up recovery).
std::string without_event(const std::string& out, const std::string& event);
// The driver's output without what the tray and the shortcuts show ({"host": "tray"} and
// {"host": "shortcut"} lines), for tests that look at the replies and the other host calls.
std::string without_controls(const std::string& out);

}  // namespace vardel::test
