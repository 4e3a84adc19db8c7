#pragma once
// The updater's one status, mirrored by the tray's update item and read by the page
// ("update_status", "update://status"), and the managed Updates that keeps it beside a
// downloaded update waiting to be installed.
//
// Locks: Updates has two plain locks, "update state" over the status and "ready update" over
// the downloaded update. Each is held only to copy, compare, store or take a value, never while
// an event is sent, the tray is refreshed or an update is installed, and the two are never held
// together. checking is an atomic, true while one check runs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/json.h"
#include "updater/archive_file.h"

namespace vardel {

class Dispatcher;

// A tagged value: two statuses are equal when their tags and all their data are equal.
struct UpdateStatus {
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct UpToDate {
    bool operator==(const UpToDate&) const = default;
  };
  struct Downloading {
    std::string version;
    std::optional<int> percent;  // 0 to 100; none while the size is not known
    bool operator==(const Downloading&) const = default;
  };
  struct Ready {
    std::string version;
    std::optional<std::string> notes;
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string message;  // a sentence for the user
    bool operator==(const Failed&) const = default;
  };
  using Value = std::variant<Disabled, Idle, Checking, UpToDate, Downloading, Ready, Failed>;

  Value value = Idle{};

  UpdateStatus() = default;
  template <class T>
    requires std::is_constructible_v<Value, T>
  UpdateStatus(T v) : value(std::move(v)) {}
  bool operator==(const UpdateStatus&) const = default;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  // "disabled", "idle", "checking", "up_to_date", "downloading", "ready", "failed".
  const char* state_name() const;
};

// What a finished download leaves for the installation: the release the updater found and the
// file that holds its archive (removed when the last copy goes).
struct ReadyUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  std::shared_ptr<const update::ArchiveFile> archive;
};

// Managed state, registered by the start-up before the set-up hook: status Idle, no ready
// update, no check running. The updater is its only writer.
class Updates {
 public:
  UpdateStatus status() const {
    std::lock_guard lock(status_mu_);
    return status_;
  }
  // Stores the status; false (and nothing stored) when it equals the current one.
  bool set_status(UpdateStatus next) {
    std::lock_guard lock(status_mu_);
    if (status_ == next) return false;
    status_ = std::move(next);
    return true;
  }

  bool has_ready() const {
    std::lock_guard lock(ready_mu_);
    return ready_.has_value();
  }
  void store_ready(ReadyUpdate update) {
    std::lock_guard lock(ready_mu_);
    ready_ = std::move(update);
  }
  std::optional<ReadyUpdate> take_ready() {
    std::lock_guard lock(ready_mu_);
    auto out = std::move(ready_);
    ready_.reset();
    return out;
  }

  std::atomic<bool> checking{false};

 private:
  mutable std::mutex status_mu_;  // "update state"
  UpdateStatus status_;
  mutable std::mutex ready_mu_;  // "ready update"
  std::optional<ReadyUpdate> ready_;
};

// A copy of the current status, taken under the "update state" lock.
UpdateStatus update_status_snapshot(const Updates& updates);
// True while a downloaded update waits, tested under the "ready update" lock.
bool has_ready_update(const Updates& updates);

// The JSON of a status: "current_version", "state", then the status's own data ("percent" of
// Downloading and "notes" of Ready are always present, null when none).
Json update_status_json(const std::string& current_version, const UpdateStatus& status);

// The text of the tray's update item: "Check for updates…", "Checking for updates…" or
// "Restart to update to {version}"; none for Disabled.
std::optional<std::string> update_menu_label(const UpdateStatus& status);

// The application's own version (the manifest's package version), the same for the whole run.
std::string application_version();

// The command update_status.
void register_update_status_command(Dispatcher& d);

}  // namespace vardel
