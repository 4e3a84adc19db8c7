/*
 * Moves the stop off the caller's thread of control: after a quick phase check, a spawned task
 * stops the recorder, refreshes the controls, emits one event at most and presents the window
 * last.
 */
#include "recording/stop_request.h"

#include "framework/app.h"
#include "framework/main_window.h"
#include "framework/ui_state.h"
#include "recording/lifecycle.h"

namespace vardel {

void request_stop(App& app, Asker asker) {
  RecorderPhase phase = recorder_phase(app);
  // The phase can change before the task runs, so recorder_stop can still answer not_recording or
  // busy; those results stay silent below.
  if (phase != RecorderPhase::Recording && phase != RecorderPhase::Paused) return;
  app.runtime().spawn([&app, asker](std::stop_token) {
    auto result = recorder_stop(app);
    refresh_controls(app);
    if (result) {
      emit_recording_stopped(app, result);
    } else if (result.error().code != "not_recording" && result.error().code != "busy") {
      emit_error_event(app, "recording://stop-failed", result.error());
    }
    present_main_window(app, asker);
  });
}

void emit_error_event(App& app, const std::string& event, const AppError& error) {
  app.emit(event, Json{{"code", error.code}, {"message", error.message}});
}

}  // namespace vardel
