// The HTTP wrapper's streamed bodies and abort, against the test service on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "api/http/http_client.h"
#include "devservice/dev_service.h"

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
  ASSERT_EQ(log[0].body.size(), size);
  EXPECT_EQ(log[0].body.substr(26, 3), "abc");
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
