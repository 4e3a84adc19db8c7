/*
 * Checks the JSON file that remembers pending recordings, and the marker files that lie next to a
 * recording. A test typically builds a store on its own temporary folder, changes it through
 * upsert, remove or mark calls, and then looks both at the file and at what the store reads back.
 * The writing calls return a value that converts to true on failure, so ASSERT_FALSE around them
 * means success. Broken, unreadable and unwritable files are set up by hand, and the last test
 * kills a saving process to see that the file stays whole.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <thread>

#include "core/log.h"
#include "pending/json_read.h"
#include "pending/markers.h"
#include "pending/pending_store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, so comparing with a
// non-empty text also proves that the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream is closed by its destructor on return, so a read right
// after the call sees the full text. Failures are not reported, and the parent folder has to
// exist.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// A recording still under way, with a clock that has display values but no samples. Tests that
// need two entries side by side have to pass different paths, because an upsert replaces the entry
// of the same path.
PendingEntry sample_entry(const std::string& id = "s1", const std::string& path = "/data/recordings/vardel-1.webm") {
  PendingEntry e;
  e.session_id = id;
  e.file_path = path;
  e.content_type = "video/webm";
  e.size_bytes = 0;
  e.created_at = "2026-01-05T09:03:07Z";
  e.recording_access_token = "tok";
  e.in_progress = true;
  ClockData c;
  c.display_surface = "monitor";
  c.capture_width = 1280;
  c.capture_height = 800;
  e.unsent_clock = c;
  return e;
}

TEST(PendingStore, FirstUpsertCreatesTheFolderAndTheExactText) {
  test::TempDir dir;
  // The data folder does not exist yet, so the upsert has to create it before it can write.
  PendingStore store(dir / "data/pending-recordings.json", dir / "data/recordings");
  PendingEntry e = sample_entry();
  ClockData& c = *e.unsent_clock;
  // A whole number in a floating-point field: 12 must come out as 12.0 and the sample's media 0 as
  // 0.0, while integer fields such as capture_width keep the form 1280.
  c.capture_started_at_ms = 12;
  c.clock_samples = std::vector<ClockSample>{{1000.5, 0}};
  ASSERT_FALSE(store.upsert_entry(e));
  // The comparison is byte for byte, so it also fixes the member order, the indentation by two
  // spaces and the lack of a final newline. Clock values that were not set, such as the wall-clock
  // duration, do not appear at all.
  EXPECT_EQ(read_text(store.store_file()), R"({
  "version": 1,
  "recordings": [
    {
      "session_id": "s1",
      "file_path": "/data/recordings/vardel-1.webm",
      "content_type": "video/webm",
      "size_bytes": 0,
      "duration_ms": null,
      "created_at": "2026-01-05T09:03:07Z",
      "recording_access_token": "tok",
      "click_data": true,
      "stopped": false,
      "unsent_clock": {
        "capture_started_at_ms": 12.0,
        "clock_samples": [
          {
            "wall": 1000.5,
            "media": 0.0
          }
        ],
        "display_surface": "monitor",
        "capture_width": 1280,
        "capture_height": 800
      },
      "in_progress": true
    }
  ]
})");
  struct stat st{};
  ASSERT_EQ(::stat(store.store_file().c_str(), &st), 0);
  // The entry carries an access token, so the file is open to its owner only. The mask drops the
  // file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(store.list_entries().size(), 1u);
  EXPECT_EQ(store.list_entries()[0], e);
}

TEST(PendingStore, EmptyListAndEmptyClockText) {
  EXPECT_EQ(store_text({}), "{\n  \"version\": 1,\n  \"recordings\": []\n}");
  PendingEntry e = sample_entry();
  // A clock that is present but has no values is written as {}, which keeps it distinct from
  // having no clock.
  e.unsent_clock = ClockData{};
  e.in_progress = false;
  Json j = pending_entry_to_json(e);
  EXPECT_EQ(j["unsent_clock"].dump(), "{}");
  // The two ways of writing nothing differ: in_progress is left out when false, while an unset
  // duration_ms stays as an explicit null.
  EXPECT_FALSE(j.contains("in_progress"));
  EXPECT_TRUE(j["duration_ms"].is_null());
}

TEST(PendingStore, NonFiniteNumbersAreNeverWritten) {
  test::TempDir dir;
  PendingStore store(dir / "pending-recordings.json", dir / "recordings");
  PendingEntry e = sample_entry();
  // JSON has no form for infinity or NaN. A single value of that kind is dropped and reads back as
  // unset; a clock sample is dropped whole if either half is affected, so of the four samples
  // below only {1, 0} and {4, 2} come back.
  e.unsent_clock->wallclock_duration_ms = std::numeric_limits<double>::infinity();
  e.unsent_clock->capture_started_at_ms = std::nan("");
  e.unsent_clock->clock_samples = std::vector<ClockSample>{{1, 0}, {std::nan(""), 1}, {3, std::numeric_limits<double>::infinity()}, {4, 2}};
  ASSERT_FALSE(store.upsert_entry(e));
  EXPECT_FALSE(load_store(store.store_file()).corrupt);
  auto back = store.list_entries();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].unsent_clock->wallclock_duration_ms);
  EXPECT_FALSE(back[0].unsent_clock->capture_started_at_ms);
  EXPECT_EQ(*back[0].unsent_clock->clock_samples, (std::vector<ClockSample>{{1, 0}, {4, 2}}));
}

// One entry with its required members and no closing brace, so that a case can append further
// members before it closes the object.
const char* kEntry =
    R"({"session_id":"a","file_path":"/r/a.webm","content_type":"video/webm","size_bytes":5,"created_at":"2026-01-05T09:03:07Z","recording_access_token":"t")";

// One text and what loading it must give. Corruption is all or nothing: the cases marked corrupt
// expect zero entries, even where the text holds a complete entry before the fault.
struct ReadCase {
  const char* name;
  std::string text;
  std::size_t entries;
  bool corrupt;
};

TEST(PendingStore, ReadCases) {
  const std::string e = kEntry;
  // What decides between tolerated and corrupt: a missing recordings list, a higher version,
  // unknown members and null optional strings are accepted, and whole numbers are accepted where
  // the clock holds floating-point values. A missing or negative version, a repeated key at either
  // level, text after the closing brace, a missing token and a null boolean make the file corrupt.
  std::vector<ReadCase> cases = {
      {"only version", R"({"version":1})", 0, false},
      {"version 7", R"({"version":7,"recordings":[)" + e + "}]}", 1, false},
      {"unknown members kept out", R"({"version":1,"extra":[1],"recordings":[)" + e + R"(,"future":true}]})", 1, false},
      {"no version", R"({"recordings":[]})", 0, true},
      {"negative version", R"({"version":-1})", 0, true},
      {"duplicate key", R"({"version":1,"version":1})", 0, true},
      {"duplicate key in an entry", R"({"version":1,"recordings":[)" + e + R"(,"session_id":"b"}]})", 0, true},
      {"trailing text", R"({"version":1} x)", 0, true},
      {"no token", R"({"version":1,"recordings":[{"session_id":"a","file_path":"/r","content_type":"v","size_bytes":1,"created_at":"c"}]})", 0, true},
      {"null boolean", R"({"version":1,"recordings":[)" + e + R"(,"stopped":null}]})", 0, true},
      {"float size", R"({"version":1,"recordings":[)" + e + R"(,"size_bytes":5.0}]})", 0, true},
      {"null optional strings", R"({"version":1,"recordings":[)" + e + R"(,"code":null,"project_id":null,"unsent_clock":null}]})", 1, false},
      {"sample lacking media", R"({"version":1,"recordings":[)" + e + R"(,"unsent_clock":{"clock_samples":[{"wall":1}]}}]})", 0, true},
      {"whole numbers as floats", R"({"version":1,"recordings":[)" + e + R"(,"unsent_clock":{"capture_started_at_ms":5,"clock_samples":[{"wall":1,"media":2}]}}]})", 1, false},
      {"not json", "garbage", 0, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    write_text(dir / "store.json", c.text);
    StoreLoad load = load_store(dir / "store.json");
    EXPECT_EQ(load.entries.size(), c.entries) << c.name;
    EXPECT_EQ(load.corrupt, c.corrupt) << c.name;
    // Corrupt means that the text was read and rejected; unreadable means that the file could not
    // be read, which none of these texts may cause.
    EXPECT_FALSE(load.unreadable) << c.name;
  }
  test::TempDir dir;
  write_text(dir / "store.json", R"({"version":1,"recordings":[)" + e + "}]}");
  // The entry names none of the optional members, so this checks their defaults: click_data is
  // true when absent, the other flags are false. Using at(0) turns an empty list into an exception
  // instead of undefined behaviour.
  PendingEntry got = load_store(dir / "store.json").entries.at(0);
  EXPECT_TRUE(got.click_data);
  EXPECT_FALSE(got.stopped || got.uploaded || got.in_progress);
  EXPECT_FALSE(got.duration_ms);
  EXPECT_FALSE(load_store(dir / "missing.json").corrupt);
}

TEST(PendingStore, InvalidStoreIsBackedUpOnceThenRewritten) {
  test::TempDir dir;
  PendingStore store(dir / "pending-recordings.json", dir / "recordings");
  write_text(store.store_file(), "{broken");
  EXPECT_TRUE(store.list_entries().empty());
  EXPECT_EQ(read_text(store.store_file()), "{broken");  // reads never write
  // The first write after the damage copies the broken text to a file with a time stamp in its
  // name, and only then replaces the store with a fresh list.
  ASSERT_FALSE(store.upsert_entry(sample_entry()));
  std::vector<fs::path> backups;
  for (const auto& f : fs::directory_iterator(dir.path()))
    if (f.path().filename().string().starts_with("pending-recordings.json.bak-")) backups.push_back(f.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), "{broken");
  struct stat st{};
  ASSERT_EQ(::stat(backups[0].c_str(), &st), 0);
  // The backup may hold the same tokens as the store, so it needs the same owner-only mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.list_entries().size(), 1u);
  // With the backup name taken, the store is still rewritten and that backup left alone.
  write_text(store.store_file(), "{broken again");
  std::int64_t now = unix_seconds_now();
  // The stamp in a backup name counts whole seconds, and the clock may move on before the upsert
  // runs. Taking the names of five seconds in a row makes sure the one it picks is among them.
  for (std::int64_t t = now; t < now + 5; ++t) {
    fs::path b = store.store_file();
    b += ".bak-" + format_utc_stamp(t);
    write_text(b, "older");
  }
  ASSERT_FALSE(store.upsert_entry(sample_entry("s2", "/x")));
  // Only s2 is there: the damaged text yielded no entries, so s1 from the earlier save is gone.
  EXPECT_EQ(store.list_entries().size(), 1u);
  for (std::int64_t t = now; t < now + 5; ++t) {
    fs::path b = store.store_file();
    b += ".bak-" + format_utc_stamp(t);
    EXPECT_EQ(read_text(b), "older");
  }
}

TEST(PendingStore, FailedBackupCopyStopsTheSave) {
  test::TempDir dir;
  PendingStore store(dir / "pending-recordings.json", dir / "recordings");
  write_text(store.store_file(), "{broken");
  // A dangling link at every backup name of the next seconds: its status cannot be read, so
  // the copy is tried, and creating the copy fails.
  std::int64_t now = unix_seconds_now();
  for (std::int64_t s = now; s < now + 5; ++s) {
    fs::path b = store.store_file();
    b += ".bak-" + format_utc_stamp(s);
    fs::create_symlink(dir / "no/such/place", b);
  }
  // The broken text exists nowhere else at this point. Saving without a backup would destroy it,
  // so the upsert has to fail and leave the file as it was.
  EXPECT_TRUE(store.upsert_entry(sample_entry()));
  EXPECT_EQ(read_text(store.store_file()), "{broken");
}

TEST(PendingStore, UnreadableStoreFailsEveryWrite) {
  test::TempDir dir;
  // A folder in the store's place: it exists but cannot be read as a file.
  fs::create_directories(dir / "pending-recordings.json");
  PendingStore store(dir / "pending-recordings.json", dir / "recordings");
  // A read treats the unreadable store as empty, but a write must not: saving a list built on that
  // empty view would lose whatever is really there. That is why even removing or marking an
  // unknown id fails here.
  EXPECT_TRUE(store.list_entries().empty());
  EXPECT_FALSE(store.find_entry("s1"));
  EXPECT_TRUE(store.upsert_entry(sample_entry()));
  EXPECT_TRUE(store.remove_entry("s1"));
  EXPECT_TRUE(store.mark_stopped("s1"));
  EXPECT_TRUE(fs::is_directory(dir / "pending-recordings.json"));
}

TEST(PendingStore, UpsertRemoveMarkAndLeftoverTemporary) {
  test::TempDir dir;
  PendingStore store(dir / "pending-recordings.json", dir / "recordings");
  // Stands for the remains of a save that was cut short. The next successful save has to get past
  // it and leave no temporary behind.
  write_text(dir / "pending-recordings.json.tmp", "half");
  ASSERT_FALSE(store.upsert_entry(sample_entry("a", "/r/one.webm")));
  EXPECT_FALSE(fs::exists(dir / "pending-recordings.json.tmp"));
  ASSERT_FALSE(store.upsert_entry(sample_entry("b", "/r/two.webm")));
  // Same path written another way replaces the entry of that path.
  ASSERT_FALSE(store.upsert_entry(sample_entry("c", "/r//./one.webm")));
  auto list = store.list_entries();
  ASSERT_EQ(list.size(), 2u);
  // Entry c took over the path of a, yet it stands last: the old entry is dropped and the new one
  // goes to the end, so replacing does not keep the position.
  EXPECT_EQ(list[0].session_id, "b");
  EXPECT_EQ(list[1].session_id, "c");

  // Two entries of one id, as only a hand-edited file has them.
  StoreLoad load = load_store(store.store_file());
  // The list is now b with two.webm, c, and b with three.webm. The order matters for the checks
  // below.
  load.entries.push_back(sample_entry("b", "/r/three.webm"));
  ASSERT_FALSE(save_store(store.store_file(), false, load.entries));
  // Marking reaches every entry of the id and also drops its unsent clock, whereas find_entry and
  // remove_entry below act on the first match only, here two.webm. That takes the list from three
  // entries to two.
  ASSERT_FALSE(store.mark_stopped("b"));
  for (const auto& e : store.list_entries())
    if (e.session_id == "b") {
      EXPECT_TRUE(e.stopped);
      EXPECT_FALSE(e.unsent_clock);
    }
  EXPECT_EQ(store.find_entry("b")->file_path, "/r/two.webm");
  std::optional<PendingEntry> removed;
  ASSERT_FALSE(store.remove_entry("b", &removed));
  EXPECT_EQ(removed->file_path, "/r/two.webm");
  EXPECT_EQ(store.list_entries().size(), 2u);
  std::string before = read_text(store.store_file());
  fs::remove(store.store_file());
  // At this point removed still holds the entry of the call before, so a removal that finds
  // nothing has to clear it.
  ASSERT_FALSE(store.remove_entry("nobody", &removed));
  EXPECT_FALSE(removed);
  EXPECT_TRUE(fs::exists(store.store_file()));  // rewritten although nothing matched
}

TEST(PendingStore, AListThatCannotBeWrittenStaysInForceUntilAWriteSucceeds) {
  test::TempDir dir;
  PendingStore store(dir / "pending-recordings.json", dir / "recordings");
  std::vector<std::string> logged;
  // The line arrives as a view, so it is copied into a string that outlives the call.
  store.set_log([&](std::string_view line) { logged.emplace_back(line); });
  ASSERT_FALSE(store.upsert_entry(sample_entry("a", "/r/one.webm")));
  const std::string written = read_text(store.store_file());
  // A folder with something in it where the temporary goes: no save can create its file.
  const fs::path blocker = dir / "pending-recordings.json.tmp";
  // An empty folder could be deleted by a plain remove; the one inside it rules that out.
  fs::create_directories(blocker / "x");

  PendingEntry done = sample_entry("a", "/r/one.webm");
  done.in_progress = false;
  done.size_bytes = 42;
  // Each of these calls reports the failed write, yet its change counts in memory and the next
  // call builds on it: a gets 42 bytes, b is added and removed again, and a is marked stopped.
  // What remains is a alone.
  EXPECT_TRUE(store.upsert_entry(done));
  EXPECT_TRUE(store.upsert_entry(sample_entry("b", "/r/two.webm")));
  EXPECT_TRUE(store.remove_entry("b"));
  EXPECT_TRUE(store.mark_stopped("a"));
  // Every operation reads what the failed ones left, not the older file.
  EXPECT_EQ(read_text(store.store_file()), written);
  EXPECT_TRUE(store.has_unsaved_changes());
  // The blocker is still in place, so these reads cannot bring the list to disk. They answer from
  // the kept list and add no log line.
  ASSERT_EQ(store.list_entries().size(), 1u);
  EXPECT_EQ(store.find_entry("a")->size_bytes, 42u);
  EXPECT_TRUE(store.find_entry("a")->stopped);
  EXPECT_FALSE(store.find_entry("a")->in_progress);
  EXPECT_FALSE(store.find_entry("b"));
  // Said once, in the words of the failure.
  ASSERT_EQ(logged.size(), 1u);
  // The brackets hold the kind of error, here that something already stands at the temporary's
  // path.
  EXPECT_EQ(logged[0], "could not write the pending recordings (entity already exists); keeping them until they can be written");

  // The next operation, a read among them, writes the list once it can.
  fs::remove_all(blocker);
  // The read has to come first: it is what triggers the write, and only after it is the flag
  // clear.
  ASSERT_EQ(store.list_entries().size(), 1u);
  EXPECT_FALSE(store.has_unsaved_changes());
  // Loads the file directly, past the store and its kept list, so a match proves that the changes
  // reached the disk.
  StoreLoad load = load_store(store.store_file());
  ASSERT_EQ(load.entries.size(), 1u);
  EXPECT_EQ(load.entries[0].size_bytes, 42u);
  EXPECT_TRUE(load.entries[0].stopped);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1], "wrote the pending recordings kept since an earlier failure");
}

TEST(Markers, AnUploadedMarkerIsWrittenWholeOrNotAtAll) {
  test::TempDir dir;
  const fs::path file = dir / "vardel-20260105-090307.webm";
  std::ofstream(file) << "video";
  ASSERT_FALSE(mark_uploaded(file, ""));
  EXPECT_TRUE(is_marked_uploaded(file));
  EXPECT_TRUE(is_marked_done(file));
  // Marking again replaces the text of the marker, whose name is the recording's name plus
  // .uploaded.
  ASSERT_FALSE(mark_uploaded(file, "project-1"));
  EXPECT_EQ(read_text(dir / "vardel-20260105-090307.webm.uploaded"), "project-1");

  // Where the content cannot be put (here a folder in the temporary's place), the marker keeps
  // what it held and no half-written file is left.
  const fs::path temporary = dir / ".vardel-20260105-090307.webm.uploaded.tmp";
  fs::create_directories(temporary / "x");
  EXPECT_TRUE(mark_uploaded(file, "project-2"));
  EXPECT_EQ(read_text(dir / "vardel-20260105-090307.webm.uploaded"), "project-1");
  fs::remove_all(temporary);
  const fs::path other = dir / "vardel-20260105-100000.webm";
  fs::create_directories(dir / ".vardel-20260105-100000.webm.uploaded.tmp" / "x");
  EXPECT_TRUE(mark_uploaded(other, "project-3"));
  // A first marking that fails must leave no marker, since its mere presence would make the
  // recording count as uploaded.
  EXPECT_FALSE(is_marked_uploaded(other));
  std::size_t files = 0;
  // Adds one for each regular file. The blocking folder is not counted, while a leftover
  // half-written file would raise the total to three.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // the recording and its marker
}

TEST(PendingStore, UtcStampAndIoKinds) {
  EXPECT_EQ(format_utc_stamp(0), "19700101-000000");
  EXPECT_EQ(format_utc_stamp(1767603787), "20260105-090307");
  // One second before the epoch. The day has to be rounded down, not towards zero, or the result
  // would fall on 1 January 1970.
  EXPECT_EQ(format_utc_stamp(-1), "19691231-235959");
  EXPECT_EQ(io_error_kind_text(std::make_error_code(std::errc::permission_denied)), "permission denied");
  EXPECT_EQ(io_error_kind_text(std::make_error_code(std::errc::no_space_on_device)), "no storage space");
  EXPECT_EQ(io_error_kind_text(std::make_error_code(std::errc::read_only_file_system)), "read-only filesystem or storage medium");
}

TEST(PendingStore, PathsComparedByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Doubled slashes, single dots and a closing slash do not count, but a leading slash does, and
  // components must match as a whole. A double dot is not resolved: if /a is a link, /a/../b may
  // be a different place from /b.
  for (const Case& c : std::initializer_list<Case>{{"/a//b/./c/", "/a/b/c", true},
                                                   {"/a/b", "a/b", false},
                                                   {"./a/b", "a/b", true},
                                                   {"a/b", "a/bb", false},
                                                   {"a/b", "ab", false},
                                                   {"/", "", false},
                                                   {".", "", true},
                                                   {"/a/../b", "/b", false},
                                                   {"/r/vardel-1.webm", "/r//vardel-1.webm", true}}) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

// Run by the next test in a process of its own, which it kills mid-save.
TEST(PendingStoreSaveLoop, DISABLED_Loop) {
  // The parent test passes the store path this way. Without it, as when disabled tests are run by
  // hand, the test stops here instead of looping for ever.
  const char* path = std::getenv("VARDEL_SAVE_LOOP_STORE");
  ASSERT_NE(path, nullptr);
  PendingStore store(path, fs::path(path).parent_path() / "recordings");
  for (int i = 0;; ++i) {
    // Ids and paths repeat after 50 rounds, so the list stops growing and later saves replace
    // entries. The 200 samples in each make the file large, which gives the kill more chance to
    // land inside a save.
    PendingEntry e = sample_entry("s" + std::to_string(i % 50), "/r/" + std::to_string(i % 50));
    e.unsent_clock->clock_samples = std::vector<ClockSample>(200, ClockSample{1.5 * i, 0.25});
    (void)store.upsert_entry(e);
  }
}

TEST(PendingStore, SaveKilledWithSigkillNeverLeavesAnUnparsableStore) {
  test::TempDir dir;
  const fs::path store = dir / "pending-recordings.json";
  // On Linux this link names the running test program, which the child starts again with a filter
  // for the loop alone.
  fs::path self = fs::read_symlink("/proc/self/exe");
  for (int round = 0; round < 8; ++round) {
    std::string env = "VARDEL_SAVE_LOOP_STORE=" + store.string();
    char* envp[] = {env.data(), nullptr};
    std::string filter = "--gtest_filter=PendingStoreSaveLoop.DISABLED_Loop";
    // The DISABLED_ prefix keeps the loop out of normal runs, so the child needs this flag in
    // addition to the filter. All strings and arrays are built before the fork, which leaves the
    // child only execve and _exit to call.
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execve(argv[0], argv, envp);
      // Reached only if execve fails. _exit skips the exit handlers and buffered output that the
      // child has copied from the parent.
      _exit(127);
    }
    // On a loaded machine the child may take long to start: let it write once before the
    // first kill, so every round kills a loop that is really saving.
    for (int i = 0; i < 1000 && !fs::exists(store); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The delay grows from 20 ms in round 0 to 279 ms in round 7, so the kills fall at different
    // points of the saving.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    kill(pid, SIGKILL);
    // Waits until the child is really gone, so nothing writes to the store while it is loaded, and
    // no zombie process remains.
    waitpid(pid, nullptr, 0);
    if (!fs::exists(store)) continue;
    StoreLoad load = load_store(store);
    EXPECT_FALSE(load.corrupt) << "round " << round;
    EXPECT_FALSE(load.unreadable);
  }
  // Rounds without a file are skipped above, so without this check the test would pass even if no
  // child had ever saved.
  EXPECT_TRUE(fs::exists(store));
}

}  // namespace
}  // namespace vardel
