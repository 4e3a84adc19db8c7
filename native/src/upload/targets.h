#pragma once
// What an upload-related id names, and the claim on a recording file.
//
// An id is a session id of the pending store, or "local:" followed by the file name of a
// recording file of the recordings folder. Resolution reads the pending store and file status;
// the claim is one entry of Uploads::running, held by an UploadSlot for the whole upload or
// discard. Any thread; the store's lock, the recorder's state lock and the registry's locks are
// each taken alone, never together.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/app_error.h"
#include "pending/pending_store.h"
#include "upload/uploads.h"

namespace vardel {

class App;

// A pending entry of the store, or the path of a recording file no entry lists.
struct UploadTarget {
  std::variant<PendingEntry, std::filesystem::path> value;

  const PendingEntry* entry() const { return std::get_if<PendingEntry>(&value); }
  bool is_local_file() const { return std::holds_alternative<std::filesystem::path>(value); }
};

std::filesystem::path upload_target_path(const UploadTarget& target);

std::optional<UploadTarget> resolve_pending_id(PendingStore& store, const std::string& id);
// "not_found" when the id resolves to nothing; "busy" for the live recording's file, and for a
// stray file while the recorder is not idle.
Result<UploadTarget> find_pending_for_upload(App& app, const std::string& id);

// The claim on one recording file; releasing it (at destruction, exactly once) removes the
// file's entry from `running` and drops the writing end of its cancel signal.
class UploadSlot {
 public:
  UploadSlot(std::filesystem::path path, Uploads& registry, UploadCancelReader reader)
      : path_(std::move(path)), registry_(&registry), reader_(std::move(reader)) {}
  UploadSlot(UploadSlot&& o) noexcept
      : path_(std::move(o.path_)), registry_(std::exchange(o.registry_, nullptr)), reader_(std::move(o.reader_)) {}
  UploadSlot& operator=(UploadSlot&&) = delete;
  UploadSlot(const UploadSlot&) = delete;
  ~UploadSlot() { release(); }

  const std::filesystem::path& path() const { return path_; }
  UploadCancelReader& cancel_reader() { return reader_; }
  void release();

 private:
  std::filesystem::path path_;
  Uploads* registry_;
  UploadCancelReader reader_;
};

// "upload_in_progress" when the file is already claimed, with a message naming what holds it.
// id: the command's id, kept beside the cancel signal.
Result<UploadSlot> claim_upload_slot(Uploads& uploads, const std::filesystem::path& file, const std::string& id,
                                     ClaimHolder holder = ClaimHolder::Upload);

AppError upload_in_progress_error(ClaimHolder holder = ClaimHolder::Upload);

}  // namespace vardel
