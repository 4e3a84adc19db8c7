#include "controls/ui_state.h"

#include "auth/auth.h"
#include "controls/shortcuts.h"
#include "controls/tray.h"
#include "controls/tray_texts.h"
#include "framework/app.h"
#include "framework/desktop_controls.h"
#include "framework/host.h"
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

// UI thread. A refresh asked for while one is being shown here (from inside a change it makes)
// is shown right after it, from the state as it is then.
void show_controls_on_ui(App& app, TrayMenu& menu) {
  if (menu.showing) {
    menu.show_again = true;
    return;
  }
  menu.showing = true;
  do {
    menu.show_again = false;
    show_controls(app, menu);
  } while (menu.show_again);
  menu.showing = false;
}

}  // namespace

void update_controls(App& app) {
  pause_shortcut_step(app);
  // TrayMenu is registered right after the tray is built (which then refreshes): before, there
  // is nothing to show anything on, and nothing to ask of the UI thread.
  auto menu = app.try_state<TrayMenu>();
  if (!menu) return;
  // The state is read and shown in one go on the UI thread, and the caller waits for it. So
  // refreshes from several threads never interleave, the last one shown read the newest state,
  // and what the caller does next (a stop's "recording://stopped", a command's reply) never
  // overtakes what the tray shows (leaving word for a refresh in progress, as the pause step
  // does, would let the page hear of a stop while the tray still says "Stopping…").
  (void)post_and_wait(app.host(), [&app, menu] {
    show_controls_on_ui(app, *menu);
    return true;
  });
}

void reset_busy_and_refresh(App& app) {
  if (auto ui = app.try_state<UiState>()) ui->busy.exchange(false);
  refresh_controls(app);
}

}  // namespace vardel
