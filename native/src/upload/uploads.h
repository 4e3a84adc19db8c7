#pragma once
// Uploads: the managed state of the upload pipeline, registered once at set-up by
// build_uploads: the upload gateway's base URL and HTTP client, the registry of running
// uploads (one entry per recording file whose upload or discard is in progress, holding that
// upload's cancel signal) and the files uploaded since start-up.
//
// Locks: `running` and `uploaded_files` are two separate plain locks, each held for one map
// operation only, never both at once and never across a wait.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "api/http/http_client.h"
#include "core/app_error.h"
#include "framework/runtime/sync.h"

namespace vardel {

class App;
struct AppConfig;
struct PendingEntry;

// The cancel signal of one upload: a boolean with change notification, one writing end (kept
// in `running`) and one reading end (carried by the upload).
struct CancelSignalState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool value = false;
  std::uint64_t version = 0;
  bool writer_gone = false;
  bool reader_gone = false;
};

class UploadCancelReader;

// The writing end. Dropping it closes the signal and wakes a waiting reader.
class UploadControl {
 public:
  explicit UploadControl(std::shared_ptr<CancelSignalState> s) : s_(std::move(s)) {}
  UploadControl(UploadControl&&) = default;
  UploadControl& operator=(UploadControl&&) = default;
  ~UploadControl();
  // Stores true and wakes the reader; false (and no effect) when the reader is gone.
  bool cancel();

 private:
  std::shared_ptr<CancelSignalState> s_;
};

class UploadCancelReader {
 public:
  explicit UploadCancelReader(std::shared_ptr<CancelSignalState> s) : s_(std::move(s)) {}
  UploadCancelReader(UploadCancelReader&&) = default;
  UploadCancelReader& operator=(UploadCancelReader&&) = default;
  ~UploadCancelReader();
  bool value() const;
  enum class Wake { Changed, Closed, TimedOut };
  // Waits for the next write after the last one seen, or for the writing end to go.
  Wake wait_change(std::stop_token stop, Millis timeout);

 private:
  std::shared_ptr<CancelSignalState> s_;
  std::uint64_t seen_ = 0;
};

// A new signal, false, with its two ends.
std::pair<UploadControl, UploadCancelReader> make_upload_control();

// Orders paths component by component, so "a//b/" and "a/b" are one key.
struct PathKeyLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// What holds a recording file's claim, so that a second one can say what is going on.
enum class ClaimHolder { Upload, Discard, Join };

// One running upload, discard or join: its cancel signal and the id its command was called with, so
// that a cancel by that id still finds it after the upload moved the recording to a new session.
struct RunningUpload {
  UploadControl control;
  std::string id;
  ClaimHolder holder = ClaimHolder::Upload;
};

using RunningUploads = std::map<std::filesystem::path, RunningUpload, PathKeyLess>;

struct Uploads {
  std::string gateway_url;  // without trailing "/"
  std::shared_ptr<http::Client> client;
  // Recording file path -> the cancel signal of the upload or discard running for it.
  Guarded<RunningUploads> running;
  // For every upload that succeeded since start-up: the id it was called with and its session
  // id, each leading to the recording's file path. Keys are exact text.
  Guarded<std::map<std::string, std::filesystem::path>> uploaded_files;
};

// Builds the gateway's HTTP client (connect time-out 10 s, no overall time-out) and registers
// Uploads with empty maps. "network" when the client cannot be built.
Result<void> build_uploads(App& app, const AppConfig& config);

// The caller holds the lock of `running`.
bool is_uploading(const RunningUploads& running, const std::filesystem::path& file);
// True for a real directory (not a link) whose parent is "<recordings>/.work", also after every
// link on the way is resolved; a path with a ".." component never is one.
bool is_work_dir(const std::filesystem::path& recordings_folder, const std::filesystem::path& folder);
// Whether a discard may delete the entry's file: it lies directly in the recordings folder, or
// directly in the entry's "parts_dir" when that is a work folder, without "..". A store entry
// never leads a delete anywhere else.
bool may_delete_recording_file(const std::filesystem::path& recordings_folder, const PendingEntry& entry);

}  // namespace vardel
