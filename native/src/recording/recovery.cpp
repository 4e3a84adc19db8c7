/*
 * Turns what an interrupted run left in the recordings folder into finished recordings, in an
 * order that matters. Files marked as cancelled go first, then leftover joining files; next,
 * abandoned work folders are joined, with the first segment standing in when a join fails. The
 * remaining in-progress entries are settled only after that, because a rebuilt recording has by
 * then cleared its own flag. Both the normal end and the exception path release whoever waits for
 * the recovery.
 */
#include "recording/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "capture/process/capture_args.h"
#include "capture/process/encoders.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "pending/markers.h"
#include "pending/pending_store.h"
#include "recording/files.h"
#include "recording/lifecycle.h"
#include "recording/recorder.h"

namespace vardel {

namespace fs = std::filesystem;

namespace {

// A minimum of 12 asks for something between prefix and extension in an MP4 name: "vardel-.mp4"
// has 11 characters and is refused, "vardel-a.mp4" has 12 and passes.
bool is_recording_name(const std::string& name, std::size_t min_len) {
  return name.size() >= min_len && name.starts_with("vardel-") && (name.ends_with(".mp4") || name.ends_with(".webm"));
}

// Looks at the link itself, so a dangling symlink still counts as a name that is taken.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void delete_cancelled_recordings(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".cancelled")) continue;
    // Cuts the 10 characters of ".cancelled": "vardel-a.mp4.cancelled" marks "vardel-a.mp4".
    const std::string recording = name.substr(0, name.size() - 10);
    if (!is_recording_name(recording, 12)) continue;
    std::error_code rm;
    fs::remove(folder / recording, rm);
    // The marker goes only once the recording is gone, so a failed removal is tried again at the
    // next start. A recording that is already missing is no error, and its marker goes too.
    if (!rm) fs::remove(it->path(), rm);
  }
}

// Both the creation (when the system knows it) and the modification time lie before t.
bool older_than(const fs::path& dir, std::chrono::system_clock::time_point t) {
  struct statx sx;
  // A folder whose times cannot be read counts as old and stays open to recovery.
  if (statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return true;
  auto as_time = [](const statx_timestamp& ts) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  };
  if ((sx.stx_mask & STATX_BTIME) && as_time(sx.stx_btime) >= t) return false;
  if ((sx.stx_mask & STATX_MTIME) && as_time(sx.stx_mtime) >= t) return false;
  return true;
}

std::optional<fs::path> choose_target(const fs::path& folder, const std::optional<PendingEntry>& entry,
                                      const std::string& ext, const std::string& stamp) {
  // The entry's own path is kept only if it lies directly in the folder, has a recording name that
  // utf8_lossy leaves unchanged, carries the segments' extension and is still free. Otherwise a
  // new name is made from the stamp.
  if (entry) {
    fs::path p = entry->file_path;
    const std::string name = p.filename().string();
    if (same_path(p.parent_path(), folder) && is_recording_name(name, 12) && utf8_lossy(name) == name &&
        p.extension() == "." + ext && !exists_no_follow(p))
      return p;
  }
  return choose_recording_file(folder, stamp, ext);
}

}  // namespace

// Files whose time cannot be read are passed over; the result is empty when none could be read.
std::optional<fs::file_time_type> earliest_mtime(const std::vector<fs::path>& files) {
  std::optional<fs::file_time_type> best;
  for (const auto& f : files) {
    std::error_code ec;
    auto t = fs::last_write_time(f, ec);
    if (!ec && (!best || t < *best)) best = t;
  }
  return best;
}

void register_recovered_recording(PendingStore* store, const std::optional<PendingEntry>& entry, const fs::path& file,
                                  std::optional<fs::file_time_type> time, const std::optional<fs::path>& parts_dir) {
  if (time) {
    std::error_code ec;
    fs::last_write_time(file, *time, ec);  // the file dates from the recording, not from now
  }
  if (!store) return;
  if (entry) {
    PendingEntry e = *entry;
    e.file_path = utf8_lossy(file.string());
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    e.size_bytes = ec ? 0 : size;
    e.stopped = false;
    // Clearing this keeps the last loop of the recovery, which reads the entries again, from
    // handling this one a second time.
    e.in_progress = false;
    if (parts_dir) {
      // This code together with the folder is what has_kept_parts looks for, so the join can be
      // tried again later.
      e.code = "concat_failed";
      e.parts_dir = utf8_lossy(parts_dir->string());
    }
    (void)store->upsert_entry(std::move(e));
  }
  store->recovered_paths.with([&](auto& set) { set.insert(file); });
}

void recover_interrupted_recordings(App& app) {
  // Taken before any other work: a folder created or modified from this moment on belongs to a
  // recording of this run and must not be touched.
  const auto started = std::chrono::system_clock::now();
  Recorder& recorder = app.state<Recorder>();
  int count = 0;
  if (auto folder_opt = recordings_dir(app)) {
    const fs::path folder = *folder_opt;
    auto store = app.try_state<PendingStore>();

    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".vardel-") &&
          (name.ends_with(".joining.mp4") || name.ends_with(".joining.webm") || name.ends_with(".joining.txt"))) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }

    const std::optional<fs::path> active_dir = recorder.with_inner([](RecorderInner& in) -> std::optional<fs::path> {
      if (in.active) return in.active->parts_dir;
      return std::nullopt;
    });
    const std::optional<std::string> active_session = recorder_snapshot(recorder).session_id;

    std::vector<PendingEntry> entries = store ? store->list_entries() : std::vector<PendingEntry>{};
    std::vector<fs::path> referenced;
    std::map<std::string, PendingEntry> in_progress;
    for (const auto& e : entries) {
      if (e.parts_dir) referenced.emplace_back(*e.parts_dir);
      // Keyed by the sanitized session id because the work folders are looked up here by their
      // directory name.
      if (e.in_progress) in_progress.emplace(sanitize_name_part(e.session_id), e);
    }

    const fs::path work = folder / ".work";
    std::error_code wec;
    for (fs::directory_iterator it(work, wec), end; !wec && it != end; it.increment(wec)) {
      const fs::path dir = it->path();
      std::error_code sec;
      // The type is read without following links, so a symlink in the work directory is neither
      // joined nor emptied.
      if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
      if (active_dir && same_path(*active_dir, dir)) continue;
      std::optional<PendingEntry> entry;
      const std::string dir_name = dir.filename().string();
      if (auto m = in_progress.find(dir_name); m != in_progress.end()) {
        entry = m->second;
        in_progress.erase(m);
      }
      // An entry already names this folder as its kept parts; they are left for the later rejoin.
      if (std::any_of(referenced.begin(), referenced.end(), [&](const fs::path& p) { return same_path(p, dir); }))
        continue;
      // Written below after a failed join; without this check a later start would join what
      // remains there as a second recording.
      if (exists_no_follow(dir / "kept")) continue;
      if (!older_than(dir, started)) continue;  // it belongs to this run
      if (exists_no_follow(dir / "cancelled")) {
        remove_dir_with_retry(dir);
        continue;
      }
      std::vector<fs::path> segments;
      for (const auto& s : list_segment_files(dir)) {
        std::error_code zec;
        auto n = fs::file_size(s, zec);
        if (!zec && n > 0) segments.push_back(s);
      }
      // Nothing with bytes in it was recorded. An in-progress entry of this folder is left to the
      // last loop.
      if (segments.empty()) {
        remove_dir_with_retry(dir);
        continue;
      }
      std::string ext = segments[0].extension().string();
      // Drops the leading dot, so ".webm" becomes "webm"; the encoder below and the target's
      // extension follow from it.
      ext = ext.empty() ? "mp4" : ext.substr(1);
      const VideoEncoder encoder = ext == "webm" ? VideoEncoder::libvpx_vp9 : VideoEncoder::h264_videotoolbox;
      std::int64_t stamp_s = unix_seconds_now();
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0) stamp_s = st.st_mtim.tv_sec;
      auto target = choose_target(folder, entry, ext, format_utc_stamp(stamp_s));
      if (!target) continue;  // every name is taken: the folder stays untouched
      // Read before the join, since the segments are gone by the time the date is applied.
      const auto time = earliest_mtime(segments);
      // What a crash left may lack its trailer: it is written anew, even from one segment.
      if (join_segments(app, dir, segments, *target, nullptr, encoder, true)) {
        remove_dir_with_retry(dir);
        register_recovered_recording(store.get(), entry, *target, time, std::nullopt);
        ++count;
      } else {
        std::ofstream(dir / "kept", std::ios::trunc);  // failures ignored
        // Only the first segment becomes the recording file; the entry, if there is one, remembers
        // the folder that holds the others.
        if (move_file(segments[0], *target)) {
          register_recovered_recording(store.get(), entry, *target, time, dir);
          ++count;
        }
      }
    }

    if (store) {
      for (const auto& e : store->list_entries()) {
        if (!e.in_progress || (active_session && e.session_id == *active_session)) continue;
        struct stat fst;
        // Only a regular file with bytes in it is worth an entry; a symlink, an empty file or a
        // missing one drops it.
        if (::lstat(e.file_path.c_str(), &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_size > 0) {
          std::error_code tec;
          // Passing the file's own time back keeps its date as it is.
          register_recovered_recording(store.get(), e, e.file_path, fs::last_write_time(e.file_path, tec), std::nullopt);
        } else {
          (void)store->remove_entry(e.session_id);
        }
      }
    }
    if (count > 0) log_line(app, "recovered " + std::to_string(count) + " unfinished recording(s)");
  }
  // Cleared before the signal, so a woken waiter already reads false. This is also reached when
  // there is no recordings folder.
  recorder.recovering.store(false);
  recorder.recovery_done.send(true);
}

void startup_recovery_task(App& app) {
  if (auto folder = recordings_dir(app)) delete_cancelled_recordings(*folder);
  try {
    recover_interrupted_recordings(app);
  } catch (...) {
    // A failure of the recovery is ignored; a start must not wait for it.
    app.state<Recorder>().recovering.store(false);
    app.state<Recorder>().recovery_done.send(true);
  }
  // Sent after a failed recovery as well.
  app.emit("recording://recovered", nullptr);
  (void)video_encoder_probe(app);
}

}  // namespace vardel
