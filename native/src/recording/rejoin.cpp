#include "recording/rejoin.h"

#include <sys/stat.h>

#include <cmath>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "recording/files.h"
#include "recording/lifecycle.h"
#include "recording/part_length.h"
#include "recording/recorder.h"
#include "recording/webm_length.h"

namespace vardel {

namespace fs = std::filesystem;

namespace {

std::uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// The segment files a join of the folder takes (those with bytes in them), with their sizes.
std::vector<std::pair<fs::path, std::uint64_t>> joinable_parts(const fs::path& parts_dir) {
  std::vector<std::pair<fs::path, std::uint64_t>> parts;
  for (const auto& s : list_segment_files(parts_dir)) {
    std::error_code ec;
    auto n = fs::file_size(s, ec);
    if (!ec && n > 0) parts.emplace_back(s, n);
  }
  return parts;
}

std::optional<std::uint64_t> whole_ms(double ms) {
  if (!(ms > 0)) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround(ms));
}

// Where the whole recording goes: the entry's own file in the recordings folder, or, when the
// entry's file is the first part in the work folder, a free recording name dated by the parts.
std::optional<fs::path> join_target(const fs::path& recordings, const fs::path& file, const fs::path& parts_dir,
                                    const std::vector<fs::path>& segments) {
  if (same_path(file.parent_path(), recordings)) return file;
  if (!same_path(file.parent_path(), parts_dir)) return std::nullopt;
  std::string ext = segments[0].extension().string();
  ext = ext.empty() ? "mp4" : ext.substr(1);
  std::int64_t stamp = unix_seconds_now();
  struct stat st {};
  if (::stat(segments[0].c_str(), &st) == 0) stamp = st.st_mtim.tv_sec;
  return choose_recording_file(recordings, format_utc_stamp(std::max<std::int64_t>(stamp, 0)), ext);
}

}  // namespace

bool has_kept_parts(const PendingEntry& entry) {
  return entry.code == "concat_failed" && entry.parts_dir && !entry.uploaded && !entry.in_progress;
}

std::optional<KeptPartsTotal> kept_parts_waiting_for_room(const PendingEntry& entry) {
  if (!has_kept_parts(entry) || !entry.join_waits_for_room) return std::nullopt;
  const auto parts = joinable_parts(*entry.parts_dir);
  if (parts.empty()) return std::nullopt;
  KeptPartsTotal total;
  double media_ms = 0;
  bool every_part_read = true;
  for (const auto& [file, size] : parts) {
    total.size_bytes += size;
    // Read from the part itself, no FFmpeg run, and only once while the part stays as it is:
    // the pending list asks each time the window is shown.
    const auto ms = kept_part_media_ms(file);
    if (ms) media_ms += *ms;
    every_part_read = every_part_read && ms.has_value();
  }
  if (every_part_read) total.duration_ms = whole_ms(media_ms);
  if (!total.duration_ms && entry.joined_clock && entry.joined_clock->wallclock_duration_ms)
    total.duration_ms = whole_ms(*entry.joined_clock->wallclock_duration_ms);
  if (!total.duration_ms) total.duration_ms = entry.duration_ms;
  return total;
}

RejoinOutcome rejoin_kept_parts(App& app, PendingStore& store, const PendingEntry& entry, const fs::path& parts_dir) {
  RejoinOutcome outcome;
  if (!has_kept_parts(entry)) return outcome;
  std::vector<fs::path> segments;
  std::uint64_t parts_bytes = 0;
  for (const auto& [file, size] : joinable_parts(parts_dir)) {
    segments.push_back(file);
    parts_bytes += size;
  }
  if (segments.empty()) return outcome;
  const auto target = join_target(store.recordings_folder(), fs::path(entry.file_path), parts_dir, segments);
  if (!target) return outcome;
  const VideoEncoder encoder = entry.content_type == "video/webm" ? VideoEncoder::libvpx_vp9 : VideoEncoder::h264_videotoolbox;
  if (!join_segments(app, parts_dir, segments, *target, nullptr, encoder)) {
    outcome.out_of_space = lacks_room_for(store.recordings_folder(), parts_bytes);
    if (outcome.out_of_space != entry.join_waits_for_room)
      (void)store.modify([&](std::vector<PendingEntry>& list) {
        bool changed = false;
        for (auto& e : list)
          if (e.session_id == entry.session_id && has_kept_parts(e)) {
            e.join_waits_for_room = outcome.out_of_space;
            changed = true;
          }
        return changed;
      });
    return outcome;
  }

  PendingEntry joined = entry;
  joined.file_path = utf8_lossy(target->string());
  joined.size_bytes = size_or_zero(*target);
  joined.code.reset();
  joined.parts_dir.reset();
  joined.join_waits_for_room = false;
  if (entry.joined_clock) {
    if (auto d = entry.joined_clock->wallclock_duration_ms; d && *d > 0)
      joined.duration_ms = static_cast<std::uint64_t>(std::llround(*d));
    // The backend holds the first part's clock data: the whole one goes with the upload.
    joined.unsent_clock = entry.joined_clock;
    joined.stopped = false;
  }
  joined.joined_clock.reset();
  bool found = false;
  // A store that cannot be written now keeps the change in memory and writes it later.
  (void)store.modify([&](std::vector<PendingEntry>& list) {
    for (auto& e : list)
      if (e.session_id == entry.session_id) {
        e = joined;
        found = true;
      }
    return found;
  });
  if (!found) return outcome;
  outcome.joined = std::move(joined);
  // A finished session of this run would answer the upload's replay with the first part's data.
  if (entry.joined_clock) forget_finished_session(app.state<Recorder>(), entry.session_id);
  discard_parts_dir(app, parts_dir);
  log_line(app, "joined the kept parts of a recording");
  return outcome;
}

CutShortOutcome finish_cut_short_recording(App& app, PendingStore& store, const fs::path& file,
                                           const std::optional<std::string>& session_id) {
  if (file.extension() != ".webm" || !same_path(file.parent_path(), store.recordings_folder()) || !webm_cut_short(file))
    return CutShortOutcome::AsItWas;
  if (!finish_recording_file(app, file, VideoEncoder::libvpx_vp9))
    return lacks_room_for(store.recordings_folder(), size_or_zero(file)) ? CutShortOutcome::OutOfSpace
                                                                         : CutShortOutcome::AsItWas;
  log_line(app, "wrote a recording that was cut short whole");
  if (!session_id) return CutShortOutcome::Finished;
  const std::uint64_t size = size_or_zero(file);
  // A store that cannot be written now keeps the change in memory and writes it later.
  (void)store.modify([&](std::vector<PendingEntry>& list) {
    bool changed = false;
    for (auto& e : list)
      if (e.session_id == *session_id && same_path(e.file_path, file)) {
        e.size_bytes = size;
        changed = true;
      }
    return changed;
  });
  return CutShortOutcome::Finished;
}

}  // namespace vardel
