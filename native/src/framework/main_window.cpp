#include "framework/main_window.h"

#include "framework/app.h"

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
  if (auto w = main_webview_window(app)) w->hide();
}

void await_main_window_gone(App& app, std::chrono::milliseconds bound) {
  if (auto w = main_webview_window(app)) (void)w->wait_hidden(bound);
}

}  // namespace vardel
