// The page's recording commands, and the shell's commands that read the recorder or the
// permissions.
#include "capture/permissions/microphone_check.h"
#include "capture/permissions/permissions.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "framework/ui_state.h"
#include "recording/lifecycle.h"

namespace vardel {

namespace {
// The microphone waits for its reading at most mic_wait, and otherwise reads as it last did.
Permissions current_permissions(App& app, Millis mic_wait) {
  auto rec = app.try_state<Recorder>();
  Permissions p;
  p.screen = check_screen_permission();
  p.microphone = app.state<MicrophoneCheck>().read(app.runtime(), mic_wait);
  p.input_monitoring = check_input_monitoring_permission(rec && rec->clicks_unavailable.load());
  return p;
}
}  // namespace

void register_start_command(Dispatcher& d);

void register_recording_commands(Dispatcher& d) {
  register_start_command(d);
  d.add("stop_recording", [](App& app, const Args&) -> Result<Json> {
    auto stopped = recorder_stop(app);
    refresh_controls(app);
    emit_recording_stopped(app, stopped);
    if (!stopped) return stopped.error();
    return stopped_recording_to_json(*stopped);
  });

  d.add("cancel_recording", [](App& app, const Args&) -> Result<Json> {
    auto r = cancel_recording_task(app);
    refresh_controls(app);
    if (!r) return r.error();
    return Json(nullptr);
  });

  d.add("recording_status", [](App& app, const Args&) -> Result<Json> {
    return recording_status_to_json(recorder_snapshot(app.state<Recorder>()));
  });

  // On the main thread: a sound server that does not answer must not hold the window.
  d.add("check_permissions", [](App& app, const Args&) -> Result<Json> {
    return permissions_to_json(current_permissions(app, kMicrophoneCheckWait));
  });

  // This system shows no permission prompts: the request reads the states again, as a task
  // that waits for the sound server's answer as long as the reading may take.
  d.add("request_permission", [](App& app, const Args& args) -> Result<Json> {
    (void)permission_kind_arg(args);
    return permissions_to_json(current_permissions(app, kMicrophoneReadLimit));
  });

  d.add("open_permission_settings", [](App& app, const Args& args) -> Result<Json> {
    if (auto r = open_permission_settings(app, permission_kind_arg(args)); !r) return r.error();
    return Json(nullptr);
  });

  d.add("relaunch_app", [](App& app, const Args&) -> Result<Json> {
    const AppError busy{"busy", "Finish the recording or upload first, then reopen Vardel Recorder."};
    if (recorder_phase(app) != RecorderPhase::Idle) return busy;
    if (app.state<UiState>().busy.load()) return busy;
    app.host().request_restart();
    return Json(nullptr);
  });
}

}  // namespace vardel
