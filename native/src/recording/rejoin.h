#pragma once
// A later join of the parts a stop could not join (a full disk, for one): the parts stay in the
// recording's work folder and its first part is the recording until a join of them succeeds;
// then the joined file takes the recording file's place and the entry describes all of it.
#include <filesystem>
#include <optional>

#include "pending/pending_store.h"

namespace vardel {

class App;

// Whether the entry still waits for its parts to be joined (and has not gone up already).
bool has_kept_parts(const PendingEntry& entry);

// Joins the entry's kept parts (the caller has checked that parts_dir is a work folder of the
// recordings folder, and holds the recording file's claim) into its recording file, which must
// lie directly in the recordings folder. Joined: the entry gets the file's new size, the whole
// duration and, when the stop kept it, the whole clock data to send again at the upload; the work
// folder is removed after that, and the updated entry is returned. Otherwise nothing changes.
std::optional<PendingEntry> rejoin_kept_parts(App& app, PendingStore& store, const PendingEntry& entry,
                                              const std::filesystem::path& parts_dir);

}  // namespace vardel
