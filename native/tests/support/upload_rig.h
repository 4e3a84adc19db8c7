#pragma once
// An application on the headless host wired to the test service's backend and gateway, with a
// signed-in API client and helpers that put recordings into the pending store.
#include <filesystem>
#include <memory>
#include <functional>
#include <string>

#include "api/api_client.h"
#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "devservice/fake_gateway.h"
#include "pending/pending_store.h"
#include "support/driver_session.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"
#include "upload/upload_procedure.h"

namespace vardel::test {

// size bytes of a repeating, position-dependent pattern (parts out of order show up).
std::string patterned_bytes(std::size_t size);

class UploadRig {
 public:
  // prepare, when given, sees the program's data folder before the program starts (a small
  // file system mounted over it, what an earlier run left there).
  explicit UploadRig(std::function<void(const std::filesystem::path& data_dir)> prepare = nullptr);
  ~UploadRig();

  // Ends the program and starts it again on the same folders, as the next start would.
  void restart();
  // Puts a desktop token of the test backend into the keyring and restarts the program with
  // it, so that the upload commands run signed in; false when the keyring is not there.
  bool sign_in();
  std::filesystem::path data_dir() const;
  std::string log_text() const;

  const std::filesystem::path& recordings() const { return recordings_; }
  // A recording file with that content in the recordings folder.
  std::filesystem::path write_recording(const std::string& name, const std::string& content);
  // A backend session and its pending entry (stopped unless told) for the file.
  PendingEntry add_entry(const std::filesystem::path& file, bool stopped = true);
  PendingStore& store();

  UploadServices services(UploadSettings settings = {});
  // The id's target, resolved as the commands do.
  UploadTarget target(const std::string& id);

  TempDir home;
  devservice::DevService service;
  std::unique_ptr<devservice::FakeBackend> backend;
  std::unique_ptr<devservice::FakeGateway> gateway;
  std::string url;
  std::string token;
  ApiClient api;
  std::unique_ptr<HeadlessApp> app;

 private:
  std::filesystem::path recordings_;
  RunOptions options_;
  std::unique_ptr<KeyringToken> keyring_;
};

}  // namespace vardel::test
