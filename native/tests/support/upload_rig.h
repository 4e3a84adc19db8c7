#pragma once
// An application on the headless host wired to the test service's backend and gateway, with a
// signed-in API client and helpers that put recordings into the pending store.
#include <filesystem>
#include <memory>
#include <string>

#include "api/api_client.h"
#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "devservice/fake_gateway.h"
#include "pending/pending_store.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"
#include "upload/upload_procedure.h"

namespace vardel::test {

// size bytes of a repeating, position-dependent pattern (parts out of order show up).
std::string patterned_bytes(std::size_t size);

class UploadRig {
 public:
  UploadRig();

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
};

}  // namespace vardel::test
