#pragma once
// What a stop could not complete for want of room, done later (before the upload, and for kept
// parts at the next start): joining the parts a stop could not join, and writing again whole a
// recording file that a full disk cut short.
//
// Kept parts stay in the recording's work folder and its first part is the recording (a copy in
// the recordings folder, or the first part's own file inside the work folder) until a join of
// them succeeds; then the joined file is the recording file and the entry describes all of it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pending/pending_store.h"

namespace vardel {

class App;

// Whether the entry still waits for its parts to be joined (and has not gone up already).
bool has_kept_parts(const PendingEntry& entry);

// What the join of an entry's kept parts makes, as far as the parts tell before it runs.
struct KeptPartsTotal {
  std::uint64_t size_bytes = 0;              // the parts' bytes together
  std::optional<std::uint64_t> duration_ms;  // their media lengths together
};

// The whole recording that waits for room to be joined (has_kept_parts, and the last join
// lacked room): the sizes of the parts it would join, and their lengths as each part's file
// states it (the length the stop noted for all of them where a part does not read, else the
// entry's own). Nothing for any other entry, and when its work folder holds no part.
std::optional<KeptPartsTotal> kept_parts_waiting_for_room(const PendingEntry& entry);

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
// send again at the upload; the work folder is removed after that. Otherwise the parts stay as
// they were, and the entry notes whether this join lacked room (so that the list says whether the
// whole recording or its first part will go up).
RejoinOutcome rejoin_kept_parts(App& app, PendingStore& store, const PendingEntry& entry,
                                const std::filesystem::path& parts_dir);

enum class CutShortOutcome {
  AsItWas,     // not cut short, not in the recordings folder, or FFmpeg cannot read it
  Finished,    // written again whole, in place
  OutOfSpace,  // cut short, and no room to write it again: it stays as it is
};

// Writes the recording file whole when a full disk cut it short (a WebM file without its
// duration and index, webm_cut_short) and it lies directly in the recordings folder (a kept part
// inside a work folder stays as it was); the caller holds the file's claim. The entry of that
// session, when given, gets the file's new size.
CutShortOutcome finish_cut_short_recording(App& app, PendingStore& store, const std::filesystem::path& file,
                                const std::optional<std::string>& session_id);

}  // namespace vardel
