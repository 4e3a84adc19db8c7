/*
 * Puts a headless app, a fake backend and a fake gateway together on one local service, with the
 * app's folders inside the rig's own. The service listens first, since its URL goes into the API
 * client and the app's options. Those options are read when restart() builds an app, so a change
 * such as the account set by sign_in() takes effect through a restart, while the files on disk
 * stay.
 */
#include "support/upload_rig.h"

#include <fstream>

#include "api/sessions.h"
#include "core/log.h"
#include "recording/recorder.h"
#include "support/release_fixtures.h"
#include "upload/targets.h"
#include "upload/uploads.h"

namespace vardel::test {

std::string patterned_bytes(std::size_t size) {
  std::string s(size, '\0');
  // The bytes start 0, 131, 6. The product alone would repeat every 256 bytes; i / 997 shifts the
  // pattern, so misplaced pieces show up in a comparison.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 997) & 0xFF);
  return s;
}

UploadRig::UploadRig(std::function<void(const std::filesystem::path&)> prepare) {
  service.listen();
  url = service.url();
  backend = std::make_unique<devservice::FakeBackend>(service);
  gateway = std::make_unique<devservice::FakeGateway>(service, *backend);
  token = backend->issue_token();
  api = build_api_client(url, token).value();
  options_.backend_url = url;
  options_.gateway_url = url;
  options_.frontend_url = url + "/";
  recordings_ = data_dir() / "recordings";
  if (prepare) {
    std::filesystem::create_directories(data_dir());
    // Runs before the first app starts, so the app finds what the test put there.
    prepare(data_dir());
  }
  restart();
  std::filesystem::create_directories(recordings_);
}

// The app ends first, while the services it talks to still exist.
UploadRig::~UploadRig() { app.reset(); }

std::filesystem::path UploadRig::data_dir() const { return home / "data" / kAppIdentifier; }

std::string UploadRig::log_text() const { return test::read_file(home / "state" / kAppIdentifier / "recorder.log"); }

void UploadRig::restart() {
  const std::filesystem::path data = home / "data";
  // Answers in place of the environment, so the app does not use the real user's folders; other
  // variables count as unset.
  Folders folders([data, this](const std::string& var) -> std::optional<std::string> {
    if (var == "XDG_DATA_HOME") return data.string();
    if (var == "XDG_STATE_HOME") return (home / "state").string();
    if (var == "HOME") return home.path().string();
    return std::nullopt;
  });
  // The old app must be gone before the new one is built, or both would use the same data folder
  // for a moment.
  app.reset();
  app = std::make_unique<HeadlessApp>(std::move(folders), options_);
}

bool UploadRig::sign_in() {
  keyring_ = std::make_unique<KeyringToken>(token);
  // Without a stored token the running app is left as it is.
  if (!keyring_->stored()) return false;
  options_.token_account = keyring_->account();
  restart();
  return true;
}

std::filesystem::path UploadRig::write_recording(const std::string& name, const std::string& content) {
  auto path = recordings_ / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// The file must already exist, as its size is read here. A session is created on the backend
// first, so the entry carries an id and token the backend issued.
PendingEntry UploadRig::add_entry(const std::filesystem::path& file, bool stopped) {
  auto session = create_session(api, 1.0).value();
  PendingEntry e;
  e.session_id = session.id;
  e.file_path = file.string();
  e.content_type = file.extension() == ".webm" ? "video/webm" : "video/mp4";
  e.size_bytes = std::filesystem::file_size(file);
  e.created_at = log_timestamp(unix_seconds_now());
  e.recording_access_token = session.access_token;
  e.stopped = stopped;
  (void)store().upsert_entry(e);
  return e;
}

// Looked up at each call because restart() replaces the app; a reference should not be kept across
// one.
PendingStore& UploadRig::store() { return app->app().state<PendingStore>(); }

UploadServices UploadRig::services(UploadSettings settings) {
  App& a = app->app();
  return UploadServices{url + "/", api, a.state<Uploads>(), a.state<Recorder>(), store(), settings, a.runtime()};
}

UploadTarget UploadRig::target(const std::string& id) { return find_pending_for_upload(app->app(), id).value(); }

}  // namespace vardel::test
