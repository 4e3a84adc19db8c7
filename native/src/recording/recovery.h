#pragma once
// Recovery at start-up: finishes, as far as their files allow, the recordings an earlier run
// left behind (a crash, a forced quit, a power loss). Cancelled recordings are deleted, stale
// joining files removed, each abandoned work folder joined into a recording file that the
// pending store lists, and in-progress entries whose recording cannot be rebuilt cleared.
// Nothing reaches the user but "recording://recovered" at the end; a start waits up to 5 s.
//
// Threads: one runtime task per start; the recorder's state lock is taken only to read the
// active recording's work folder, the store's lock once per store operation.
#include <filesystem>
#include <optional>
#include <vector>

namespace vardel {

class App;
class PendingStore;
struct PendingEntry;

// Spawned by set-up; emits "recording://recovered" when done, then settles the encoder choice.
void startup_recovery_task(App& app);
// Ends by clearing the recorder's recovering flag and waking whoever waits for it.
void recover_interrupted_recordings(App& app);

// Registers a rebuilt file: dated back to the recording (when a time is given), the entry
// (when given) stored with it, and always noted among the paths recovered in this run. A work
// folder is given when the join failed.
void register_recovered_recording(PendingStore* store, const std::optional<PendingEntry>& entry,
                                  const std::filesystem::path& file,
                                  std::optional<std::filesystem::file_time_type> time,
                                  const std::optional<std::filesystem::path>& parts_dir);

std::optional<std::filesystem::file_time_type> earliest_mtime(const std::vector<std::filesystem::path>& files);

}  // namespace vardel
