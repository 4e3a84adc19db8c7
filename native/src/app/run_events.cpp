#include "app/run_events.h"

#include "controls/actions.h"
#include "controls/stop_actions.h"
#include "controls/ui_state.h"
#include "framework/app.h"
#include "framework/main_window.h"
#include "updater/updater.h"

namespace vardel {

namespace {
// Only a running, paused or stopping recording holds an exit back, and only the first time: the
// recording is stopped and saved first, then the quit task exits.
void hold_back_exit(App& app, RunEvent& event) {
  auto& quit = app.state<QuitState>();
  if (quit.quit_in_progress.load()) return;
  RecorderPhase phase = recorder_phase(app);
  if (phase == RecorderPhase::Idle || phase == RecorderPhase::Starting) return;
  quit.quit_in_progress.exchange(true);
  if (event.exit_code != kRestartExitCode) event.prevent = true;
  app.runtime().spawn([&app, phase](std::stop_token stop) { stop_then_quit_task(app, phase, stop); });
}

// With a tray the window only hides: the tray brings it back. Without one nothing would, so
// closing quits while nothing is going on, and otherwise minimises the window.
void close_main_window(App& app) {
  if (app.host().controls().tray_shown()) {
    conceal_main_window(app);
    return;
  }
  auto ui = app.try_state<UiState>();
  const bool busy = ui && ui->busy.load();
  if (!busy && recorder_phase(app) == RecorderPhase::Idle) request_app_exit(app);
  else conceal_main_window(app);
}
}  // namespace

void on_run_event(App& app, RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::Exit:
      recorder_final_exit(app);
      // A check still running ends now; an update downloaded earlier is installed as the
      // application quits (the result does not matter here: a failure is in the log).
      stop_update_checks(app);
      if (app.try_state<Updates>()) (void)install_ready_update(app);
      break;
    case RunEvent::Kind::ExitRequested:
      hold_back_exit(app, event);
      break;
    case RunEvent::Kind::WindowCloseRequested:
      if (event.label == "main") {
        event.prevent = true;
        close_main_window(app);
      }
      break;
    case RunEvent::Kind::WindowDestroyed:
      if (event.label == "main") reset_busy_and_refresh(app);
      break;
    case RunEvent::Kind::Reopen:
      present_main_window(app);
      break;
    default:
      break;
  }
}

}  // namespace vardel
