#pragma once
// The two global shortcuts: start/stop, registered once at start-up, and pause/resume, held
// exactly while the recorder records or is paused. ShortcutRegistry records which of them the
// application holds.
#include <atomic>

#include "controls/coalesced.h"
#include "framework/desktop_controls.h"
#include "core/json.h"

namespace vardel {

class App;
class Dispatcher;

inline constexpr const char* kStartStopAccelerator = "CmdOrCtrl+Shift+2";
inline constexpr const char* kPauseAccelerator = "CmdOrCtrl+Shift+1";
inline constexpr const char* kStartStopLabel = "Ctrl+Shift+2";
inline constexpr const char* kPauseLabel = "Ctrl+Shift+1";

// Managed state, registered by register_start_stop_shortcut; lives until the process ends.
struct ShortcutRegistry {
  explicit ShortcutRegistry(bool start_stop_registered) : registered(start_stop_registered) {}

  struct PauseState {
    bool pause_registered = false;   // the application holds the pause shortcut
    bool pause_unavailable = false;  // the last attempt failed; no retry until the recording ends
  };
  // The pause-shortcut steps, one at a time; never waited for.
  Coalescer pause_steps;
  PauseState pause;  // only touched by a step

  const bool registered;  // the start/stop shortcut was registered at start-up
  std::atomic<bool> pause_registered_mirror{false};  // pause.pause_registered, readable at any time
};

// Registers the start/stop shortcut with on_start_stop_shortcut, then ShortcutRegistry with the
// outcome. A refused registration writes "global shortcut is taken by another app" and goes on.
void register_start_stop_shortcut(App& app);

// The pause-shortcut step of refresh_controls: registers the pause shortcut when the recorder
// records or is paused, releases it in any other phase. Skipped until ShortcutRegistry exists.
void pause_shortcut_step(App& app);

// The reply of shortcut_status; reads no lock. Beside the shortcuts it tells whether a panel
// shows the tray icon now ("tray_shown"), so the page names the icon only where there is one.
Json shortcut_status_json(const ShortcutRegistry& registry, bool tray_shown);
void register_shortcut_status_command(Dispatcher& d);

// The handlers (UI thread). Both act on the press only.
void on_start_stop_shortcut(App& app, KeyState state);
void on_pause_shortcut(App& app, KeyState state);

}  // namespace vardel
