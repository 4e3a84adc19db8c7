// The screen frames that wait for the encoder, through the real FFmpeg: which ones the capture
// line leaves out, and what a stop keeps of those still waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>

#include "capture/process/capture_args.h"
#include "capture/process/ffmpeg_process.h"
#include "support/headless_app.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;

constexpr double kWait = 0.6;  // how long the late frames wait (s)

// A test picture at the capture's frame rate, paced by the wall clock, whose frames `late`
// (an expression of the frame number N) reach what follows kWait s late: they are held back
// as long by the pacing and then given their own time stamps again.
std::string late_source(const std::string& late) {
  const std::string shift = std::to_string(kWait) + "*" + late + "/TB";
  return "setpts='PTS+" + shift + "',realtime,setpts='PTS-" + shift + "'";
}

std::vector<std::string> test_picture(const std::string& length) {
  return {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=" + std::to_string(static_cast<int>(kFrameRate)) + length};
}

// The frame numbers (as time stamps of the 1/rate time base) that came out of the filter.
std::set<int> kept_frames(const std::string& err) {
  std::set<int> kept;
  static const std::regex shown(R"(Parsed_showinfo_\d+ @ \S+\] n: *\d+ pts: *(\d+) )");
  for (const auto& line : test::lines_of(err)) {
    std::smatch m;
    if (std::regex_search(line, m, shown)) kept.insert(std::stoi(m[1]));
  }
  return kept;
}

// Five seconds of the test picture through the late-frames filter of a screen queue that lasts
// queue_seconds, its frames `late` made late; FFmpeg's run.
test::ProcessResult through_filter(const std::string& late, double queue_seconds) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info"};
  for (const auto& a : test_picture(":d=5")) argv.push_back(a);
  for (const auto& a : {std::string("-vf"), late_source(late) + "," + late_frames_filter(queue_seconds) + ",showinfo",
                        std::string("-f"), std::string("null"), std::string("-")})
    argv.push_back(a);
  return test::run_process(argv, "");
}

int count_in(const std::set<int>& kept, int from, int to) {
  return static_cast<int>(std::count_if(kept.begin(), kept.end(), [&](int n) { return n >= from && n <= to; }));
}

// Frames 60 to 89 (2 s to 3 s) wait 0.6 s; the ones after them come in at once until the
// picture has caught up, as frames queued behind a busy encoder do.
TEST(LateFrames, TheLateOnesAreThinnedNeverLeftOutInARun) {
  const int frames = 150;
  auto run = through_filter("between(N,60,89)", 2 * kStartLateSeconds);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::set<int> kept = kept_frames(run.err);
  ASSERT_FALSE(kept.empty()) << run.err;

  auto kept_in = [&](int from, int to) { return count_in(kept, from, to); };
  // In time, every frame is kept (the first second: none waited).
  EXPECT_EQ(kept_in(0, 29), 30);
  // Of the late ones, some are kept and most are left out: the picture moves at a lower rate.
  EXPECT_GE(kept_in(60, 89), 3);
  EXPECT_LE(kept_in(60, 89), 15);
  // Never more frames in a row left out than the longest the picture may stand still.
  const int longest_allowed =
      static_cast<int>(std::ceil((kMaxFrameStepSeconds - kFrameStepSlackSeconds) * kFrameRate)) - 1;
  int longest = 0, left_out = 0, run_now = 0;
  for (int n = 0; n < frames; ++n) {
    if (kept.count(n)) {
      run_now = 0;
      continue;
    }
    ++left_out;
    longest = std::max(longest, ++run_now);
  }
  EXPECT_LE(longest, longest_allowed) << "the picture stood still";
  EXPECT_GE(left_out, 15);
  // Once caught up, the frames are kept again.
  EXPECT_GE(kept_in(120, 149), 25);

  // Each frame left out says so in a line of its own: the count and the longest run are what
  // the reader makes of them, and the lines stay out of the tail.
  ProgressState p;
  ProgressReader reader;
  for (const auto& line : test::lines_of(run.err)) reader.on_stderr_line(line, p);
  EXPECT_EQ(p.left_out_frames, static_cast<unsigned>(left_out));
  EXPECT_EQ(p.longest_left_out_run, static_cast<unsigned>(longest));
  for (const auto& line : p.stderr_tail) EXPECT_FALSE(left_out_line(line)) << line;
}

// A part's first frame passes before FFmpeg opens the encoder, and the frames after it wait
// while it opens (0.6 s here): with a queue that holds that wait (32 frames, 1920x1080) they
// are all kept, the first second of the part as smooth as the rest.
TEST(LateFrames, FramesThatWaitedForTheEncoderToOpenAreKept) {
  auto run = through_filter("between(N,1,20)", screen_queue_frames(1920, 1080) / kFrameRate);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::set<int> kept = kept_frames(run.err);
  EXPECT_EQ(count_in(kept, 0, 59), 60) << run.err;
  // A queue too short to hold the wait (8 frames, 3840x2160) thins them instead.
  auto short_queue = through_filter("between(N,1,20)", screen_queue_frames(3840, 2160) / kFrameRate);
  ASSERT_EQ(short_queue.exit_code, 0) << short_queue.err;
  EXPECT_LT(count_in(kept_frames(short_queue.err), 0, 59), 50) << short_queue.err;
}

// The media time (s) of the last video frame in a file.
double last_frame_s(const fs::path& file) {
  auto probe = test::run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "frame=pts_time", "-of", "csv=p=0", file.string()},
                                 "");
  double last = -1;
  for (const auto& line : test::lines_of(probe.out))
    if (!line.empty() && line != "N/A") last = std::max(last, std::stod(line));
  return last;
}

// From its second second on every grabbed frame reaches the encoder 0.6 s late; a stop asked
// for then keeps the frames that were still waiting, up to the request.
TEST(LateFrames, AStopKeepsTheFramesStillWaitingUpToTheRequest) {
  test::TempDir home;
  Folders folders([home = home.path()](const std::string& var) -> std::optional<std::string> {
    if (var == "XDG_DATA_HOME") return (home / "data").string();
    if (var == "XDG_STATE_HOME") return (home / "state").string();
    if (var == "HOME") return home.string();
    return std::nullopt;
  });
  test::HeadlessApp app(std::move(folders));
  const fs::path out = home / "part.webm";
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-loglevel", "info", "-progress", "pipe:1",
                                   "-stats_period", "0.1", "-n"};
  // The screen, as the capture grabs it: each frame stamped with the wall clock at its grab.
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display) << "needs an X display";
  for (const auto& a : {"-thread_queue_size", "64", "-f", "x11grab", "-framerate", "30", "-video_size", "160x120"})
    args.push_back(a);
  args.push_back("-i");
  args.push_back(std::string(display) + "+0,0");
  for (const auto& a : {std::string("-vf"), late_source("gte(N,30)"), std::string("-c:v"), std::string("libvpx-vp9"),
                        std::string("-deadline"), std::string("realtime"), std::string("-cpu-used"), std::string("8"),
                        std::string("-lag-in-frames"), std::string("0"), std::string("-pix_fmt"),
                        std::string("yuv420p"), std::string("-flush_packets"), std::string("1"), out.string()})
    args.push_back(a);
  auto run = spawn_ffmpeg(app.app(), args);
  ASSERT_TRUE(run) << run.error().message;
  auto began = run->status->wait_until({}, Millis(30'000), [](const RunStatus& s) { return s.started || s.exited; });
  ASSERT_TRUE(began && began->started) << testing::PrintToString(stderr_tail_snapshot(*run));
  const double start = *began->started;
  // Well into the late frames: the output shows the screen as it was 3 s after the start.
  ASSERT_TRUE(run->status->wait_until({}, Millis(30'000), [&](const RunStatus& s) {
    return s.exited || s.shown_until_ms >= start + 3000;
  }));
  const double asked = now_wall_ms();
  EXPECT_EQ(stop_ffmpeg_gracefully(*run, Millis(10'000), asked), 0);
  // The file reaches the request: nothing shown before it was dropped from the queue.
  EXPECT_GE(last_frame_s(out) * 1000, asked - start - 250) << testing::PrintToString(stderr_tail_snapshot(*run));
}

}  // namespace
}  // namespace vardel
