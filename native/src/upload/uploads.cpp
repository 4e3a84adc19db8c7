#include "upload/uploads.h"

#include <vector>

#include "api/api_client.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "pending/pending_store.h"

namespace vardel {

namespace fs = std::filesystem;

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
    ++s_->version;
  }
  s_->cv.notify_all();
  return true;
}

UploadCancelReader::~UploadCancelReader() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->reader_gone = true;
}

bool UploadCancelReader::value() const {
  std::lock_guard lock(s_->mu);
  return s_->value;
}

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

bool is_work_dir(const fs::path& recordings_folder, const fs::path& folder) {
  fs::path f = folder;
  while (!f.empty() && !f.has_filename() && f.has_relative_path()) f = f.parent_path();  // "a/b/" is "a/b"
  if (!f.has_relative_path() || !f.has_parent_path()) return false;
  if (!same_path(f.parent_path(), recordings_folder / ".work")) return false;
  std::error_code ec;
  auto st = fs::symlink_status(f, ec);
  return !ec && st.type() == fs::file_type::directory;
}

}  // namespace vardel
