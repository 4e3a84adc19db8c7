// The pending list: store entries and stray recording files, newest first, with the store's
// tidying on the way.
#include <gtest/gtest.h>

#include <fstream>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "pending/pending_store.h"
#include "recording/recorder.h"
#include "support/temp_dir.h"
#include "upload/pending_listing.h"
#include "upload/uploads.h"

using namespace vardel;
namespace fs = std::filesystem;

namespace {

// A temporary recordings folder and an app with the three states the listing draws on: recorder,
// store and uploads. Member order matters: rec is built from tmp, and app from host, so those must
// be declared first, and they are destroyed last.
struct Listing {
  test::TempDir tmp;
  HeadlessHost host{[](const Json&) {}, [](const Json&) {}};
  App app{host};
  fs::path rec = tmp / "recordings";
  Listing() {
    // Must come before any call to file(), since an ofstream does not create missing folders.
    fs::create_directories(rec);
    app.manage(std::make_shared<Recorder>());
    app.manage(std::make_shared<PendingStore>(tmp / "pending-recordings.json", rec));
    app.manage(std::make_shared<Uploads>());
  }
  PendingStore& store() { return app.state<PendingStore>(); }
  // Writes a recording of the given size and sets its age. The age decides whether a stray file is
  // listed: in these tests 10 s is too young and 40 s is enough.
  fs::path file(const std::string& name, std::size_t bytes, int age_s) {
    fs::path p = rec / name;
    // The temporary stream closes at the end of this statement. Were it still open, its later
    // flush would overwrite the time set on the next line.
    std::ofstream(p) << std::string(bytes, 'x');
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return p;
  }
  // Builds an entry without storing it; callers adjust fields and then pass it to upsert_entry.
  // Size and duration are fixed at 10 bytes and 1000 ms whatever the file holds.
  PendingEntry entry(const std::string& id, const fs::path& file, const std::string& created) {
    PendingEntry e;
    e.session_id = id;
    e.file_path = file.string();
    e.content_type = "video/webm";
    e.size_bytes = 10;
    e.duration_ms = 1000;
    e.created_at = created;
    e.recording_access_token = "t";
    return e;
  }
  // Runs the real listing on each call, including its tidying of store and marker files, so
  // calling this can change what a later check sees.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : collect_pending_recordings(app)) out.push_back(p.id);
    return out;
  }
};

}  // namespace

TEST(PendingListing, EmptyStoreAndFolderGiveAnEmptyList) {
  Listing l;
  EXPECT_TRUE(collect_pending_recordings(l.app).empty());
}

TEST(PendingListing, EntriesAndStrayFilesNewestFirstWithTheirFields) {
  Listing l;
  auto a = l.file("vardel-20260101-000000.webm", 10, 100);
  auto b = l.file("vardel-20260102-000000.webm", 10, 100);
  // upsert_entry returns something that tests true on failure, hence ASSERT_FALSE for a stored
  // entry.
  ASSERT_FALSE(l.store().upsert_entry(l.entry("s-old", a, "2026-01-01T00:00:00Z")));
  auto c = l.entry("s-new", b, "2026-01-02T00:00:00Z");
  c.code = "concat_failed";
  ASSERT_FALSE(l.store().upsert_entry(c));
  l.file("vardel-stray.mp4", 5, 40);  // listed: old enough
  auto items = collect_pending_recordings(l.app);
  ASSERT_EQ(items.size(), 3u);
  // The stray file's time is today, later than both entries.
  EXPECT_EQ(items[0].id, "local:vardel-stray.mp4");
  EXPECT_EQ(items[1].id, "s-new");
  EXPECT_EQ(items[2].id, "s-old");
  Json stray = pending_recording_to_json(items[0]);
  // A stray file has no entry behind it, so what the file cannot tell, such as session and
  // duration, is null in the JSON rather than left out.
  EXPECT_EQ(stray["session_id"], nullptr);
  EXPECT_EQ(stray["content_type"], "video/mp4");
  EXPECT_EQ(stray["size_bytes"], 5);
  EXPECT_EQ(stray["duration_ms"], nullptr);
  EXPECT_EQ(stray["click_data"], false);
  EXPECT_EQ(stray["code"], nullptr);
  Json entry = pending_recording_to_json(items[1]);
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  // Also fixes the order of the keys. It is not alphabetical, so it depends on a Json type that
  // keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "file_path", "file_name", "content_type", "size_bytes",
                                            "duration_ms", "created_at", "click_data", "uploading", "code"}));
  EXPECT_EQ(entry["file_name"], "vardel-20260102-000000.webm");
  EXPECT_EQ(entry["code"], "concat_failed");
  EXPECT_EQ(entry["uploading"], false);

  // Running uploads are looked up by file path, not by session id: b is the file of "s-new", the
  // second row.
  l.app.state<Uploads>().running.with([&](auto& m) { m.emplace(b, make_upload_control().first); });
  EXPECT_TRUE(collect_pending_recordings(l.app)[1].uploading);
}

TEST(PendingListing, LeavesOutWhatIsNotAFinishedRecording) {
  Listing l;
  l.file("vardel-empty.webm", 0, 100);
  l.file("vardel-young.webm", 5, 10);
  l.file("vardel-.mp4", 5, 100);    // 11 bytes: too short a name
  l.file("vardel-.webm", 5, 100);   // 12 bytes: listed
  l.file("other-x.webm", 5, 100);
  auto cancelled = l.file("vardel-cancelled.webm", 5, 100);
  // An empty marker is enough: its presence beside the recording hides the file.
  std::ofstream(cancelled.string() + ".cancelled");
  auto uploaded = l.file("vardel-uploaded.webm", 5, 100);
  std::ofstream(uploaded.string() + ".uploaded") << "p1";
  std::ofstream(l.rec / "vardel-gone.webm.uploaded") << "p2";  // its recording is gone
  fs::create_directory(l.rec / "vardel-folder.webm");
  // The link points at the one file that is listed, so following it would show that recording
  // twice.
  fs::create_symlink(l.rec / "vardel-.webm", l.rec / "vardel-link.webm");
  auto progress = l.file("vardel-progress.webm", 5, 100);
  auto e = l.entry("s-live", progress, "2026-01-01T00:00:00Z");
  // The entry is not listed while in progress, and its file, though old enough, must not turn up
  // as a stray one either.
  e.in_progress = true;
  ASSERT_FALSE(l.store().upsert_entry(e));

  EXPECT_EQ(l.ids(), (std::vector<std::string>{"local:vardel-.webm"}));
  // Listing deletes a marker whose recording is gone, but keeps the one beside a recording that
  // still exists, as that marker is what hides it.
  EXPECT_FALSE(fs::exists(l.rec / "vardel-gone.webm.uploaded"));
  EXPECT_TRUE(fs::exists(uploaded.string() + ".uploaded"));
  EXPECT_EQ(l.store().list_entries().size(), 1u);  // the in-progress entry stays

  // A young file counts once recovery rebuilt it in this run.
  l.store().recovered_paths.with([&](auto& s) { s.insert(l.rec / "vardel-young.webm"); });
  auto ids = l.ids();
  // Searched for rather than compared as a whole list, because "local:vardel-.webm" is still there
  // too.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "local:vardel-young.webm"), ids.end());
}

TEST(PendingListing, TidiesTheStoreAndHidesWhatWasUploaded) {
  Listing l;
  auto kept = l.file("vardel-a.webm", 10, 100);
  // This file is never created, so listing drops the entry from the store.
  ASSERT_FALSE(l.store().upsert_entry(l.entry("s-gone", l.rec / "vardel-missing.webm", "2026-01-01T00:00:00Z")));
  auto done_file = l.file("vardel-b.webm", 10, 100);
  auto done = l.entry("s-done", done_file, "2026-01-01T00:00:00Z");
  // For an entry already uploaded, listing removes the entry and leaves an ".uploaded" marker with
  // the project id beside the file. Without the marker the file would come back as
  // "local:vardel-b.webm".
  done.uploaded = true;
  done.project_id = "proj-7";
  ASSERT_FALSE(l.store().upsert_entry(done));
  ASSERT_FALSE(l.store().upsert_entry(l.entry("s-a", kept, "2026-01-01T00:00:00Z")));

  // This call does the tidying, so the checks on the store and the marker have to follow it.
  EXPECT_EQ(l.ids(), (std::vector<std::string>{"s-a"}));
  auto left = l.store().list_entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session_id, "s-a");
  std::ifstream marker(done_file.string() + ".uploaded");
  std::string text((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(text, "proj-7");

  // Uploaded in this run: gone from the list even while its entry stays.
  l.app.state<Uploads>().uploaded_files.with([&](auto& m) { m["s-a"] = kept; });
  EXPECT_TRUE(l.ids().empty());
}

TEST(PendingListing, StrayFilesWaitWhileARecordingRuns) {
  Listing l;
  l.file("vardel-stray.webm", 5, 100);
  // At 100 s the file is old enough, so the phase alone hides it. Going back to Idle brings it
  // back, which shows that it was held back and not marked or removed.
  l.app.state<Recorder>().with_inner([](RecorderInner& in) { in.phase = RecorderPhase::Starting; });
  EXPECT_TRUE(l.ids().empty());
  l.app.state<Recorder>().with_inner([](RecorderInner& in) { in.phase = RecorderPhase::Idle; });
  EXPECT_EQ(l.ids().size(), 1u);
}

TEST(PendingListing, EntriesMatchTheirFilesAsPathsNotAsText) {
  Listing l;
  l.file("vardel-a.webm", 10, 100);
  auto b = l.file("vardel-b.webm", 10, 100);
  // Names the same file with a doubled slash and a "." in between. The == of std::filesystem::path
  // ignores the doubled slash but counts "." as an element, so a plain path comparison would miss
  // the match and list the file again.
  ASSERT_FALSE(l.store().upsert_entry(l.entry("s-a", l.rec.string() + "//./vardel-a.webm", "2026-01-02T00:00:00Z")));
  ASSERT_FALSE(l.store().upsert_entry(l.entry("s-b", b, "2026-01-01T00:00:00Z")));
  EXPECT_EQ(l.ids(), (std::vector<std::string>{"s-a", "s-b"}));  // neither file again as "local:"

  // The same holds for uploads finished in this run: the "." in the noted path must not keep "s-b"
  // in the list.
  l.app.state<Uploads>().uploaded_files.with([&](auto& m) { m["s-b"] = l.rec / "." / "vardel-b.webm"; });
  EXPECT_EQ(l.ids(), (std::vector<std::string>{"s-a"}));
}

// Kept parts that wait for room: the row counts them all where the upload would join them. The
// parts here are no WebM a length can be read from, so the length is the one the stop noted
// for all of them, else the entry's own; the real parts' lengths are in full_disk_test.
TEST(PendingListing, PartsWaitingForRoomAreCountedTogether) {
  // One stored entry with kept parts, and the size and duration its row must show. The parts are
  // counted together when the entry waits for room, its folder is the session's own under ".work",
  // and a part with content is left there. If one of these fails, the row falls back to the
  // entry's 10 bytes and 1000 ms.
  struct Case {
    const char* what;
    bool waits_for_room;
    bool in_work_folder;
    int parts;
    std::optional<double> noted_ms;  // the stop's length of all the parts
    std::uint64_t size, duration;    // what the row gives
  };
  // In the first case 300 + 700 bytes give 1000, and the noted 21234.4 ms loses its fraction. In
  // the second the size is the same sum, but the duration of 1000 is the entry's own and equals it
  // by chance.
  const Case cases[] = {
      {"waiting, length noted at the stop", true, true, 2, 21234.4, 300 + 700, 21234},
      {"waiting, no length noted", true, true, 2, std::nullopt, 300 + 700, 1000},
      {"the parts do not join: the first part goes up", false, true, 2, 21234.4, 10, 1000},
      {"a folder the upload does not join from", true, false, 2, 21234.4, 10, 1000},
      {"no part left in the folder", true, true, 0, 21234.4, 10, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing l;
    // The work folder bears the session id of the entry made below; the other folder lies outside
    // the recordings altogether.
    const fs::path parts = c.in_work_folder ? l.rec / ".work" / "s-kept" : l.tmp / "elsewhere";
    fs::create_directories(parts);
    for (int i = 0; i < c.parts; ++i)
      std::ofstream(parts / ("segment-" + std::to_string(i) + ".webm")) << std::string(i ? 700 : 300, 'x');
    // Written in all cases, so with parts = 0 the folder is not empty: it holds this one file,
    // which must not count as a part.
    std::ofstream(parts / "segment-2.webm");  // empty: a join leaves it out
    auto e = l.entry("s-kept", l.file("vardel-20260105-090307.webm", 10, 100), "2026-01-05T09:03:07Z");
    e.code = "concat_failed";
    e.parts_dir = parts.string();
    e.join_waits_for_room = c.waits_for_room;
    // Without a noted length joined_clock stays unset, which leads the row to the entry's own
    // duration.
    if (c.noted_ms) {
      e.joined_clock.emplace();
      e.joined_clock->wallclock_duration_ms = c.noted_ms;
    }
    ASSERT_FALSE(l.store().upsert_entry(e));
    auto items = collect_pending_recordings(l.app);
    // One row for the recording and its parts together; the segments do not appear as stray files.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].size_bytes, c.size);
    EXPECT_EQ(items[0].duration_ms, c.duration);
  }
}
