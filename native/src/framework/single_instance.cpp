/*
 * Decides by an flock on a lock file which process is the primary one, and passes later launches
 * to it as one JSON line over a Unix socket. Acquiring alternates between trying the lock and
 * forwarding until one works or the deadline passes. The lock belongs to the open file, not to the
 * process, so it can be handed over and adopted across an exec.
 */
#include "framework/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/json.h"
#include "core/strict_json.h"

namespace vardel {

namespace {

constexpr std::size_t kMaxMessageBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as no limit: a deadline 300 ms past
// gives 0, which checks once without blocking.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool fill_address(sockaddr_un& addr, const std::filesystem::path& p) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads until a line feed, end of stream, the size bound or the deadline.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  // The deadline is absolute, so a peer sending byte by byte cannot stretch it. Text after the
  // first line feed is dropped, and a stream that ends without one yields nothing.
  std::string data;
  char buf[4096];
  while (data.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessageBytes) return std::nullopt;
  }
  auto nl = data.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return data.substr(0, nl);
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE, which would end
    // the process by default.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> runtime_dir(std::string* error) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::filesystem::path(xdg);
  std::filesystem::path dir = "/tmp/vardel-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + dir.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  // lstat() does not follow a symbolic link, so a link under this name fails the folder test
  // wherever it points. Owner and mode need checking because mkdir() above also accepts a name
  // that already existed.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0777) != 0700) {
    if (error) *error = dir.string() + " is not a private folder of this user";
    return std::nullopt;
  }
  return dir;
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::try_lock() {
  int fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = "cannot open " + lock_path_.string() + ": " + std::strerror(errno);
    return false;
  }
  // A refused lock leaves error_ as it is: acquire() reads an empty error_ as a lock held
  // elsewhere and goes on to forward, and a filled one as final.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  lock_fd_ = fd;
  return true;
}

bool SingleInstance::listen_on_socket() {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path_)) {
    error_ = "the socket path is too long: " + socket_path_.string();
    return false;
  }
  // Holding the lock, any socket file left here belongs to an instance that is gone.
  unlink(socket_path_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // bind() creates the socket file under the umask, so 0077 keeps group and others out; the old
  // mask is restored before the result is examined.
  mode_t old = umask(0077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(fd, 8) != 0) {
    error_ = "cannot listen on " + socket_path_.string() + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  return true;
}

// True: the running instance took the launch; false: nobody answered; nothing: an error.
std::optional<bool> SingleInstance::forward(const SecondLaunch& launch, std::chrono::milliseconds bound) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path_)) return std::nullopt;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  // Arguments and paths may hold bytes that are not UTF-8; the replace handler substitutes them
  // where dump() would otherwise throw. Line feeds inside strings are escaped, so the one appended
  // is the only one in the message.
  Json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
  bool sent = write_all(fd, msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  auto answer = sent ? read_line(fd, Clock::now() + bound) : std::nullopt;
  close(fd);
  return answer && *answer == "ok";
}

SingleInstance::Outcome SingleInstance::acquire(const std::string& name, const SecondLaunch& launch,
                                                std::chrono::milliseconds bound) {
  auto dir = runtime_dir(&error_);
  if (!dir) return Outcome::Failed;
  lock_path_ = *dir / (name + ".lock");
  socket_path_ = *dir / (name + ".sock");
  const auto deadline = Clock::now() + bound;
  // The running instance binds its socket right after taking the lock, and one that is ending
  // drops both: so between two tries one of the two ways opens up within a moment.
  for (;;) {
    if (try_lock()) return listen_on_socket() ? Outcome::Primary : Outcome::Failed;
    if (!error_.empty()) return Outcome::Failed;
    auto forwarded = forward(launch, std::chrono::milliseconds(remaining_ms(deadline)));
    if (forwarded && *forwarded) return Outcome::Forwarded;
    // Tested after both attempts, so even a bound of zero gets one try at the lock and one at
    // forwarding.
    if (Clock::now() >= deadline) {
      error_ = "another instance holds " + lock_path_.string() + " but does not answer";
      return Outcome::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<SecondLaunch> SingleInstance::accept_message() {
  if (listen_fd_ < 0) return std::nullopt;
  // The listening socket is non-blocking, so this returns at once when nobody waits. The accepted
  // one does not inherit that flag on Linux; read_line() bounds the reading with poll().
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<SecondLaunch> out;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid()) {
    if (auto line = read_line(fd, Clock::now() + std::chrono::seconds(1))) {
      // Text that gives no value becomes a null Json, fails the object test below and is closed
      // without an answer, so the sender does not count it as forwarded.
      Json j = read_json_text(*line).value.value_or(Json());
      if (j.is_object() && j.contains("args") && j["args"].is_array() && j.contains("cwd") && j["cwd"].is_string()) {
        SecondLaunch l;
        for (const auto& a : j["args"])
          if (a.is_string()) l.args.push_back(a.get<std::string>());
        l.cwd = j["cwd"].get<std::string>();
        out = std::move(l);
        write_all(fd, "ok\n");
      }
    }
  }
  close(fd);
  return out;
}

std::pair<int, int> SingleInstance::hand_over() {
  std::pair<int, int> fds{lock_fd_, listen_fd_};
  for (int fd : {lock_fd_, listen_fd_})
    if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  // Forgetting both descriptors keeps release(), which the destructor calls, from closing them and
  // unlinking the socket file the executed program still needs.
  lock_fd_ = listen_fd_ = -1;
  return fds;
}

bool SingleInstance::adopt(const std::string& name, int lock_fd, int listen_fd) {
  auto dir = runtime_dir(&error_);
  if (!dir) return false;
  struct stat lock_st, sock_st;
  int accepting = 0;
  socklen_t len = sizeof accepting;
  // SO_ACCEPTCONN is nonzero only for a socket that is listening. The descriptors are stored only
  // after the checks pass, so on failure they remain the caller's to close.
  if (lock_fd < 0 || listen_fd < 0 || fstat(lock_fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
      fstat(listen_fd, &sock_st) != 0 || !S_ISSOCK(sock_st.st_mode) ||
      getsockopt(listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting)
    return false;
  // Our own lock is still held: taking it again on the same open file succeeds at once.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return false;
  // Sets again the flag that hand_over() cleared: a child program inheriting the lock's descriptor
  // would keep the lock held after release().
  for (int fd : {lock_fd, listen_fd}) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  lock_path_ = *dir / (name + ".lock");
  socket_path_ = *dir / (name + ".sock");
  lock_fd_ = lock_fd;
  listen_fd_ = listen_fd;
  return true;
}

void SingleInstance::release() {
  // The socket file goes while the lock is still held. Once the lock is free another instance may
  // bind the same path, and a late unlink would remove its socket. The -1 values make a second
  // call do nothing.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace vardel
