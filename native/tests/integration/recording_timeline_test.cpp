// Recording time against the video itself: the screen changes colour and a click is made in the
// same instant, and the recording's clock must put that instant where the finished file shows
// the colour arrive, and the click's stamp at the backend on that instant. Real FFmpeg on the X
// display and PulseAudio of the test run, the test backend on loopback.
//
// What the program promises is checked, not the machine's pace: the stamp is the recording time
// at which the tap read the click (after the click, before its delivery, however late the tap
// thread ran), and a frame shows what the screen held at its own time on the recording's clock
// (however late FFmpeg grabbed it). So each bound is one-sided against a moment the test itself
// took, before or after the burst of requests that paints and clicks.
#include <gtest/gtest.h>

#include "capture/process/ffmpeg_process.h"
#include "clicks/click_timeline.h"
#include "recording/recorder.h"
#include "support/recording_rig.h"
#include "support/screen_frames.h"
#include "support/xvfb_server.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::decoded_frames;
using test::describe;
using test::first_frame_showing;
using test::Rgb;

void paint(Rgb colour, int x, int y, bool click) { ASSERT_TRUE(test::paint_and_click(colour, x, y, click)); }

// A burst that paints and clicks, with the wall-clock moments just before and just after it: the
// server applied both in between.
struct Burst {
  double before_ms = 0, after_ms = 0;
};
Burst paint_and_click(Rgb colour) {
  Burst b;
  b.before_ms = now_wall_ms();
  EXPECT_TRUE(test::paint_and_click(colour, 100, 120, true));
  b.after_ms = now_wall_ms();
  return b;
}

// The recording's clock: wall-clock time to recording time through the spans of the recording
// in progress, as the program maps its clicks.
std::function<std::optional<double>(double)> recording_clock(test::RecordingRig& rig) {
  ClickTimeline t;
  t.spans = rig.app().app().state<Recorder>().with_inner([](RecorderInner& in) { return in.active->spans; });
  return [t](double wall_ms) { return to_recording_time(t, wall_ms); };
}

// The frame just before the first one that shows the colour: the last that shows what was there.
std::optional<double> last_frame_before(const std::vector<test::Frame>& frames, Rgb colour) {
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (test::looks_like(frames[i].middle, colour)) return frames[i - 1].pts_ms;
  return std::nullopt;
}

std::vector<double> click_stamps(test::RecordingRig& rig) {
  std::vector<double> out;
  for (const auto& c : rig.backend().requests("POST", "/api/recording/sessions/*/events")) {
    const Json body = c.body_json();
    for (const auto& e : body["events"])
      if (e["type"] == "click") out.push_back(e["timestamp_ms"].get<double>());
  }
  return out;
}

// Waits for the deliveries (every 2 s) until n clicks have reached the backend.
bool wait_clicks(test::RecordingRig& rig, std::size_t n) {
  const std::string route = "/api/recording/sessions/*/events";
  for (int deliveries = 0; deliveries < 10; ++deliveries) {
    const std::size_t seen = rig.backend().requests("POST", route).size();
    if (click_stamps(rig).size() >= n) return true;
    rig.backend().wait_for_requests("POST", route, seen + 1, 10s);
  }
  return click_stamps(rig).size() >= n;
}

TEST(RecordingTimeline, AClickStampNamesTheFrameThatShowsItsMomentAtTheStartAndAfterAResume) {
  // One frame is 33 ms, and FFmpeg puts a frame on its 30 fps grid up to about two thirds of a
  // frame off its grab: a frame's time may lie this far either side of what it shows.
  constexpr double kFrameSlackMs = 100;
  const Rgb black{0, 0, 0}, red{255, 0, 0}, green{0, 255, 0};
  // A display of its own: the colours and the clicks must not reach the other tests' recordings.
  test::XvfbServer x;
  ASSERT_TRUE(x.running());
  setenv("DISPLAY", x.name().c_str(), 1);
  for (std::optional<std::string> mic : {std::optional<std::string>(), std::optional<std::string>("vardel_quiet")}) {
    SCOPED_TRACE(mic.value_or("no microphone"));
    test::RecordingRig rig;
    Reply displays = rig.app().call("list_displays");
    ASSERT_FALSE(displays.value.empty()) << displays.value.dump();
    paint(black, 100, 120, false);
    auto started = start_recording_task(rig.app().app(), rig.client_source(), displays.value[0]["id"], mic, false);
    ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
    const auto clock = recording_clock(rig);
    // Each colour comes a second into its part and stays two seconds: with two inputs on a
    // loaded machine FFmpeg may lose a few hundred milliseconds of video at either end of a run
    // (the frames it had queued but not encoded when it read "q").
    ASSERT_TRUE(rig.wait_recorded(1000));
    const Burst red_burst = paint_and_click(red);
    ASSERT_TRUE(wait_clicks(rig, 1)) << rig.log_text();
    const double red_delivered = now_wall_ms();
    ASSERT_TRUE(rig.wait_recorded(click_stamps(rig)[0] + 2000));
    ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
    paint(black, 100, 120, false);
    Reply resumed = rig.app().call("resume_recording");
    ASSERT_EQ(resumed.kind, Reply::Kind::Ok) << resumed.value.dump() << rig.log_text();
    const double resumed_at = rig.app().wait_event("recording://resumed", 10s).value()["elapsed_ms"].get<double>();
    ASSERT_TRUE(rig.wait_recorded(resumed_at + 1000));
    const Burst green_burst = paint_and_click(green);
    ASSERT_TRUE(wait_clicks(rig, 2)) << rig.log_text();
    const double green_delivered = now_wall_ms();
    ASSERT_TRUE(rig.wait_recorded(click_stamps(rig)[1] + 2000));
    // The clock of the whole recording, before the stop ends its last span.
    struct Moments {
      std::optional<double> before, after, delivered;
    };
    const Moments red_at{clock(red_burst.before_ms), clock(red_burst.after_ms), clock(red_delivered)};
    const Moments green_at{clock(green_burst.before_ms), clock(green_burst.after_ms), clock(green_delivered)};
    Reply stop = rig.app().call("stop_recording");
    ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();

    const std::vector<double> clicks = click_stamps(rig);
    ASSERT_EQ(clicks.size(), 2u);
    const auto frames = decoded_frames(stop.value["file_path"].get<std::string>());
    ASSERT_FALSE(frames.empty());
    const std::string seen = describe(frames) + "clicks at " + std::to_string(clicks[0]) + ", " +
                             std::to_string(clicks[1]) + "; " + stop.value.dump() + "\n" + rig.log_text();
    struct Case {
      const char* name;
      Rgb colour;
      Moments at;
      double stamp;
    };
    for (const Case& c : {Case{"red, at the start", red, red_at, clicks[0]}, Case{"green, after the resume", green, green_at, clicks[1]}}) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(c.at.before && c.at.after && c.at.delivered) << "a moment outside the recording";
      auto shown = first_frame_showing(frames, c.colour);
      auto last_before = last_frame_before(frames, c.colour);
      ASSERT_TRUE(shown && last_before) << seen;
      // The stamp: the recording time of a moment after the click and before its delivery.
      EXPECT_GE(c.stamp, *c.at.before) << seen;
      EXPECT_LE(c.stamp, *c.at.delivered) << seen;
      // The file: the colour arrives between the two moments around the burst, on the same clock.
      EXPECT_GE(*shown, *c.at.before - kFrameSlackMs) << "shown at " << *shown << ", burst from " << *c.at.before;
      EXPECT_LE(*last_before, *c.at.after + kFrameSlackMs)
          << "still the old colour at " << *last_before << ", burst until " << *c.at.after;
    }
  }
}

}  // namespace
}  // namespace vardel
