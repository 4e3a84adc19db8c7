#pragma once
// The pending store: "pending-recordings.json" in the data folder, one entry per recording on
// disk that has not been delivered yet. Every operation takes the store lock, reads the whole
// file, changes the list and writes the whole file back through a 0600 temporary file that is
// flushed and renamed over the store, so the file always holds the old or the new list. Where no
// new file can be made beside it (no free inode), the store's own file is rewritten in place
// (rewrite_in_place, pending/whole_file.h): the change outlasts the run, at the price of a list
// that a machine stopping mid-write can leave unreadable.
// A list that could not be written (a full disk) is held in memory instead: every later
// operation reads it in place of the file and writes it again, until a write succeeds.
//
// Threads: any. The store lock is held from the read to the end of the write and never across a
// wait for another task; no other lock is taken while it is held but the log's, which takes
// none after it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "framework/runtime/sync.h"
#include "pending/clock_data.h"

namespace vardel {

class App;

struct PendingEntry {
  std::string session_id;
  std::string file_path;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> duration_ms;
  std::string created_at;
  std::string recording_access_token;
  bool click_data = true;
  bool stopped = false;
  std::optional<ClockData> unsent_clock;
  bool uploaded = false;
  std::optional<std::string> project_id;
  std::optional<std::string> code;
  std::optional<std::string> parts_dir;
  // With "parts_dir": the clock data of all the parts together, for when they are joined later.
  std::optional<ClockData> joined_clock;
  // With "parts_dir": the last join lacked room; the parts are joined when there is room.
  bool join_waits_for_room = false;
  bool in_progress = false;

  bool operator==(const PendingEntry&) const = default;
};

Json pending_entry_to_json(const PendingEntry& e);
// Throws std::invalid_argument when the record breaks the read rules.
PendingEntry read_pending_entry(const Json& j);

struct StoreLoad {
  std::vector<PendingEntry> entries;
  bool corrupt = false;        // the file exists but is not a valid store
  std::error_code unreadable;  // the file exists but could not be read: nothing may be written
};

// The store's text for a list of entries (indented JSON, no final line feed).
std::string store_text(const std::vector<PendingEntry>& entries);

// Caller holds the store lock.
StoreLoad load_store(const std::filesystem::path& store_file);
// An invalid store (corrupt) is first copied to "<store>.bak-<stamp>" (0600); when that copy
// fails the save stops with its error and the store keeps its content.
std::error_code save_store(const std::filesystem::path& store_file, bool corrupt,
                           const std::vector<PendingEntry>& entries);

class PendingStore {
 public:
  PendingStore(std::filesystem::path store_file, std::filesystem::path recordings_folder)
      : store_file_(std::move(store_file)), recordings_folder_(std::move(recordings_folder)) {}

  const std::filesystem::path& store_file() const { return store_file_; }
  const std::filesystem::path& recordings_folder() const { return recordings_folder_; }

  // Replaces every entry of the same session id or the same file path (compared as paths) and
  // appends the entry.
  std::error_code upsert_entry(PendingEntry entry);
  std::optional<PendingEntry> find_entry(const std::string& session_id);
  std::vector<PendingEntry> list_entries();
  // Takes out the first entry of that id; the file is rewritten also when none matched.
  std::error_code remove_entry(const std::string& session_id, std::optional<PendingEntry>* removed = nullptr);
  std::error_code mark_stopped(const std::string& session_id);

  // Reads, lets change change the list, and writes it back when change returns true, all under
  // the store lock. A store that cannot be read is not written: its error is returned. A write
  // that fails returns its error, and the changed list stays in force in memory.
  std::error_code modify(const std::function<bool(std::vector<PendingEntry>&)>& change);

  // Whether a list that could not be written is waiting in memory.
  bool has_unsaved_changes();
  // Where the store and the markers beside its recordings say what they could not write, and
  // when they wrote it after all.
  void set_log(std::function<void(std::string_view)> log);
  void log(std::string_view message);

  // Recording files rebuilt by start-up recovery in this run; a lock of its own.
  Guarded<std::set<std::filesystem::path>> recovered_paths;

 private:
  // The list the store holds when it differs from the file: the last write failed.
  struct Unsaved {
    std::vector<PendingEntry> entries;
    bool corrupt = false;
  };
  // The caller holds mu_.
  StoreLoad current_locked();
  std::error_code save_locked(bool corrupt, const std::vector<PendingEntry>& entries);
  void retry_unsaved_locked();

  std::filesystem::path store_file_;
  std::filesystem::path recordings_folder_;
  std::mutex mu_;
  std::optional<Unsaved> unsaved_;
  std::function<void(std::string_view)> log_;
};

// Removes the session's entry when it is still in progress; nothing when the store is not
// registered. Every failure is ignored.
void remove_in_progress_entry(App& app, const std::string& session_id);

// Unix seconds as YYYYMMDD-HHMMSS (UTC).
std::string format_utc_stamp(std::int64_t unix_seconds);

// The short English description of an I/O error's kind ("permission denied", "no storage space").
std::string io_error_kind_text(const std::error_code& ec);

// Paths compared component by component ("a//b/./c/" equals "a/b/c").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The text by which same_path compares: equal keys for the same path. Cheap enough to build once
// per path and look up in a set when many paths are compared with many.
std::string path_key(const std::filesystem::path& p);

}  // namespace vardel
