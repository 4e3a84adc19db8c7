#include "lib/run_events.h"

#include "controls/ui_state.h"
#include "framework/app.h"
#include "lib/main_window.h"

namespace vardel {

void on_run_event(App& app, RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::Exit:
      // Tear-down: the recorder's live run and active recording are ended here once the
      // recorder is registered.
      break;
    case RunEvent::Kind::ExitRequested:
      // Hold-back rule: only a running, paused or stopping recording holds an exit back.
      break;
    case RunEvent::Kind::WindowCloseRequested:
      if (event.label == "main") {
        event.prevent = true;
        conceal_main_window(app);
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
