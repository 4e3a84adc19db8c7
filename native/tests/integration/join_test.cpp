// Joining segment files made by the real FFmpeg.
#include <gtest/gtest.h>

#include <fstream>

#include "recording/files.h"
#include "recording/webm_length.h"
#include "support/recording_rig.h"
#include "support/process.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;

// hz 0: a part without sound (a recording without a microphone).
void make_segment(const fs::path& file, int hz) {
  // Each FFmpeg option applies to the next input or output named after it, so the order of this
  // list matters. At 30 pictures a second, half a second gives 15 pictures.
  std::vector<std::string> a = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=size=160x120:rate=30:duration=0.5"};
  // The tone has to go in here, before the video options: it is a second input, and options for
  // the output may only follow the last input. With hz 0 the file gets no audio stream at all, not
  // a silent one.
  if (hz) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(hz) + ":duration=0.5", "-c:a", "libopus"});
  a.insert(a.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-y", file.string()});
  auto r = test::run_process(a, "");
  // A failed ASSERT in a helper returns from the helper only. The calling test runs on and fails
  // later, where it misses the file.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Two seconds written as FFmpeg writes a file it cannot go back in (no duration, no index, as a
// capture run leaves its file until it finishes it), cut inside a block as a full disk cuts it.
void make_cut_short_segment(const fs::path& file) {
  // Output to pipe:1 is what keeps FFmpeg from seeking back to fill in the header; the bytes
  // arrive in r.out. The cluster limit is in milliseconds, so two seconds spread over several
  // clusters and whole ones remain before the cut.
  auto r = test::run_process({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=30:duration=2", "-f", "lavfi", "-i", "sine=frequency=500:duration=2",
                              "-c:a", "libopus", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                              "-cluster_time_limit", "500", "-f", "webm", "pipe:1"},
                             "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Whole-number arithmetic: 1000 bytes keep 751. Nothing here makes sure that the cut lands
  // inside a block, so the caller has to check it. The unnamed stream closes at the end of the
  // statement, so the file is complete on return.
  std::ofstream(file, std::ios::binary) << r.out.substr(0, r.out.size() * 3 / 4 + 1);
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. Segments live in
// a subfolder, apart from the joined files, which therefore never show up in a listing of the
// segments.
class Join : public ::testing::Test {
 protected:
  test::RecordingRig rig;
  test::TempDir dir;
  fs::path parts() { return dir / "parts"; }
  void SetUp() override { fs::create_directories(parts()); }
};

TEST_F(Join, SegmentsJoinInNumericOrder) {
  // Made out of order, and with a number that sorts wrongly as text: "segment-10" comes before
  // "segment-2" there.
  for (int n : {10, 2, 1}) make_segment(parts() / ("segment-" + std::to_string(n) + ".webm"), 200 * n);
  fs::create_directories(parts() / "segment-3.webm");  // a folder is not a segment
  std::ofstream(parts() / "segment-x.webm") << "x";
  auto segments = list_segment_files(parts());
  ASSERT_EQ(segment_file_names(segments), (std::vector<std::string>{"segment-1.webm", "segment-2.webm", "segment-10.webm"}));
  const fs::path final_file = dir / "vardel-20260105-090307.webm";
  ASSERT_TRUE(join_segments(rig.app().app(), parts(), segments, final_file, nullptr, VideoEncoder::libvpx_vp9));
  test::Probe p = test::probe_file(final_file);
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"vp9", "opus"}));
  // Three segments of 0.5 s. The tolerance is less than half a segment, so a lost or doubled one
  // fails.
  EXPECT_NEAR(p.duration_s, 1.5, 0.2);
  EXPECT_FALSE(fs::exists(parts() / "segments.txt"));
  EXPECT_FALSE(fs::exists(joining_path(final_file)));
  EXPECT_TRUE(fs::exists(segments[0]));  // the segments stay for the caller
}

TEST_F(Join, TwoSegmentsAndTheListFile) {
  make_segment(parts() / "segment-0.webm", 300);
  make_segment(parts() / "segment-1.webm", 600);
  const fs::path final_file = dir / "out.webm";
  // The arguments below carry -n, with which FFmpeg refuses to overwrite, so a leftover under the
  // joining name has to be gone before it runs.
  std::ofstream(joining_path(final_file)) << "stale";
  ASSERT_TRUE(join_segments(rig.app().app(), parts(), list_segment_files(parts()), final_file, nullptr, VideoEncoder::libvpx_vp9));
  EXPECT_NEAR(test::probe_file(final_file).duration_s, 1.0, 0.2);
  // The extension stays last because the arguments name no output format: FFmpeg picks the
  // container from it.
  EXPECT_EQ(joining_path(final_file).filename(), ".out.joining.webm");
  // Inside single quotes the list format has no escape, so the quote is closed, an escaped one is
  // written and the quoting opens again.
  EXPECT_EQ(concat_list_line("it's.mp4"), "file 'it'\\''s.mp4'\n");
  // Streams are copied, not encoded again; setts only moves the audio timestamps. TB is the length
  // of one tick, so at 1/48000 s the shift is 312 ticks.
  EXPECT_EQ(build_concat_args(VideoEncoder::libvpx_vp9, "/w/segments.txt", "/r/.o.joining.webm"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-i", "/w/segments.txt",
                                      "-c", "copy", "-bsf:a", "setts=ts=TS+round(0.0065/TB)", "-n", "/r/.o.joining.webm"}));
  // Index 10 is the first place after "-c copy", where the VP9 list has "-bsf:a".
  EXPECT_EQ(build_concat_args(VideoEncoder::libopenh264, "l", "o")[10], "-movflags");
  // Paths go as their own bytes, also when they are not UTF-8.
  EXPECT_EQ(build_concat_args(VideoEncoder::libvpx_vp9, "/w\xff/segments.txt", "/r\xfe/o.webm"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-i",
                                      "/w\xff/segments.txt", "-c", "copy", "-bsf:a", "setts=ts=TS+round(0.0065/TB)", "-n",
                                      "/r\xfe/o.webm"}));
}

TEST_F(Join, PartsWithoutSoundJoinAsPicturesAlone) {
  make_segment(parts() / "segment-0.webm", 0);
  make_segment(parts() / "segment-1.webm", 0);
  const fs::path final_file = dir / "out.webm";
  ASSERT_TRUE(join_segments(rig.app().app(), parts(), list_segment_files(parts()), final_file, nullptr, VideoEncoder::libvpx_vp9))
      << rig.log_text();
  test::Probe p = test::probe_file(final_file);
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"vp9"}));
  EXPECT_NEAR(p.duration_s, 1.0, 0.2);
}

TEST_F(Join, ACorruptSegmentFailsTheJoinAndLeavesNoJoiningFile) {
  make_segment(parts() / "segment-0.webm", 300);
  // The listing goes by name and does not look inside. Were this file left out, the one good
  // segment would be joined alone and the call would succeed.
  std::ofstream(parts() / "segment-1.webm") << "this is not a video file at all";
  const fs::path final_file = dir / "out.webm";
  EXPECT_FALSE(join_segments(rig.app().app(), parts(), list_segment_files(parts()), final_file, nullptr, VideoEncoder::libvpx_vp9));
  EXPECT_FALSE(fs::exists(final_file));
  EXPECT_FALSE(fs::exists(joining_path(final_file)));
  // The list file outlives a failed join, while a successful one removes it.
  EXPECT_TRUE(fs::exists(parts() / "segments.txt"));
  EXPECT_NE(rig.log_text().find("joining segments failed (exit code "), std::string::npos) << rig.log_text();
  EXPECT_NE(rig.log_text().find("stderr tail:\n"), std::string::npos);
}

// FFmpeg reads such a part up to its cut and says "File ended prematurely": that is no failure.
TEST_F(Join, APartCutShortInsideABlockIsReadUpToItsCut) {
  make_segment(parts() / "segment-0.webm", 300);
  make_cut_short_segment(parts() / "segment-1.webm");
  const fs::path cut = parts() / "segment-1.webm";
  // Checks that the helper's cut really fell inside a block.
  ASSERT_TRUE(webm_cut_short(cut));
  // The length is measured because three quarters of the bytes need not be three quarters of the
  // time. An unreadable length becomes 0 and fails the next check, where reading an empty value
  // would be undefined.
  const double cut_s = webm_media_ms(cut).value_or(0) / 1000;
  ASSERT_GT(cut_s, 0.8);
  // Copying to the null output reads every packet without decoding or writing a file. The result
  // is what FFmpeg printed at warning level or above, so an empty string means a read without
  // complaint.
  auto read_to_end = [](const fs::path& file) {
    return test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "warning", "-i", file.string(), "-c", "copy", "-f", "null",
                              "-"},
                             "")
        .err;
  };
  // Without this warning on the cut file, the empty results expected below would prove nothing.
  ASSERT_NE(read_to_end(cut).find("File ended prematurely"), std::string::npos);

  const fs::path joined = dir / "joined.webm";
  ASSERT_TRUE(join_segments(rig.app().app(), parts(), list_segment_files(parts()), joined, nullptr, VideoEncoder::libvpx_vp9))
      << rig.log_text();
  EXPECT_NEAR(test::probe_file(joined).duration_s, 0.5 + cut_s, 0.1);
  EXPECT_EQ(read_to_end(joined), "");

  // Alone, it is written again whole in place, dated as it was; nothing is left beside it.
  const auto made = fs::last_write_time(cut) - std::chrono::hours(1);
  // An hour back, so that a rewritten file carrying the present time cannot pass for one whose
  // date was put back.
  fs::last_write_time(cut, made);
  ASSERT_TRUE(finish_recording_file(rig.app().app(), cut, VideoEncoder::libvpx_vp9)) << rig.log_text();
  EXPECT_FALSE(webm_cut_short(cut));
  EXPECT_NEAR(test::probe_file(cut).duration_s, cut_s, 0.1);
  EXPECT_EQ(read_to_end(cut), "");
  EXPECT_EQ(fs::last_write_time(cut), made);
  EXPECT_FALSE(fs::exists(joining_path(cut)));
  EXPECT_FALSE(fs::exists(joining_list_path(cut)));
}

TEST_F(Join, OneSegmentIsRenamedAndFoldersAreRemovedOrMarked) {
  make_segment(parts() / "segment-0.webm", 300);
  const fs::path final_file = dir / "one.webm";
  ASSERT_TRUE(join_segments(rig.app().app(), parts(), list_segment_files(parts()), final_file, nullptr, VideoEncoder::libvpx_vp9));
  // A lone segment is moved, so it is gone afterwards, unlike the segments of a longer join.
  // Callers can't count on the sources being there.
  EXPECT_FALSE(fs::exists(parts() / "segment-0.webm"));
  // move_file copies through the joining name and keeps the source.
  ASSERT_TRUE(move_file(final_file, dir / "copy.webm"));
  EXPECT_TRUE(fs::exists(final_file));
  EXPECT_EQ(fs::file_size(final_file), fs::file_size(dir / "copy.webm"));
  // A missing source is reported by the return value, not by an exception.
  EXPECT_FALSE(move_file(dir / "missing.webm", dir / "copy2.webm"));
  // A folder that is not there counts as removed, so cleaning up twice is no failure.
  EXPECT_TRUE(remove_dir_with_retry(dir / "never-there"));
  // The only segment was renamed out above, so the folder holds no recording by now.
  discard_parts_dir(rig.app().app(), parts());
  EXPECT_FALSE(fs::exists(parts()));
}

}  // namespace
}  // namespace vardel
