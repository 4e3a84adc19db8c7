#pragma once
// UiState: the page's busy flag. Set by the page, cleared when the main page starts loading or
// the main window is destroyed. Read without a lock.
#include <atomic>

namespace vardel {

class App;

struct UiState {
  std::atomic<bool> busy{false};
};

// Brings the desktop controls (tray, menu, pause shortcut) in line with the application's
// state. Best effort: reports nothing.
void refresh_controls(App& app);

// Clears the busy flag (when UiState is registered) and refreshes the controls.
void reset_busy_and_refresh(App& app);

}  // namespace vardel
