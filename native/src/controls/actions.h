#pragma once
// What the shortcuts, the tray icon and the tray menu do. Thin: each decides from the
// recorder's phase at that moment, runs the engine's long operations as runtime tasks, reports
// failures to the page as events and refreshes the tray.
//
// Threads: the handlers run on the UI thread; the tasks they spawn report through events, the
// log and the tray only.
#include <string>

#include "framework/desktop_controls.h"
#include "core/app_error.h"

namespace vardel {

class App;

enum class ToggleAction { Pause, Resume, Ignore };

// Idle and not busy: brings the window forward and emits "app://start-requested"; idle and
// busy: emits only (the page cancels its countdown); otherwise nothing.
void emit_start_requested(App& app);

// Recording: spawns toggle_pause_task(Pause); paused: (Resume); any other phase: nothing.
void toggle_pause_from_shortcut(App& app);
void toggle_pause_task(App& app, ToggleAction action);

void on_menu_event(App& app, const std::string& id);
// A left click, on the button's release, while recording stops the recording; nothing else acts.
void on_tray_icon_event(App& app, const TrayIconEvent& event);

// Asks the application to exit with code 0 through the event loop (the run-event handler
// sees the request). Only when no event loop can take the request, and none has run to its
// end (its shutdown or a restart is then under way), the process ends at once with code 0.
void request_app_exit(App& app);

}  // namespace vardel
