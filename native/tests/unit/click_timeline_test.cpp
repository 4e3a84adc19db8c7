// The click timeline: recording time through the spans, display mapping, key spacing, the
// buffer's bounds, and the delivery task's rhythm and ending.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clicks/click_timeline.h"

using namespace vardel;
using namespace std::chrono_literals;

namespace {

ClickTimeline timeline(std::vector<RecordedSpan> spans, Display d = {}) {
  ClickTimeline t;
  t.spans = std::make_shared<Guarded<std::vector<RecordedSpan>>>(std::move(spans));
  if (d.width == 0) {
    d.width = 1280;
    d.height = 800;
  }
  t.display = d;
  return t;
}

// [1000, 3000] holding 1950 ms of media, then [5000, open).
std::vector<RecordedSpan> paused_once() { return {{1000, 3000.0, 1950.0}, {5000, std::nullopt, std::nullopt}}; }

}  // namespace

TEST(ClickTimeline, MapsWallTimeThroughTheSpans) {
  auto t = timeline(paused_once());
  struct Case {
    double wall;
    std::optional<double> rec;
  } cases[] = {
      {999, std::nullopt},  // before the first span
      {1000, 0},            // a span's start maps to the time before it
      {2000.4, 1000},       // rounded
      {2999, 1950},         // limited by the span's media length
      {3000, std::nullopt}, // at a closed span's end: in the pause
      {4000, std::nullopt},
      {5000, 1950},
      {5100, 2050},
  };
  for (const auto& c : cases) EXPECT_EQ(to_recording_time(t, c.wall), c.rec) << c.wall;

  auto closed = timeline({{1000, 2000.0, std::nullopt}});
  EXPECT_EQ(to_recording_time(closed, 1999), 999);
  EXPECT_EQ(to_recording_time(closed, 2000), std::nullopt);  // after the last, closed span
  t.end_mark = 2050;
  EXPECT_EQ(to_recording_time(t, 5099), 2049);
  EXPECT_EQ(to_recording_time(t, 5100), std::nullopt);
}

TEST(ClickTimeline, KeepsClicksOnTheRecordedDisplayInItsOwnCoordinates) {
  Display right;
  right.x = 1440;
  right.y = 0;
  right.width = 2880;
  right.height = 1800;
  right.scale_factor = 2;
  auto t = timeline({{0, std::nullopt, std::nullopt}}, right);
  record_click(t, {1440 + 560, 1000, 10});  // on the display: 560, 1000 pixels = 280, 500 points
  record_click(t, {1439, 500, 11});         // left of it
  record_click(t, {1440 + 2880, 500, 12});  // just past its right edge
  record_click(t, {1500, 1800, 13});        // just below it
  ASSERT_EQ(t.buffer.size(), 1u);
  const ClickEvent& e = t.buffer[0];
  EXPECT_EQ(e.type, "click");
  EXPECT_EQ(e.x, 280);
  EXPECT_EQ(e.y, 500);
  EXPECT_EQ(e.screen_x, 280);
  EXPECT_EQ(e.screen_y, 500);
  EXPECT_EQ(e.device_pixel_ratio, 2.0);
  EXPECT_EQ(e.timestamp_ms, 10);

  Display flat;  // a scale that is not positive counts as 1
  flat.width = 100;
  flat.height = 100;
  flat.scale_factor = 0;
  auto u = timeline({{0, std::nullopt, std::nullopt}}, flat);
  record_click(u, {10.7, 20.2, 5});
  ASSERT_EQ(u.buffer.size(), 1u);
  EXPECT_EQ(u.buffer[0].x, 10);
  EXPECT_EQ(u.buffer[0].device_pixel_ratio, 1.0);

  auto paused = timeline(paused_once());
  record_click(paused, {10, 10, 4000});  // in the pause
  EXPECT_TRUE(paused.buffer.empty());
}

TEST(ClickTimeline, SpacesKeyPressesASecondApartAndOnlyWhenAsked) {
  auto t = timeline({{0, std::nullopt, std::nullopt}});
  record_keypress(t, 100);
  EXPECT_TRUE(t.buffer.empty());
  t.track_keys = true;
  for (double at : {100.0, 1099.0, 1100.0, 1500.0, 2100.0}) record_keypress(t, at);
  ASSERT_EQ(t.buffer.size(), 3u);  // 100, 1100, 2100
  EXPECT_EQ(t.buffer[1].timestamp_ms, 1100);
  EXPECT_EQ(t.buffer[0].type, "keypress");
  EXPECT_FALSE(t.buffer[0].x.has_value());
  EXPECT_FALSE(t.buffer[0].device_pixel_ratio.has_value());
  auto paused = timeline(paused_once());
  paused.track_keys = true;
  record_keypress(paused, 4000);  // a press in a pause does not move the spacing either
  record_keypress(paused, 5000);
  EXPECT_EQ(paused.buffer.size(), 1u);
}

TEST(ClickTimeline, BoundsTheBufferAndCutsAtTheEndMarkAndTheStop) {
  auto t = timeline({{0, std::nullopt, std::nullopt}});
  for (int i = 0; i <= 10000; ++i) record_click(t, {1, 1, double(i)});
  ASSERT_EQ(t.buffer.size(), 10000u);
  EXPECT_EQ(t.buffer.front().timestamp_ms, 1);  // the first was pushed out

  set_clicks_end(t, 5000);
  EXPECT_EQ(t.buffer.back().timestamp_ms, 4999);
  record_click(t, {1, 1, 6000});
  EXPECT_EQ(t.buffer.back().timestamp_ms, 4999);

  auto s = timeline({{1000, 2000.0, 500.0}, {3000, std::nullopt, std::nullopt}});
  for (double at : {1100.0, 3100.0, 3400.0}) record_click(s, {1, 1, at});  // 100, 600, 900
  trim_clicks_to_recorded(s, 3300);  // recorded: 500 + 300
  ASSERT_EQ(s.buffer.size(), 2u);
  EXPECT_EQ(s.buffer.back().timestamp_ms, 600);
  EXPECT_EQ(s.spans->copy().back().end, 3300.0);
}

namespace {

// Records every delivery and when it came; tests wait on these records, never on time.
struct FakeBackend {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<ClickEvent>> requests;  // every delivery that carried events
  std::vector<Clock::time_point> calls;           // when each delivery began
  std::vector<Clock::time_point> carried;         // when each delivery that carried events began
  std::atomic<bool> failing{false};
  ClickDelivery delivery() {
    return [this](std::deque<ClickEvent>& buffer) {
      bool delivered = true;
      {
        std::lock_guard lock(mu);
        calls.push_back(Clock::now());
        if (!buffer.empty() && failing) {
          delivered = false;
        } else if (!buffer.empty()) {
          requests.emplace_back(buffer.begin(), buffer.end());
          carried.push_back(calls.back());
          buffer.clear();
        }
      }
      cv.notify_all();
      return delivered;
    };
  }
  std::size_t delivered() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& r : requests) n += r.size();
    return n;
  }
  std::vector<Clock::time_point> call_times() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<Clock::time_point> carrying_times() {
    std::lock_guard lock(mu);
    return carried;
  }
  // Waits until n deliveries began, or until n events were delivered; false after a generous bound.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return calls.size() >= n; });
  }
  bool wait_delivered(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] {
      std::size_t total = 0;
      for (auto& r : requests) total += r.size();
      return total >= n;
    });
  }
};

struct Loop {
  std::shared_ptr<ClickInbox> inbox = std::make_shared<ClickInbox>();
  FakeBackend backend;
  std::mutex mu;
  std::condition_variable cv;
  int notices = 0;
  std::jthread thread;
  void start(ClickTimeline t, FlushTiming timing = {}) {
    thread = std::jthread([this, t = std::move(t), timing](std::stop_token st) mutable {
      run_click_flush_loop(st, std::move(t), inbox, [this] { notice(); }, backend.delivery(), timing);
    });
  }
  void send(ClickInput in) { inbox->send(std::move(in)); }
  void notice() {
    {
      std::lock_guard lock(mu);
      ++notices;
    }
    cv.notify_all();
  }
  int notices_seen() {
    std::lock_guard lock(mu);
    return notices;
  }
  bool wait_notice() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return notices > 0; });
  }
};

}  // namespace

TEST(ClickFlushLoop, DeliversEveryPeriodAndTheRestAtTheEnd) {
  Loop loop;
  double now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  loop.start(timeline({{now, std::nullopt, std::nullopt}}), FlushTiming{300ms, 3, 50ms});
  ASSERT_TRUE(loop.backend.wait_calls(1));  // the first delivery comes at once
  loop.send(TapEvent(TapClick{5, 5, now + 10}));
  // The click goes with the next tick, a period after the first delivery, before the end.
  ASSERT_TRUE(loop.backend.wait_delivered(1));
  const auto first = loop.backend.call_times().front();
  EXPECT_GE(loop.backend.carrying_times().front() - first, 300ms);
  loop.send(TapEvent(TapClick{6, 6, now + 20}));
  loop.send(StopTimeSet{now + 1e6});
  loop.send(TapClosed{});  // the stop stopped the tap: no notice
  loop.send(FinishSignal{});
  loop.thread.join();
  EXPECT_EQ(loop.backend.delivered(), 2u);
  EXPECT_EQ(loop.notices_seen(), 0);
}

TEST(ClickFlushLoop, TellsOnceWhenTheTapDiesMidRecording) {
  Loop loop;
  loop.start(timeline({{0, std::nullopt, std::nullopt}}));
  loop.send(TapClosed{});
  loop.send(TapClosed{});
  loop.send(FinishSignal{});  // read after both
  loop.thread.join();
  EXPECT_EQ(loop.notices_seen(), 1);
}

TEST(ClickFlushLoop, GivesUpTheFinalDeliveryAfterThreeAttempts) {
  Loop loop;
  loop.backend.failing = true;
  // A period far beyond the attempts' waits: the final attempts never wait for it.
  loop.start(timeline({{0, std::nullopt, std::nullopt}}), FlushTiming{600s, 3, 300ms});
  loop.send(TapEvent(TapClick{5, 5, 10}));
  ASSERT_TRUE(loop.backend.wait_calls(1));  // the first delivery, at once
  loop.send(FinishSignal{});
  loop.thread.join();
  const auto calls = loop.backend.call_times();
  ASSERT_EQ(calls.size(), 4u);  // the first and three final attempts
  for (std::size_t i = 2; i < calls.size(); ++i) {
    EXPECT_GE(calls[i] - calls[i - 1], 300ms) << i;
    EXPECT_LT(calls[i] - calls[i - 1], 600s) << i;
  }
  EXPECT_EQ(loop.backend.delivered(), 0u);
}

TEST(ClickFlushLoop, EndsWhenEverySenderIsGoneAndAnAbortDeliversNothing) {
  {
    Loop loop;
    loop.start(timeline({{0, std::nullopt, std::nullopt}}));
    loop.send(TapEvent(TapClick{5, 5, 10}));
    loop.inbox->close();
    loop.thread.join();
    EXPECT_EQ(loop.backend.delivered(), 1u);
  }
  {
    Loop loop;
    loop.start(timeline({{0, std::nullopt, std::nullopt}}), FlushTiming{600s, 3, 500ms});
    ASSERT_TRUE(loop.backend.wait_calls(1));  // past the first, empty delivery
    loop.send(TapEvent(TapClick{5, 5, 10}));
    loop.send(TapClosed{});  // its notice tells that the click before it was taken in
    ASSERT_TRUE(loop.wait_notice());
    loop.thread.request_stop();
    loop.thread.join();
    EXPECT_EQ(loop.backend.delivered(), 0u);
    EXPECT_EQ(loop.backend.call_times().size(), 1u);
  }
}
