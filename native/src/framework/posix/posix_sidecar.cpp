#include "framework/posix/posix_sidecar.h"

#include "framework/embedded.h"
#include "framework/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace vardel {

namespace fs = std::filesystem;

std::vector<std::string> bundled_sidecar_names() {
  std::vector<std::string> names;
  for (auto entry : embedded_manifest().external_bin) names.push_back(fs::path(entry).filename().string());
  return names;
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

int pidfd_open_(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal_(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

constexpr int kGuardGraceMs = 10'000;

// The guard of one child, in a process forked from this (threaded) program: only
// async-signal-safe calls. It keeps the life pipe and the child's pid descriptor, nothing else.
[[noreturn]] void guard_main(int life_r, int child_pidfd, pid_t child) {
  ::setpgid(0, child);  // in the child's group, so that a kill of the group ends the guard too
  if (::dup2(life_r, 0) < 0 || ::dup2(child_pidfd, 1) < 0) ::_exit(0);
  ::close_range(2, ~0U, 0);
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(0);
    }
    if (fds[1].revents) ::_exit(0);  // the child has ended
    if (fds[0].revents) break;       // end of file: the program has gone
  }
  pidfd_send_signal_(1, SIGTERM);
  pollfd end{1, POLLIN, 0};
  int r;
  do r = ::poll(&end, 1, kGuardGraceMs);
  while (r < 0 && errno == EINTR);
  if (r == 0) {
    ::kill(-child, SIGKILL);
    pidfd_send_signal_(1, SIGKILL);
  }
  ::_exit(0);
}

class PosixChild : public SidecarChild {
 public:
  PosixChild(pid_t pid, Fd pidfd, Fd stdin_w, pid_t guard)
      : pid_(pid), guard_(guard), pidfd_(std::move(pidfd)), stdin_(std::move(stdin_w)) {}

  std::optional<std::string> write_stdin(std::string_view bytes) override {
    std::lock_guard lock(stdin_mu_);
    if (stdin_.fd < 0) return std::string("standard input is closed");
    // A child that has gone would answer with SIGPIPE, which must not end the program: block it
    // on this thread for the write and consume it if it came.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::optional<std::string> err;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(stdin_.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno_text(errno);
        if (errno == EPIPE) {
          timespec zero{0, 0};
          sigtimedwait(&pipe_set, nullptr, &zero);
        }
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  void close_stdin() override {
    std::lock_guard lock(stdin_mu_);
    stdin_.reset();
  }

  void kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    // Unreaped, the pid (and so the group id) cannot have been reused.
    ::kill(-pid_, SIGKILL);
    pidfd_send_signal_(pidfd_.fd, SIGKILL);
  }

  int pid() const override { return pid_; }

  int pidfd() const { return pidfd_.fd; }

  // Reaps the child once it has exited; the exit code, none for a signal.
  std::optional<int> reap() {
    std::lock_guard lock(mu_);
    siginfo_t info{};
    int r;
    do r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd), &info, WEXITED);
    while (r != 0 && errno == EINTR);
    reaped_ = true;
    // The guard sees the end too and exits at once (or went with a kill of the group).
    if (guard_ > 0)
      while (::waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
      }
    if (r != 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) return info.si_status;
    return std::nullopt;
  }

 private:
  const pid_t pid_;
  const pid_t guard_;
  std::mutex mu_;
  Fd pidfd_;
  bool reaped_ = false;
  std::mutex stdin_mu_;
  Fd stdin_;
};

// Splits a stream into lines and sends them as events of one kind.
struct LineSplitter {
  SidecarEvent::Kind kind;
  std::string partial;
  void feed(const char* data, std::size_t n, Channel<SidecarEvent>& out) {
    partial.append(data, n);
    std::size_t start = 0;
    for (;;) {
      auto nl = partial.find('\n', start);
      if (nl == std::string::npos) break;
      out.send({kind, partial.substr(start, nl - start), std::nullopt});
      start = nl + 1;
    }
    partial.erase(0, start);
  }
  void finish(Channel<SidecarEvent>& out) {
    if (!partial.empty()) out.send({kind, std::move(partial), std::nullopt});
    partial.clear();
  }
};

// Reads what is there without blocking; false at end of file or on an error.
bool drain(Fd& fd, LineSplitter& split, Channel<SidecarEvent>& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      split.feed(buf, static_cast<std::size_t>(n), out);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void read_child(std::shared_ptr<PosixChild> child, Fd out_r, Fd err_r, std::shared_ptr<Channel<SidecarEvent>> events) {
  LineSplitter out_lines{SidecarEvent::Kind::Stdout, {}};
  LineSplitter err_lines{SidecarEvent::Kind::Stderr, {}};
  for (Fd* f : {&out_r, &err_r}) ::fcntl(f->fd, F_SETFL, ::fcntl(f->fd, F_GETFL) | O_NONBLOCK);
  bool exited = false;
  while (!exited) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1;
    if (out_r.fd >= 0) { out_i = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { err_i = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    const int pid_i = n;
    fds[n++] = {child->pidfd(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      events->send({SidecarEvent::Kind::Error, "poll failed: " + errno_text(errno), std::nullopt});
      break;
    }
    // Error output first: what a child wrote there before its output is then delivered
    // before it also when both were waiting (FFmpeg's input banner before its progress).
    if (err_i >= 0 && fds[err_i].revents && !drain(err_r, err_lines, *events)) err_r.reset();
    if (out_i >= 0 && fds[out_i].revents && !drain(out_r, out_lines, *events)) out_r.reset();
    if (fds[pid_i].revents) exited = true;
  }
  std::optional<int> code = child->reap();
  // What the child wrote before it exited is in the pipes already; what something it started
  // writes later is not waited for.
  if (err_r.fd >= 0) drain(err_r, err_lines, *events);
  if (out_r.fd >= 0) drain(out_r, out_lines, *events);
  out_lines.finish(*events);
  err_lines.finish(*events);
  events->send({SidecarEvent::Kind::Terminated, {}, code});
  events->close();
}

}  // namespace

PosixSidecar::PosixSidecar(fs::path dir, std::vector<std::string> names) : dir_(std::move(dir)), names_(std::move(names)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    life_r_ = p[0];
    life_w_ = p[1];
  }
  spawner_ = std::thread([this] { spawner_loop(); });
}

PosixSidecar::~PosixSidecar() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  spawner_.join();
  // The guards see the end of the life pipe and ask their children to finish.
  if (life_w_ >= 0) ::close(life_w_);
  if (life_r_ >= 0) ::close(life_r_);
}

void PosixSidecar::spawner_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Result<SidecarCommand> PosixSidecar::command(const std::string& name) {
  if (dir_.empty()) return framework_error("the program's folder is unknown");
  if (name.empty() || name.find('/') != std::string::npos) return framework_error("invalid sidecar name " + name);
  if (!listed(name)) return framework_error("sidecar " + name + " is not one of the bundle's external executables");
  fs::path p = dir_ / name;
  if (::access(p.c_str(), X_OK) != 0) return framework_error("sidecar " + p.string() + ": " + errno_text(errno));
  return SidecarCommand{p, {}};
}

bool PosixSidecar::listed(const std::string& name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

Result<SidecarRun> PosixSidecar::spawn(const SidecarCommand& cmd) {
  if (dir_.empty() || cmd.program != dir_ / cmd.program.filename() || !listed(cmd.program.filename().string()))
    return framework_error("sidecar " + cmd.program.string() + " is not one of the bundle's external executables");
  // Everything the child needs is prepared here: after fork it may only make async-signal-safe
  // calls.
  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program.string());
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  auto work = std::make_shared<std::promise<Result<SidecarRun>>>();
  auto answer = work->get_future();
  auto job = [work, argv_s, life_r = life_r_]() {
    std::vector<char*> argv;
    for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Fd in_r, in_w, out_r, out_w, err_r, err_w, exec_r, exec_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(exec_r, exec_w)) {
      work->set_value(framework_error("pipe failed: " + errno_text(errno)));
      return;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      work->set_value(framework_error("fork failed: " + errno_text(errno)));
      return;
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      if (::dup2(in_r.fd, 0) < 0 || ::dup2(out_w.fd, 1) < 0 || ::dup2(err_w.fd, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      int e = errno;
      (void)!::write(exec_w.fd, &e, sizeof e);
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that the guard can join the group at once
    in_r.reset();
    out_w.reset();
    err_w.reset();
    exec_w.reset();
    int child_errno = 0;
    ssize_t n;
    do n = ::read(exec_r.fd, &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      ::waitpid(pid, nullptr, 0);
      work->set_value(framework_error("could not run " + argv_s[0] + ": " + errno_text(child_errno)));
      return;
    }
    Fd pidfd(pidfd_open_(pid));
    if (pidfd.fd < 0) {
      int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      work->set_value(framework_error("pidfd_open failed: " + errno_text(e)));
      return;
    }
    pid_t guard = -1;
    if (life_r >= 0) {
      guard = ::fork();
      if (guard == 0) guard_main(life_r, pidfd.fd, pid);
      // Without a guard the child still runs; it only would not hear of the program's end.
    }
    auto child = std::make_shared<PosixChild>(pid, std::move(pidfd), std::move(in_w), guard);
    auto events = std::make_shared<Channel<SidecarEvent>>();
    std::thread(read_child, child, std::move(out_r), std::move(err_r), events).detach();
    work->set_value(SidecarRun{child, events});
  };
  {
    std::lock_guard lock(mu_);
    if (stopping_) return framework_error("the sidecar facility has stopped");
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return answer.get();
}

}  // namespace vardel
