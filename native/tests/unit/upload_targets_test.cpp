// What an upload id resolves to, and the claim on a recording file.
#include <gtest/gtest.h>

#include <fstream>

#include "framework/headless/headless_host.h"
#include "support/temp_dir.h"
#include "upload/targets.h"

using namespace vardel;
namespace fs = std::filesystem;

namespace {

// Members are built in this order: rec and store take their paths from dir, so dir has to come
// first. It is also destroyed last, after the store that uses its files.
struct Store {
  test::TempDir dir;
  fs::path rec = dir / "recordings";
  PendingStore store{dir / "pending-recordings.json", rec};
  Store() { fs::create_directories(rec); }
  fs::path file(const std::string& name) {
    std::ofstream(rec / name) << "x";
    return rec / name;
  }
  // upsert_entry returns an error when it fails, so a false result means the entry was saved.
  void entry(const std::string& sid, const fs::path& file, bool uploaded = false, bool in_progress = false) {
    PendingEntry e;
    e.session_id = sid;
    e.file_path = file.string();
    e.content_type = "video/webm";
    e.created_at = "2026-01-05T09:03:07Z";
    e.uploaded = uploaded;
    e.in_progress = in_progress;
    ASSERT_FALSE(store.upsert_entry(e));
  }
  // The result is turned into text so that a table row can state the kind and the name together: a
  // pending entry by its session id, a stray file by its file name.
  std::string resolve(const std::string& id) {
    auto t = resolve_pending_id(store, id);
    if (!t) return "nothing";
    if (auto* e = t->entry()) return "entry " + e->session_id;
    return "file " + upload_target_path(*t).filename().string();
  }
};

}  // namespace

TEST(UploadTargets, IdsResolveToEntriesOrStrayFiles) {
  Store s;
  s.file("vardel-.webm");
  s.file("vardel-.mp4");
  s.file("other-12345.webm");
  s.file("vardel-a.webm");
  // A marker beside a recording, .uploaded or .cancelled, keeps the stray file from being offered
  // again. Its presence is enough: the .cancelled one below is empty.
  std::ofstream(s.rec / "vardel-a.webm.uploaded") << "p";
  s.file("vardel-b.webm");
  std::ofstream(s.rec / "vardel-b.webm.cancelled");
  auto listed = s.file("vardel-listed.webm");
  s.entry("s-listed", listed);
  // No file is created for this entry. The id still resolves, so the user gets an error from the
  // upload and not an unknown id.
  s.entry("s-gone", s.rec / "vardel-gone.webm");
  s.entry("s-done", s.file("vardel-done.webm"), /*uploaded=*/true);
  s.entry("s-live", s.file("vardel-live.webm"), false, /*in_progress=*/true);
  // The link leads to a good recording, yet it is refused both through its entry and through its
  // local id.
  fs::create_symlink(listed, s.rec / "vardel-link.webm");
  s.entry("s-link", s.rec / "vardel-link.webm");
  fs::create_directory(s.rec / "vardel-dir.webm");

  // An id with "local:" names a file in the recordings folder. If an entry lists that file, the
  // entry is returned, so both ids of one recording lead to the same target.
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"local:vardel-.webm", "file vardel-.webm"},  // 12 bytes: the shortest name
      {"local:vardel-.mp4", "nothing"},             // 11 bytes
      {"local:other-12345.webm", "nothing"},
      {"local:../recordings/vardel-.webm", "nothing"},
      {"local:vardel-x\\y.webm", "nothing"},
      {"local:vardel-a.webm", "nothing"},
      {"local:vardel-b.webm", "nothing"},
      {"local:vardel-listed.webm", "entry s-listed"},
      {"local:vardel-dir.webm", "nothing"},
      {"s-listed", "entry s-listed"},
      {"s-gone", "entry s-gone"},  // reported missing by the upload itself
      {"s-done", "nothing"},
      {"s-live", "nothing"},
      {"s-link", "nothing"},
      {"local:vardel-link.webm", "nothing"},
      {"unknown", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.resolve(c.id), c.want) << c.id;
}

// A refused claim says what holds the file: an upload, a discard, or the join of kept parts
// at start-up.
TEST(UploadTargets, ARefusedClaimNamesWhatHoldsTheFile) {
  const struct {
    ClaimHolder holder;
    const char* message;
  } cases[] = {
      {ClaimHolder::Upload, "This recording is already uploading."},
      {ClaimHolder::Discard, "This recording is being discarded."},
      {ClaimHolder::Join, "This recording's parts are being joined into one file. Try again in a moment."},
  };
  // Each row gets its own registry, and held stays in scope through the inner loop because the
  // claim ends with it.
  for (const auto& c : cases) {
    Uploads uploads;
    auto held = claim_upload_slot(uploads, "/r/vardel-1.webm", "s1", c.holder);
    ASSERT_TRUE(held.ok());
    // The message depends on who holds the file and not on who asks, so both askers get the same
    // text. The code is upload_in_progress in each case, even for a discard or a join.
    for (ClaimHolder second : {ClaimHolder::Upload, ClaimHolder::Discard}) {
      auto refused = claim_upload_slot(uploads, "/r/vardel-1.webm", "s1", second);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), (AppError{"upload_in_progress", c.message}));
    }
  }
}

TEST(UploadTargets, OneClaimPerFileUntilItsSlotEnds) {
  Uploads uploads;
  {
    auto first = claim_upload_slot(uploads, "/r/vardel-1.webm", "s1");
    ASSERT_TRUE(first.ok());
    // The doubled slash and the other id still mean the same file: claims are compared by path
    // after its spelling is made uniform, not by id.
    auto second = claim_upload_slot(uploads, "/r//vardel-1.webm", "local:vardel-1.webm");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), (AppError{"upload_in_progress", "This recording is already uploading."}));
    // Cancelling through the registry's entry reaches the reader held by the claim, which is how
    // another part of the program stops a running upload.
    uploads.running.with([](RunningUploads& r) { r.begin()->second.control.cancel(); });
    EXPECT_TRUE(first->cancel_reader().value());
  }
  // The block's end dropped the first claim, so the path is free. The new claim has its own signal
  // and doesn't inherit the earlier cancel.
  auto again = claim_upload_slot(uploads, "/r/vardel-1.webm", "s1");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->cancel_reader().value());
  // release gives the claim up before the object's lifetime ends. It removes the registry entry
  // together with its writer, so the wait below reports Closed and not a timeout.
  again->release();
  EXPECT_TRUE(uploads.running.with([](RunningUploads& r) { return r.empty(); }));
  EXPECT_EQ(again->cancel_reader().wait_change({}, Millis(1000)), UploadCancelReader::Wake::Closed);
}
