// Recovery at start-up of what an earlier run left in the data folder: real segment files made
// by FFmpeg, joined by the real FFmpeg when the program starts.
#include <gtest/gtest.h>

#include <fstream>

#include "pending/pending_store.h"
#include "support/process.h"
#include "support/recording_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a one-colour clip, so that the colour tells later which segment a moment of the joined
// file came from. At 30 fps, 0.5 s is 15 frames. A failed ASSERT leaves only this helper, not the
// test.
void make_segment(const fs::path& file, const std::string& colour, double seconds) {
  auto r = test::run_process({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "color=c=" + colour + ":s=64x64:r=30:d=" + std::to_string(seconds), "-c:v", "libvpx-vp9",
                              "-deadline", "realtime", "-cpu-used", "8", "-g", "15", file.string()},
                             "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The colour of the picture at a time of the file, as its dominant channel.
char colour_at(const fs::path& file, double t) {
  // Seeks to t, takes one frame and scales it to a single pixel, so the output is three bytes:
  // red, green and blue.
  auto r = test::run_process({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", std::to_string(t), "-i",
                              file.string(), "-frames:v", "1", "-s", "1x1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                             "");
  // A time past the end of the file yields no frame and so too few bytes to read.
  if (r.out.size() < 3) return '?';
  auto c = reinterpret_cast<const unsigned char*>(r.out.data());
  if (c[0] > 128 && c[1] < 100 && c[2] < 100) return 'r';
  // Green has a lower threshold because FFmpeg's "green" is 0,128,0, and lossy coding can push it
  // just below 128. White passes none of the three tests and gives '?'.
  if (c[1] > 100 && c[0] < 100 && c[2] < 100) return 'g';
  if (c[2] > 128 && c[0] < 100 && c[1] < 100) return 'b';
  return '?';
}

// Builds the entry that a run leaves behind when it ends in mid-recording: in_progress is set and
// no length or stop is recorded.
PendingEntry in_progress_entry(const std::string& id, const fs::path& file) {
  PendingEntry e;
  e.session_id = id;
  e.file_path = file.string();
  e.content_type = "video/webm";
  e.created_at = "2026-01-01T12:00:00Z";
  e.recording_access_token = "tok";
  e.in_progress = true;
  return e;
}

TEST(Recovery, JoinsAnAbandonedRecordingInNumericOrderAndListsIt) {
  fs::path rec_file, work;
  // The callback fills the data folder before the program starts on it. It sets work and rec_file
  // by reference, so the checks further down can use the same paths.
  test::RecordingRig rig(std::nullopt, [&](const fs::path& data) {
    const fs::path rec = data / "recordings";
    work = rec / ".work" / "ses-1";
    fs::create_directories(work);
    make_segment(work / "segment-0.webm", "red", 0.5);
    make_segment(work / "segment-1.webm", "green", 0.5);
    make_segment(work / "segment-10.webm", "blue", 0.5);
    // A resume that failed and could not be deleted: no part of the recording.
    make_segment(work / "segment-5.webm", "white", 0.5);
    // The marker's name is the segment's full name plus ".cancelled", and it alone excludes the
    // segment, which is a valid video.
    std::ofstream(work / "segment-5.webm.cancelled");
    std::ofstream(rec / ".vardel-20260101-000000.joining.webm") << "stale";
    std::ofstream(rec / "vardel-20250101-000000.webm") << "discarded";
    std::ofstream(rec / "vardel-20250101-000000.webm.cancelled");
    rec_file = rec / "vardel-20260101-120000.webm";
    PendingStore store(data / "pending-recordings.json", rec);
    // upsert_entry returns something that tests false on success, so ASSERT_FALSE means that the
    // entry was saved.
    ASSERT_FALSE(store.upsert_entry(in_progress_entry("ses-1", rec_file)));
  });
  ASSERT_TRUE(rig.app().wait_event("recording://recovered", 30s)) << rig.log_text();
  EXPECT_EQ(rig.app().call("recording_status").value["recovering"], false);
  EXPECT_NE(rig.log_text().find("recovered 1 unfinished recording(s)"), std::string::npos) << rig.log_text();
  // A successful join makes the segments redundant, so the work folder goes. The stale join output
  // and the discarded recording go as well, the latter together with its marker.
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(rig.recordings() / ".vardel-20260101-000000.joining.webm"));
  EXPECT_FALSE(fs::exists(rig.recordings() / "vardel-20250101-000000.webm"));
  EXPECT_FALSE(fs::exists(rig.recordings() / "vardel-20250101-000000.webm.cancelled"));

  test::Probe probe = test::probe_file(rec_file);
  // Three segments of 0.5 s make 1.5 s. With the cancelled white one it would be 2.0 s, outside
  // the tolerance.
  EXPECT_NEAR(probe.duration_s, 1.5, 0.3);
  // Each time falls inside a different half second, so the letters spell the order of the parts.
  // The empty string in front makes + join characters instead of adding their numbers.
  EXPECT_EQ(std::string() + colour_at(rec_file, 0.2) + colour_at(rec_file, 0.7) + colour_at(rec_file, 1.2), "rgb");

  Reply list = rig.app().call("list_pending");
  ASSERT_EQ(list.value.size(), 1u) << list.value.dump();
  EXPECT_EQ(list.value[0]["id"], "ses-1");
  EXPECT_EQ(list.value[0]["file_path"], rec_file.string());
  EXPECT_EQ(list.value[0]["code"], nullptr);
  EXPECT_EQ(list.value[0]["size_bytes"].get<std::uint64_t>(), fs::file_size(rec_file));
  auto entry = rig.app().app().state<PendingStore>().find_entry("ses-1");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->in_progress);
  // Recovery rebuilds the file but leaves the session as not stopped, so that step is still owed
  // to the backend.
  EXPECT_FALSE(entry->stopped);
}

TEST(Recovery, AFolderThatWillNotJoinIsKeptAndItsFirstPartListed) {
  fs::path work, orphan;
  test::RecordingRig rig(std::nullopt, [&](const fs::path& data) {
    const fs::path rec = data / "recordings";
    work = rec / ".work" / "ses-2";
    fs::create_directories(work);
    make_segment(work / "segment-0.webm", "red", 0.5);
    // The 4096 bytes make the part non-empty, so it is not passed over as unused and the join has
    // to fail on it.
    std::ofstream(work / "segment-1.webm") << std::string(4096, 'x');  // not a video
    PendingStore store(data / "pending-recordings.json", rec);
    ASSERT_FALSE(store.upsert_entry(in_progress_entry("ses-2", rec / "vardel-20260101-130000.webm")));
    // Work folders without usable data, and an entry whose recording cannot be rebuilt.
    fs::create_directories(rec / ".work" / "empty");
    std::ofstream(rec / ".work" / "empty" / "segment-0.webm");
    fs::create_directories(rec / ".work" / "gone");
    std::ofstream(rec / ".work" / "gone" / "cancelled");
    // ses-3 has an entry but no work folder at all, so nothing can be rebuilt for it.
    ASSERT_FALSE(store.upsert_entry(in_progress_entry("ses-3", rec / "vardel-20260101-140000.webm")));
  });
  ASSERT_TRUE(rig.app().wait_event("recording://recovered", 30s)) << rig.log_text();
  // After a failed join the parts are the only copy, so the folder gets a "kept" marker and the
  // unreadable part stays too.
  EXPECT_TRUE(fs::exists(work / "kept"));
  EXPECT_TRUE(fs::exists(work / "segment-1.webm"));
  EXPECT_FALSE(fs::exists(rig.work_dir() / "empty"));
  EXPECT_FALSE(fs::exists(rig.work_dir() / "gone"));
  auto& store = rig.app().app().state<PendingStore>();
  auto entry = store.find_entry("ses-2");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->code, "concat_failed");
  EXPECT_EQ(entry->parts_dir, work.string());
  // The listed file must be playable by itself: the first part lasts 0.5 s, and 0.3 leaves room
  // for the container's rounding.
  EXPECT_GT(test::probe_file(entry->file_path).duration_s, 0.3);
  // An entry with no data behind it is dropped, so the list shows only the recording that still
  // has a file.
  EXPECT_FALSE(store.find_entry("ses-3"));
  Reply list = rig.app().call("list_pending");
  ASSERT_EQ(list.value.size(), 1u) << list.value.dump();
  EXPECT_EQ(list.value[0]["code"], "concat_failed");
}

}  // namespace
}  // namespace vardel
