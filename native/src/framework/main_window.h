#pragma once
// The three window operations the rest of the program uses. Best effort, any thread.
#include <chrono>
#include <memory>

#include "framework/host.h"

namespace vardel {

class App;

// The window "main" with its web view, if it exists.
std::shared_ptr<MainWindow> main_webview_window(App& app);
// Unminimise, show, focus, in this order; every failure ignored.
void present_main_window(App& app);
void conceal_main_window(App& app);
// After conceal_main_window: waits until the window is off the screen, at most bound; at once
// when there is no window or it was not on a screen.
void await_main_window_gone(App& app, std::chrono::milliseconds bound);

}  // namespace vardel
