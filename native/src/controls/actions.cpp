/*
 * Routes menu picks and tray clicks into the same functions that the shortcuts call, so each
 * action behaves alike wherever it comes from. A pause toggle has two halves: the handler chooses
 * the action from the current phase, and a spawned task carries it out and refreshes the controls
 * whatever the outcome. The phase can change between the halves, so the task accepts being
 * refused.
 */
#include "controls/actions.h"

#include <cstdio>
#include <cstdlib>

#include "controls/stop_actions.h"
#include "controls/ui_state.h"
#include "framework/app.h"
#include "core/log.h"
#include "framework/main_window.h"
#include "recording/pause_resume.h"
#include "recording/recorder.h"
#include "updater/update_status.h"
#include "updater/updater.h"

namespace vardel {

namespace {
const char* action_name(ToggleAction a) { return a == ToggleAction::Pause ? "Pause" : "Resume"; }
}  // namespace

void emit_start_requested(App& app) {
  const bool busy = app.state<UiState>().busy.load();
  if (recorder_phase(app) != RecorderPhase::Idle) return;
  if (!busy) present_main_window(app);
  app.emit("app://start-requested", nullptr);
}

void toggle_pause_from_shortcut(App& app) {
  // Idle, Starting and Stopping leave this at Ignore, and then no task is spawned.
  ToggleAction action = ToggleAction::Ignore;
  switch (recorder_phase(app)) {
    case RecorderPhase::Recording: action = ToggleAction::Pause; break;
    case RecorderPhase::Paused: action = ToggleAction::Resume; break;
    default: break;
  }
  if (action == ToggleAction::Ignore) return;
  (void)app.runtime().spawn([&app, action](std::stop_token) { toggle_pause_task(app, action); });
}

void toggle_pause_task(App& app, ToggleAction action) {
  if (action != ToggleAction::Ignore) {
    auto r = action == ToggleAction::Pause ? recorder_pause(app) : recorder_resume(app);
    // These two codes are the expected result of the recorder moving on after the action was
    // chosen, so they stay silent. Other failures are logged, and a failed resume also reaches the
    // page as an event.
    if (!r && r.error().code != "not_recording" && r.error().code != "busy") {
      log_line(app, std::string(action_name(action)) + " failed: " + r.error().code);
      if (action == ToggleAction::Resume) emit_error_event(app, "recording://resume-failed", r.error());
    }
  }
  refresh_controls(app);
}

void request_app_exit(App& app) {
  if (app.host().request_exit(0)) return;
  // A loop that has ended is already on its way out: its shutdown, or the restart it was asked
  // for, finishes the process.
  if (app.host().loop_ended()) return;
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output has to
  // be written first.
  std::fflush(nullptr);
  std::_Exit(0);
}

void on_menu_event(App& app, const std::string& id) {
  if (id == "start") {
    emit_start_requested(app);
  } else if (id == "pause") {
    toggle_pause_from_shortcut(app);
  } else if (id == "stop") {
    request_stop(app);
  } else if (id == "open") {
    present_main_window(app);
  } else if (id == "quit") {
    request_app_exit(app);
  } else if (id == "update") {
    auto ui = app.try_state<UiState>();
    // A UiState that is not registered yet counts as not busy.
    const bool busy = ui && ui->busy.load();
    if (has_ready_update(app.state<Updates>())) {
      // On success the restart follows; a failure reaches the page through the update status.
      if (!install_update_or_report(app, busy)) present_main_window(app);
    } else {
      present_main_window(app);
      (void)app.runtime().spawn([&app](std::stop_token stop) { check_and_download_update(app, stop); });
    }
  }
}

void on_tray_icon_event(App& app, const TrayIconEvent& e) {
  if (e.kind != TrayIconEvent::Kind::Click || e.button != TrayIconEvent::Button::Left ||
      e.state != TrayIconEvent::ButtonState::Up)
    return;
  // The phase must be exactly Recording: a click while paused does nothing here, unlike the
  // start/stop shortcut, which also stops a paused recording.
  if (recorder_phase(app) == RecorderPhase::Recording) request_stop(app);
}

}  // namespace vardel
