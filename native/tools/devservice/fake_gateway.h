#pragma once
// FakeGateway: default handlers on a DevService for the backend's upload grant and the whole
// upload gateway. Parts are written into the upload's file at their place and, at complete,
// checked in part order, so tests can compare the result with the source file. The bytes are
// on disk only (recording_files.h), so that what the service keeps does not add to its
// memory. Scripted replies on the same routes take precedence (dev_service.h).
//
// Routes:
//   POST /api/desktop/sessions/*/upload-grant  bearer + X-Recording-Token -> 200 grant | 401 | 404
//   POST /api/v1/uploads/init      {content_type, file_size, filename, grant, ...} -> 200 | 400 | 403 | 413
//                                  (413 {"error": "File too large. Maximum: 500 MB"} past 524,288,000 bytes;
//                                  400 {"error": "Too many parts: ..."} past max_part_count parts)
//   PUT  /api/v1/uploads/parts     X-Upload-Token, X-Upload-Part-Number, the part's bytes -> 200 {"etag"} | 400
//   POST /api/v1/uploads/complete  {object_key, parts, upload_id, upload_token} -> 200 {"project_id"} | 400
//   POST /api/v1/uploads/abort     {object_key, upload_id, upload_token} -> 204
//   GET  /_dev/gateway             the uploads as JSON (state, sizes, SHA-256 of the result)
//   GET  /projects/*, /projects/*/recording  a completed upload's project page (project_page.h)
//
// Threads: any; the state has its own lock and lives as long as the longest holder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "devservice/state_store.h"

namespace vardel::devservice {

struct FakeGatewayOptions {
  std::uint64_t part_size = 8u << 20;
  std::chrono::milliseconds part_delay{0};  // before each part's reply
  bool etag_in_header = false;              // the etag in an ETag header instead of the body
  // As S3 has it: an upload of more parts (at this part size) is refused at init.
  std::uint64_t max_part_count = 10'000;
  // Where grants and completed uploads are kept across runs (section "gateway", the bytes as
  // recordings/UPLOAD_ID); none: the state in memory, the bytes in a temporary folder that
  // goes with the gateway. An upload still open when the service stops is not kept.
  std::shared_ptr<StateStore> store;
};

struct GatewayUpload {
  std::string upload_id;
  std::string session_id;
  std::string filename;
  std::string content_type;
  std::string project_id;
  std::uint64_t file_size = 0;
  std::uint64_t part_count = 0;
  std::vector<std::uint64_t> part_receipts;  // per part number (index 0 = part 1): PUTs accepted
  bool completed = false;
  bool aborted = false;
  std::filesystem::path file;  // the bytes, once completed
  std::string sha256;          // theirs, hex

  // The bytes read from the file (empty before complete).
  std::string assembled() const;
  Json to_json() const;
};

class FakeGateway {
 public:
  FakeGateway(DevService& service, FakeBackend& backend, FakeGatewayOptions options = {});

  void set_part_size(std::uint64_t part_size);
  void set_part_delay(std::chrono::milliseconds delay);
  void set_max_part_count(std::uint64_t count);
  std::vector<GatewayUpload> uploads() const;
  std::vector<std::string> grants() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vardel::devservice
