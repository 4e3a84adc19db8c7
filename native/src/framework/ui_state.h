#pragma once
// UiState: the page's busy flag. Set by the page, cleared when the main page starts loading or
// the main window is destroyed. Read without a lock.
//
// ControlsHook: how the rooms below the desktop controls announce that what the controls show
// may have changed, without knowing who listens; app/ connects controls/ to it at start-up
// (register_run_state), as core/'s LogFolder does for the log.
#include <atomic>
#include <functional>

namespace vardel {

class App;

struct UiState {
  std::atomic<bool> busy{false};
};

struct ControlsHook {
  std::function<void(App&)> refresh;
};

// Brings the desktop controls (tray, menu, pause shortcut) in line with the application's
// state, through the ControlsHook; nothing while none is connected. Best effort: reports nothing.
void refresh_controls(App& app);

}  // namespace vardel
