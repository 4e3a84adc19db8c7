// The upload registry's parts the recording engine reads: the cancel signal, the path-keyed
// map of running uploads, the work-folder test and the set-up step.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "support/temp_dir.h"
#include "pending/pending_store.h"
#include "upload/uploads.h"

using namespace vardel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Uploads, TheCancelSignalWakesItsReaderAndClosesWithItsWriter) {
  auto [writer, reader] = make_upload_control();
  EXPECT_FALSE(reader.value());
  // Nothing has changed yet, so the wait has to run out. This also shows that the initial false
  // isn't reported as a change.
  EXPECT_EQ(reader.wait_change({}, 10ms), UploadCancelReader::Wake::TimedOut);
  // The cancel comes from a second thread after 50 ms, to reach a reader that is normally waiting
  // by then. The 5 s below are only an upper limit. The thread uses writer by reference, so it
  // must be joined before writer is moved away.
  std::jthread t([&] { std::this_thread::sleep_for(50ms), writer.cancel(); });
  EXPECT_EQ(reader.wait_change({}, 5s), UploadCancelReader::Wake::Changed);
  EXPECT_TRUE(reader.value());
  t.join();
  { UploadControl gone = std::move(writer); }
  // The earlier cancel was already reported, so it isn't a change any more; what ends this wait is
  // the loss of the writer.
  EXPECT_EQ(reader.wait_change({}, 5s), UploadCancelReader::Wake::Closed);

  auto [w2, r2] = make_upload_control();
  { UploadCancelReader gone = std::move(r2); }
  EXPECT_FALSE(w2.cancel());  // refused once the reader is gone
}

TEST(Uploads, RunningUploadsAreFoundByPathWhateverItsSpelling) {
  RunningUploads running;
  EXPECT_FALSE(is_uploading(running, "/data/recordings/vardel-1.webm"));
  // Only the writing half is kept. The reader is dropped at once, which is fine because this test
  // looks up paths and never cancels.
  running.emplace("/data/recordings/vardel-1.webm", RunningUpload{make_upload_control().first, "local:vardel-1.webm"});
  // Doubled slashes, a "." step and a trailing slash don't make another path. The test creates
  // none of these files, so the match can't rest on the file existing.
  for (const char* p : {"/data/recordings/vardel-1.webm", "/data//recordings/./vardel-1.webm", "/data/recordings/vardel-1.webm/"})
    EXPECT_TRUE(is_uploading(running, p)) << p;
  // A relative path doesn't match the absolute one, and neither does the same file name in another
  // folder.
  for (const char* p : {"data/recordings/vardel-1.webm", "/data/recordings/vardel-2.webm", "/data/vardel-1.webm"})
    EXPECT_FALSE(is_uploading(running, p)) << p;
}

TEST(Uploads, AWorkFolderIsARealFolderDirectlyInsideDotWork) {
  vardel::test::TempDir tmp;
  const fs::path rec = tmp / "recordings";
  fs::create_directories(rec / ".work" / "s1");
  fs::create_directories(rec / "other" / "s2");
  std::ofstream(rec / ".work" / "file");
  // The link points at a real work folder beside it, but is refused because it is a link itself.
  fs::create_directory_symlink(rec / ".work" / "s1", rec / ".work" / "link");
  EXPECT_TRUE(is_work_dir(rec, rec / ".work" / "s1"));
  EXPECT_TRUE(is_work_dir(rec, rec / ".work" / "s1/"));
  EXPECT_TRUE(is_work_dir(rec, tmp / "recordings/./.work//s1"));
  EXPECT_FALSE(is_work_dir(rec, rec / ".work" / "link"));
  EXPECT_FALSE(is_work_dir(rec, rec / ".work" / "file"));
  EXPECT_FALSE(is_work_dir(rec, rec / ".work" / "missing"));
  EXPECT_FALSE(is_work_dir(rec, rec / "other" / "s2"));
  EXPECT_FALSE(is_work_dir(rec, rec / ".work"));
  EXPECT_FALSE(is_work_dir(rec, "/"));
  EXPECT_FALSE(is_work_dir(rec, ""));
  // Names that lead out of ".work" are never work folders, whatever they resolve to.
  for (const fs::path& p : {rec / ".work" / "..", rec / ".work" / "../", rec / ".work" / "s1" / "..", rec / ".work" / ".",
                            rec / ".work" / ".." / ".work" / "s1"})
    EXPECT_FALSE(is_work_dir(rec, p)) << p;
  // A ".work" that is a link to a folder elsewhere holds no work folders.
  const fs::path linked = tmp / "linked";
  // s3 is a real folder, so only the linked .work above it can be the reason for the refusal.
  fs::create_directories(tmp / "elsewhere" / "s3");
  fs::create_directories(linked);
  fs::create_directory_symlink(tmp / "elsewhere", linked / ".work");
  EXPECT_FALSE(is_work_dir(linked, linked / ".work" / "s3"));
}

// A file may go if it lies directly in the recordings folder, or directly in the entry's work
// folder when that passes is_work_dir. Thus segment-0.mp4 under s1 is deletable with s1 as
// parts_dir, but not without it. A path with ".." is refused even where it leads back into the
// recordings folder.
TEST(Uploads, ADiscardDeletesOnlyFilesOfTheRecordingsFolder) {
  vardel::test::TempDir tmp;
  const fs::path rec = tmp / "recordings";
  fs::create_directories(rec / ".work" / "s1");
  struct Case {
    fs::path file;
    std::optional<fs::path> parts_dir;
    bool deletable;
  };
  const Case cases[] = {
      {rec / "vardel-1.mp4", std::nullopt, true},
      {rec / "vardel-1.mp4", rec / ".work" / "s1", true},
      {rec / ".work" / "s1" / "segment-0.mp4", rec / ".work" / "s1", true},  // the kept first part
      {rec / ".work" / "s1" / "segment-0.mp4", std::nullopt, false},
      // A file of the recordings folder goes whatever its work folder is (or was).
      {rec / "vardel-1.mp4", rec / ".work" / "..", true},
      {rec / "vardel-1.mp4", rec / ".work" / "missing", true},
      {rec / ".work" / "missing" / "segment-0.mp4", rec / ".work" / "missing", false},
      {rec / ".." / "recordings" / "vardel-1.mp4", std::nullopt, false},
      {rec / "..", std::nullopt, false},
      {rec / ".work" / "s1" / ".." / "vardel-1.mp4", std::nullopt, false},
      {tmp / "vardel-1.mp4", std::nullopt, false},
      {"/etc/passwd", std::nullopt, false},
      {"vardel-1.mp4", std::nullopt, false},
  };
  for (const auto& c : cases) {
    PendingEntry e;
    e.session_id = "s1";
    e.file_path = c.file.string();
    // A row without a folder leaves parts_dir unset, which is a different case from an empty path.
    if (c.parts_dir) e.parts_dir = c.parts_dir->string();
    EXPECT_EQ(may_delete_recording_file(rec, e), c.deletable) << c.file << " " << c.parts_dir.value_or("-");
  }
}

TEST(Uploads, SetUpRegistersTheRegistryOnce) {
  // The set-up needs a host but no messages from it, so both callbacks do nothing.
  HeadlessHost host([](const Json&) {}, [](const Json&) {});
  App app(host);
  AppConfig config;
  // All trailing slashes are removed, not just one, so that a request path joined to the base
  // doesn't begin with a doubled slash.
  config.gateway_url = "http://127.0.0.1:28401//";
  ASSERT_TRUE(build_uploads(app, config).ok());
  auto& u = app.state<Uploads>();
  EXPECT_EQ(u.gateway_url, "http://127.0.0.1:28401");
  ASSERT_NE(u.client, nullptr);
  // The user agent carries the application's version, so this text has to change with each version
  // bump.
  EXPECT_EQ(u.client->options().user_agent, "VardelRecorder/0.2.2 (linux)");
  // A limit on the whole request would end a large upload that is slow but still moving, so the
  // client must have none.
  EXPECT_FALSE(u.client->options().total_timeout.has_value());
  EXPECT_TRUE(u.running.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(u.uploaded_files.with([](auto& m) { return m.empty(); }));
}
