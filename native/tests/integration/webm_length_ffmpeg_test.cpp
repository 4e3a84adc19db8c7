// The length read from a WebM file in-process against what FFmpeg itself reads: a file the real
// FFmpeg finished, and one whose FFmpeg was killed while writing it (muxed as the capture muxes).
#include <gtest/gtest.h>

#include <signal.h>

#include "recording/webm_length.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kFrameMs = 1000.0 / 30;

// VP9 at 30 fps with Opus, in clusters of at most a second, as the capture writes them.
std::vector<std::string> encode_args(std::vector<std::string> inputs, const fs::path& out) {
  std::vector<std::string> a = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  a.insert(a.end(), inputs.begin(), inputs.end());
  for (const char* s : {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-lag-in-frames", "0", "-c:a",
                        "libopus", "-pix_fmt", "yuv420p", "-flush_packets", "1", "-cluster_time_limit", "1000"})
    a.push_back(s);
  a.push_back(out.string());
  return a;
}

TEST(WebmLengthFfmpeg, AFinishedFileReadsAsFfprobeReadsIt) {
  test::TempDir dir;
  const fs::path file = dir / "finished.webm";
  auto r = test::run_process(encode_args({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2.5", "-f", "lavfi",
                                          "-i", "sine=frequency=440:duration=2.4"},
                                         file),
                             "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto ms = webm_media_ms(file);
  ASSERT_TRUE(ms);
  EXPECT_NEAR(*ms, test::probe_file(file).duration_s * 1000, 1.0);
  EXPECT_NEAR(*ms, 2500, kFrameMs);
  EXPECT_FALSE(webm_cut_short(file));
}

TEST(WebmLengthFfmpeg, AFileWhoseFfmpegWasKilledReadsAsItsCopyByFfmpeg) {
  test::TempDir dir;
  const fs::path killed = dir / "killed.webm";
  auto args = encode_args({"-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-re", "-f", "lavfi", "-i",
                           "sine=frequency=440"},
                          killed);
  args.insert(args.end() - 1, {"-progress", "pipe:1"});
  test::ChildProcess ffmpeg(args);
  ASSERT_TRUE(ffmpeg.running());
  // Two clusters are in the file and the third is half-way in FFmpeg's memory.
  auto reported = ffmpeg.wait_line(
      [](const std::string& l) { return l.starts_with("out_time_us=") && std::atoll(l.c_str() + 12) >= 2'500'000; }, 60s);
  ASSERT_TRUE(reported) << ffmpeg.err();
  ASSERT_TRUE(ffmpeg.kill_and_reap(SIGKILL));

  const fs::path copy = dir / "copy.webm";
  auto r = test::run_process({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", killed.string(),
                              "-c", "copy", copy.string()},
                             "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto ms = webm_media_ms(killed);
  ASSERT_TRUE(ms);
  EXPECT_NEAR(*ms, test::probe_file(copy).duration_s * 1000, kFrameMs);
  EXPECT_GE(*ms, 1900);  // the two clusters at least
  // Killed, it has no end; FFmpeg's copy of it has one.
  EXPECT_TRUE(webm_cut_short(killed));
  EXPECT_FALSE(webm_cut_short(copy));
}

}  // namespace
}  // namespace vardel
