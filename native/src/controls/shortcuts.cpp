/*
 * Registers the two global shortcuts and turns their presses into recorder actions. The start/stop
 * result is fixed once in ShortcutRegistry, while the pause shortcut follows the recorder's phase
 * each time pause_shortcut_step runs. Those steps are coalesced, so PauseState needs no lock of
 * its own, and an atomic mirror carries its outcome to the status command. The registry has to be
 * managed before that command is served.
 */
#include "controls/shortcuts.h"

#include "controls/actions.h"
#include "controls/stop_actions.h"
#include "framework/app.h"
#include "framework/desktop_controls.h"
#include "framework/dispatcher.h"
#include "framework/host.h"
#include "core/log.h"
#include "recording/recorder.h"

namespace vardel {

namespace {

Result<void> register_accelerator(App& app, const char* text, void (*handler)(App&, KeyState)) {
  auto accel = parse_accelerator(text);
  if (!accel) return std::move(accel).error();
  // The stored callback keeps a reference to app, so app must outlive the registration.
  return app.host().controls().register_shortcut(*accel, [&app, handler](KeyState s) { handler(app, s); });
}

// One run of the step (one at a time).
void pause_step_locked(App& app, ShortcutRegistry& reg) {
  ShortcutRegistry::PauseState& p = reg.pause;
  const RecorderPhase phase = recorder_phase(app);
  if (phase == RecorderPhase::Recording || phase == RecorderPhase::Paused) {
    // Either flag ends the step: the shortcut is already held, or it was refused earlier in this
    // recording. Without the second test every refresh would try again and repeat the log line and
    // the event.
    if (p.pause_registered || p.pause_unavailable) return;
    if (register_accelerator(app, kPauseAccelerator, &on_pause_shortcut)) {
      p.pause_registered = true;
      reg.pause_registered_mirror.store(true);
      return;
    }
    p.pause_unavailable = true;
    reg.pause_registered_mirror.store(p.pause_registered);
    log_line(app, "pause shortcut is taken by another app");
    app.emit("recording://pause-shortcut-unavailable", nullptr);
    return;
  }
  // At most one of the two flags is ever set, because the check above returns before a second
  // could be. Leaving a recording therefore has one thing to undo: release the shortcut, or forget
  // the refusal so that the next recording tries again.
  if (p.pause_registered) {
    if (auto accel = parse_accelerator(kPauseAccelerator)) (void)app.host().controls().unregister_shortcut(*accel);
    p.pause_registered = false;
    reg.pause_registered_mirror.store(false);
  } else {
    p.pause_unavailable = false;
  }
}

}  // namespace

void register_start_stop_shortcut(App& app) {
  bool registered = static_cast<bool>(register_accelerator(app, kStartStopAccelerator, &on_start_stop_shortcut));
  if (!registered) log_line(app, "global shortcut is taken by another app");
  // Managed even after a refusal, since pause_shortcut_step does nothing without a registry and
  // the pause shortcut would then never be registered.
  app.manage(std::make_shared<ShortcutRegistry>(registered));
}

void pause_shortcut_step(App& app) {
  auto reg = app.try_state<ShortcutRegistry>();
  if (!reg) return;
  // A stop's last refresh must not leave the pause shortcut held while idle: no step is missed.
  run_coalesced(reg->pause_steps, [&] { pause_step_locked(app, *reg); });
}

Json shortcut_status_json(const ShortcutRegistry& reg, bool tray_shown) {
  return Json{{"accelerator", kStartStopAccelerator},          {"label", kStartStopLabel},
              {"registered", reg.registered},                  {"pause_accelerator", kPauseAccelerator},
              {"pause_label", kPauseLabel},                    {"pause_registered", reg.pause_registered_mirror.load()},
              {"tray_shown", tray_shown}};
}

void register_shortcut_status_command(Dispatcher& d) {
  d.add("shortcut_status", [](App& app, const Args&) -> Result<Json> {
    return shortcut_status_json(app.state<ShortcutRegistry>(), app.host().controls().tray_shown());
  });
}

void on_start_stop_shortcut(App& app, KeyState state) {
  if (state != KeyState::Pressed) return;
  // A press while paused stops the recording and does not resume it. Presses during Starting and
  // Stopping are dropped.
  switch (recorder_phase(app)) {
    case RecorderPhase::Idle: emit_start_requested(app); break;
    case RecorderPhase::Recording:
    case RecorderPhase::Paused: request_stop(app); break;
    case RecorderPhase::Starting:
    case RecorderPhase::Stopping: break;
  }
}

void on_pause_shortcut(App& app, KeyState state) {
  if (state != KeyState::Pressed) return;
  toggle_pause_from_shortcut(app);
}

}  // namespace vardel
