#pragma once
// A raw TCP connection to a loopback port, for what an HTTP client library would not send or
// would read for the test: what the other end sent on it, and whether and when it closed its
// end.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace vardel::test {

struct RawConnection {
  int fd = -1;
  std::string got;
  bool closed = false;
  std::chrono::steady_clock::time_point opened, closed_at;

  explicit RawConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    opened = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // All of the bytes, in one write as far as the socket takes them.
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Takes what has arrived, without waiting; notes the end of the service's side (its close,
  // or a reset).
  void take() {
    char buf[4096];
    while (!closed) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      closed = true;
      closed_at = std::chrono::steady_clock::now();
    }
  }
  // Whether bytes (or the end) wait to be read within the timeout; nothing is taken.
  bool wait_readable(std::chrono::milliseconds timeout) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  // Reads until the service closes the connection; false when it did not by the deadline.
  bool read_until_closed(std::chrono::steady_clock::time_point deadline) {
    while (!closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0) take();
    }
    return true;
  }
};

}  // namespace vardel::test
