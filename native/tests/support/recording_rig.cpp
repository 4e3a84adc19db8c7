/*
 * Runs a headless recorder in a temporary home against a test backend. The constructor brings the
 * backend up first, since its URL and token feed the program's options and the client source, then
 * lets prepare fill the data folder, and starts the program last. The helpers afterwards read what
 * that run left: log, events, backend requests, media files. app_ is the last member declared, so
 * it is destroyed before the backend and the folders it uses.
 */
#include "support/recording_rig.h"

#include <fstream>

#include "api/api_client.h"
#include "support/process.h"

namespace vardel::test {

namespace fs = std::filesystem;

RecordingRig::RecordingRig(std::optional<fs::path> sidecar_dir, std::function<void(const fs::path&)> prepare,
                           std::string data_home)
    : data_home_(std::move(data_home)) {
  service_.listen();
  fake_ = std::make_unique<devservice::FakeBackend>(service_);
  token_ = fake_->issue_token();
  options_.backend_url = service_.url();
  options_.sidecar_dir = sidecar_dir;
  if (prepare) {
    fs::create_directories(data_dir());
    prepare(data_dir());
  }
  restart();
}

void RecordingRig::restart() {
  const fs::path home = home_.path();
  // Both names are captured by value, so the lookup does not depend on the rig. Other variables
  // come back unset and cannot leak in from the real environment.
  Folders folders([home, data_home = data_home_](const std::string& var) -> std::optional<std::string> {
    if (var == "XDG_DATA_HOME") return (home / data_home).string();
    if (var == "XDG_STATE_HOME") return (home / "state").string();
    if (var == "HOME") return home.string();
    return std::nullopt;
  });
  // The old program has to be gone first: assigning alone would build the new one while the old
  // still held the same folders.
  app_.reset();
  app_ = std::make_unique<HeadlessApp>(std::move(folders), options_);
}

RecordingClientSource RecordingRig::client_source() const {
  std::string url = service_.url();
  std::string token = token_;
  // Holds copies of the URL and token, so it stays usable apart from the rig.
  return [url, token]() -> Result<ApiClient> { return build_api_client(url, token); };
}

Result<StartedRecording> RecordingRig::start(const std::string& display_id, std::optional<std::string> mic_id) {
  return start_recording_task(app_->app(), client_source(), display_id, mic_id, false);
}

std::string RecordingRig::log_text() const {
  std::ifstream in(home_.path() / "state/io.vardel.recorder/recorder.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool RecordingRig::wait_recorded(double ms, std::chrono::milliseconds timeout) {
  return app_->wait_events(
      [ms](const std::vector<Json>& events) {
        for (const auto& e : events)
          if (e["event"] == "recording://tick" && e["payload"]["elapsed_ms"].get<double>() >= ms) return true;
        return false;
      },
      timeout);
}

std::vector<std::string> RecordingRig::backend_calls() const {
  std::vector<std::string> out;
  for (const auto& c : service_.requests()) out.push_back(c.method + " " + c.path);
  return out;
}

Probe probe_file(const fs::path& file) {
  auto r = run_process({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "json",
                        file.string()},
                       "");
  Probe p;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  // Unparsable output leaves the defaults: no codecs and a duration of -1.
  if (j.is_discarded()) return p;
  for (const auto& s : j.value("streams", nlohmann::json::array())) p.codecs.push_back(s.value("codec_name", ""));
  if (j.contains("format") && j["format"].contains("duration"))
    p.duration_s = std::stod(j["format"]["duration"].get<std::string>());
  return p;
}

}  // namespace vardel::test
