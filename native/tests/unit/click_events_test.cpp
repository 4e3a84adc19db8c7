// The click-event call: chunks, wire form, and what comes back after a failure.
#include <gtest/gtest.h>

#include "api/click_events.h"
#include "devservice/dev_service.h"

namespace vardel {
namespace {

using devservice::DevService;
using devservice::Reply;

const RecordingSession kSession{"s1", "recording", "t", "rt-1"};
// The star stands for the session id, so one pattern serves for scripting replies and for reading
// the request log.
const std::string kEvents = "/api/recording/sessions/*/events";

ClickEvent keypress(double ms) {
  ClickEvent e;
  e.type = "keypress";
  e.timestamp_ms = ms;
  return e;
}

// Each timestamp equals the event's index, so the front of a leftover buffer tells how many events
// are gone from it.
std::deque<ClickEvent> keypresses(std::size_t n) {
  std::deque<ClickEvent> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(keypress(static_cast<double>(i)));
  return out;
}

TEST(ClickEvents, WireFormHasSortedKeysAndOnlyPresentFields) {
  ClickEvent click = keypress(1500.0);
  click.type = "click";
  click.x = click.screen_x = 10;
  click.y = click.screen_y = 20;
  click.device_pixel_ratio = 2.0;
  EXPECT_EQ(click_event_json(click).dump(),
            R"({"device_pixel_ratio":2.0,"screen_x":10,"screen_y":20,"timestamp_ms":1500.0,"type":"click","x":10,"y":20})");
  EXPECT_EQ(click_event_json(keypress(1500.0)).dump(), R"({"timestamp_ms":1500.0,"type":"keypress"})");
  // JSON has no NaN or infinity, so both are expected as null; their keys stay, unlike those of
  // unset fields.
  ClickEvent odd = keypress(std::nan(""));
  odd.type = "click";
  odd.key = "k";
  odd.url = "u";
  odd.window_x = -1;
  odd.window_y = 2;
  odd.device_pixel_ratio = INFINITY;
  EXPECT_EQ(click_event_json(odd).dump(),
            R"({"device_pixel_ratio":null,"key":"k","timestamp_ms":null,"type":"click","url":"u","window_x":-1,"window_y":2})");
}

TEST(ClickEvents, SendsChunksAndPutsTheRestBack) {
  struct Case {
    std::size_t events;
    int failing_request;  // 0: none
    std::vector<std::size_t> sizes;
    std::size_t left;
    std::size_t first_left;  // timestamp of the front event left in the buffer
  };
  // A chunk holds at most 2000 events. With 4500 events and the second request failing, the first
  // 2000 are gone and the failed chunk returns ahead of the 500 unsent, leaving 2500 from
  // timestamp 2000. What is put back is bounded at 10000: of 10001 events the oldest is dropped,
  // so the front becomes 1.
  const std::vector<Case> cases = {
      {0, 0, {}, 0, 0},
      {2000, 0, {2000}, 0, 0},
      {2001, 0, {2000, 1}, 0, 0},
      {4500, 0, {2000, 2000, 500}, 0, 0},
      {4500, 2, {2000, 2000}, 2500, 2000},
      {4500, 1, {2000}, 4500, 0},
      {10000, 1, {2000}, 10000, 0},
      {10001, 1, {2000}, 10000, 1},
  };
  for (const auto& tc : cases) {
    DevService service;
    ASSERT_GT(service.listen(), 0);
    // Replies are used in the order scripted: failing_request - 1 successes, then 400 for good.
    // For 2 that is one 204 followed by 400s.
    if (tc.failing_request > 1) service.script("POST", kEvents, Reply::empty(204), tc.failing_request - 1);
    if (tc.failing_request > 0) service.script("POST", kEvents, Reply::json(400, nullptr), devservice::kForever);
    else service.script("POST", kEvents, Reply::empty(204), devservice::kForever);
    auto client = build_api_client(service.url(), std::nullopt).value();
    auto buffer = keypresses(tc.events);
    bool all = post_click_events(client, kSession, buffer);
    EXPECT_EQ(all, tc.failing_request == 0) << tc.events;
    auto log = service.requests("POST", kEvents);
    // The exact count shows that sending stops at the first failure, with no retry and no later
    // chunk.
    ASSERT_EQ(log.size(), tc.sizes.size()) << tc.events;
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].body_json()["events"].size(), tc.sizes[i]);
      EXPECT_EQ(log[i].header("X-Recording-Token"), "rt-1");
      EXPECT_FALSE(log[i].header("Authorization"));
    }
    ASSERT_EQ(buffer.size(), tc.left) << tc.events;
    for (std::size_t i = 0; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i].timestamp_ms, static_cast<double>(tc.first_left + i)) << tc.events;
  }
}

}  // namespace
}  // namespace vardel
