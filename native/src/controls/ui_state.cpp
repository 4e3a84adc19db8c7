#include "controls/ui_state.h"

#include "auth/auth.h"
#include "controls/shortcuts.h"
#include "controls/tray.h"
#include "controls/tray_texts.h"
#include "framework/app.h"
#include "framework/desktop_controls.h"
#include "framework/main_window.h"
#include "recording/recorder.h"
#include "updater/update_status.h"

namespace vardel {

namespace {

// Everything is derived afresh, nothing remembered of what was shown before; the errors of
// single operations are ignored so that every other step still runs.
void show_controls(App& app, TrayMenu& menu) {
  const RecordingStatus status = recorder_snapshot(app.state<Recorder>());
  auto auth = app.try_state<Auth>();
  const bool signed_in = auth && auth->shared && auth->shared->signed_in.load();
  auto ui = app.try_state<UiState>();
  const bool busy = ui && ui->busy.load();
  const bool active = status.phase == RecorderPhase::Recording || status.phase == RecorderPhase::Paused;

  DesktopControls& controls = app.host().controls();
  (void)controls.set_item_enabled(menu.start, signed_in && !busy && status.phase == RecorderPhase::Idle);
  (void)controls.set_item_enabled(menu.pause, active);
  (void)controls.set_item_text(menu.pause, status.phase == RecorderPhase::Paused ? "Resume recording" : "Pause recording");
  (void)controls.set_item_enabled(menu.stop, active);
  if (auto updates = app.try_state<Updates>(); updates && menu.update)
    if (auto label = update_menu_label(update_status_snapshot(*updates)))
      (void)controls.set_item_text(*menu.update, *label);

  if (auto tray = controls.tray_by_id(kTrayId)) {
    const TrayLook look = tray_look(status.phase, status.elapsed_ms, status.size_warning);
    // The icon first: panels that draw no title show the state by it alone.
    (void)tray->set_icon(look.icon);
    (void)tray->set_title(look.title);
    (void)tray->set_tooltip(look.tooltip);
    // While recording a click on the icon stops instead of opening the menu.
    (void)tray->set_menu_on_left_click(status.phase != RecorderPhase::Recording);
  }
  if (auto window = main_webview_window(app))
    window->set_title(window_title(status.phase, status.elapsed_ms, controls.tray_shown()));
}

}  // namespace

void update_controls(App& app) {
  pause_shortcut_step(app);
  // TrayMenu is registered right after the tray is built (which then refreshes): before, there
  // is nothing to show anything on, and nothing to ask of the UI thread.
  auto menu = app.try_state<TrayMenu>();
  if (!menu) return;
  // Two refreshes at once would interleave their changes, and an older state could stay shown.
  run_coalesced(menu->refreshes, [&] { show_controls(app, *menu); });
}

void reset_busy_and_refresh(App& app) {
  if (auto ui = app.try_state<UiState>()) ui->busy.exchange(false);
  refresh_controls(app);
}

}  // namespace vardel
