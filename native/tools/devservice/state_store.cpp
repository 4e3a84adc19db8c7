/*
 * Holds the service's state as one JSON object in memory, backed by a file that is rewritten at
 * every save. The constructor makes the folder, takes the lock and only then loads or empties the
 * state; after that, section and save work on the object in memory under the mutex. Recordings are
 * only looked up here, by a checked name.
 */
#include "devservice/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/strict_json.h"
#include "pending/whole_file.h"

namespace vardel::devservice {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Dots and slashes are refused, so a name can neither lead out of the recordings folder nor mean a
// .partial file.
bool plain_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + errno_text());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot make " + dir.string() + ": " + ec.message());
  // Also narrows a folder that already existed with wider permissions.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

}  // namespace

StateStore::StateStore(fs::path dir, bool fresh) : dir_(std::move(dir)) {
  make_private_dir(dir_);
  // Held until the store goes away (the descriptor closes with the process too), and taken
  // before anything is emptied or read: a second service must not undo the first one's state.
  const fs::path lock = dir_ / "lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) throw std::runtime_error("cannot open " + lock.string() + ": " + errno_text());
  int r;
  // LOCK_NB makes a held lock fail at once instead of waiting for the other service to end; only
  // an interrupting signal leads to another try.
  do r = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    // errno is read before close, which may change it.
    const bool busy = errno == EWOULDBLOCK;
    const std::string why = errno_text();
    ::close(lock_fd_);
    if (busy) throw StateInUse(dir_.string() + " is in use by another vardel-devservice");
    throw std::runtime_error("cannot lock " + lock.string() + ": " + why);
  }
  try {
    load(fresh);
  } catch (...) {
    ::close(lock_fd_);
    throw;
  }
}

StateStore::~StateStore() { ::close(lock_fd_); }

void StateStore::load(bool fresh) {
  const fs::path file = dir_ / "state.json";
  std::error_code ec;
  if (fresh) {
    // The state goes before the recordings: if emptying fails halfway, no state is left that names
    // deleted files. A missing file or folder is no error.
    fs::remove(file, ec);
    if (!ec) fs::remove_all(dir_ / "recordings", ec);
    if (ec) throw std::runtime_error("cannot empty " + dir_.string() + ": " + ec.message());
  }
  make_private_dir(dir_ / "recordings");
  // On a first or fresh start, sections_ stays the empty object it was initialized to.
  if (!fs::exists(file, ec)) return;
  // Bounded as the program bounds what it reads: a state nested deeper would exhaust the
  // stack of whatever walks it (the sections as they load, the whole state as it is saved).
  JsonText text = read_json_text(read_all(file));
  if (text.too_deep) throw std::runtime_error(file.string() + " does not read: " + kTooDeepText);
  if (!text.value || !text.value->is_object()) throw std::runtime_error(file.string() + " is not a JSON object");
  // Needs no mutex, as load runs only within the constructor.
  sections_ = std::move(*text.value);
}

Json StateStore::section(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = sections_.find(name);
  // A missing section is null, which differs from one saved as an empty object.
  return it == sections_.end() ? Json(nullptr) : *it;
}

std::optional<std::string> StateStore::save(const std::string& name, Json value) {
  std::lock_guard lock(mu_);
  // The other sections stay as they are and are written along with this one. When the write fails,
  // the new value still stands in memory and goes out with the next save that succeeds.
  sections_[name] = std::move(value);
  return write_whole(dir_ / "state.json", sections_.dump(2));
}

fs::path StateStore::recording(const std::string& name) const {
  if (!plain_name(name)) throw std::runtime_error("not a recording's name in the state: " + name);
  const fs::path file = recordings() / name;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is refused even when it points at a
  // regular file.
  if (!fs::is_regular_file(fs::symlink_status(file, ec)))
    throw std::runtime_error("cannot read " + file.string() + ": not a file");
  return file;
}

std::optional<std::string> StateStore::write_whole(const fs::path& file, const std::string& bytes) {
  const std::error_code ec = replace_file_privately(file, bytes);
  if (!ec) return std::nullopt;
  const std::string text = "cannot write " + file.string() + ": " + ec.message();
  // Printed as well as returned, so the failure shows even when a caller ignores the result.
  std::fprintf(stderr, "vardel-devservice: state not saved: %s\n", text.c_str());
  return text;
}

}  // namespace vardel::devservice
