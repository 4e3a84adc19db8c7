#include "devservice/range_keeping_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vardel::devservice {

namespace {

// A request head without its end within this many bytes goes to the library as it came (which
// refuses it).
constexpr std::size_t kMaxHead = 64 * 1024;
// How often a connection waiting for its next request looks whether the server stops.
constexpr int kStopCheckMs = 50;

bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int milliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Whether the socket has one of the events (an error or a hang-up counts: the next call tells)
// within ms milliseconds.
bool ready(socket_t sock, short events, int ms) {
  pollfd p{sock, events, 0};
  int r;
  do r = ::poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// Whether the peer still holds the connection: nothing to read, or bytes rather than its end.
bool alive(socket_t sock) {
  if (!ready(sock, POLLIN, 0)) return true;
  char c;
  return ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The head (request line and fields, each ending in CRLF) with a Range field renamed to the
// held name and any field of the held name dropped.
std::string hold_range_field(const std::string& head) {
  std::string out;
  bool request_line = true;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t next = head.find("\r\n", start) + 2;
    std::string line = head.substr(start, next - start);
    start = next;
    const std::size_t colon = line.find(':');
    if (!request_line && colon != std::string::npos) {
      const std::string name = line.substr(0, colon);
      if (iequal(name, RangeKeepingServer::kHeldRange)) continue;
      if (iequal(name, "Range")) line = RangeKeepingServer::kHeldRange + line.substr(colon);
    }
    request_line = false;
    out += line;
  }
  return out;
}

// Waits up to wait_ms for the next request to begin; false when it did not, or when the server
// stops meanwhile (its listening socket is gone).
bool next_request(socket_t sock, int wait_ms, const std::atomic<socket_t>& listening) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (listening != INVALID_SOCKET) {
    if (ready(sock, POLLIN, kStopCheckMs)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

// One request of a connection as the library reads it: first the bytes taken off it ahead (the
// request's head, rewritten, and whatever came with it), then the socket itself. As with the
// library's own stream, one is made for each request. What the library leaves unread of the
// bytes taken ahead is the start of the requests sent after this one in the same write
// (pipelining), and goes on to the next request's stream.
class HeadFirstStream final : public httplib::Stream {
 public:
  HeadFirstStream(socket_t sock, int read_ms, int write_ms, std::string carried)
      : sock_(sock), read_ms_(read_ms), write_ms_(write_ms), ahead_(std::move(carried)) {}

  bool is_readable() const override { return taken_ < ahead_.size() || ready(sock_, POLLIN, read_ms_); }
  bool is_writable() const override { return ready(sock_, POLLOUT, write_ms_) && alive(sock_); }

  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < ahead_.size()) {
      const std::size_t n = std::min(size, ahead_.size() - taken_);
      std::memcpy(ptr, ahead_.data() + taken_, n);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!ready(sock_, POLLIN, read_ms_)) return -1;
    return receive(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

  // Takes the head of the request that begins here (with the bytes carried over, if any) off
  // the connection and holds its Range field. A head that does not end in time, within
  // kMaxHead, or before the connection does is left as it came.
  void hold_range() {
    std::string raw = std::move(ahead_);
    std::size_t end, searched = 0;
    while ((end = raw.find("\r\n\r\n", searched)) == std::string::npos) {
      searched = raw.size() < 3 ? 0 : raw.size() - 3;
      char buf[4096];
      const ssize_t n = raw.size() > kMaxHead || !ready(sock_, POLLIN, read_ms_) ? 0 : receive(buf, sizeof buf);
      if (n <= 0) {
        ahead_ = std::move(raw);
        taken_ = 0;
        return;
      }
      raw.append(buf, static_cast<std::size_t>(n));
    }
    ahead_ = hold_range_field(raw.substr(0, end + 2)) + raw.substr(end + 2);
    taken_ = 0;
  }

  // The bytes taken off the connection that the library has not read: those of the next
  // requests.
  std::string unread() const { return ahead_.substr(taken_); }

 private:
  ssize_t receive(char* ptr, size_t size) {
    ssize_t n;
    do n = ::recv(sock_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    ip = host;
    port = std::atoi(serv);
  }

  socket_t sock_;
  int read_ms_, write_ms_;
  std::string ahead_;
  std::size_t taken_ = 0;
};

}  // namespace

bool RangeKeepingServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  std::string carried;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (carried.empty() && !next_request(sock, milliseconds(keep_alive_timeout_sec_, 0), svr_sock_)) break;
    HeadFirstStream stream(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                           milliseconds(write_timeout_sec_, write_timeout_usec_), std::move(carried));
    stream.hold_range();
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed) break;
    carried = stream.unread();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace vardel::devservice
