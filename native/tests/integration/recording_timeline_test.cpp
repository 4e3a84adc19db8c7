// Recording time against the video itself: the screen changes colour and a click is made in the
// same instant, and the click's stamp at the backend must name the first frame of the finished
// file that shows the colour. Real FFmpeg on the X display and PulseAudio of the test run, the
// test backend on loopback.
#include <gtest/gtest.h>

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
  // The bound a loaded machine keeps: one frame is 33 ms, and FFmpeg puts a frame on its
  // 30 fps grid up to about two thirds of a frame off its grab.
  constexpr double kBoundMs = 100;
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
    // Each colour comes a second into its part and stays two seconds: with two inputs on a
    // loaded machine FFmpeg may lose a few hundred milliseconds of video at either end of a run
    // (the frames it had queued but not encoded when it read "q").
    ASSERT_TRUE(rig.wait_recorded(1000));
    paint(red, 100, 120, true);
    ASSERT_TRUE(wait_clicks(rig, 1)) << rig.log_text();
    ASSERT_TRUE(rig.wait_recorded(click_stamps(rig)[0] + 2000));
    ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
    paint(black, 100, 120, false);
    Reply resumed = rig.app().call("resume_recording");
    ASSERT_EQ(resumed.kind, Reply::Kind::Ok) << resumed.value.dump() << rig.log_text();
    const double resumed_at = rig.app().wait_event("recording://resumed", 10s).value()["elapsed_ms"].get<double>();
    ASSERT_TRUE(rig.wait_recorded(resumed_at + 1000));
    paint(green, 100, 120, true);
    ASSERT_TRUE(wait_clicks(rig, 2)) << rig.log_text();
    ASSERT_TRUE(rig.wait_recorded(click_stamps(rig)[1] + 2000));
    Reply stop = rig.app().call("stop_recording");
    ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();

    const std::vector<double> clicks = click_stamps(rig);
    ASSERT_EQ(clicks.size(), 2u);
    const auto frames = decoded_frames(stop.value["file_path"].get<std::string>());
    ASSERT_FALSE(frames.empty());
    auto red_shown = first_frame_showing(frames, red);
    auto green_shown = first_frame_showing(frames, green);
    ASSERT_TRUE(red_shown && green_shown) << describe(frames) << "clicks at " << clicks[0] << ", " << clicks[1]
                                          << "; " << stop.value.dump() << "\n" << rig.log_text();
    EXPECT_LE(std::abs(*red_shown - clicks[0]), kBoundMs) << "red at " << *red_shown << ", click at " << clicks[0];
    EXPECT_LE(std::abs(*green_shown - clicks[1]), kBoundMs) << "green at " << *green_shown << ", click at " << clicks[1];
  }
}

}  // namespace
}  // namespace vardel
