#include "controls/ui_state.h"

#include "framework/app.h"

namespace vardel {

void refresh_controls(App&) {
  // The tray and the pause shortcut are the only controls that follow the state; until they
  // are registered there is nothing to bring in line.
}

void reset_busy_and_refresh(App& app) {
  if (auto ui = app.try_state<UiState>()) ui->busy.exchange(false);
  refresh_controls(app);
}

}  // namespace vardel
