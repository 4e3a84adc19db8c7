// The test service in this process, over loopback: its TLS listener holds the plain one's
// bounds (a thread for each connection, a bound on heads, a stop that waits for no client), a
// handler that throws leaves no request counted in flight, and the request log keeps the sizes
// and digests of bodies but not the bytes of large ones.
#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devservice/dev_service.h"
#include "support/raw_connection.h"
#include "support/test_ca.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using devservice::Call;
using devservice::DevService;
using devservice::Reply;

// TLS connections that have made their handshake and send the start of a head, then one more
// byte every 200 ms, from one thread, until they are told to stop; then what came back on each.
class SlowTlsClients {
 public:
  SlowTlsClients(int port, std::size_t count) : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    std::signal(SIGPIPE, SIG_IGN);  // a write after the service closed must not end the test
    for (std::size_t i = 0; i < count; ++i) {
      auto c = std::make_unique<Client>(port);
      timeval t{10, 0};  // a handshake nobody takes up fails rather than hangs
      ::setsockopt(c->raw.fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      c->ssl = SSL_new(ctx_.get());
      SSL_set_fd(c->ssl, c->raw.fd);
      c->ready = c->raw.fd >= 0 && SSL_connect(c->ssl) == 1 && write(*c, "GET /_dev/requests HTTP/1.1\r\nX-Slow: ");
      clients_.push_back(std::move(c));
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(200ms);
        for (auto& c : clients_)
          if (c->ready && !write(*c, "a")) c->ready = false;
      }
    });
  }
  ~SlowTlsClients() { stop(); }
  bool all_ready() const {
    for (const auto& c : clients_)
      if (!c->ready) return false;
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // What each connection got before the service closed it (read until its end, up to 10 s).
  std::vector<std::string> answers() {
    stop();
    std::vector<std::string> out;
    for (auto& c : clients_) {
      std::string got;
      char buf[4096];
      int n;
      while ((n = SSL_read(c->ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      out.push_back(got);
    }
    return out;
  }

 private:
  struct Client {
    explicit Client(int port) : raw(port) {}
    ~Client() {
      if (ssl) SSL_free(ssl);
    }
    test::RawConnection raw;
    SSL* ssl = nullptr;
    bool ready = false;
  };
  static bool write(Client& c, const std::string& bytes) {
    return SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

httplib::Result tls_get(int port, const std::string& path) {
  httplib::SSLClient c("127.0.0.1", port);
  c.enable_server_certificate_verification(false);
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  return c.Get(path.c_str());
}

// Seventy TLS connections whose heads trickle hold off no other request on the same listener,
// and a stop ends them all at once; with a bound on heads each is answered 408 and closed.
TEST(DevServiceBounds, TheTlsListenerHasThePlainListenersBounds) {
  test::TestCa ca;
  {
    DevService service;
    service.set_head_timeout(120s);  // longer than the test: no slow head is ended by it
    const int port = service.listen_tls(ca.server_cert().string(), ca.server_key().string());
    ASSERT_GT(port, 0);
    SlowTlsClients slow(port, 70);
    ASSERT_TRUE(slow.all_ready());
    auto r = tls_get(port, "/_dev/requests");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    auto stopped = std::async(std::launch::async, [&] { service.stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    stopped.wait();
  }
  DevService service;
  service.set_head_timeout(1000ms);
  const int port = service.listen_tls(ca.server_cert().string(), ca.server_key().string());
  ASSERT_GT(port, 0);
  SlowTlsClients slow(port, 5);
  ASSERT_TRUE(slow.all_ready());
  for (const std::string& got : slow.answers()) EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
}

// A handler that throws is answered 500, and its request is no longer counted in flight.
TEST(DevServiceBounds, AThrowingHandlerLeavesNothingInFlight) {
  DevService service;
  ASSERT_GT(service.listen(), 0);
  service.route("GET", "/throws", [](const Call&) -> Reply { throw std::runtime_error("handler fault"); });
  httplib::Client client(service.url());
  client.set_read_timeout(10, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Get("/throws");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
  }
  EXPECT_TRUE(service.wait_in_flight(0, 10s)) << service.in_flight() << " in flight";
}

// The log keeps each body's size and SHA-256; the bytes only of bodies up to 1 MiB, and of
// those only the latest 16 MiB.
TEST(DevServiceBounds, TheLogKeepsSizesAndDigestsButNotLargeBodies) {
  DevService service;
  ASSERT_GT(service.listen(), 0);
  httplib::Client client(service.url());
  client.set_read_timeout(10, 0);
  const std::string small = R"({"device_name":"small"})";
  const std::string edge(devservice::kLoggedBody, 'e');
  const std::string large(devservice::kLoggedBody + 1, 'l');
  for (const std::string* body : {&small, &edge, &large}) ASSERT_TRUE(client.Post("/logged", *body, "text/plain"));
  auto log = service.requests("POST", "/logged");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, small);
  EXPECT_EQ(log[1].body, edge);
  EXPECT_TRUE(log[2].body.empty());
  EXPECT_EQ(log[2].body_bytes, large.size());
  EXPECT_EQ(log[2].body_sha256, devservice::sha256_hex(large));
  EXPECT_EQ(service.requests().at(0).to_json()["body_sha256"], devservice::sha256_hex(small));

  // Bodies of 1 MiB, past 16 MiB of them: the oldest go, the latest stay.
  const std::size_t many = devservice::kLoggedBodies / devservice::kLoggedBody + 8;
  for (std::size_t i = 0; i < many; ++i) ASSERT_TRUE(client.Post("/many", edge, "text/plain"));
  auto kept = service.requests("POST", "/many");
  ASSERT_EQ(kept.size(), many);
  EXPECT_TRUE(kept.front().body.empty());
  EXPECT_EQ(kept.front().body_bytes, edge.size());
  EXPECT_EQ(kept.back().body, edge);
  std::size_t held = 0;
  for (const auto& c : service.requests()) held += c.body.size();
  EXPECT_LE(held, devservice::kLoggedBodies);
}

}  // namespace
}  // namespace vardel
