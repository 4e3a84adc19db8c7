/*
 * Looks the window up anew through the app's host on each call, and on each turn of the focus
 * poll, so a window that appears or goes away in between is noticed. A missing window is tolerated
 * throughout.
 */
#include "framework/main_window.h"

#include "framework/app.h"
#include "framework/desktop_controls.h"
#include "framework/runtime/runtime.h"

namespace vardel {

std::shared_ptr<MainWindow> main_webview_window(App& app) { return app.host().main_window(); }

void present_main_window(App& app, Asker asker) {
  auto w = main_webview_window(app);
  if (!w) return;
  w->unminimize();
  w->show();
  w->focus(asker);
}

bool main_window_focused_within(App& app, std::stop_token stop, std::chrono::milliseconds bound) {
  // The loop below sleeps between looks, which on the UI thread would stall the window it waits
  // for.
  if (app.host().on_main_thread()) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto w = main_webview_window(app);
    if (w && w->is_focused() == true) return true;
    // Tested after the focus, so a zero bound still gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!sleep_for(stop, std::chrono::milliseconds(100))) return false;
  }
}

void conceal_main_window(App& app) {
  auto w = main_webview_window(app);
  if (!w) return;
  if (app.host().controls().tray_shown()) w->hide();
  else w->minimize();
}

void keep_main_window_reachable(App& app) {
  if (app.host().controls().tray_shown()) return;
  auto w = main_webview_window(app);
  if (w && w->is_visible() == false) w->minimize();
}

void await_main_window_gone(App& app, std::chrono::milliseconds bound) {
  if (auto w = main_webview_window(app)) (void)w->wait_hidden(bound);
}

}  // namespace vardel
