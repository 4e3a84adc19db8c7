/*
 * Checks that tasks, channels and waits end when told to, whether by abort, shutdown, close or a
 * stop request. Sleeps and waits of 60 s are set against far shorter expectations, so they must be
 * cut short for the tests to finish quickly.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "framework/runtime/runtime.h"
#include "framework/runtime/sync.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, AbortEndsASleepingTask) {
  Runtime rt;
  // Starts as true, so only a sleep_for that was cut short can turn it false.
  std::atomic<bool> slept_fully{true};
  Task t = rt.spawn([&](std::stop_token st) { slept_fully = sleep_for(st, 60s); });
  t.abort();
  ASSERT_TRUE(t.wait_for(5s));
  EXPECT_FALSE(slept_fully);
}

TEST(Runtime, ShutdownStopsEveryTaskAndRefusesNewOnes) {
  Runtime rt;
  for (int i = 0; i < 4; ++i) rt.spawn([](std::stop_token st) { sleep_for(st, 60s); });
  EXPECT_TRUE(rt.shutdown(5s));
  EXPECT_EQ(rt.running(), 0u);
  std::atomic<bool> ran{false};
  Task late = rt.spawn([&](std::stop_token) { ran = true; });
  EXPECT_TRUE(late.finished());
  EXPECT_FALSE(ran);
}

TEST(Runtime, BlockingJobsReturnTheirResultOrException) {
  Runtime rt;
  auto f = rt.spawn_blocking([] { return 42; });
  EXPECT_EQ(f.get(), 42);
  // The exception is kept in the future and thrown again in the thread that calls get.
  auto g = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(g.get(), std::runtime_error);
}

TEST(Sync, ChannelDeliversInOrderAndEndsWhenClosed) {
  Channel<int> ch;
  std::stop_source ss;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
  std::vector<int> got;
  while (auto v = ch.recv(ss.get_token(), 5s)) got.push_back(*v);
  producer.join();
  // The channel is closed right after the last send, so values still queued then must be delivered
  // before recv reports the end.
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(ch.send(1));
}

TEST(Sync, WaitsAreBoundedAndStoppable) {
  Channel<int> ch;
  std::stop_source ss;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.recv(ss.get_token(), 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  OneShot<int> once;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    ss.request_stop();
  });
  EXPECT_FALSE(once.wait(ss.get_token(), 60s));
  stopper.join();
  // The stopped wait did not use up the OneShot: it still takes one value, and refuses a second.
  EXPECT_TRUE(once.send(1));
  EXPECT_FALSE(once.send(2));
  EXPECT_EQ(once.wait(1ms), 1);

  Watch<int> w(0);
  std::thread setter([&] { w.set(7); });
  EXPECT_EQ(w.wait_until(std::stop_token{}, 5s, [](int v) { return v == 7; }), 7);
  setter.join();
}

}  // namespace
}  // namespace vardel
