#include "devservice/bounded_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vardel::devservice {

namespace {

// A request head without its end within this many bytes is answered 431.
constexpr std::size_t kMaxHead = 64 * 1024;

bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Milliseconds left until the deadline, rounded up (a deadline is not over before its time).
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Whether the socket has one of the events (an error or a hang-up counts: the next call tells)
// by the deadline.
bool ready(socket_t sock, short events, Clock::time_point deadline) {
  pollfd p{sock, events, 0};
  int r;
  do r = ::poll(&p, 1, left_ms(deadline));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// Whether the peer still holds the connection: nothing to read, or bytes rather than its end.
bool alive(socket_t sock) {
  if (!ready(sock, POLLIN, Clock::now())) return true;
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
      if (iequal(name, BoundedConnections::kHeldRange)) continue;
      if (iequal(name, "Range")) line = BoundedConnections::kHeldRange + line.substr(colon);
    }
    request_line = false;
    out += line;
  }
  return out;
}

// How taking a request's head off the connection ended.
enum class Head {
  kWhole,
  kLate,      // not whole by the deadline
  kTooLarge,  // no end within kMaxHead
  kBareLf,    // a line ends in LF alone
  kEnded,     // the connection ended first
};

// Answers what is not taken, as far as the wire takes it at once, and ends the sending side;
// what the client sent meanwhile is read away first, so that the close does not reset the
// connection over the answer.
void refuse(Wire& wire, const char* status) {
  if (status) {
    const std::string reply = std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    wire.write(reply.data(), reply.size(), Clock::now());
  }
  wire.finish();
  char buf[4096];
  while (::recv(wire.socket(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

const char* refusal(Head why) {
  switch (why) {
    case Head::kLate: return "408 Request Timeout";
    case Head::kTooLarge: return "431 Request Header Fields Too Large";
    case Head::kBareLf: return "400 Bad Request";
    default: return nullptr;
  }
}

// One request of a connection as the library reads it: first the bytes taken off it ahead (the
// request's head, rewritten, and whatever came with it), then the wire. As with the library's
// own stream, one is made for each request. What the library leaves unread of the bytes taken
// ahead is the start of the requests sent after this one in the same write (pipelining), and
// goes on to the next request's stream.
class HeadFirstStream final : public httplib::Stream {
 public:
  HeadFirstStream(Wire& wire, const ServerTimes& times, std::string carried)
      : wire_(wire), times_(times), ahead_(std::move(carried)) {}

  bool is_readable() const override {
    return taken_ < ahead_.size() || wire_.readable(Clock::now() + std::chrono::milliseconds(times_.read_ms));
  }
  bool is_writable() const override {
    return !late_ && ready(wire_.socket(), POLLOUT, Clock::now() + std::chrono::milliseconds(times_.write_ms)) &&
           alive(wire_.socket());
  }

  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < ahead_.size()) {
      const std::size_t n = std::min(size, ahead_.size() - taken_);
      std::memcpy(ptr, ahead_.data() + taken_, n);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (late_) return -1;
    const auto deadline = std::min(body_deadline_, Clock::now() + std::chrono::milliseconds(times_.read_ms));
    const ssize_t n = wire_.read(ptr, size, deadline);
    if (n < 0 && Clock::now() >= body_deadline_) {
      // The body is late as a whole: the answer says so, and the library's own (a 400 for a
      // body it could not read) finds the stream closed.
      refuse(wire_, "408 Request Timeout");
      late_ = true;
    }
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (late_) return -1;
    return wire_.write(ptr, size, Clock::now() + std::chrono::milliseconds(times_.write_ms));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return wire_.socket(); }

  // Takes the head of the request that begins here (with the bytes carried over, if any) off
  // the connection by the deadline, however its bytes come, and holds its Range field. Only a
  // whole head goes on to the library; its body is due body_timeout after.
  Head take_head(Clock::time_point deadline, std::chrono::milliseconds body_timeout) {
    std::string raw = std::move(ahead_);
    taken_ = 0;
    std::size_t end, searched = 0, checked = 0;
    for (;;) {
      end = raw.find("\r\n\r\n", searched);
      // Every LF of the head must end a CRLF.
      const std::size_t upto = end == std::string::npos ? raw.size() : end + 4;
      for (; checked < upto; ++checked)
        if (raw[checked] == '\n' && (checked == 0 || raw[checked - 1] != '\r')) return Head::kBareLf;
      if (end != std::string::npos) break;
      if (raw.size() > kMaxHead) return Head::kTooLarge;
      searched = raw.size() < 3 ? 0 : raw.size() - 3;
      char buf[4096];
      const ssize_t n = wire_.read(buf, sizeof buf, deadline);
      if (n == 0 || (n < 0 && Clock::now() < deadline)) return Head::kEnded;
      if (n < 0) return Head::kLate;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = hold_range_field(raw.substr(0, end + 2)) + "\r\n";
    head_size_ = head.size();
    ahead_ = std::move(head) + raw.substr(end + 4);
    body_deadline_ = Clock::now() + body_timeout;
    return Head::kWhole;
  }

  // The bytes taken off the connection that the library has not read: those of the next
  // requests.
  std::string unread() const { return ahead_.substr(taken_); }

  // Whether the library read the whole head. It stops inside one that it refuses (a field
  // longer than it takes, say), and what follows is then no request of its own.
  bool head_read() const { return taken_ >= head_size_; }
  bool late() const { return late_; }

 private:
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (get(wire_.socket(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    ip = host;
    port = std::atoi(serv);
  }

  Wire& wire_;
  const ServerTimes& times_;
  std::string ahead_;
  std::size_t head_size_ = 0;
  std::size_t taken_ = 0;
  Clock::time_point body_deadline_ = Clock::time_point::max();
  bool late_ = false;
};

}  // namespace

ssize_t Wire::read(char* ptr, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!ready(sock_, POLLIN, deadline)) return -1;
    const ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

ssize_t Wire::write(const char* ptr, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!ready(sock_, POLLOUT, deadline)) return -1;
    const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

bool Wire::readable(Clock::time_point deadline) { return ready(sock_, POLLIN, deadline); }

void Wire::finish() { ::shutdown(sock_, SHUT_WR); }

TlsWire::TlsWire(socket_t sock, SSL* ssl) : Wire(sock), ssl_(ssl) {
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl_, sock);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

bool TlsWire::wait_for(int result, Clock::time_point deadline, bool* ended) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ: return ready(sock_, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE: return ready(sock_, POLLOUT, deadline);
    case SSL_ERROR_ZERO_RETURN:
      if (ended) *ended = true;
      return false;
    default:
      ERR_clear_error();
      return false;
  }
}

bool TlsWire::accept(Clock::time_point deadline) {
  for (;;) {
    const int r = SSL_accept(ssl_);
    if (r == 1) return true;
    if (!wait_for(r, deadline)) return false;
  }
}

ssize_t TlsWire::read(char* ptr, std::size_t size, Clock::time_point deadline) {
  const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    const int n = SSL_read(ssl_, ptr, want);
    if (n > 0) return n;
    bool ended = false;
    if (!wait_for(n, deadline, &ended)) return ended ? 0 : -1;
  }
}

ssize_t TlsWire::write(const char* ptr, std::size_t size, Clock::time_point deadline) {
  const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    const int n = SSL_write(ssl_, ptr, want);
    if (n > 0) return n;
    if (!wait_for(n, deadline)) return -1;
  }
}

bool TlsWire::readable(Clock::time_point deadline) {
  return SSL_has_pending(ssl_) || Wire::readable(deadline);
}

void TlsWire::finish() {
  SSL_shutdown(ssl_);  // the close notice, as far as it goes at once
  ERR_clear_error();
  Wire::finish();
}

BoundedConnections::Held::Held(BoundedConnections& owner, socket_t sock) : owner_(owner), sock_(sock) {
  std::lock_guard lock(owner_.mu_);
  owner_.open_.insert(sock_);
  if (owner_.closing_) ::shutdown(sock_, SHUT_RDWR);
}

BoundedConnections::Held::~Held() {
  std::lock_guard lock(owner_.mu_);
  owner_.open_.erase(sock_);
}

void BoundedConnections::close_all() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (socket_t sock : open_) ::shutdown(sock, SHUT_RDWR);
}

bool BoundedConnections::serve(Wire& wire, const ServerTimes& times, Clock::time_point accepted,
                               const Process& process) {
  bool ok = false;
  std::string carried;
  // A head's time counts from when the connection is ready for it: accepted, or done with the
  // request before.
  auto started = accepted;
  for (std::size_t left = times.keep_alive_max; left > 0; --left) {
    if (carried.empty() && !wire.readable(started + std::chrono::milliseconds(times.keep_alive_ms))) break;
    HeadFirstStream stream(wire, times, std::move(carried));
    if (const Head head = stream.take_head(started + limits_.head_timeout, limits_.body_timeout); head != Head::kWhole) {
      refuse(wire, refusal(head));
      return false;
    }
    bool closed = false;
    ok = process(stream, left == 1, closed);
    if (!ok || closed || stream.late() || !stream.head_read()) break;
    carried = stream.unread();
    started = Clock::now();
  }
  return ok;
}

}  // namespace vardel::devservice
