#include "recording/rejoin.h"

#include <cmath>

#include "core/log.h"
#include "framework/app.h"
#include "recording/files.h"
#include "recording/recorder.h"

namespace vardel {

namespace fs = std::filesystem;

bool has_kept_parts(const PendingEntry& entry) {
  return entry.code == "concat_failed" && entry.parts_dir && !entry.uploaded && !entry.in_progress;
}

std::optional<PendingEntry> rejoin_kept_parts(App& app, PendingStore& store, const PendingEntry& entry,
                                              const fs::path& parts_dir) {
  if (!has_kept_parts(entry)) return std::nullopt;
  const fs::path file(entry.file_path);
  if (!same_path(file.parent_path(), store.recordings_folder())) return std::nullopt;
  std::vector<fs::path> segments;
  for (const auto& s : list_segment_files(parts_dir)) {
    std::error_code ec;
    auto n = fs::file_size(s, ec);
    if (!ec && n > 0) segments.push_back(s);
  }
  if (segments.empty()) return std::nullopt;
  const VideoEncoder encoder = entry.content_type == "video/webm" ? VideoEncoder::libvpx_vp9 : VideoEncoder::h264_videotoolbox;
  if (!join_segments(app, parts_dir, segments, file, nullptr, encoder)) return std::nullopt;

  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  PendingEntry joined = entry;
  joined.size_bytes = ec ? 0 : size;
  joined.code.reset();
  joined.parts_dir.reset();
  if (entry.joined_clock) {
    if (auto d = entry.joined_clock->wallclock_duration_ms; d && *d > 0)
      joined.duration_ms = static_cast<std::uint64_t>(std::llround(*d));
    // The backend holds the first part's clock data: the whole one goes with the upload.
    joined.unsent_clock = entry.joined_clock;
    joined.stopped = false;
  }
  joined.joined_clock.reset();
  std::optional<PendingEntry> out;
  (void)store.modify([&](std::vector<PendingEntry>& list) {
    for (auto& e : list)
      if (e.session_id == entry.session_id) {
        e = joined;
        out = joined;
        return true;
      }
    return false;
  });
  if (!out) return std::nullopt;
  // A finished session of this run would answer the upload's replay with the first part's data.
  if (entry.joined_clock) forget_finished_session(app.state<Recorder>(), entry.session_id);
  discard_parts_dir(app, parts_dir);
  log_line(app, "joined the kept parts of a recording");
  return out;
}

}  // namespace vardel
