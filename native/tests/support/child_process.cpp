/*
 * Runs a program on pipes and lets a test wait for what it prints. Two threads read its output and
 * error to their ends, fill lines_ and err_ under mu_ and wake the waiting calls through cv_.
 * lines_ only grows, so an index stays valid, and taken_ marks at the same index what wait_line
 * has handed out. pid_ is positive only until the child is reaped, which makes it the running
 * flag.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/process.h"

namespace vardel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // Without this, writing to a child that has ended would kill the test program itself; now write
  // fails and write_line returns. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  SpawnedChild child = spawn_child(argv, env);
  // No reader thread is started in this case, so the destructor has nothing to join.
  if (child.pid <= 0) return;
  pid_ = child.pid;
  in_fd_ = child.in_fd;
  int out_fd = child.out_fd, err_fd = child.err_fd;
  out_reader_ = std::thread([this, out_fd] {
    std::string pending;
    char buf[8192];
    ssize_t got;
    while ((got = read(out_fd, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t nl;
      // One read may bring several lines or a part of one: "ab\ncd" yields the line "ab" and
      // leaves "cd" pending until its newline arrives.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        taken_.push_back(false);
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    close(out_fd);
    std::lock_guard lock(mu_);
    out_closed_ = true;
    cv_.notify_all();
  });
  err_reader_ = std::thread([this, err_fd] {
    char buf[8192];
    ssize_t got;
    while ((got = read(err_fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      err_.append(buf, static_cast<std::size_t>(got));
    }
    close(err_fd);
    std::lock_guard lock(mu_);
    err_closed_ = true;
    cv_.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (pid_ > 0) {
    // The kill has to come before the joins: the readers return only at the end of their pipes,
    // which a living child holds open.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::write_line(const std::string& line) {
  if (in_fd_ < 0) return;
  std::string data = line + "\n";
  std::size_t done = 0;
  // A pipe may accept only part of the data, so the rest is sent from where the last write
  // stopped.
  while (done < data.size()) {
    ssize_t w = write(in_fd_, data.data() + done, data.size() - done);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  // Marks the input as closed, so the destructor can call this again without closing a descriptor
  // number that has since been reused.
  in_fd_ = -1;
}

std::optional<std::string> ChildProcess::wait_line(const std::function<bool(const std::string&)>& pred,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The condition is checked before the first sleep, so lines that came earlier count. It runs
  // with mu_ held, so pred must not call back into this object. The end of output stops the wait
  // early, as no further line can come.
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (!taken_[i] && pred(lines_[i])) {
        taken_[i] = true;
        found = lines_[i];
        return true;
      }
    return out_closed_;
  });
  return found;
}

std::optional<std::size_t> ChildProcess::wait_index(std::size_t from, const std::function<bool(const std::string&)>& pred,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (pred(lines_[i])) {
        found = i;
        return true;
      }
    from = std::max(from, lines_.size());  // the lines looked at already stay as they are
    return out_closed_;
  });
  return found;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // One deadline covers all the waits below, so together they do not add up to several timeouts.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // waitpid has no time-out: the reader's end of output marks the exit closely enough.
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return out_closed_; });
  }
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Cleared as soon as the child is reaped, so that neither the destructor nor a later kill
      // signals a number the system may have given away.
      pid_ = -1;
      // What it wrote to standard error last may still be on its way to the reader: wait for
      // that end too (a grandchild holding it open leaves the deadline to end the wait).
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, deadline, [&] { return err_closed_; });
      // An end by signal gives -1, so a child that SIGTERM killed outright can be told from one
      // that caught it and exited with 0.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool ChildProcess::kill_and_reap(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  kill(pid_, signal);
  wait_exit(timeout);
  // wait_exit resets pid_ only when it has reaped the child, so this tells an end from a timeout
  // whatever the exit code was.
  return pid_ <= 0;
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, SIGTERM);
  return wait_exit(timeout);
}

}  // namespace vardel::test
