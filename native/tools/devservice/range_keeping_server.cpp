#include "devservice/range_keeping_server.h"

#include "devservice/connection_threads.h"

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

// A request head without its end within this many bytes is answered 431.
constexpr std::size_t kMaxHead = 64 * 1024;
// How often a connection waiting for its next request, or for the rest of a head, looks
// whether the server stops.
constexpr int kStopCheckMs = 50;

using Clock = std::chrono::steady_clock;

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

// Waits until the socket has bytes (or its end) to read, up to the deadline; false when it
// had none by then, or when the server stops meanwhile (its listening socket is gone).
bool readable_by(socket_t sock, Clock::time_point deadline, const std::atomic<socket_t>& listening) {
  while (listening != INVALID_SOCKET) {
    // Rounded up: the deadline is not over before its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ready(sock, POLLIN, static_cast<int>(std::clamp<long long>(left, 0, kStopCheckMs)))) return true;
    if (left <= 0) return false;
  }
  return false;
}

// How taking a request's head off the connection ended.
enum class Head {
  kWhole,
  kLate,      // not whole by the deadline
  kTooLarge,  // no end within kMaxHead
  kEnded,     // the connection ended first, or the server stops
};

// Answers a head that is not taken, and closes the connection. The answer goes out only as far
// as the socket takes it at once; the FIN follows it, and what the client sent meanwhile is
// read away first, so that the close does not reset the connection over the answer.
void refuse_and_close(socket_t sock, Head why) {
  const char* answer = why == Head::kLate       ? "HTTP/1.1 408 Request Timeout\r\n"
                       : why == Head::kTooLarge ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                                : nullptr;
  if (answer) {
    const std::string reply = std::string(answer) + "Connection: close\r\nContent-Length: 0\r\n\r\n";
    ssize_t n;
    do n = ::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  }
  ::shutdown(sock, SHUT_WR);
  char buf[4096];
  while (::recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  ::close(sock);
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
  // the connection by the deadline, however its bytes come, and holds its Range field. Only a
  // whole head goes on to the library.
  Head take_head(Clock::time_point deadline, const std::atomic<socket_t>& listening) {
    std::string raw = std::move(ahead_);
    taken_ = 0;
    std::size_t end, searched = 0;
    while ((end = raw.find("\r\n\r\n", searched)) == std::string::npos) {
      if (raw.size() > kMaxHead) return Head::kTooLarge;
      searched = raw.size() < 3 ? 0 : raw.size() - 3;
      if (!readable_by(sock_, deadline, listening))
        return listening == INVALID_SOCKET ? Head::kEnded : Head::kLate;
      char buf[4096];
      const ssize_t n = receive(buf, sizeof buf);
      if (n <= 0) return Head::kEnded;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = hold_range_field(raw.substr(0, end + 2)) + "\r\n";
    head_size_ = head.size();
    ahead_ = std::move(head) + raw.substr(end + 4);
    return Head::kWhole;
  }

  // The bytes taken off the connection that the library has not read: those of the next
  // requests.
  std::string unread() const { return ahead_.substr(taken_); }

  // Whether the library read the whole head. It stops inside one that it refuses (a field
  // longer than it takes, say), and what follows is then no request of its own.
  bool head_read() const { return taken_ >= head_size_; }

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
  std::size_t head_size_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace

RangeKeepingServer::RangeKeepingServer(std::chrono::milliseconds head_timeout) : head_timeout_(head_timeout) {
  new_task_queue = [] { return new ConnectionThreads; };
}

void RangeKeepingServer::widen_backlog() {
  const socket_t listening = svr_sock_;
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
}

bool RangeKeepingServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  std::string carried;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    // A head's time counts from when the connection is ready for it: accepted, or done with
    // the request before.
    const auto started = Clock::now();
    if (carried.empty() &&
        !readable_by(sock, started + std::chrono::seconds(keep_alive_timeout_sec_), svr_sock_))
      break;
    HeadFirstStream stream(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                           milliseconds(write_timeout_sec_, write_timeout_usec_), std::move(carried));
    if (const Head head = stream.take_head(started + head_timeout_, svr_sock_); head != Head::kWhole) {
      refuse_and_close(sock, head);
      return false;
    }
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed || !stream.head_read()) break;
    carried = stream.unread();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace vardel::devservice
