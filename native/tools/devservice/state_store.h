#pragma once
// StateStore: the test service's state in a folder of its own, so that a restart keeps what a
// program signed in to it relies on: desktop tokens, device links, recording sessions, upload
// grants and completed uploads (with them their project pages).
//
// Layout: DIR/state.json holds every section ({"backend": ..., "gateway": ...}) and is written
// whole on every change, as the program keeps its pending recordings (a new temporary file,
// flushed, then renamed over the old one; replace_file_privately); the bytes of each completed
// upload are a file of their own, DIR/recordings/NAME, flushed and renamed into place once. The folders
// are made 0700 and the files 0600: the tokens are credentials. DIR/lock is held (flock) as
// long as the store lives, so that one service at a time keeps the folder.
//
// Threads: any; one lock around the sections and the writes. A caller may hold its own lock
// while it calls save() (the store never calls back), which keeps its saves in order.
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "devservice/dev_service.h"

namespace vardel::devservice {

// The folder is kept by another service (or another store of this one); what() names it.
struct StateInUse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StateStore {
 public:
  // Opens DIR, making it when missing, and takes its lock. fresh: starts empty, deleting the
  // state and the recordings kept there. Throws StateInUse when another store holds DIR, and
  // std::runtime_error naming the file when the state cannot be read (not JSON, not an object,
  // nested deeper than the program reads).
  StateStore(std::filesystem::path dir, bool fresh);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The section as last saved or read; null when there is none.
  Json section(const std::string& name) const;
  // Replaces the section and writes the whole state. The failure's text (also written to
  // standard error), or nothing.
  std::optional<std::string> save(const std::string& name, Json value);
  // The folder of the recordings (the gateway writes them, recording_files.h).
  std::filesystem::path recordings() const { return dir_ / "recordings"; }
  // The kept recording recordings/NAME (NAME of letters, digits, "_" and "-"). Throws
  // std::runtime_error naming the file when it is not there.
  std::filesystem::path recording(const std::string& name) const;

 private:
  void load(bool fresh);
  std::optional<std::string> write_whole(const std::filesystem::path& file, const std::string& bytes);

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  mutable std::mutex mu_;
  Json sections_ = Json::object();
};

}  // namespace vardel::devservice
