// The test service as a process, against input it must hold its own against: options it cannot
// use end the start with the reason; requests written one after another in one go are answered
// each, in order; request heads that come slowly are held to a bound and hold off no one else.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/child_process.h"
#include "support/raw_connection.h"
#include "support/process.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> service_args(const std::vector<std::string>& more) {
  std::vector<std::string> a{test::build_path("vardel-devservice"), "--backend-port", "0", "--gateway-port", "0",
                             "--web-port", "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// build/vardel-devservice on free ports, and the base URLs it named once listening.
struct Service {
  test::ChildProcess process;
  Json urls;

  explicit Service(const std::vector<std::string>& more = {}) : process(service_args(more)) {
    auto line = process.wait_line([](const std::string&) { return true; }, 10s);
    if (line) urls = Json::parse(*line, nullptr, false);
  }
  std::string web_url() const { return urls.value("frontend_url", std::string()); }
  int web_port() const {
    const std::string url = web_url();
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
};

using Connection = test::RawConnection;

// Connections that each send a start and then, unless told not to, one more byte every
// 200 ms for as long as they are open, all served by one thread that also takes what comes
// back.
class SlowClients {
 public:
  SlowClients(int port, const std::vector<std::pair<std::string, bool>>& starts) {
    for (const auto& [start, trickle] : starts) {
      auto c = std::make_unique<Connection>(port);
      if (c->fd >= 0) c->send(start);
      connections_.push_back(std::move(c));
      trickles_.push_back(trickle);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    thread_.join();
  }
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  bool all_connected() const {
    for (const auto& c : connections_)
      if (c->fd < 0) return false;
    return true;
  }
  // Waits until the service has closed every connection; false when the time ran out first.
  bool wait_all_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& c : connections_)
        if (!c->closed) return false;
      return true;
    });
  }
  // How many connections the service sent anything on or closed, so far.
  std::size_t answered_or_closed() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : connections_) n += !c->got.empty() || c->closed;
    return n;
  }
  const Connection& at(std::size_t i) {
    std::lock_guard lock(mu_);
    return *connections_.at(i);
  }

 private:
  void run() {
    auto next_byte = Clock::now() + 200ms;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      std::vector<pollfd> polled;
      std::vector<Connection*> of;
      for (auto& c : connections_)
        if (c->fd >= 0 && !c->closed) {
          polled.push_back({c->fd, POLLIN, 0});
          of.push_back(c.get());
        }
      lock.unlock();
      // Short waits, so that the end of the test is seen soon.
      ::poll(polled.data(), polled.size(), 50);
      lock.lock();
      for (std::size_t i = 0; i < polled.size(); ++i)
        if (polled[i].revents != 0) of[i]->take();
      if (Clock::now() >= next_byte) {
        for (std::size_t i = 0; i < connections_.size(); ++i)
          if (trickles_[i] && connections_[i]->fd >= 0 && !connections_[i]->closed)
            ::send(connections_[i]->fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        next_byte = Clock::now() + 200ms;
      }
      cv_.notify_all();
    }
  }

  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<bool> trickles_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Answer {
  int status = 0;
  std::string head, body;
};

// The HTTP/1.1 replies in the bytes, one after another (each sized by its Content-Length);
// what does not read as a whole reply ends the list.
std::vector<Answer> answers_in(const std::string& bytes) {
  std::vector<Answer> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos || bytes.compare(at, 9, "HTTP/1.1 ") != 0) break;
    Answer a;
    a.head = bytes.substr(at, end + 2 - at);
    a.status = std::atoi(a.head.c_str() + 9);
    std::size_t length = 0;
    for (std::size_t line = a.head.find("\r\n") + 2; line < a.head.size(); line = a.head.find("\r\n", line) + 2)
      if (strncasecmp(a.head.c_str() + line, "Content-Length:", 15) == 0)
        length = std::stoul(a.head.substr(line + 15));
    if (end + 4 + length > bytes.size()) break;
    a.body = bytes.substr(end + 4, length);
    out.push_back(a);
    at = end + 4 + length;
  }
  return out;
}

// A value an option cannot use ends the start with exit code 2 and the reason, before the
// service listens: no part size of 0 (the gateway divides uploads by it), nothing but a
// decimal number within the option's range. The edges of the ranges start.
TEST(DevServiceInput, OptionValuesOutsideTheirRangeEndTheStart) {
  struct Case {
    std::string option, value, range;
  };
  const std::string parts = "from 1 to 18446744073709551615";
  const std::vector<Case> refused = {
      {"--part-size", "0", parts},
      {"--part-size", "abc", parts},
      {"--part-size", "", parts},
      {"--part-size", "-1", parts},
      {"--part-size", "-0", parts},
      {"--part-size", "+8", parts},
      {"--part-size", " 8", parts},
      {"--part-size", "8x", parts},
      {"--part-size", "8 ", parts},
      {"--part-size", "0x10", parts},
      {"--part-size", "18446744073709551616", parts},
      {"--part-size", "99999999999999999999999", parts},
      {"--backend-port", "65536", "from 0 to 65535"},
      {"--gateway-port", "-1", "from 0 to 65535"},
      {"--web-port", "x", "from 0 to 65535"},
      {"--poll-interval", "1.5", "from 0 to 18446744073709551615"},
      {"--poll-interval", "-1", "from 0 to 18446744073709551615"},
      {"--expires", "4294967296", "from 0 to 4294967295"},
      {"--part-delay", "-400", "from 0 to 4294967295"},
      {"--part-delay", "400ms", "from 0 to 4294967295"},
  };
  // All at once: a start that is not refused runs until its wait ends.
  std::vector<std::unique_ptr<test::ChildProcess>> runs;
  for (const auto& c : refused) runs.push_back(std::make_unique<test::ChildProcess>(service_args({c.option, c.value})));
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const Case& c = refused[i];
    const std::string what = c.option + " \"" + c.value + "\"";
    EXPECT_EQ(runs[i]->wait_exit(10s), 2) << what;
    EXPECT_EQ(runs[i]->err(), "vardel-devservice: " + c.option + " takes a whole number " + c.range + ", not \"" +
                                  c.value + "\"\n")
        << what;
    EXPECT_TRUE(runs[i]->lines().empty()) << what;
  }

  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"--part-size", "1"},
      {"--part-size", "18446744073709551615"},
      {"--poll-interval", "18446744073709551615"},
      {"--expires", "4294967295"},
      {"--part-delay", "4294967295"},
  };
  for (const auto& [option, value] : accepted) {
    Service run({option, value});
    EXPECT_TRUE(run.urls.is_object()) << option << " " << value << ": " << run.process.err();
    EXPECT_EQ(run.process.terminate(), 0) << option << " " << value;
  }
}

// Requests written one after another in one go, with and without bodies, are each answered,
// in the order they came; the last one asks to close and the service does after its answer.
TEST(DevServiceInput, RequestsSentInOneWriteAreEachAnsweredInOrder) {
  Service run;
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  const std::string body = R"({"device_name": "Pipelined"})";
  const std::string links = "POST /api/desktop/links HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string gateway = "GET /_dev/gateway HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string me = "GET /api/desktop/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string last = "GET /projects/prj-none HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, requests;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {"two without bodies", gateway + last, {200, 404}},
      {"a body first", links + me + last, {201, 401, 404}},
      {"a body between", gateway + links + last, {200, 201, 404}},
      // The rest of a head the service refuses is no request: the connection ends with the refusal.
      {"a field longer than the service takes first",
       "GET /_dev/gateway HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n" + gateway,
       {400}},
  };
  for (const auto& c : cases) {
    Connection conn(run.web_port());
    ASSERT_GE(conn.fd, 0) << c.name;
    ASSERT_TRUE(conn.send(c.requests)) << c.name;
    EXPECT_TRUE(conn.read_until_closed(Clock::now() + 10s)) << c.name << ": " << conn.got;
    const auto got = answers_in(conn.got);
    std::vector<int> statuses;
    for (const auto& a : got) statuses.push_back(a.status);
    EXPECT_EQ(statuses, c.statuses) << c.name << ": " << conn.got;
    // The link's reply is the one to the request with the body.
    for (std::size_t i = 0; i < got.size() && i < c.statuses.size(); ++i) {
      if (c.statuses[i] != 201) continue;
      EXPECT_NE(got[i].body.find("\"link_id\""), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(run.process.terminate(), 0) << run.process.err();
}

// Seventy connections that send their heads a byte at a time hold off no other request: it is
// answered while they are all still open and unanswered. And the service still stops at once.
TEST(DevServiceInput, ManySlowHeadsHoldOffNoOtherRequest) {
  // A bound on heads longer than the test, so none of the slow ones is closed meanwhile.
  Service run({"--head-timeout", "120000"});
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  std::vector<std::pair<std::string, bool>> starts(70, {"GET /_dev/gateway HTTP/1.1\r\nX-Slow: ", true});
  SlowClients slow(run.web_port(), starts);
  ASSERT_TRUE(slow.all_connected());

  httplib::Client client(run.web_url());
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(10, 0);
  auto r = client.Get("/_dev/gateway");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  EXPECT_EQ(slow.answered_or_closed(), 0u);

  EXPECT_EQ(run.process.terminate(), 0) << run.process.err();
}

// A head that has not come whole within the bound (here 1 s), however steadily its bytes
// come, is answered 408 and its connection closed: the first head of a connection (on seventy
// of them at once), a later one on a kept-alive connection, and one that stopped short of its
// end; so is a body not whole within its own bound (1 s here too). A head longer than 64 KiB
// is answered 431 at once, and one with a line that ends in a bare LF 400 (which the library
// would skip, and take the next line's Range itself).
TEST(DevServiceInput, AHeadPastItsBoundsIsRefusedAndItsConnectionClosed) {
  const auto bound = 1000ms;
  Service run({"--head-timeout", std::to_string(bound.count()), "--body-timeout", std::to_string(bound.count())});
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  const std::string whole = "GET /_dev/gateway HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name, start;
    bool trickle;
    std::vector<int> statuses;
    std::size_t connections = 1;
  };
  const std::vector<Case> cases = {
      {"a first head a byte at a time", "GET /_dev/gateway HTTP/1.1\r\nX-Slow: ", true, {408}, 70},
      {"a later head a byte at a time", whole + "GET /_dev/gateway HTTP/1.1\r\nX-Slow: ", true, {200, 408}},
      {"a head without its last line end", "GET /_dev/gateway HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, {408}},
      {"a head longer than 64 KiB", "GET /_dev/gateway HTTP/1.1\r\nX-Long: " + std::string(70'000, 'a'), false, {431}},
      {"a body a byte at a time", "POST /api/desktop/links HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", true, {408}, 20},
      {"a later body a byte at a time",
       whole + "POST /api/desktop/links HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", true, {200, 408}},
      {"a field that ends in a bare LF", "GET /_dev/gateway HTTP/1.1\r\nX-A: 1\nRange: bytes=0-1\r\n\r\n", false, {400}},
      {"a request line that ends in a bare LF", "GET /_dev/gateway HTTP/1.1\nHost: 127.0.0.1\r\n\r\n", false, {400}},
      {"a later head with a bare LF", whole + "GET /_dev/gateway HTTP/1.1\r\nX-A: 1\n\r\n", false, {200, 400}},
  };
  std::vector<std::pair<std::string, bool>> starts;
  std::vector<const Case*> case_of;
  for (const auto& c : cases)
    for (std::size_t i = 0; i < c.connections; ++i) {
      starts.emplace_back(c.start, c.trickle);
      case_of.push_back(&c);
    }
  SlowClients slow(run.web_port(), starts);
  ASSERT_TRUE(slow.all_connected());
  EXPECT_TRUE(slow.wait_all_closed(15s));
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Connection& c = slow.at(i);
    const Case& expected = *case_of[i];
    if (!c.closed) continue;
    std::vector<int> statuses;
    for (const auto& a : answers_in(c.got)) statuses.push_back(a.status);
    EXPECT_EQ(statuses, expected.statuses) << expected.name << ": " << c.got.substr(0, 500);
    if (expected.statuses.back() == 408) {
      EXPECT_GE(c.closed_at - c.opened, bound) << expected.name;
    }
  }
  EXPECT_EQ(run.process.terminate(), 0) << run.process.err();
}

// SIGTERM ends the service within a moment whatever its clients do: bodies that come a byte at
// a time (bounded only at a minute), a reply nobody reads, a part's reply held back for 30 s,
// heads that trickle. Every connection is closed, each wait ends.
TEST(DevServiceInput, SigtermEndsTheServiceWhateverItsClientsDo) {
  Service run({"--part-delay", "30000"});
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  const std::string gateway = run.urls.value("gateway_url", std::string());
  const int gateway_port = std::stoi(gateway.substr(gateway.rfind(':') + 1));
  std::vector<std::pair<std::string, bool>> starts(
      50, {"POST /api/desktop/links HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", true});
  starts.insert(starts.end(), 20, {"GET /_dev/gateway HTTP/1.1\r\nX-Slow: ", true});
  SlowClients slow(run.web_port(), starts);
  ASSERT_TRUE(slow.all_connected());
  // A part whose reply waits out the delay.
  Connection part(gateway_port);
  ASSERT_TRUE(part.send("PUT /api/v1/uploads/parts HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"));
  httplib::Client client(gateway);
  client.set_read_timeout(10, 0);
  for (int i = 0; i < 500; ++i) {
    auto log = client.Get("/_dev/requests");
    ASSERT_TRUE(log);
    if (log->body.find("/api/v1/uploads/parts") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(run.process.terminate(5s), 0) << run.process.err();
  EXPECT_TRUE(part.read_until_closed(Clock::now() + 1s));
}

// A script the service could not follow is refused with 400 and the reason: a status outside
// 100-599 makes no status line, a delay is whole milliseconds up to what --part-delay takes.
// The edges are taken.
TEST(DevServiceInput, AScriptOutsideItsRangesIsRefused) {
  Service run;
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  httplib::Client client(run.web_url());
  client.set_read_timeout(10, 0);
  const std::string statuses = "status takes a whole number from 100 to 599";
  const std::string delays = "delay_ms takes a whole number from 0 to 4294967295";
  struct Case {
    std::string script;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"path": "/x", "delay_ms": 1e12})", 400, delays},
      {R"({"path": "/x", "delay_ms": 1000000000000})", 400, delays},
      {R"({"path": "/x", "delay_ms": 4294967296})", 400, delays},
      {R"({"path": "/x", "delay_ms": -1})", 400, delays},
      {R"({"path": "/x", "delay_ms": 1.5})", 400, delays},
      {R"({"path": "/x", "delay_ms": "10"})", 400, delays},
      {R"({"path": "/x", "status": 99})", 400, statuses},
      {R"({"path": "/x", "status": 1000})", 400, statuses},
      {R"({"path": "/x", "status": 200.5})", 400, statuses},
      {R"({"path": "/x", "status": 18446744073709551615})", 400, statuses},
      {R"({"path": "/x", "status": 100, "delay_ms": 0})", 204, ""},
      {R"({"path": "/x", "status": 599, "delay_ms": 4294967295, "times": 0})", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = client.Post("/_dev/script", c.script, "application/json");
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->status, c.status) << c.script << ": " << r->body;
    if (c.status == 400) {
      EXPECT_EQ(Json::parse(r->body, nullptr, false), (Json{{"code", "bad_request"}, {"message", c.message}})) << c.script;
    }
  }
  EXPECT_EQ(run.process.terminate(), 0) << run.process.err();
}

}  // namespace
}  // namespace vardel
