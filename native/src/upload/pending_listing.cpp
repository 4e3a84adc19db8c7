/*
 * Builds the list of recordings that still wait for upload, from two sources merged into one. The
 * store's entries are tidied first and the survivors copied out, and their paths then keep the
 * folder scan from listing the same files again as strays. Rows from both are sorted together and
 * filtered last against the upload registry, which also sets their uploading flag. Paths are
 * compared through path_key, so both sides of a comparison must go through it.
 */
#include "upload/pending_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "pending/markers.h"
#include "pending/pending_store.h"
#include "recording/recorder.h"
#include "recording/rejoin.h"
#include "upload/uploads.h"

namespace vardel {

namespace fs = std::filesystem;

// Absent optional values are written as null, so every key is present in each row.
Json pending_recording_to_json(const PendingRecording& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["session_id"] = p.session_id ? Json(*p.session_id) : Json(nullptr);
  j["file_path"] = p.file_path;
  j["file_name"] = p.file_name;
  j["content_type"] = p.content_type;
  j["size_bytes"] = p.size_bytes;
  j["duration_ms"] = p.duration_ms ? Json(*p.duration_ms) : Json(nullptr);
  j["created_at"] = p.created_at;
  j["click_data"] = p.click_data;
  j["uploading"] = p.uploading;
  j["code"] = p.code ? Json(*p.code) : Json(nullptr);
  return j;
}

namespace {

// Replacing invalid bytes changes the text, so equality means there were none.
bool valid_utf8(const std::string& s) { return utf8_lossy(s) == s; }

bool is_regular_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::regular;
}

// The 12 bytes are 7 for the prefix, 4 for ".mp4" and one more, so "vardel-.mp4" with its 11 is
// refused.
bool recording_file_name(const std::string& name) {
  return name.size() >= 12 && name.starts_with("vardel-") && (name.ends_with(".mp4") || name.ends_with(".webm")) &&
         valid_utf8(name);
}

// Gives no row for an entry that is uploaded or still in progress.
std::optional<PendingRecording> pending_list_item(const fs::path& recordings_folder, const PendingEntry& e) {
  if (e.uploaded || e.in_progress) return std::nullopt;
  PendingRecording p;
  p.id = e.session_id;
  p.session_id = e.session_id;
  p.file_path = e.file_path;
  p.file_name = utf8_lossy(fs::path(e.file_path).filename().string());
  p.content_type = e.content_type;
  p.size_bytes = e.size_bytes;
  p.duration_ms = e.duration_ms;
  p.created_at = e.created_at;
  p.click_data = e.click_data;
  p.code = e.code;
  // Parts that waited for room go up joined, once there is room: not only the first of them.
  if (e.code == "concat_failed" && e.join_waits_for_room) p.code = "disk_full";
  // So the row gives the length and size of all of them, where the upload would join them.
  if (e.parts_dir && is_work_dir(recordings_folder, *e.parts_dir))
    if (auto whole = kept_parts_waiting_for_room(e)) {
      p.size_bytes = whole->size_bytes;
      p.duration_ms = whole->duration_ms;
    }
  return p;
}

// The modification time in whole seconds since 1970, or nothing when unreadable.
std::optional<std::int64_t> mtime_seconds(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtim.tv_sec); }

// Path keys (path_key): one per path, so that a listing compares each file once with every
// kept entry instead of once per pair.
using PathKeys = std::unordered_set<std::string>;

// A row without a session id is a stray, and strays are hidden while the recorder is busy. A file
// uploaded in this run is hidden whichever source its row came from.
bool keep_in_listing(bool idle, const PathKeys& uploaded, const PendingRecording& item) {
  if (!item.session_id && !idle) return false;
  return !uploaded.contains(path_key(item.file_path));
}

}  // namespace

std::vector<PendingRecording> collect_pending_recordings(App& app) {
  Recorder& recorder = app.state<Recorder>();
  const std::optional<fs::path> live = live_recording_path(recorder);
  const bool idle = recorder_phase(recorder) == RecorderPhase::Idle;
  const std::int64_t now = unix_seconds_now();
  std::vector<PendingRecording> list;
  auto store = app.try_state<PendingStore>();
  if (!store) return list;

  std::vector<PendingEntry> kept;
  (void)store->modify([&](std::vector<PendingEntry>& entries) {
    bool dropped = false;
    std::vector<PendingEntry> out;
    for (auto& e : entries) {
      // An entry in progress is kept without a look at its file, so a file that is not there yet
      // does not cost the entry.
      if (e.in_progress) {
        out.push_back(std::move(e));
        continue;
      }
      if (!is_regular_no_follow(e.file_path)) {
        dropped = true;
        continue;
      }
      // The marker must stand before the entry goes: with neither, the scan below could list the
      // file as a stray. If it cannot be written, the entry stays and the next listing tries
      // again.
      if (e.uploaded && !mark_uploaded(e.file_path, e.project_id.value_or(""))) {
        dropped = true;
        continue;
      }
      // The upload's marker was written but not the store's change (a full disk, then a restart).
      if (!e.uploaded && is_marked_uploaded(e.file_path)) {
        dropped = true;
        continue;
      }
      out.push_back(std::move(e));
    }
    // The copy has to come before the move, which empties out. Both happen inside the store call,
    // so kept matches what the store holds.
    entries = out;
    kept = std::move(out);
    return dropped;
  });

  PathKeys kept_paths;
  kept_paths.reserve(kept.size());
  for (const auto& e : kept) {
    // The path is recorded even when the entry gives no row; otherwise the scan could offer a
    // recording in progress as a stray.
    kept_paths.insert(path_key(e.file_path));
    if (auto item = pending_list_item(store->recordings_folder(), e)) list.push_back(std::move(*item));
  }
  // With no live recording this is empty, and an empty optional equals no key in the scan.
  const std::optional<std::string> live_key = live ? std::optional(path_key(*live)) : std::nullopt;

  const fs::path folder = store->recordings_folder();
  std::vector<fs::path> strays;
  std::error_code ec;
  // An error ends the scan quietly, and the rows found so far are still returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!valid_utf8(name)) continue;
    if (name.size() >= 9 && name.ends_with(".uploaded")) {
      // The suffix is 9 bytes, so "vardel-a.mp4.uploaded" leads back to "vardel-a.mp4".
      std::error_code st;
      (void)fs::status(folder / name.substr(0, name.size() - 9), st);
      if (st) {
        std::error_code rm;
        fs::remove(it->path(), rm);  // the recording it marked is gone
      }
      continue;
    }
    if (!recording_file_name(name)) continue;
    const fs::path path = it->path();
    const std::string key = path_key(path);
    if (kept_paths.contains(key) || key == live_key) continue;
    if (is_marked_done(path)) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link is no regular file here; empty files are
    // passed over too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    const std::int64_t age = now - *mtime_seconds(st);
    // With now at 1000, a file changed at 970 passes, while one changed at 980 is too fresh and
    // one dated 1010 lies in the future. Those two are listed only if recovery rebuilt them.
    if (!(age >= kStrayFileMinAgeSeconds && *mtime_seconds(st) <= now)) {
      bool recovered = store->recovered_paths.with([&](auto& set) { return set.count(path) != 0; });
      if (!recovered) continue;
    }
    strays.push_back(path);
  }
  for (const auto& path : strays) {
    struct stat st;
    // The file may have vanished since the scan, so its status is read again.
    if (::lstat(path.c_str(), &st) != 0) continue;
    PendingRecording p;
    const std::string name = path.filename().string();
    // resolve_pending_id turns this id back into the file. session_id stays unset, which is how
    // keep_in_listing knows a stray.
    p.id = "local:" + name;
    p.file_path = utf8_lossy(path.string());
    p.file_name = name;
    p.content_type = path.extension() == ".webm" ? "video/webm" : "video/mp4";
    p.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 is raised to 0 before it is formatted.
    p.created_at = log_timestamp(std::max<std::int64_t>(st.st_mtim.tv_sec, 0));
    list.push_back(std::move(p));
  }

  // Times are compared as text, which gives the right order only while entries and strays use the
  // same sortable format. On equal times the store's entries stay ahead of the strays.
  std::stable_sort(list.begin(), list.end(),
                   [](const PendingRecording& a, const PendingRecording& b) { return a.created_at > b.created_at; });

  if (auto uploads = app.try_state<Uploads>()) {
    PathKeys uploaded = uploads->uploaded_files.with([](auto& m) {
      PathKeys out;
      // One file may stand under both the command's id and the session id; the set folds them into
      // one key.
      for (const auto& [k, v] : m) out.insert(path_key(v));
      return out;
    });
    std::erase_if(list, [&](const PendingRecording& p) { return !keep_in_listing(idle, uploaded, p); });
    for (auto& p : list) p.uploading = uploads->running.with([&](auto& m) { return is_uploading(m, p.file_path); });
  } else {
    // Without the registry nothing counts as uploaded or uploading, but strays are still held back
    // while the recorder is busy.
    std::erase_if(list, [&](const PendingRecording& p) { return !keep_in_listing(idle, {}, p); });
  }
  return list;
}

}  // namespace vardel
