// The pending list's row of kept parts that wait for room gives their length read from the
// parts themselves. A part FFmpeg did not finish states no length and is read block by block,
// so the list reads each part once, and again only when the part changed.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "pending/pending_store.h"
#include "recording/recorder.h"
#include "recording/webm_length.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "upload/pending_listing.h"
#include "upload/uploads.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;

// VP9 with Opus written to a pipe, as a run that never finished its file leaves it: no length
// in its Info; cut to `keep` of its bytes, part-way into a cluster.
void cut_part(const fs::path& out, double seconds, double keep) {
  const std::string d = std::to_string(seconds);
  auto r = test::run_process(
      {"/bin/sh", "-c",
       "exec /usr/bin/ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=160x120:rate=30:duration=" +
           d + " -f lavfi -i sine=frequency=440:duration=" + d +
           " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -lag-in-frames 0 -c:a libopus -pix_fmt yuv420p"
           " -cluster_time_limit 1000 -f webm pipe:1 > '" +
           out.string() + "'"},
      "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fs::resize_file(out, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(out)) * keep));
  ASSERT_TRUE(webm_cut_short(out));
}

// Opens of the watched files, as the kernel reports them (a status read is no open).
class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool watch(const fs::path& file) { return fd_ >= 0 && inotify_add_watch(fd_, file.c_str(), IN_OPEN) >= 0; }
  // The opens since the last call; the kernel queues them before the open returns.
  int opens() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++n;
    return n;
  }

 private:
  int fd_;
};

TEST(KeptPartLength, ThePartsOfARowAreReadOnceAndAgainWhenTheyChange) {
  test::TempDir tmp;
  const fs::path rec = tmp / "recordings";
  const fs::path parts = rec / ".work" / "s-kept";
  fs::create_directories(parts);
  const fs::path first = parts / "segment-0.webm", second = parts / "segment-1.webm";
  cut_part(first, 3, 0.8);
  cut_part(second, 4, 0.9);
  if (HasFatalFailure()) return;

  HeadlessHost host{[](const Json&) {}, [](const Json&) {}};
  App app{host};
  app.manage(std::make_shared<Recorder>());
  app.manage(std::make_shared<PendingStore>(tmp / "pending-recordings.json", rec));
  app.manage(std::make_shared<Uploads>());
  PendingEntry e;
  e.session_id = "s-kept";
  e.file_path = first.string();  // the first part is the recording until the join
  e.content_type = "video/webm";
  e.size_bytes = fs::file_size(first);
  e.duration_ms = 1;
  e.created_at = "2026-01-05T09:03:07Z";
  e.recording_access_token = "t";
  e.code = "concat_failed";
  e.parts_dir = parts.string();
  e.join_waits_for_room = true;
  ASSERT_FALSE(app.state<PendingStore>().upsert_entry(e));

  auto whole_ms = [&] { return std::llround(*webm_media_ms(first) + *webm_media_ms(second)); };
  auto row = [&] {
    auto items = collect_pending_recordings(app);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? PendingRecording{} : items[0];
  };
  OpenWatch watch;
  ASSERT_TRUE(watch.watch(first) && watch.watch(second));

  const auto before = row();
  EXPECT_EQ(watch.opens(), 2);
  ASSERT_TRUE(before.duration_ms);
  EXPECT_EQ(*before.duration_ms, whole_ms());
  EXPECT_GT(*before.duration_ms, 4000u);
  (void)watch.opens();  // whole_ms read them

  for (int i = 0; i < 3; ++i) {
    const auto again = row();
    EXPECT_EQ(watch.opens(), 0) << "listing " << i + 2 << " read the parts again";
    EXPECT_EQ(again.duration_ms, before.duration_ms);
    EXPECT_EQ(again.size_bytes, before.size_bytes);
  }

  // Cut further: only that part is read again, and the row gives its new length.
  fs::resize_file(second, fs::file_size(second) / 2);
  const auto after = row();
  EXPECT_EQ(watch.opens(), 1);
  ASSERT_TRUE(after.duration_ms);
  EXPECT_EQ(*after.duration_ms, whole_ms());
  EXPECT_LT(*after.duration_ms, *before.duration_ms);
  EXPECT_EQ(after.size_bytes, fs::file_size(first) + fs::file_size(second));
}

}  // namespace
}  // namespace vardel
