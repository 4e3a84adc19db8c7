/*
 * Turns an id from the page into a recording and guards that recording's file against two
 * operations at once. A command first resolves the id to a store entry or a stray file, then
 * claims the resulting path in the registry's running map. The slot it gets back holds the reading
 * end of the cancel signal, while the map keeps the writing end where cancel_upload can find it.
 * Dropping the slot frees the file for the next claim.
 */
#include "upload/targets.h"

#include "framework/app.h"
#include "pending/markers.h"
#include "recording/recorder.h"

namespace vardel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalPrefix = "local:";

// The name is joined to the recordings folder, so a separator is refused: "vardel-/../a.mp4" has
// the right start and ending but would name another path.
bool acceptable_local_name(std::string_view name) {
  if (name.size() < 12 || !name.starts_with("vardel-")) return false;
  if (!name.ends_with(".mp4") && !name.ends_with(".webm")) return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

bool is_symlink_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::symlink;
}

// An entry resolves unless it is done or in progress, its file is a symbolic link, or its file
// carries the marker of a finished upload; a file whose status cannot be read still resolves
// (the upload reports it missing).
std::optional<UploadTarget> entry_target(PendingEntry entry) {
  if (entry.uploaded || entry.in_progress) return std::nullopt;
  if (is_symlink_no_follow(entry.file_path)) return std::nullopt;
  if (is_marked_uploaded(entry.file_path)) return std::nullopt;  // it went up; only its entry is left
  return UploadTarget{std::move(entry)};
}

}  // namespace

// Upload leaves the switch for the general message at the end.
AppError upload_in_progress_error(ClaimHolder holder) {
  switch (holder) {
    case ClaimHolder::Discard: return {"upload_in_progress", "This recording is being discarded."};
    case ClaimHolder::Join:
      return {"upload_in_progress", "This recording's parts are being joined into one file. Try again in a moment."};
    case ClaimHolder::Upload: break;
  }
  return {"upload_in_progress", "This recording is already uploading."};
}

fs::path upload_target_path(const UploadTarget& target) {
  if (auto* e = target.entry()) return fs::path(e->file_path);
  return std::get<fs::path>(target.value);
}

// Only reads state and claims nothing. cancel_upload calls it directly, so a cancel is not refused
// as busy.
std::optional<UploadTarget> resolve_pending_id(PendingStore& store, const std::string& id) {
  if (!id.starts_with(kLocalPrefix)) {
    auto entry = store.find_entry(id);
    if (!entry) return std::nullopt;
    return entry_target(std::move(*entry));
  }
  const std::string name = id.substr(kLocalPrefix.size());
  if (!acceptable_local_name(name)) return std::nullopt;
  const fs::path path = store.recordings_folder() / name;
  // A file the store lists resolves to its entry even under a "local:" id, so the upload keeps its
  // session. If that entry is done or in progress the answer is nothing, and the file is not
  // treated as a stray instead.
  for (auto& e : store.list_entries())
    if (same_path(e.file_path, path)) return entry_target(std::move(e));
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // Stricter than for an entry: a stray whose status cannot be read does not resolve.
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  if (is_marked_done(path)) return std::nullopt;
  return UploadTarget{path};
}

Result<UploadTarget> find_pending_for_upload(App& app, const std::string& id) {
  auto target = resolve_pending_id(app.state<PendingStore>(), id);
  if (!target) return AppError{"not_found", msg::kNotFound};
  Recorder& recorder = app.state<Recorder>();
  const RecorderPhase phase = recorder_phase(recorder);
  const auto live = live_recording_path(recorder);
  // The id is resolved first because this test needs the file's path and whether an entry lists
  // it.
  if ((live && same_path(*live, upload_target_path(*target))) || (target->is_local_file() && phase != RecorderPhase::Idle))
    return busy_error();
  return std::move(*target);
}

void UploadSlot::release() {
  // Taking the pointer out makes a second call do nothing, so run_upload can release early and the
  // destructor can still run. A moved-from slot holds null as well.
  Uploads* registry = std::exchange(registry_, nullptr);
  if (!registry) return;
  // The writing end leaves the map under the lock and is dropped after it, waking the reader.
  std::optional<RunningUpload> taken;
  registry->running.with([&](RunningUploads& running) {
    auto it = running.find(path_);
    if (it == running.end()) return;
    taken.emplace(std::move(it->second));
    running.erase(it);
  });
}

Result<UploadSlot> claim_upload_slot(Uploads& uploads, const fs::path& file, const std::string& id,
                                     ClaimHolder holder) {
  // Lookup and insertion share one lock, so of two callers claiming the same path only one
  // succeeds.
  return uploads.running.with([&](RunningUploads& running) -> Result<UploadSlot> {
    if (auto it = running.find(file); it != running.end()) return upload_in_progress_error(it->second.holder);
    auto [control, reader] = make_upload_control();
    running.emplace(file, RunningUpload{std::move(control), id, holder});
    // The slot is moved into the result while the lock is held. The move clears the source's
    // registry_, so destroying the source does not enter the registry again. The slot keeps a
    // pointer to uploads, which must outlive it.
    return UploadSlot(file, uploads, std::move(reader));
  });
}

}  // namespace vardel
