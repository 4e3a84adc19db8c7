#include "controls/stop_actions.h"

#include <cstdlib>

#include "controls/ui_state.h"
#include "core/log.h"
#include "framework/app.h"
#include "framework/main_window.h"
#include "recording/lifecycle.h"

namespace vardel {

void request_stop(App& app) {
  RecorderPhase phase = recorder_phase(app);
  if (phase != RecorderPhase::Recording && phase != RecorderPhase::Paused) return;
  app.runtime().spawn([&app](std::stop_token) {
    auto result = recorder_stop(app);
    refresh_controls(app);
    if (result) {
      emit_recording_stopped(app, result);
    } else if (result.error().code != "not_recording" && result.error().code != "busy") {
      app.emit("recording://stop-failed", app_error_to_json(result.error()));
    }
    present_main_window(app);
  });
}

void stop_then_quit_task(App& app, RecorderPhase phase, std::stop_token stop) {
  if (phase == RecorderPhase::Recording || phase == RecorderPhase::Paused) {
    auto result = recorder_stop(app);
    if (!result) log_line(app, "stop before quit failed: " + result.error().code);
  }
  for (int i = 0; i < 300; ++i) {
    if (recorder_phase(app) == RecorderPhase::Idle) break;
    if (!sleep_for(stop, Millis(100))) break;
  }
  if (!app.host().request_exit(0)) std::_Exit(0);
}

}  // namespace vardel
