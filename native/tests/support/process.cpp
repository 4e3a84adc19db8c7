/*
 * Starts child programs with three pipes on their standard streams and, in run_process, drives one
 * to its end. spawn_child hands back the parent's ends of the pipes and the process id; its caller
 * has to close the former and reap the latter, as run_process does. A single poll loop there feeds
 * the input and collects both outputs under one deadline, so neither side can block the other on a
 * full pipe. The text helpers work on the collected output line by line.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace vardel::test {

std::string build_path(const std::string& rel) { return std::string(VARDEL_BUILD_DIR) + "/" + rel; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Goes through a map, so each name appears once in the result, sorted by name. The split is at the
// first '=': "A=b=c" gives the name "A" and the value "b=c".
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// argv must hold at least the program, whose path is used as it stands: posix_spawn does not
// search PATH. The pointer arrays point into env_strings and argv_copy, which therefore must stay
// unchanged until the spawn.
SpawnedChild spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  SpawnedChild child;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    child.error = std::strerror(errno);
    return child;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves close-on-exec off on the copies 0, 1 and 2, so these survive the exec while the
  // original pipe ends close by themselves.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end of an output pipe, reading
  // that pipe would never reach its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number itself, so rc is read here and not errno.
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    child.error = std::strerror(rc);
    return child;
  }
  child.pid = pid;
  child.in_fd = in_pipe[1];
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

// Matches the start of a line only, so the event has to be the first key, written without spaces.
// The closing quote is part of the key: "stop" does not drop a line of "stopped". Each kept line
// ends in a line feed, even if the last one had none.
std::string without_event(const std::string& out, const std::string& event) {
  std::string kept;
  const std::string key = "{\"event\":\"" + event + "\"";
  for (const auto& line : lines_of(out))
    if (!line.starts_with(key)) kept += line + "\n";
  return kept;
}

std::string without_controls(const std::string& out) {
  std::string kept;
  for (const auto& line : lines_of(out))
    if (!line.starts_with(R"({"host":"tray")") && !line.starts_with(R"({"host":"shortcut")")) kept += line + "\n";
  return kept;
}

// The loop ends when both outputs have reached their end, not when the process exits; only then is
// the child reaped.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  ProcessResult result;
  SpawnedChild child = spawn_child(argv, env);
  if (child.pid <= 0) {
    result.err = "spawn failed: " + child.error;
    return result;
  }
  pid_t pid = child.pid;
  int in_pipe[2] = {-1, child.in_fd}, out_pipe[2] = {child.out_fd, -1}, err_pipe[2] = {child.err_fd, -1};
  // Holds for the whole test process and stays set afterwards. Without it, writing to a child that
  // has closed its input would kill the test.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could wait for a child that itself waits for its output to
    // be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int open_outputs = 2;
  bool out_open = true, err_open = true;
  while (open_outputs > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    // After an interrupted poll the time left is computed anew, so interruptions do not extend the
    // deadline.
    if (poll(fds, n, static_cast<int>(left.count())) < 0) continue;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
      // A hang-up also leads to a read, since bytes may still be in the pipe; the stream counts as
      // ended once read gives 0 or an error.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
      else { open = false; --open_outputs; }
    };
    drain(out_i, out_pipe[0], result.out, out_open);
    drain(err_i, err_pipe[0], result.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that stops reading early only ends the feeding; its output is still collected.
      if (w < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vardel::test
