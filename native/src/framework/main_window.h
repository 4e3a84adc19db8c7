#pragma once
// The window operations the rest of the program uses. Best effort, any thread.
//
// Where no panel shows the tray icon, the window is the only way back to the program: it is
// then minimised, never hidden, so that it stays in the task list and the overview.
#include <chrono>
#include <memory>
#include <stop_token>

#include "framework/host.h"

namespace vardel {

class App;

// The window "main" with its web view, if it exists.
std::shared_ptr<MainWindow> main_webview_window(App& app);
// Unminimise, show, focus, in this order; every failure ignored. The program's own request
// comes forward only where the desktop lets it (see MainWindow::focus).
void present_main_window(App& app, Asker asker = Asker::Person);
// After the program's own present_main_window: whether the window has the focus within the
// bound (false at once when stop is requested, or on the UI thread).
bool main_window_focused_within(App& app, std::stop_token stop, std::chrono::milliseconds bound);
// Puts the window out of the way: hidden while the tray is shown, else minimised.
void conceal_main_window(App& app);
// Without a tray, a hidden window is shown minimised (the tray went away while it was hidden).
void keep_main_window_reachable(App& app);
// After conceal_main_window: waits until the window is off the screen, at most bound; at once
// when there is no window or it was not on a screen.
void await_main_window_gone(App& app, std::chrono::milliseconds bound);

}  // namespace vardel
