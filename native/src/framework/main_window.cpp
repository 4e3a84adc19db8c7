#include "framework/main_window.h"

#include "framework/app.h"
#include "framework/desktop_controls.h"

namespace vardel {

std::shared_ptr<MainWindow> main_webview_window(App& app) { return app.host().main_window(); }

void present_main_window(App& app) {
  auto w = main_webview_window(app);
  if (!w) return;
  w->unminimize();
  w->show();
  w->focus();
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
