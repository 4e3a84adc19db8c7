// Sound against picture as the real FFmpeg writes a part with the capture's own output arguments
// and joins parts as a stop joins them. The inputs are made up, so every time is exact: a frame
// turns white and a beep starts at the same media time, whichever input starts first.
#include <gtest/gtest.h>

#include <cstdio>

#include "capture/process/capture_args.h"
#include "recording/files.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/screen_frames.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kFlashAtMs = 500;  // media time of the white frame and the beep's start in every part
constexpr double kLengthS = 1.5;

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// A part as the capture writes it: the screen input starts video_late_s after the time base,
// the microphone audio_late_s after it (FFmpeg's -itsoffset in place of the late opening).
void write_part(const fs::path& out, double video_late_s, double audio_late_s) {
  Display d;
  d.id = "d";
  d.input = ":0";
  d.width = 320;
  d.height = 240;
  const auto capture = build_capture_args(CaptureBackend::x11grab, d, Microphone{"m", "M", "m"}, VideoEncoder::libvpx_vp9,
                                          out, 0.0);
  const double flash_s = kFlashAtMs / 1000;
  std::vector<std::string> a = {
      "/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-itsoffset", seconds(video_late_s), "-f",
      "lavfi", "-i",
      "color=black:s=320x240:r=30:d=" + seconds(kLengthS) +
          ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='gte(t," + seconds(flash_s - video_late_s) + ")'",
      "-itsoffset", seconds(audio_late_s), "-f", "lavfi", "-i",
      "aevalsrc=exprs='0.6*sin(2*PI*1000*t)*between(t," + seconds(flash_s - audio_late_s) + "," +
          seconds(flash_s + 0.2 - audio_late_s) + ")':s=48000:d=" + seconds(kLengthS)};
  // Everything after the inputs, the output file last.
  a.insert(a.end(), std::find(capture.begin(), capture.end(), "-vf"), capture.end());
  auto r = test::run_process(a, "", {}, 120s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::vector<double> white_starts(const fs::path& file) {
  const auto frames = test::decoded_frames(file);
  std::vector<double> out;
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (test::looks_like(frames[i].middle, {255, 255, 255}) && !test::looks_like(frames[i - 1].middle, {255, 255, 255}))
      out.push_back(frames[i].pts_ms);
  return out;
}

// Each white frame of the file starts with a beep of its sound.
void expect_together(const fs::path& file, std::size_t flashes, const std::string& what) {
  const auto whites = white_starts(file);
  const auto beeps = test::beep_starts(file);
  std::string seen = what + ": white at";
  for (double w : whites) seen += " " + std::to_string(w);
  seen += "; beeps at";
  for (double b : beeps) seen += " " + std::to_string(b);
  ASSERT_EQ(whites.size(), flashes) << seen;
  ASSERT_EQ(beeps.size(), flashes) << seen;
  // Sound is stamped to the sample and picture to the millisecond.
  for (std::size_t i = 0; i < flashes; ++i) EXPECT_NEAR(whites[i], beeps[i], 2.0) << seen;
}

TEST(SoundWithPictureFfmpeg, AFlashAndABeepAtOneMomentStayTogetherInEachPartAndInTheirJoin) {
  test::RecordingRig rig;
  test::TempDir dir;
  const fs::path parts = dir / "parts";
  fs::create_directories(parts);
  // The microphone opens first (its first packet comes before the first frame), then the screen.
  write_part(parts / "segment-0.webm", 0.1, 0.0);
  write_part(parts / "segment-1.webm", 0.0, 0.1);
  expect_together(parts / "segment-0.webm", 1, "the part whose sound starts first");
  expect_together(parts / "segment-1.webm", 1, "the part whose picture starts first");
  const fs::path joined = dir / "joined.webm";
  ASSERT_TRUE(join_segments(rig.app().app(), parts, list_segment_files(parts), joined, nullptr, VideoEncoder::libvpx_vp9));
  expect_together(joined, 2, "the join");
}

}  // namespace
}  // namespace vardel
