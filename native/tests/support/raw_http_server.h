#pragma once
// An HTTP/1.1 listener on loopback that sees each request as it arrived on the wire, for what
// the test service cannot show: header lines longer than it reads, and a kept-alive connection
// that dies before its reply. Each request's head and body go to the answer function, which
// gives the whole reply to write, or "" to close the connection without one.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel::test {

struct RawRequest {
  std::string head;  // request line and headers, without the blank line
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next...
  std::chrono::steady_clock::time_point at;  // when it had arrived whole
  std::string method() const;  // of the request line
  std::string target() const;
  std::string header(const std::string& name) const;  // "" when absent
};

class RawHttpServer {
 public:
  using Answer = std::function<std::string(const RawRequest&, int index)>;  // index from 0
  explicit RawHttpServer(Answer answer);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() const;
  // A reply with that status, a JSON body when given, and a connection that stays open.
  static std::string reply(int status, const std::string& json_body = "");

 private:
  void serve(int fd, int connection);
  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace vardel::test
