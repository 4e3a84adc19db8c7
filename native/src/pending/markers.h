#pragma once
// The marker files beside a recording ("<file>.uploaded" holding the project id, "<file>.cancelled"
// empty) and the clean-up after a successful upload. Any thread; the store's lock and the
// recorder's state lock are taken one after the other, never together.
#include <filesystem>
#include <string>
#include <system_error>

namespace vardel {

class Recorder;
class PendingStore;
struct PendingEntry;

// True when "<file>.cancelled" or "<file>.uploaded" exists (links followed).
bool is_marked_done(const std::filesystem::path& file);
std::error_code mark_cancelled(const std::filesystem::path& file);
std::error_code mark_uploaded(const std::filesystem::path& file, const std::string& project_id);

// Marks the recording uploaded, takes its entry out of the store (or, when the marker cannot be
// written, flags it uploaded with the project id), cleans its work folder and forgets its
// finished session. Reports nothing.
void finish_uploaded(Recorder& recorder, PendingStore& store, const PendingEntry& entry,
                     const std::filesystem::path& file, const std::string& project_id);

}  // namespace vardel
