#pragma once
// A headless program with its own data and log folders, the test backend on loopback with a
// valid desktop token, and helpers for what the recording tests look at (files, log, store).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "recording/lifecycle.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace vardel::test {

class RecordingRig {
 public:
  // sidecar_dir: where "vardel-ffmpeg" is looked up (the build tree when none). prepare, when
  // given, sees the data folder before the program starts (what an earlier run left there).
  // data_home: the name of the folder (in the rig's home) that stands for XDG_DATA_HOME.
  explicit RecordingRig(std::optional<std::filesystem::path> sidecar_dir = std::nullopt,
                        std::function<void(const std::filesystem::path& data_dir)> prepare = nullptr,
                        std::string data_home = "data");

  HeadlessApp& app() { return *app_; }
  // Ends the program and starts it again on the same folders, as the next start would.
  void restart();
  devservice::DevService& backend() { return service_; }
  // The client source the start uses: the test backend with a valid desktop token.
  RecordingClientSource client_source() const;

  Result<StartedRecording> start(const std::string& display_id = "VARDEL-LEFT",
                                 std::optional<std::string> mic_id = std::string("vardel_quiet"));

  std::filesystem::path data_dir() const { return home_ / data_home_ / "io.vardel.recorder"; }
  std::filesystem::path recordings() const { return data_dir() / "recordings"; }
  std::filesystem::path work_dir() const { return recordings() / ".work"; }
  std::string log_text() const;
  // Waits for a "recording://tick" that reports at least this much recorded time (ms).
  bool wait_recorded(double ms, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Request paths of the backend, with their methods ("POST /api/desktop/sessions").
  std::vector<std::string> backend_calls() const;

 private:
  TempDir home_;
  std::string data_home_;
  devservice::DevService service_;
  std::unique_ptr<devservice::FakeBackend> fake_;
  std::string token_;
  RunOptions options_;
  std::unique_ptr<HeadlessApp> app_;
};

// ffprobe's answer on a file: stream codec names and the container duration in seconds.
struct Probe {
  std::vector<std::string> codecs;
  double duration_s = -1;
};
Probe probe_file(const std::filesystem::path& file);

}  // namespace vardel::test
