// The HTTP wrapper's streamed bodies and abort, against the test service on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/http/http_client.h"
#include "devservice/dev_service.h"
#include "support/raw_http_server.h"

namespace vardel {
namespace {

using devservice::DevService;
using devservice::Reply;
using namespace std::chrono_literals;

TEST(HttpClient, StreamsABodyWithItsLengthAndNoExpect) {
  DevService service;
  ASSERT_GT(service.listen(), 0);
  service.script("PUT", "/parts/1", Reply::json(200, {{"etag", "e1"}}));
  auto client = http::Client::create({.user_agent = "ua", .connect_timeout = 2s, .total_timeout = std::nullopt});
  ASSERT_TRUE(client);

  const std::size_t size = 300'000;  // more than one read
  std::size_t produced = 0;
  http::Request req;
  req.method = "PUT";
  req.url = service.url() + "/parts/1";
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.body_size = size;
  req.body_source = [&](char* buf, std::size_t n) -> std::optional<std::size_t> {
    std::size_t k = std::min(n, size - produced);
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (produced + i) % 26);
    produced += k;
    return k;
  };
  auto out = client->perform(req);
  ASSERT_TRUE(out.complete()) << out.detail;
  EXPECT_EQ(out.response.status, 200);
  EXPECT_EQ(out.response.body, R"({"etag":"e1"})");
  EXPECT_EQ(out.response.header("content-type"), "application/json");

  auto log = service.requests("PUT", "/parts/1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Content-Length"), std::to_string(size));
  EXPECT_FALSE(log[0].header("Expect"));
  std::string sent(size, '\0');
  for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(log[0].body_bytes, size);
  EXPECT_EQ(log[0].body_sha256, devservice::sha256_hex(sent));
}

// A server on loopback that answers the first request of a connection, keeps it alive, reads
// the next request whole and then closes the connection without an answer, as a server does
// that closes an idle connection just when the client reuses it. Requests on a new connection
// are answered "200 again" with the body's length.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/parts/1"; }
  std::vector<std::size_t> bodies_on_second_connection() const { return second_; }

 private:
  // One request: its headers and as many body bytes as Content-Length says; false at the end.
  static bool read_request(int c, std::size_t& body_len) {
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    auto at = in.find("Content-Length: ");
    body_len = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
    std::size_t have = in.size() - end - 4;
    while (have < body_len) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }
  static void answer(int c, const std::string& body) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void serve() {
    int first = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (first < 0) return;
    std::size_t len = 0;
    if (read_request(first, len)) answer(first, "200 first");
    if (read_request(first, len)) shutdown(first, SHUT_RDWR);  // read whole, never answered
    close(first);
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c))
      while (read_request(c, len)) {
        second_.push_back(len);
        answer(c, "200 again");
      }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::size_t> second_;
};

TEST(HttpClient, AStreamedBodyIsSentAgainWhenTheServerClosedTheKeptAliveConnection) {
  for (bool rewindable : {true, false}) {
    ClosingServer server;
    auto client = http::Client::create({.user_agent = "ua", .connect_timeout = 2s, .total_timeout = 10s});
    ASSERT_TRUE(client);
    const std::string content(200'000, 'p');  // more than one read
    std::size_t at = 0;
    http::Request req;
    req.method = "PUT";
    req.url = server.url();
    req.body_size = content.size();
    req.body_source = [&](char* buf, std::size_t n) -> std::optional<std::size_t> {
      std::size_t k = std::min(n, content.size() - at);
      std::memcpy(buf, content.data() + at, k);
      at += k;
      return k;
    };
    if (rewindable) req.body_rewind = [&] {
      at = 0;
      return true;
    };
    auto first = client->perform(req);
    ASSERT_TRUE(first.complete()) << first.detail;
    EXPECT_EQ(first.response.body, "200 first");
    at = 0;
    auto second = client->perform(req);
    if (rewindable) {
      ASSERT_TRUE(second.complete()) << second.detail;
      EXPECT_EQ(second.response.body, "200 again");
      EXPECT_EQ(server.bodies_on_second_connection(), std::vector<std::size_t>{content.size()});
    } else {
      EXPECT_FALSE(second.has_status());
      EXPECT_EQ(second.failure, http::Failure::Transport);
    }
  }
}

// Four kept-alive connections in the client's cache, then a server that reads the next request
// whole and closes its connection without a reply, as often as it comes. libcurl by itself
// would send the request again on each kept connection in turn.
TEST(HttpClient, ARequestWhoseKeptConnectionDiesIsSentOnceMoreOrNeverAgain) {
  constexpr int kKept = 4;
  for (bool send_once : {false, true}) {
    std::mutex mu;
    std::condition_variable cv;
    int warming = 0;
    test::RawHttpServer server([&](const test::RawRequest& r, int) -> std::string {
      if (r.target() != "/warm") return "";
      std::unique_lock lock(mu);
      ++warming;
      cv.notify_all();
      // Answered once all are in, so that each has a connection of its own.
      cv.wait_for(lock, 10s, [&] { return warming >= kKept; });
      return test::RawHttpServer::reply(204);
    });
    auto client = http::Client::create({.user_agent = "ua", .connect_timeout = 2s, .total_timeout = 10s});
    std::vector<std::thread> warm;
    for (int i = 0; i < kKept; ++i)
      warm.emplace_back([&] {
        http::Request r;
        r.url = server.url() + "/warm";
        EXPECT_TRUE(client->perform(r).complete());
      });
    for (auto& t : warm) t.join();

    http::Request req;
    req.method = "POST";
    req.url = server.url() + "/lost";
    req.body = "{}";
    req.send_once = send_once;
    auto out = client->perform(req);
    EXPECT_EQ(out.failure, http::Failure::Transport);
    EXPECT_FALSE(out.has_status());
    std::vector<test::RawRequest> sent;
    for (auto& r : server.requests())
      if (r.target() == "/lost") sent.push_back(r);
    if (send_once) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_GT(sent[0].connection, kKept);  // a connection of its own
    } else {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_LE(sent[0].connection, kKept);  // a kept one
      EXPECT_GT(sent[1].connection, kKept);  // then a new one
    }
  }
}

TEST(HttpClient, StopAbortsAWaitingExchange) {
  DevService service;
  ASSERT_GT(service.listen(), 0);
  Reply hang = Reply::empty(204);
  hang.hang = true;
  service.script("GET", "/slow", hang);
  http::Options options;
  options.user_agent = "ua";
  auto client = http::Client::create(options);
  std::stop_source stop;
  http::Request req;
  req.url = service.url() + "/slow";
  req.stop = stop.get_token();
  std::thread stopper([&] {
    service.wait_for_requests("GET", "/slow", 1, 5s);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = client->perform(req);
  stopper.join();
  EXPECT_EQ(out.failure, http::Failure::Aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  service.release_hangs();
}

}  // namespace
}  // namespace vardel
