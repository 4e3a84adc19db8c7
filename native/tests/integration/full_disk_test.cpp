// A full disk on a recording's way to Vardel: the parts a stop could not join, an upload made
// while the disk is still full, the end of an upload (also where no new file can be made: no
// free inode), and a recording that FFmpeg ended on a full disk. Small real file systems (tmpfs,
// mounted as root), real FFmpeg, the X display and the sound server of the test services, the
// test service on loopback and the session's keyring.
#include <gtest/gtest.h>

#include <fstream>

#include "pending/markers.h"
#include "pending/pending_store.h"
#include "recording/files.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/release_fixtures.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/upload_rig.h"
#include "support/x_display.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::read_file;

// A VP9 part as a capture run leaves it: `seconds` of a moving test picture.
void write_part(const fs::path& file, int seconds) {
  auto r = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                              "testsrc2=size=320x240:rate=15", "-t", std::to_string(seconds), "-c:v", "libvpx-vp9",
                              "-deadline", "realtime", "-cpu-used", "8", "-b:v", "600k", "-f", "webm", file.string()},
                             "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Where the stop left the recording's first part when the join did not fit.
enum class FirstPart { CopiedToTheRecordingsFolder, OnlyInTheWorkFolder };

std::string describe(FirstPart where) {
  return where == FirstPart::CopiedToTheRecordingsFolder ? "first part copied to the recordings folder"
                                                         : "first part only in the work folder";
}

// A recording of two parts (2 s and 3 s) that a stop could not join, as the stop stores it.
struct KeptParts {
  PendingEntry entry;
  fs::path parts;
  std::vector<fs::path> segments;
  std::vector<std::string> bytes;  // each part's content when it was made
};

KeptParts keep_parts(test::UploadRig& rig, FirstPart where) {
  KeptParts k;
  k.parts = rig.recordings() / ".work" / "kept-session";
  fs::create_directories(k.parts);
  for (int i = 0; i < 2; ++i) {
    k.segments.push_back(k.parts / ("segment-" + std::to_string(i) + ".webm"));
    write_part(k.segments.back(), 2 + i);
    k.bytes.push_back(read_file(k.segments.back()));
  }
  fs::path file = k.segments[0];
  if (where == FirstPart::CopiedToTheRecordingsFolder) {
    file = rig.recordings() / "vardel-20260105-090307.webm";
    fs::copy_file(k.segments[0], file);
  }
  k.entry = rig.add_entry(file);
  k.entry.code = "concat_failed";
  k.entry.parts_dir = k.parts.string();
  k.entry.duration_ms = 2000;
  EXPECT_FALSE(rig.store().upsert_entry(k.entry));
  return k;
}

// The rig signed in, after the start-up work (recovery, the join of kept parts) has ended, so
// that what a test puts into the store is met first by the test's own command.
bool signed_in_and_settled(test::UploadRig& rig) {
  return rig.sign_in() && rig.app->wait_event("recording://recovered", 30s).has_value();
}

// The listed item of that id, or null.
Json listed(test::UploadRig& rig, const std::string& id) {
  for (const auto& item : rig.app->call("list_pending").value)
    if (item["id"] == id) return item;
  return nullptr;
}

// The uploaded bytes are the whole recording: the two parts one after the other, in one file of
// the recordings folder, with its marker; no part is left behind.
void expect_whole_upload(test::UploadRig& rig, const Reply& upload, const KeptParts& k) {
  ASSERT_EQ(upload.kind, Reply::Kind::Ok) << upload.value.dump() << rig.log_text();
  const fs::path file = upload.value["file_path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), rig.recordings());
  const auto uploads = rig.gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].assembled(), read_file(file));
  EXPECT_GT(uploads[0].assembled().size(), k.bytes[0].size() + k.bytes[1].size() / 2);
  EXPECT_NEAR(test::probe_file(file).duration_s, 5.0, 0.3);
  EXPECT_EQ(read_file(file.string() + ".uploaded"), upload.value["project_id"].get<std::string>());
  EXPECT_FALSE(fs::exists(k.parts));
  EXPECT_FALSE(rig.store().find_entry(k.entry.session_id));
}

const FirstPart kBothPlaces[] = {FirstPart::CopiedToTheRecordingsFolder, FirstPart::OnlyInTheWorkFolder};

// The code the pending list gives the recording of that session, or null.
Json listed_code(test::UploadRig& rig, const std::string& session_id) {
  const Json item = listed(rig, session_id);
  return item.is_object() ? item["code"] : Json("not listed");
}

// The size and length a row gives, against what it should give: the bytes of the files and the
// sum of their lengths as FFmpeg reads them (within a frame).
void expect_row_counts(test::UploadRig& rig, const std::string& session_id, const std::vector<fs::path>& files) {
  const Json item = listed(rig, session_id);
  ASSERT_TRUE(item.is_object()) << rig.app->call("list_pending").value.dump();
  std::uint64_t bytes = 0;
  double seconds = 0;
  for (const auto& f : files) {
    bytes += fs::file_size(f);
    seconds += test::probe_file(f).duration_s;
  }
  EXPECT_EQ(item["size_bytes"], bytes) << item.dump();
  ASSERT_TRUE(item["duration_ms"].is_number()) << item.dump();
  EXPECT_NEAR(item["duration_ms"].get<double>() / 1000, seconds, 0.1) << item.dump();
}

// A recording started by the command, as the page starts one, with the test tone for sound.
std::string start_recording(test::UploadRig& rig) {
  Reply started = rig.app->call(
      "start_recording", {{"displayId", "VARDEL-LEFT"}, {"micId", "vardel_sine"}, {"zoomOnTyping", false}}, 60s);
  EXPECT_EQ(started.kind, Reply::Kind::Ok) << started.value.dump() << rig.log_text();
  return started.kind == Reply::Kind::Ok ? started.value["session_id"].get<std::string>() : std::string();
}

bool wait_recorded(test::UploadRig& rig, double ms) {
  return rig.app->wait_events(
      [ms](const std::vector<Json>& events) {
        return std::any_of(events.begin(), events.end(), [ms](const Json& e) {
          return e["event"] == "recording://tick" && e["payload"]["elapsed_ms"].get<double>() >= ms;
        });
      },
      60s);
}

// What the real FFmpeg makes of a WebM file.
struct FfmpegView {
  double duration_s = -1;          // the container's duration; -1 when it states none
  bool ended_prematurely = false;  // reading it to its end met a cut
};

FfmpegView ffmpeg_view(const fs::path& file) {
  auto read = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "warning", "-i", file.string(), "-c", "copy", "-f",
                                 "null", "-"},
                                "");
  return {test::probe_file(file).duration_s, read.err.find("File ended prematurely") != std::string::npos};
}

// The recording on its project page in the system's Chromium, as a web player meets it: its
// length, a seek to its middle and a play (play_video.mjs); nothing when Chromium is not here.
std::optional<Json> played_in_chromium(const std::string& page_url) {
  const std::string node_modules = std::string(VARDEL_SOURCE_DIR) + "/../node_modules/playwright-core";
  for (const std::string& need : {std::string("/usr/bin/chromium"), std::string("/usr/bin/node"), node_modules})
    if (!fs::exists(need)) return std::nullopt;
  auto played = test::run_process(
      {"/usr/bin/node", std::string(VARDEL_SOURCE_DIR) + "/tests/support/play_video.mjs", page_url}, "", {}, 60s);
  Json seen = Json::parse(played.out, nullptr, false);
  return seen.is_object() ? seen : Json{{"error", played.out + played.err}};
}

TEST(FullDisk, KeptPartsGoUpAsTheWholeRecordingWhereverTheFirstPartLies) {
  for (FirstPart where : kBothPlaces) {
    SCOPED_TRACE(describe(where));
    test::UploadRig rig;
    if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
    const KeptParts k = keep_parts(rig, where);
    Reply upload = rig.app->call("upload_recording", {{"sessionId", k.entry.session_id}}, 60s);
    expect_whole_upload(rig, upload, k);
  }
}

TEST(FullDisk, KeptPartsInTheWorkFolderAreJoinedAtTheNextStart) {
  test::UploadRig rig;
  if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
  const KeptParts k = keep_parts(rig, FirstPart::OnlyInTheWorkFolder);
  rig.restart();
  ASSERT_TRUE(rig.app->wait_events(
      [](const std::vector<Json>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const Json& e) { return e["event"] == "recording://recovered"; }) >= 2;
      },
      60s))
      << rig.log_text();
  const Json item = listed(rig, k.entry.session_id);
  ASSERT_TRUE(item.is_object()) << rig.app->call("list_pending").value.dump();
  EXPECT_EQ(item["code"], nullptr);
  const fs::path file = item["file_path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), rig.recordings());
  EXPECT_EQ(item["size_bytes"], fs::file_size(file));
  EXPECT_NEAR(test::probe_file(file).duration_s, 5.0, 0.3);
  EXPECT_FALSE(fs::exists(k.parts));
}

TEST(FullDisk, AnUploadWhileTheDiskIsFullSendsNothingAndKeepsEveryPart) {
  for (FirstPart where : kBothPlaces) {
    SCOPED_TRACE(describe(where));
    test::SmallDisk disk;
    bool mounted = false;
    test::UploadRig rig([&](const fs::path& data) { mounted = disk.mount(data / "recordings", "2m"); });
    if (!mounted) GTEST_SKIP() << "cannot mount a small file system here";
    if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
    const KeptParts k = keep_parts(rig, where);
    // Room for a few pages, not for the joined recording.
    test::fill_disk(rig.recordings() / "filler", 2);

    Reply upload = rig.app->call("upload_recording", {{"sessionId", k.entry.session_id}}, 60s);
    ASSERT_EQ(upload.kind, Reply::Kind::Error) << upload.value.dump();
    EXPECT_EQ(upload.value, (Json{{"code", "disk_full"}, {"message", "The disk is full. Free some space and try again."}}));
    auto failed = rig.app->wait_event("upload://failed", 5s);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["code"], "disk_full");
    EXPECT_TRUE(rig.service.requests("POST", "/api/v1/uploads/init").empty());
    // Nothing of the recording changed: both parts, the first part's file and the entry, which
    // now says that its parts wait for room.
    for (std::size_t i = 0; i < k.segments.size(); ++i) EXPECT_EQ(read_file(k.segments[i]), k.bytes[i]);
    EXPECT_EQ(read_file(k.entry.file_path), k.bytes[0]);
    PendingEntry waiting = k.entry;
    waiting.join_waits_for_room = true;
    EXPECT_EQ(rig.store().find_entry(k.entry.session_id), waiting);
    EXPECT_EQ(listed_code(rig, k.entry.session_id), "disk_full");
    EXPECT_FALSE(fs::exists(k.entry.file_path + ".uploaded"));

    // With room again the same command sends all of it.
    fs::remove(rig.recordings() / "filler");
    expect_whole_upload(rig, rig.app->call("upload_recording", {{"sessionId", k.entry.session_id}}, 60s), k);
  }
}

TEST(FullDisk, PartsThatCannotBeJoinedLetTheFirstPartGoUpAndAllStay) {
  for (FirstPart where : kBothPlaces) {
    SCOPED_TRACE(describe(where));
    test::UploadRig rig;
    if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
    KeptParts k = keep_parts(rig, where);
    // A second part FFmpeg cannot read: no room is missing, the parts just do not join.
    std::ofstream(k.segments[1], std::ios::binary | std::ios::trunc) << "not a video";
    k.bytes[1] = read_file(k.segments[1]);
    EXPECT_EQ(listed_code(rig, k.entry.session_id), "concat_failed");  // "First part only"

    Reply upload = rig.app->call("upload_recording", {{"sessionId", k.entry.session_id}}, 60s);
    ASSERT_EQ(upload.kind, Reply::Kind::Ok) << upload.value.dump() << rig.log_text();
    const auto uploads = rig.gateway->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].assembled(), k.bytes[0]);  // the first part, as the list said
    // The clean-up deletes no part the uploaded file does not hold.
    for (std::size_t i = 0; i < k.segments.size(); ++i) EXPECT_EQ(read_file(k.segments[i]), k.bytes[i]);
    EXPECT_TRUE(fs::exists(k.parts / "kept"));
    EXPECT_EQ(read_file(k.entry.file_path + ".uploaded"), upload.value["project_id"].get<std::string>());
    EXPECT_FALSE(rig.store().find_entry(k.entry.session_id));
  }
}

// When the upload's end finds the disk full: restart the program before space comes back, or not.
enum class ThenSpace { ReturnsInTheSameRun, ReturnsAfterARestart };

TEST(FullDisk, ARecordingUploadedOntoAFullDiskIsNeverOfferedAgain) {
  for (ThenSpace then : {ThenSpace::ReturnsInTheSameRun, ThenSpace::ReturnsAfterARestart}) {
    const bool restart = then == ThenSpace::ReturnsAfterARestart;
    SCOPED_TRACE(restart ? "restart on the full disk" : "space back in the same run");
    test::SmallDisk disk;
    bool mounted = false;
    // The store and the recordings on one small disk.
    test::UploadRig rig([&](const fs::path& data) { mounted = disk.mount(data, "1m"); });
    if (!mounted) GTEST_SKIP() << "cannot mount a small file system here";
    if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
    const fs::path file = rig.write_recording("vardel-20260105-090307.webm", test::patterned_bytes(200'000));
    const PendingEntry entry = rig.add_entry(file);
    test::fill_disk(rig.data_dir() / "filler");

    Reply upload = rig.app->call("upload_recording", {{"sessionId", entry.session_id}}, 60s);
    ASSERT_EQ(upload.kind, Reply::Kind::Ok) << upload.value.dump();
    const std::string project = upload.value["project_id"].get<std::string>();
    EXPECT_NE(rig.log_text().find("could not write the uploaded marker of a recording (no storage space)"),
              std::string::npos)
        << rig.log_text();
    EXPECT_NE(rig.log_text().find("could not write the pending recordings (no storage space)"), std::string::npos);
    // A marker is whole or absent: here the empty one, "uploaded, project not yet known".
    EXPECT_EQ(read_file(file.string() + ".uploaded"), "");
    EXPECT_FALSE(fs::exists(rig.data_dir() / ".vardel-20260105-090307.webm.uploaded.tmp"));

    if (restart) rig.restart();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(listed(rig, entry.session_id), nullptr);
      Reply retry = rig.app->call("retry_pending", {{"id", entry.session_id}}, 60s);
      EXPECT_EQ(retry.value["code"], "not_found") << retry.value.dump();
    }
    EXPECT_EQ(rig.service.requests("POST", "/api/v1/uploads/init").size(), 1u);

    // Space again: the next listing writes what it could not, and the recording stays done.
    fs::remove(rig.data_dir() / "filler");
    EXPECT_EQ(listed(rig, entry.session_id), nullptr);
    EXPECT_EQ(read_file(rig.store().store_file()).find(entry.session_id), std::string::npos);
    // Only this run knew the project; after the restart the marker says uploaded all the same.
    EXPECT_EQ(read_file(file.string() + ".uploaded"), restart ? "" : project);
    EXPECT_FALSE(rig.store().has_unsaved_changes());
  }
}

// A store entry of another recording, as a longer text than the store holds now.
PendingEntry another_entry(int n) {
  PendingEntry e;
  e.session_id = "other-" + std::to_string(n);
  e.file_path = "/data/recordings/vardel-20260104-0800" + std::to_string(10 + n) + ".webm";
  e.content_type = "video/webm";
  e.size_bytes = 1000 + n;
  e.created_at = "2026-01-04T08:00:00Z";
  e.recording_access_token = std::string(200, 't');
  return e;
}

TEST(FullDisk, WithoutFreeInodesTheStoreIsRewrittenInPlaceWholeOrNotAtAll) {
  test::TempDir dir;
  test::SmallDisk disk;
  if (!disk.mount(dir.path(), "1m,nr_inodes=32")) GTEST_SKIP() << "cannot mount a small file system here";
  PendingStore store(dir / "pending-recordings.json", dir / "recordings");
  ASSERT_FALSE(store.upsert_entry(another_entry(0)));
  ASSERT_FALSE(store.upsert_entry(another_entry(1)));
  std::ofstream(dir / "filler");  // for the room taken below, once no file can be made
  test::fill_inodes(dir.path());
  auto expect_store = [&](const std::vector<PendingEntry>& entries) {
    EXPECT_EQ(read_file(store.store_file()), store_text(entries));
    EXPECT_EQ(store.list_entries(), entries);
  };

  // Shorter, then longer: each written over the old text, which leaves nothing of it behind.
  ASSERT_FALSE(store.remove_entry("other-0"));
  expect_store({another_entry(1)});
  ASSERT_FALSE(store.upsert_entry(another_entry(2)));
  expect_store({another_entry(1), another_entry(2)});

  // No room either: a longer text does not fit, and the file keeps the old one whole.
  test::fill_disk(dir / "filler");
  const std::string before = read_file(store.store_file());
  const auto grow = [](std::vector<PendingEntry>& list) {
    for (int n = 3; n < 40; ++n) list.push_back(another_entry(n));
    return true;
  };
  EXPECT_EQ(store.modify(grow), std::errc::no_space_on_device);
  EXPECT_EQ(read_file(store.store_file()), before);
  EXPECT_TRUE(store.has_unsaved_changes());
  // A shorter one needs no more room than the file has.
  ASSERT_FALSE(store.modify([](std::vector<PendingEntry>& list) {
    std::erase_if(list, [](const PendingEntry& e) { return e.session_id != "other-2"; });
    return true;
  }));
  EXPECT_EQ(read_file(store.store_file()), store_text({another_entry(2)}));
  EXPECT_FALSE(store.has_unsaved_changes());
}

// How the uploaded recording was offered: by its store entry, or as a file the store did not list.
enum class Offered { AsAStoreEntry, AsAStrayFile };

TEST(FullDisk, ARecordingUploadedWithoutFreeInodesIsNeverOfferedAgain) {
  for (Offered how : {Offered::AsAStoreEntry, Offered::AsAStrayFile}) {
    const bool stray = how == Offered::AsAStrayFile;
    SCOPED_TRACE(stray ? "stray file" : "store entry");
    test::SmallDisk disk;
    bool mounted = false;
    // Room to spare but few files, the store and the recordings on one file system.
    test::UploadRig rig([&](const fs::path& data) { mounted = disk.mount(data, "4m,nr_inodes=64"); });
    if (!mounted) GTEST_SKIP() << "cannot mount a small file system here";
    if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
    // Another recording waits too: the store file is there, as on any folder that was recorded to.
    const PendingEntry other =
        rig.add_entry(rig.write_recording("vardel-20260104-080000.webm", test::patterned_bytes(1000)));
    const std::string name = "vardel-20260105-090307.webm";
    const fs::path file = rig.write_recording(name, test::patterned_bytes(200'000));
    std::string id = "local:" + name;
    if (stray) fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
    else id = rig.add_entry(file).session_id;
    auto offered = [&] {
      for (const auto& item : rig.app->call("list_pending").value)
        if (item["file_path"] == file.string()) return true;
      return false;
    };
    ASSERT_TRUE(offered());
    const auto fillers = test::fill_inodes(rig.data_dir());
    ASSERT_FALSE(fillers.empty());

    Reply upload = rig.app->call("retry_pending", {{"id", id}}, 60s);
    ASSERT_EQ(upload.kind, Reply::Kind::Ok) << upload.value.dump() << rig.log_text();
    const std::string session = upload.value["session_id"].get<std::string>();
    const std::string project = upload.value["project_id"].get<std::string>();
    EXPECT_FALSE(fs::exists(file.string() + ".uploaded"));  // no new file could be made

    rig.restart();
    ASSERT_TRUE(rig.app->wait_event("recording://recovered", 30s));
    for (const std::string& again : {id, session, "local:" + name}) {
      SCOPED_TRACE(again);
      EXPECT_FALSE(offered());
      for (const char* command : {"retry_pending", "upload_as_new"}) {
        Reply retry = rig.app->call(command, {{"id", again}}, 60s);
        EXPECT_EQ(retry.value["code"], "not_found") << command << ": " << retry.value.dump();
      }
    }
    EXPECT_EQ(rig.service.requests("POST", "/api/v1/uploads/init").size(), 1u);
    EXPECT_TRUE(listed(rig, other.session_id).is_object());

    // Files can be made again: the listing writes the marker with the project the store kept.
    for (const auto& f : fillers) fs::remove(f);
    EXPECT_FALSE(offered());
    EXPECT_EQ(read_file(file.string() + ".uploaded"), project);
    EXPECT_FALSE(rig.store().find_entry(session));
    EXPECT_TRUE(listed(rig, other.session_id).is_object());
  }
}

TEST(FullDisk, ARecordingThatFailedOnAFullDiskIsListedAtOnceAsAfterARestart) {
  test::SmallDisk disk;
  bool mounted = false;
  test::RecordingRig rig(std::nullopt, [&](const fs::path& data) { mounted = disk.mount(data, "8m"); });
  if (!mounted) GTEST_SKIP() << "cannot mount a small file system here";
  auto started = rig.start("VARDEL-LEFT", std::string("vardel_sine"));
  ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
  ASSERT_TRUE(rig.wait_recorded(1000));
  test::fill_disk(rig.data_dir() / "filler");

  auto failed = rig.app().wait_event("recording://failed", 60s);
  ASSERT_TRUE(failed) << rig.log_text();
  EXPECT_EQ((*failed)["message"], "The disk is full. Free some space and try again.");
  auto listed_session = [&]() -> Json {
    for (const auto& item : rig.app().call("list_pending").value)
      if (item["session_id"] == started->session_id) return item;
    return nullptr;
  };
  const Json now = listed_session();
  ASSERT_TRUE(now.is_object()) << rig.app().call("list_pending").value.dump() << rig.log_text();
  EXPECT_TRUE(fs::exists(now["file_path"].get<std::string>()));
  EXPECT_GT(now["size_bytes"].get<std::uint64_t>(), 0u);

  rig.restart();
  ASSERT_TRUE(rig.app().wait_event("recording://recovered", 60s));
  const Json later = listed_session();
  ASSERT_TRUE(later.is_object()) << rig.app().call("list_pending").value.dump();
  EXPECT_EQ(later["file_path"], now["file_path"]);
}

// A recording paused on a disk that then fills: the stop cannot join its parts. It says so, and
// that they are joined when there is room; the row says the same; with room the upload sends
// the whole recording.
TEST(FullDisk, AStopWithoutRoomToJoinSaysThePartsAreJoinedLaterAndAllOfThemGoUp) {
  test::SmallDisk disk;
  bool mounted = false;
  test::UploadRig rig([&](const fs::path& data) { mounted = disk.mount(data / "recordings", "6m"); });
  if (!mounted) GTEST_SKIP() << "cannot mount a small file system here";
  if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
  const std::string session = start_recording(rig);
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(wait_recorded(rig, 2000));
  ASSERT_EQ(rig.app->call("pause_recording").kind, Reply::Kind::Ok);
  ASSERT_EQ(rig.app->call("resume_recording").kind, Reply::Kind::Ok) << rig.log_text();
  ASSERT_TRUE(wait_recorded(rig, 6000));
  ASSERT_EQ(rig.app->call("pause_recording").kind, Reply::Kind::Ok);

  const auto segments = list_segment_files(rig.recordings() / ".work" / session);
  ASSERT_EQ(segments.size(), 2u);
  const std::uint64_t first = fs::file_size(segments[0]), second = fs::file_size(segments[1]);
  const double parts_s = test::probe_file(segments[0]).duration_s + test::probe_file(segments[1]).duration_s;
  ASSERT_GT(test::disk_pages(second), 8u);
  // Room for the list of the parts, the first part's copy and half of the second.
  test::fill_disk(rig.recordings() / "filler", 1 + test::disk_pages(first) + test::disk_pages(second) / 2);

  Reply stop = rig.app->call("stop_recording", Json::object(), 60s);
  ASSERT_EQ(stop.kind, Reply::Kind::Error) << stop.value.dump();
  EXPECT_EQ(stop.value, (Json{{"code", "concat_failed"},
                              {"message",
                               "The disk is full. Every part of this recording is kept on this computer, and the parts "
                               "are joined when there is room, before the upload. Free some space, then upload it."}}))
      << rig.log_text();
  EXPECT_EQ(listed_code(rig, session), "disk_full");  // "Parts not joined yet", not "First part only"
  // And the row is as long and as large as both parts, not as the first one.
  expect_row_counts(rig, session, segments);
  const Json row = listed(rig, session);

  fs::remove(rig.recordings() / "filler");
  Reply upload = rig.app->call("upload_recording", {{"sessionId", session}}, 120s);
  ASSERT_EQ(upload.kind, Reply::Kind::Ok) << upload.value.dump() << rig.log_text();
  const fs::path file = upload.value["file_path"].get<std::string>();
  const auto uploads = rig.gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].assembled(), read_file(file));
  EXPECT_GT(uploads[0].assembled().size(), first + second / 2);
  EXPECT_NEAR(test::probe_file(file).duration_s, parts_s, 0.7);
  // What the row said is what went up.
  EXPECT_NEAR(row["duration_ms"].get<double>() / 1000, test::probe_file(file).duration_s, 0.3) << row.dump();
}

// What the row says (its code, its size and its length) follows what the last try to join the
// kept parts met.
TEST(FullDisk, AKeptRecordingsRowSaysWhatItsNextUploadSends) {
  for (FirstPart where : kBothPlaces) {
    SCOPED_TRACE("the join lacked room: the parts wait for it; " + describe(where));
    test::SmallDisk disk;
    bool mounted = false;
    test::UploadRig rig([&](const fs::path& data) { mounted = disk.mount(data / "recordings", "2m"); });
    if (!mounted) GTEST_SKIP() << "cannot mount a small file system here";
    if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
    const KeptParts k = keep_parts(rig, where);
    EXPECT_EQ(listed_code(rig, k.entry.session_id), "concat_failed");
    expect_row_counts(rig, k.entry.session_id, {k.segments[0]});
    test::fill_disk(rig.recordings() / "filler", 2);
    EXPECT_EQ(rig.app->call("upload_recording", {{"sessionId", k.entry.session_id}}, 60s).value["code"], "disk_full");
    EXPECT_EQ(listed_code(rig, k.entry.session_id), "disk_full");
    // All of it goes up once there is room: the row counts every part.
    expect_row_counts(rig, k.entry.session_id, k.segments);
  }
  {
    SCOPED_TRACE("the parts do not join: their first part goes up");
    test::UploadRig rig;
    if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
    KeptParts k = keep_parts(rig, FirstPart::CopiedToTheRecordingsFolder);
    k.entry.join_waits_for_room = true;  // as a stop on a full disk left it
    ASSERT_FALSE(rig.store().upsert_entry(k.entry));
    EXPECT_EQ(listed_code(rig, k.entry.session_id), "disk_full");
    std::ofstream(k.segments[1], std::ios::binary | std::ios::trunc) << "not a video";
    // The next start tries the join again (holding the recording meanwhile: "uploading").
    rig.restart();
    ASSERT_TRUE(test::eventually(
        [&] {
          const Json item = listed(rig, k.entry.session_id);
          return item.is_object() && item["code"] == "concat_failed" && item["uploading"] == false;
        },
        60s, 50ms))
        << listed(rig, k.entry.session_id).dump() << rig.log_text();
    expect_row_counts(rig, k.entry.session_id, {k.segments[0]});
    Reply upload = rig.app->call("upload_recording", {{"sessionId", k.entry.session_id}}, 60s);
    ASSERT_EQ(upload.kind, Reply::Kind::Ok) << upload.value.dump() << rig.log_text();
    EXPECT_EQ(rig.gateway->uploads().at(0).assembled(), k.bytes[0]);
  }
}

// FFmpeg stops on the full disk and leaves its file without an end. It stays so while the disk
// is full (an upload then sends nothing); with room the upload writes it whole first and sends
// that.
TEST(FullDisk, ARecordingCutShortByAFullDiskGoesUpWholeOnceThereIsRoom) {
  test::SmallDisk disk;
  bool mounted = false;
  // The store and the recordings on one small disk.
  test::UploadRig rig([&](const fs::path& data) { mounted = disk.mount(data, "8m"); });
  if (!mounted) GTEST_SKIP() << "cannot mount a small file system here";
  if (!signed_in_and_settled(rig)) GTEST_SKIP() << "no keyring";
  const std::string session = start_recording(rig);
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(wait_recorded(rig, 3000));
  test::fill_disk(rig.data_dir() / "filler");

  auto failed = rig.app->wait_event("recording://failed", 60s);
  ASSERT_TRUE(failed) << rig.log_text();
  EXPECT_EQ((*failed)["message"], "The disk is full. Free some space and try again.");
  const fs::path file = (*failed)["recording"]["file_path"].get<std::string>();
  const std::string cut = read_file(file);
  const FfmpegView as_left = ffmpeg_view(file);
  ASSERT_EQ(as_left.duration_s, -1) << "FFmpeg finished the file after all";
  EXPECT_TRUE(as_left.ended_prematurely);

  Reply early = rig.app->call("upload_recording", {{"sessionId", session}}, 60s);
  EXPECT_EQ(early.value, (Json{{"code", "disk_full"}, {"message", "The disk is full. Free some space and try again."}}));
  EXPECT_TRUE(rig.service.requests("POST", "/api/v1/uploads/init").empty());
  EXPECT_EQ(read_file(file), cut);

  fs::remove(rig.data_dir() / "filler");
  Reply upload = rig.app->call("upload_recording", {{"sessionId", session}}, 120s);
  ASSERT_EQ(upload.kind, Reply::Kind::Ok) << upload.value.dump() << rig.log_text();
  EXPECT_EQ(fs::path(upload.value["file_path"].get<std::string>()), file);
  const auto uploads = rig.gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].assembled(), read_file(file));
  // All that was captured, whole: as long as what FFmpeg left, with its end and its index.
  EXPECT_GT(uploads[0].assembled().size(), cut.size() * 9 / 10);
  const double captured_s = (*failed)["recording"]["duration_ms"].get<double>() / 1000;
  const FfmpegView sent = ffmpeg_view(file);
  EXPECT_NEAR(sent.duration_s, captured_s, 0.5);
  EXPECT_FALSE(sent.ended_prematurely);
  const auto played = played_in_chromium(rig.url + "/projects/" + upload.value["project_id"].get<std::string>());
  if (!played) GTEST_SKIP() << "no Chromium here: the seek of a web player was not tried";
  auto number = [&](const char* key) { return (*played)[key].is_number() ? (*played)[key].get<double>() : -1.0; };
  EXPECT_EQ((*played)["error"], nullptr) << played->dump();
  EXPECT_NEAR(number("duration"), sent.duration_s, 0.1) << played->dump();
  EXPECT_NEAR(number("seekedTo"), sent.duration_s / 2, 0.2) << played->dump();
}

}  // namespace
}  // namespace vardel
