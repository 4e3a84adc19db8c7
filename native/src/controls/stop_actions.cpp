#include "controls/stop_actions.h"

#include "controls/actions.h"
#include "controls/ui_state.h"
#include "core/log.h"
#include "framework/app.h"
#include "framework/main_window.h"
#include "recording/lifecycle.h"

namespace vardel {

void stop_then_quit_task(App& app, RecorderPhase phase, std::stop_token stop) {
  if (phase == RecorderPhase::Recording || phase == RecorderPhase::Paused) {
    auto result = recorder_stop(app);
    if (!result) log_line(app, "stop before quit failed: " + result.error().code);
  }
  for (int i = 0; i < 300; ++i) {
    if (recorder_phase(app) == RecorderPhase::Idle) break;
    // Stopped by the runtime's shutdown: the program is ending already and must not be cut short.
    if (!sleep_for(stop, Millis(100))) return;
  }
  request_app_exit(app);
}

}  // namespace vardel
