/*
 * Holds the cancel signal's two ends, the set-up of the gateway client and the path rules that
 * guard claims and deletes. The ends share one state under a mutex: a cancel raises a version that
 * the reader compares with the last one it saw, and each destructor marks its end as gone. The
 * path checks compare text first and ask the file system afterwards, where they need it at all.
 */
#include "upload/uploads.h"

#include <vector>

#include "api/api_client.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "pending/pending_store.h"

namespace vardel {

namespace fs = std::filesystem;

// A moved-from control has no state and closes nothing. The flag is set under the lock so that a
// reader about to wait cannot miss it.
UploadControl::~UploadControl() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->writer_gone = true;
  }
  s_->cv.notify_all();
}

bool UploadControl::cancel() {
  if (!s_) return false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->reader_gone) return false;
    s_->value = true;
    // The version rises even when the value was already true, so a repeated cancel is still a
    // change.
    ++s_->version;
  }
  s_->cv.notify_all();
  return true;
}

// Nobody waits for the reader to go, so there is no notification; later cancel calls return false.
UploadCancelReader::~UploadCancelReader() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->reader_gone = true;
}

bool UploadCancelReader::value() const {
  std::lock_guard lock(s_->mu);
  return s_->value;
}

// A change is reported before a closing: a cancel followed by dropping the control gives Changed,
// then Closed. Several writes between two waits count as one change, and a requested stop without
// either gives TimedOut.
UploadCancelReader::Wake UploadCancelReader::wait_change(std::stop_token stop, Millis timeout) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait_for(lock, stop, timeout, [&] { return s_->version != seen_ || s_->writer_gone; });
  if (s_->version != seen_) {
    seen_ = s_->version;
    return Wake::Changed;
  }
  return s_->writer_gone ? Wake::Closed : Wake::TimedOut;
}

std::pair<UploadControl, UploadCancelReader> make_upload_control() {
  auto s = std::make_shared<CancelSignalState>();
  return {UploadControl(s), UploadCancelReader(s)};
}

namespace {
// "/a//b/./" becomes "/", "a", "b". The leading "/" keeps absolute and relative paths apart; ".."
// stays as text and links are not resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  if (p.is_absolute()) out.push_back("/");
  for (const auto& c : p.relative_path()) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}
}  // namespace

bool PathKeyLess::operator()(const fs::path& a, const fs::path& b) const { return components(a) < components(b); }

Result<void> build_uploads(App& app, const AppConfig& config) {
  http::Options options;
  options.user_agent = kApiUserAgent;  // the same text as the backend client
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::nullopt;  // each gateway request sets its own
  auto client = http::Client::create(std::move(options));
  if (!client) return AppError{"network", msg::kNetwork};
  auto uploads = std::make_shared<Uploads>();
  uploads->gateway_url = trim_trailing_slashes(config.gateway_url);
  uploads->client = std::move(client);
  app.states().manage_once(std::move(uploads));
  return ok();
}

bool is_uploading(const RunningUploads& running, const fs::path& file) { return running.count(file) != 0; }

namespace {

// No "." or ".." component: a path that names a place only by its own text.
bool plain_components(const fs::path& p) {
  // A "." in the middle passes; as the last name it is refused, like an empty name from a trailing
  // separator.
  for (const auto& c : p)
    if (c == "..") return false;
  const fs::path name = p.filename();
  return !name.empty() && name != "." && name != "..";
}

// The relative-path test ends the loop at "/", whose parent is itself.
fs::path without_trailing_separators(fs::path p) {
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a/b/" is "a/b"
  return p;
}

}  // namespace

bool is_work_dir(const fs::path& recordings_folder, const fs::path& folder) {
  const fs::path f = without_trailing_separators(folder);
  if (!f.has_relative_path() || !f.has_parent_path() || !plain_components(f)) return false;
  if (!same_path(f.parent_path(), recordings_folder / ".work")) return false;
  std::error_code ec;
  // Looks at the entry itself, so a link to a directory is refused here.
  auto st = fs::symlink_status(f, ec);
  if (ec || st.type() != fs::file_type::directory) return false;
  // Resolved, it is still a child of the real ".work" of the recordings folder: neither the
  // folder nor ".work" leads elsewhere through a link.
  const fs::path real = fs::canonical(f, ec);
  if (ec) return false;
  const fs::path real_recordings = fs::canonical(recordings_folder, ec);
  if (ec) return false;
  // If ".work" were a link from "/r/.work" to "/x", the folder would resolve to "/x/a", whose
  // parent is not "/r/.work".
  return real.parent_path() == real_recordings / ".work";
}

// With recordings in "/r", "/r/a.mp4" passes and "/r/sub/a.mp4" does not; "/r/.work/k/a.mp4" needs
// parts_dir to be "/r/.work/k" and a real work folder.
bool may_delete_recording_file(const fs::path& recordings_folder, const PendingEntry& entry) {
  const fs::path file(entry.file_path);
  if (!file.has_parent_path() || !plain_components(file)) return false;
  if (same_path(file.parent_path(), recordings_folder)) return true;
  // The first part of a recording whose parts could not be joined stays in its work folder.
  return entry.parts_dir && is_work_dir(recordings_folder, *entry.parts_dir) &&
         same_path(file.parent_path(), without_trailing_separators(*entry.parts_dir));
}

}  // namespace vardel
