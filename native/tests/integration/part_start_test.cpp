// The first seconds of every part: a recording's first part and the part after a resume must
// move from their first frame. FFmpeg opens the VP9 encoder on a part's first frame and takes
// 0.1 to 0.9 s for it (longer on a larger screen and a busier machine); a screen queue too short
// to hold what was grabbed meanwhile left every part with four frames and then a hole of that
// length. Real FFmpeg through the program on an X display of the test's own, of both sizes, with
// and without a microphone (the PulseAudio of the test run), the test backend on loopback; a
// moving picture (FFmpeg's test pattern in a window) beside a wall clock on the screen, which
// every frame shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "capture/process/capture_args.h"
#include "capture/process/ffmpeg_process.h"
#include "support/child_process.h"
#include "support/recording_rig.h"
#include "support/screen_frames.h"
#include "support/x_display.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A part's start, where the encoder opens, and the seconds after it, which show the pace the
// machine keeps anyway (ms from the part's first frame).
constexpr double kStartMs = 1500;
constexpr double kLaterMs = 4000;

// A frame of the file and the moment the screen clock showed in it.
struct Seen {
  double pts_ms;
  double shown_ms;
};

// The largest step between two frames of the part of which the first lies from from_ms to to_ms
// into the part: the step in the file's time, or the stretch of the screen's changes that no
// frame shows (from the first time the clock showed after the first frame's to the time the next
// frame shows), whichever is longer.
double largest_step(const std::vector<Seen>& part, const std::vector<double>& clock_shown, double from_ms, double to_ms) {
  double largest = 0;
  for (std::size_t i = 1; i < part.size(); ++i) {
    const double at = part[i - 1].pts_ms - part.front().pts_ms;
    if (at < from_ms || at >= to_ms) continue;
    largest = std::max(largest, part[i].pts_ms - part[i - 1].pts_ms);
    auto next = std::upper_bound(clock_shown.begin(), clock_shown.end(), part[i - 1].shown_ms);
    if (next != clock_shown.end() && *next < part[i].shown_ms) largest = std::max(largest, part[i].shown_ms - *next);
  }
  return largest;
}

std::string listing(const std::vector<Seen>& part) {
  std::string out;
  char line[64];
  for (std::size_t i = 0; i < part.size() && i < 40; ++i) {
    std::snprintf(line, sizeof line, " %.0f/%.0f", part[i].pts_ms, part[i].shown_ms - part.front().shown_ms);
    out += line;
  }
  return out;
}

// FFmpeg's moving test pattern in a window below the clock's stripes, once it is on screen.
std::unique_ptr<test::ChildProcess> moving_picture(const test::XDisplay& x) {
  const std::string title = "vardel-moving-picture";
  auto player = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{"/usr/bin/ffplay", "-loglevel", "quiet", "-noborder", "-window_title", title, "-left", "0",
                               "-top", "24", "-an", "-f", "lavfi", "testsrc2=size=640x360:rate=30"},
      std::map<std::string, std::string>{{"DISPLAY", x.name()}});
  if (!test::eventually([&] { return !x.windows(title).empty(); }, 20s)) return nullptr;
  return player;
}

TEST(RecordingTimeline, EveryPartMovesFromItsFirstFrame) {
  // A loaded machine grabs or encodes frames late anywhere in a part; what a part's start must
  // not have is a hole of its own, the encoder's opening (0.3 to 0.9 s) not held by the queue.
  // So the largest step in its first 1.5 s is held against 1.5 times the largest in the 2.5 s
  // after it, and against twice the longest step the late frames may leave when they are thinned
  // (one frame in five, on the grab's grid: 0.2 s): a busy machine reaches that step while the
  // encoder opens, and beside 8 busy loops and the rest of the suite the grab also lost a frame
  // or two there (0.267 s at 1920x1080). Measured with this picture: 0.034 s at the start idle,
  // up to 0.14 s on two CPUs with two busy loops each. With a screen queue of 2 frames the
  // encoder's start left 4 frames and then a hole of 0.1 to 0.19 s at 1920x1080 idle, and of
  // 0.13 to 0.63 s loaded.
  const double kFloorMs = 2 * 1000 * std::ceil(kMaxFrameStepSeconds * kFrameRate + 1) / kFrameRate;
  constexpr double kLaterRatio = 1.5;
  struct Case {
    int width, height;
    std::optional<std::string> mic;
  };
  const Case cases[] = {
      {1280, 800, std::nullopt},
      {1280, 800, "vardel_quiet"},
      {1920, 1080, std::nullopt},
      {1920, 1080, "vardel_quiet"},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + ", " + c.mic.value_or("no microphone");
    SCOPED_TRACE(what);
    // A display of its own: the picture must not reach the other tests' recordings.
    test::XDisplay x(false, c.width, c.height);
    ASSERT_TRUE(x.ok()) << x.why();
    setenv("DISPLAY", x.name().c_str(), 1);
    test::ScreenClock clock;
    ASSERT_TRUE(clock.running());
    auto picture = moving_picture(x);
    ASSERT_TRUE(picture) << "the moving picture did not come on screen";
    test::RecordingRig rig;
    Reply displays = rig.app().call("list_displays");
    ASSERT_FALSE(displays.value.empty()) << displays.value.dump();
    auto started = start_recording_task(rig.app().app(), rig.client_source(), displays.value[0]["id"], c.mic, false);
    ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
    // Each part goes on for half a second past the stretch looked at: a loaded machine may lose
    // the last few tenths of a second of a part at its end.
    ASSERT_TRUE(rig.wait_recorded(kLaterMs + 500));
    const double pause_at = now_wall_ms();
    ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok) << rig.log_text();
    const double resume_at = now_wall_ms();
    Reply resumed = rig.app().call("resume_recording");
    ASSERT_EQ(resumed.kind, Reply::Kind::Ok) << resumed.value.dump() << rig.log_text();
    const double resumed_ms = rig.app().wait_event("recording://resumed", 10s).value()["elapsed_ms"].get<double>();
    ASSERT_TRUE(rig.wait_recorded(resumed_ms + kLaterMs + 500));
    Reply stop = rig.app().call("stop_recording");
    ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();

    // The parts by what their frames show: the screen before the pause, and after the resume.
    std::vector<Seen> parts[2];
    std::size_t unreadable = 0;
    for (const auto& f : test::clock_frames(fs::path(stop.value["file_path"].get<std::string>()), pause_at)) {
      if (!f.shown_ms) {
        ++unreadable;
        continue;
      }
      if (*f.shown_ms < pause_at) parts[0].push_back({f.pts_ms, *f.shown_ms});
      else if (*f.shown_ms >= resume_at) parts[1].push_back({f.pts_ms, *f.shown_ms});
    }
    EXPECT_EQ(unreadable, 0u) << "frames that show no time of the screen clock";
    const auto clock_shown = clock.shown();
    for (int p = 0; p < 2; ++p) {
      const auto& part = parts[p];
      const std::string seen = "part " + std::to_string(p + 1) + ", file ms/shown ms:" + listing(part);
      // The stretches are all there, so that a part cut short does not pass for one without holes.
      ASSERT_TRUE(!part.empty() && part.back().pts_ms - part.front().pts_ms >= kLaterMs) << seen;
      const double start = largest_step(part, clock_shown, 0, kStartMs);
      const double later = largest_step(part, clock_shown, kStartMs, kLaterMs);
      EXPECT_LE(start, std::max(kFloorMs, kLaterRatio * later)) << "a hole at the start; " << seen;
      std::printf("%s, part %d: largest step %.0f ms in its first %.1f s, %.0f ms after\n", what.c_str(), p + 1, start,
                  kStartMs / 1000, later);
    }
  }
}

}  // namespace
}  // namespace vardel
