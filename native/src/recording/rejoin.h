#pragma once
// A later join of the parts a stop could not join (a full disk, for one): the parts stay in the
// recording's work folder and its first part is the recording (a copy in the recordings folder,
// or the first part's own file inside the work folder) until a join of them succeeds; then the
// joined file is the recording file and the entry describes all of it.
#include <filesystem>
#include <optional>

#include "pending/pending_store.h"

namespace vardel {

class App;

// Whether the entry still waits for its parts to be joined (and has not gone up already).
bool has_kept_parts(const PendingEntry& entry);

struct RejoinOutcome {
  // Joined: the entry of the whole recording, as now stored.
  std::optional<PendingEntry> joined;
  // Not joined because the recordings folder's disk has no room for the whole recording.
  bool out_of_space = false;
};

// Joins the entry's kept parts (the caller has checked that parts_dir is a work folder of the
// recordings folder, and holds the recording file's claim). The whole recording goes to the
// entry's file when that lies directly in the recordings folder, and to a new recording file
// there when the entry's file is the first part inside the work folder. Joined: the entry gets
// the file, its size, the whole duration and, when the stop kept it, the whole clock data to
// send again at the upload; the work folder is removed after that. Otherwise nothing changes:
// the parts and the entry stay as they were.
RejoinOutcome rejoin_kept_parts(App& app, PendingStore& store, const PendingEntry& entry,
                                const std::filesystem::path& parts_dir);

}  // namespace vardel
