/*
 * Keeps the pending recordings as one JSON file that is read and written whole. Changes go through
 * modify, which under mu_ takes the current list, runs the change on it and saves the result. When
 * a save fails, unsaved_ holds the list in memory and stands in for the file until a save
 * succeeds. A corrupt store reads as empty and is copied aside before it is replaced, while an
 * unreadable one refuses changes.
 */
#include "pending/pending_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "framework/app.h"
#include "pending/json_read.h"
#include "pending/whole_file.h"

namespace vardel {

namespace fs = std::filesystem;

// From unsent_clock on, absent values and false flags are left out, and read_pending_entry takes
// them as none and false. An absent duration_ms is written as null instead.
Json pending_entry_to_json(const PendingEntry& e) {
  Json j = Json::object();
  j["session_id"] = e.session_id;
  j["file_path"] = e.file_path;
  j["content_type"] = e.content_type;
  j["size_bytes"] = e.size_bytes;
  j["duration_ms"] = e.duration_ms ? Json(*e.duration_ms) : Json(nullptr);
  j["created_at"] = e.created_at;
  j["recording_access_token"] = e.recording_access_token;
  j["click_data"] = e.click_data;
  j["stopped"] = e.stopped;
  if (e.unsent_clock) j["unsent_clock"] = clock_data_to_json(*e.unsent_clock);
  if (e.uploaded) j["uploaded"] = true;
  if (e.project_id) j["project_id"] = *e.project_id;
  if (e.code) j["code"] = *e.code;
  if (e.parts_dir) j["parts_dir"] = *e.parts_dir;
  if (e.joined_clock) j["joined_clock"] = clock_data_to_json(*e.joined_clock);
  if (e.join_waits_for_room) j["join_waits_for_room"] = true;
  if (e.in_progress) j["in_progress"] = true;
  return j;
}

PendingEntry read_pending_entry(const Json& j) {
  using namespace json_read;
  if (!j.is_object()) bad("entry");
  PendingEntry e;
  e.session_id = req_string(j, "session_id");
  e.file_path = req_string(j, "file_path");
  e.content_type = req_string(j, "content_type");
  e.size_bytes = req_u64(j, "size_bytes");
  e.duration_ms = opt_u64(j, "duration_ms");
  e.created_at = req_string(j, "created_at");
  e.recording_access_token = req_string(j, "recording_access_token");
  e.click_data = opt_bool(j, "click_data", true);
  e.stopped = opt_bool(j, "stopped", false);
  if (const Json* c = member(j, "unsent_clock"); c && !c->is_null()) e.unsent_clock = read_clock_data(*c);
  e.uploaded = opt_bool(j, "uploaded", false);
  e.project_id = opt_string(j, "project_id");
  e.code = opt_string(j, "code");
  e.parts_dir = opt_string(j, "parts_dir");
  if (const Json* c = member(j, "joined_clock"); c && !c->is_null()) e.joined_clock = read_clock_data(*c);
  e.join_waits_for_room = opt_bool(j, "join_waits_for_room", false);
  e.in_progress = opt_bool(j, "in_progress", false);
  return e;
}

std::string store_text(const std::vector<PendingEntry>& entries) {
  Json root = Json::object();
  root["version"] = 1;
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(pending_entry_to_json(e));
  root["recordings"] = std::move(list);
  return root.dump(2);
}

namespace {

// Throws on the first thing it cannot accept, so one bad entry refuses the entire store and
// load_store reports it as corrupt.
std::vector<PendingEntry> parse_store(const std::string& text) {
  using namespace json_read;
  Json root = parse_strict(text);
  if (!root.is_object()) bad("store");
  const Json* version = member(root, "version");
  // The version must be a whole number of at most 32 bits: 4294967295 passes, while 4294967296, -1
  // and 1.5 are refused. Its value decides nothing else here.
  if (!version || !as_u64(*version) || *as_u64(*version) > 0xFFFFFFFFu) bad("version");
  std::vector<PendingEntry> out;
  if (const Json* list = member(root, "recordings")) {
    if (!list->is_array()) bad("recordings");
    for (const auto& one : *list) out.push_back(read_pending_entry(one));
  }
  return out;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Disk full or quota used up. The category is compared too, since the same number can mean
// something else in another one.
bool no_room(const std::error_code& ec) {
  return ec.category() == std::generic_category() && (ec.value() == ENOSPC || ec.value() == EDQUOT);
}

// Appends to out as it reads, so after an error out may hold just the first part of the file.
std::error_code read_whole_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before the close, which may change errno.
      ec = last_error();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ec;
}

}  // namespace

StoreLoad load_store(const fs::path& store_file) {
  StoreLoad out;
  std::string bytes;
  if (auto ec = read_whole_file(store_file, bytes)) {
    // No store yet is an empty store; any other failure may hide entries that must not be lost.
    if (ec != std::errc::no_such_file_or_directory) out.unreadable = ec;
    return out;
  }
  try {
    out.entries = parse_store(bytes);
  } catch (const std::exception&) {
    out.entries.clear();
    out.corrupt = true;
  }
  return out;
}

// The order matters: the bytes of a corrupt store are copied to the backup first, and a failed
// copy ends the save before the store file is touched.
std::error_code save_store(const fs::path& store_file, bool corrupt, const std::vector<PendingEntry>& entries) {
  std::error_code ec;
  if (corrupt) {
    fs::path backup = store_file;
    backup += ".bak-" + format_utc_stamp(unix_seconds_now());
    fs::file_status st = fs::status(backup, ec);
    if (ec || !fs::exists(st)) {
      std::string old;
      // Without the copy the old content would survive nowhere: stop the save.
      if (auto read_ec = read_whole_file(store_file, old)) return read_ec;
      if (auto copy_ec = write_new_file(backup, old)) {
        // With file_exists the backup was made by someone else and stays. After another failure a
        // partial copy is removed, or a later save with the same stamp would take it for a
        // finished backup.
        if (copy_ec != std::errc::file_exists) fs::remove(backup, ec);
        return copy_ec;
      }
    }
  }
  ec.clear();
  if (store_file.has_parent_path()) {
    fs::create_directories(store_file.parent_path(), ec);
    if (ec) return ec;
  }
  const std::string text = store_text(entries);
  bool made = false;
  if (auto w = replace_file_privately(store_file, text, &made)) {
    // No new file can be made here (no free inode): the store's own file takes the list, so
    // that what changed outlasts this run. When that cannot be done either, the first failure
    // is what the caller hears of.
    if (!made && no_room(w) && !rewrite_in_place(store_file, text)) return {};
    return w;
  }
  return {};
}

// The caller holds mu_. The kept list goes before the file, which lacks the changes whose save
// failed; it is never reported as unreadable, so modify can go on from it.
StoreLoad PendingStore::current_locked() {
  if (unsaved_) return StoreLoad{unsaved_->entries, unsaved_->corrupt, {}};
  return load_store(store_file_);
}

// The caller holds mu_, also while log_ runs. A failed save keeps the list together with its
// corrupt flag, so the next try still makes the backup first. Only the first failure in a row is
// logged, then the save that ends it.
std::error_code PendingStore::save_locked(bool corrupt, const std::vector<PendingEntry>& entries) {
  const std::error_code ec = save_store(store_file_, corrupt, entries);
  if (ec) {
    if (!unsaved_ && log_)
      log_("could not write the pending recordings (" + io_error_kind_text(ec) + "); keeping them until they can be written");
    unsaved_ = Unsaved{entries, corrupt};
    return ec;
  }
  if (unsaved_ && log_) log_("wrote the pending recordings kept since an earlier failure");
  unsaved_.reset();
  return {};
}

// The list is passed as a copy because save_locked replaces or resets unsaved_ while it works.
void PendingStore::retry_unsaved_locked() {
  if (unsaved_) (void)save_locked(unsaved_->corrupt, std::vector<PendingEntry>(unsaved_->entries));
}

// change returns whether it altered the list, and is not run when the store is unreadable. A
// failed save does not undo the change: later calls see it through unsaved_.
std::error_code PendingStore::modify(const std::function<bool(std::vector<PendingEntry>&)>& change) {
  std::lock_guard lock(mu_);
  StoreLoad load = current_locked();
  if (load.unreadable) return load.unreadable;
  // With a kept list, even a change that altered nothing leads to another try at writing.
  if (!change(load.entries) && !unsaved_) return {};
  return save_locked(load.corrupt, load.entries);
}

bool PendingStore::has_unsaved_changes() {
  std::lock_guard lock(mu_);
  return unsaved_.has_value();
}

void PendingStore::set_log(std::function<void(std::string_view)> log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

// The callback is copied under the lock and called after its release, so here it does not hold up
// other users of the store.
void PendingStore::log(std::string_view message) {
  std::function<void(std::string_view)> log;
  {
    std::lock_guard lock(mu_);
    log = log_;
  }
  if (log) log(message);
}

// Drops the older entries with the same session or the same file, so one call may replace two,
// then puts the new one last.
std::error_code PendingStore::upsert_entry(PendingEntry entry) {
  return modify([&](std::vector<PendingEntry>& list) {
    std::erase_if(list, [&](const PendingEntry& e) {
      return e.session_id == entry.session_id || same_path(e.file_path, entry.file_path);
    });
    list.push_back(std::move(entry));
    return true;
  });
}

// Tries first to write a kept list, so a lookup can write to the disk. An unreadable or corrupt
// store gives none, just as an unknown session does.
std::optional<PendingEntry> PendingStore::find_entry(const std::string& session_id) {
  std::lock_guard lock(mu_);
  retry_unsaved_locked();
  for (auto& e : current_locked().entries)
    if (e.session_id == session_id) return e;
  return std::nullopt;
}

std::vector<PendingEntry> PendingStore::list_entries() {
  std::lock_guard lock(mu_);
  retry_unsaved_locked();
  return current_locked().entries;
}

// removed gets the entry only when the save succeeded; an unknown session gives none without an
// error.
std::error_code PendingStore::remove_entry(const std::string& session_id, std::optional<PendingEntry>* removed) {
  std::optional<PendingEntry> taken;
  auto ec = modify([&](std::vector<PendingEntry>& list) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->session_id == session_id) {
        taken = std::move(*it);
        list.erase(it);
        break;
      }
    return true;
  });
  if (removed) *removed = ec ? std::nullopt : std::move(taken);
  return ec;
}

std::error_code PendingStore::mark_stopped(const std::string& session_id) {
  return modify([&](std::vector<PendingEntry>& list) {
    for (auto& e : list)
      if (e.session_id == session_id) {
        e.stopped = true;
        // Dropped in the same save that sets stopped, so both changes reach the file together.
        e.unsent_clock.reset();
      }
    return true;
  });
}

// Does nothing without a store, for an unknown session or for an entry not in progress. The error
// is dropped; a removal whose save failed stays in unsaved_.
void remove_in_progress_entry(App& app, const std::string& session_id) {
  auto store = app.try_state<PendingStore>();
  if (!store) return;
  auto e = store->find_entry(session_id);
  if (e && e->in_progress) (void)store->remove_entry(session_id);
}

std::string format_utc_stamp(std::int64_t unix_seconds) {
  // From "YYYY-MM-DDTHH:MM:SSZ": the date without its two separators, the time without colons.
  std::string ts = log_timestamp(unix_seconds);
  auto t = ts.find('T');
  std::string date = ts.substr(0, t);
  // The dashes go from the right: "YYYY-MM-DD" becomes "YYYY-MMDD", then "YYYYMMDD".
  for (int i = 0; i < 2; ++i) date.erase(date.rfind('-'), 1);
  std::string time;
  for (char c : ts.substr(t + 1)) {
    if (c != ':' && c != 'Z') time += c;
  }
  return date + "-" + time;
}

// Expects an errno number as the value, as last_error gives; the category is not looked at.
std::string io_error_kind_text(const std::error_code& ec) {
  switch (ec.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case ENOSPC:
    case EDQUOT: return "no storage space";
    case EROFS: return "read-only filesystem or storage medium";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOTEMPTY: return "directory not empty";
    case EINTR: return "operation interrupted";
    case EINVAL: return "invalid input parameter";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETIMEDOUT: return "timed out";
    case ENOMEM: return "out of memory";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG: return "filename too long";
    case EXDEV: return "cross-device link or rename";
    default: return "uncategorized error";
  }
}

// Goes by the text alone: ".." stays and links are not followed, so "a/../b" and "b" differ.
// "/a//b" gives "/a/b/", and both an empty path and "." give an empty key.
std::string path_key(const fs::path& p) {
  // The root "/" when absolute, then every component but the empty and "." ones, each followed
  // by a separator: "a//b/./c/" and "a/b/c" both give "a/b/c/".
  const std::string& text = p.native();
  std::string key;
  key.reserve(text.size() + 1);
  if (!text.empty() && text.front() == '/') key.push_back('/');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::size_t len = end - i;
    if (len > 0 && !(len == 1 && text[i] == '.')) {
      key.append(text, i, len);
      key.push_back('/');
    }
    i = end + 1;
  }
  return key;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_key(a) == path_key(b); }

}  // namespace vardel
