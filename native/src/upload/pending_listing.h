#pragma once
// The pending list the page shows: every recording on disk still waiting for its upload,
// newest first: the pending store's completed entries and the recording files of the
// recordings folder the store does not know ("local:" ids). On the way it tidies the store:
// entries whose file is gone are dropped, entries of finished uploads become ".uploaded"
// markers. It never fails: what cannot be read is left out.
//
// Threads: the main thread (a synchronous command). Takes the recorder's state lock, the store
// lock, the lock of the recovered paths and the two locks of the upload registry one after
// another, never two at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vardel {

class App;

struct PendingRecording {
  std::string id;
  std::optional<std::string> session_id;
  std::string file_path;
  std::string file_name;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> duration_ms;
  std::string created_at;
  bool click_data = false;
  bool uploading = false;
  // The entry's code: "concat_failed" for parts that could not be joined (their first part goes
  // up), "disk_full" for parts that wait for room to be joined (all of them go up, and the size
  // and the length above are theirs together).
  std::optional<std::string> code;
};

Json pending_recording_to_json(const PendingRecording& p);

// A stray file must be this old (whole seconds) unless recovery rebuilt it in this run.
inline constexpr std::int64_t kStrayFileMinAgeSeconds = 30;

std::vector<PendingRecording> collect_pending_recordings(App& app);

}  // namespace vardel
