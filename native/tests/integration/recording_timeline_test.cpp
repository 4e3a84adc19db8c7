// Recording time against the video itself: the screen changes colour and a click is made in the
// same instant, and the click's stamp at the backend must name the first frame of the finished
// file that shows the colour. Real FFmpeg on the X display and PulseAudio of the test run, the
// test backend on loopback.
#include <gtest/gtest.h>

#include <regex>

#include "framework/x11/xlib_threads.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/xvfb_server.h"

// Last: Xlib's macros (None, True, Status...) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
};

// The root window turns to the colour and a left click is made at (x, y), in one burst of
// requests on one connection: the server applies both within microseconds of each other.
void paint_and_click(Rgb colour, int x, int y, bool click) {
  XlibLock lock;
  ::Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, (unsigned long)((colour.r << 16) | (colour.g << 8) | colour.b));
  XClearWindow(d, root);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  if (click) {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  }
  XSync(d, False);
  XCloseDisplay(d);
}

struct Frame {
  double pts_ms;
  Rgb middle;
};

// Every video frame of the file with its own presentation time (nothing shifted to zero).
std::vector<Frame> decoded_frames(const fs::path& file) {
  auto r = test::run_process({"/usr/bin/ffmpeg", "-v", "info", "-copyts", "-i", file.string(), "-map", "0:v:0", "-vf",
                              "scale=4:4,showinfo", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                             "", {}, 120s);
  std::vector<Frame> out;
  static const std::regex pts(R"(pts_time:([0-9.eE+\-]+))");
  std::size_t i = 0;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), pts); it != std::sregex_iterator(); ++it, ++i) {
    const std::size_t at = i * 4 * 4 * 3 + 5 * 3;  // the pixel (1, 1) of 4x4
    if (at + 3 > r.out.size()) break;
    auto c = [&](std::size_t k) { return int(static_cast<unsigned char>(r.out[at + k])); };
    out.push_back({std::stod((*it)[1]) * 1000, {c(0), c(1), c(2)}});
  }
  return out;
}

std::optional<double> first_frame_showing(const std::vector<Frame>& frames, Rgb want) {
  for (const auto& f : frames)
    if (std::abs(f.middle.r - want.r) < 60 && std::abs(f.middle.g - want.g) < 60 && std::abs(f.middle.b - want.b) < 60)
      return f.pts_ms;
  return std::nullopt;
}

// The frames as runs of one colour: "0-233 (0,0,0) 266-1200 (255,0,0) ...".
std::string describe(const std::vector<Frame>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Rgb c = frames[i].middle;
    const bool starts = i == 0 || std::abs(frames[i - 1].middle.r - c.r) + std::abs(frames[i - 1].middle.g - c.g) +
                                          std::abs(frames[i - 1].middle.b - c.b) > 60;
    if (starts)
      out += "\n" + std::to_string(int(frames[i].pts_ms)) + " (" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
             std::to_string(c.b) + ")";
  }
  return out + "\nlast " + (frames.empty() ? std::string("-") : std::to_string(int(frames.back().pts_ms))) + "\n";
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
    paint_and_click(black, 100, 120, false);
    auto started = start_recording_task(rig.app().app(), rig.client_source(), displays.value[0]["id"], mic, false);
    ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
    // Each colour comes a second into its part and stays two seconds: with two inputs on a
    // loaded machine FFmpeg may lose a few hundred milliseconds of video at either end of a run
    // (the frames it had queued but not encoded when it read "q").
    ASSERT_TRUE(rig.wait_recorded(1000));
    paint_and_click(red, 100, 120, true);
    ASSERT_TRUE(wait_clicks(rig, 1)) << rig.log_text();
    ASSERT_TRUE(rig.wait_recorded(click_stamps(rig)[0] + 2000));
    ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
    paint_and_click(black, 100, 120, false);
    Reply resumed = rig.app().call("resume_recording");
    ASSERT_EQ(resumed.kind, Reply::Kind::Ok) << resumed.value.dump() << rig.log_text();
    const double resumed_at = rig.app().wait_event("recording://resumed", 10s).value()["elapsed_ms"].get<double>();
    ASSERT_TRUE(rig.wait_recorded(resumed_at + 1000));
    paint_and_click(green, 100, 120, true);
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
