#pragma once
// The body of every upload: file check, a new session where one is needed, the replay of the
// clock data and the stop, grant and init, the parts under the cancel signal, complete, and the
// recording marked uploaded.
//
// Runs inside the upload command's task and blocks it; the part workers are tasks of their
// own. It writes no log line and emits no event: progress goes through the callback, the
// outcome is the result. No lock is held across a wait.
#include <memory>
#include <stop_token>
#include <string>

#include "api/api_client.h"
#include "core/app_error.h"
#include "framework/runtime/runtime.h"
#include "upload/part_workers.h"
#include "upload/targets.h"

namespace vardel {

class Recorder;
class PendingStore;

struct UploadedRecording {
  std::string id;
  std::string session_id;
  std::string project_id;
  std::string project_url;
  std::string file_path;
};
Json uploaded_recording_to_json(const UploadedRecording& r);

struct UploadServices {
  std::string frontend_url;
  ApiClient api;  // carries the desktop token
  Uploads& uploads;
  Recorder& recorder;
  PendingStore& store;
  UploadSettings settings;
  Runtime& runtime;  // the part workers run here
};

Result<UploadedRecording> upload_recording_file(UploadTarget target, const UploadServices& services,
                                                const std::string& id, std::shared_ptr<const ProgressCallback> progress,
                                                UploadCancelReader& cancel, bool as_new, std::stop_token stop);

}  // namespace vardel
