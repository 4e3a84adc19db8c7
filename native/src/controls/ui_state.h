#pragma once
// The desktop controls' side of the refresh hook: UiState and refresh_controls are
// framework/ui_state.h's; app/ connects update_controls to it at start-up.
#include "framework/ui_state.h"

namespace vardel {

class App;

// Brings the desktop controls (tray, menu, pause shortcut) in line with the application's
// state. Best effort: reports nothing.
void update_controls(App& app);

// Clears the busy flag (when UiState is registered) and refreshes the controls.
void reset_busy_and_refresh(App& app);

}  // namespace vardel
