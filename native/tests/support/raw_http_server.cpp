/*
 * Accepts loopback connections on one thread and serves each on a worker thread of its own, which
 * cuts requests out of the byte stream, records them and writes back what the answer function
 * returns. The mutex guards the recorded requests and the list of sockets, which the threads
 * share. Workers never close their socket; the destructor does, after they have ended.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vardel::test {

// Starts at the first line end, which skips the request line. Names compare without regard to case
// and the first match wins: "content-length:  12" gives "12" for "Content-Length".
std::string RawRequest::header(const std::string& name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::string want = lower(name) + ":";
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t start = pos + 2, end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (lower(line.substr(0, want.size())) == want) {
      std::string v = line.substr(want.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    pos = end;
  }
  return "";
}

std::string RawRequest::method() const { return head.substr(0, head.find(' ')); }

// For "GET /a HTTP/1.1" start is 4 and the next space is at 6, so two characters are taken: "/a".
std::string RawRequest::target() const {
  const auto start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

RawHttpServer::RawHttpServer(Answer answer) : answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the system picks a free one and getsockname reads it back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw http server: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    int connections = 0;
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Waits in steps of 100 ms, so that the thread notices stopping_ without a connection coming
      // in.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, n = ++connections] { serve(fd, n); });
    }
  });
}

// The order matters. With the acceptor joined, no worker can be added; the shutdown then wakes
// workers blocked in recv. They are joined without the mutex, which serve may still need, and the
// sockets are closed last, so no descriptor number is reused under a running worker.
RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Content-Length is sent even for an empty body, as it tells the client where the reply ends on a
// connection that stays open.
std::string RawHttpServer::reply(int status, const std::string& json_body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(json_body.size()) + "\r\n";
  if (!json_body.empty()) r += "Content-Type: application/json\r\n";
  return r + "\r\n" + json_body;
}

// buffer outlives a single request: bytes read beyond one body are the start of the next request.
void RawHttpServer::serve(int fd, int connection) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    RawRequest req;
    req.head = buffer.substr(0, end);
    req.connection = connection;
    buffer.erase(0, end + 4);
    const std::string length = req.header("Content-Length");
    const std::size_t want = length.empty() ? 0 : std::stoul(length);
    while (buffer.size() < want) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    req.body = buffer.substr(0, want);
    req.at = std::chrono::steady_clock::now();
    buffer.erase(0, want);
    int index;
    {
      std::lock_guard lock(mu_);
      // Taken under the same lock as the push, so the index is the request's place in requests()
      // across all connections.
      index = static_cast<int>(requests_.size());
      requests_.push_back(req);
    }
    // Called without the lock, so it may call requests(), but calls from several connections can
    // overlap.
    const std::string out = answer_(req, index);
    if (out.empty()) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
  }
}

}  // namespace vardel::test
