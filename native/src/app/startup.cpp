#include "app/startup.h"

#include <cstdio>

#include "api/api_client.h"
#include "app/commands.h"
#include "app/run_events.h"
#include "auth/auth_setup.h"
#include "capture/permissions/microphone_check.h"
#include "capture/process/capture_args.h"
#include "config/app_config.h"
#include "controls/shortcuts.h"
#include "controls/tray.h"
#include "controls/ui_state.h"
#include "core/log.h"
#include "framework/app.h"
#include "framework/blueprint.h"
#include "framework/dispatcher.h"
#include "framework/main_window.h"
#include "framework/sidecar.h"
#include "pending/pending_store.h"
#include "recording/recorder.h"
#include "recording/recovery.h"
#include "updater/update_status.h"
#include "updater/updater.h"
#include "upload/upload_commands.h"
#include "upload/uploads.h"

namespace vardel {

void register_run_state(App& app, const RunOptions& o) {
  app.states().manage_once<Sidecar>(app.host().make_sidecar(o.sidecar_dir));
  auto config = std::make_shared<AppConfig>(AppConfig::from_build(o.backend_url, o.gateway_url, o.frontend_url));
  app.states().manage_once(std::move(config));
  app.states().manage_once(std::make_shared<Recorder>());
  app.states().manage_once(std::make_shared<UiState>());
  app.states().manage_once(std::make_shared<ControlsHook>(ControlsHook{update_controls}));
  app.states().manage_once(std::make_shared<Updates>());
  register_updater(app, o.updater);
  app.states().manage_once(std::make_shared<EncoderCell>());
  app.states().manage_once(std::make_shared<QuitState>());
  app.states().manage_once(std::make_shared<MicrophoneCheck>());
}

Result<void> setup_app(App& app, const RunOptions& options) {
  // Later steps read what earlier ones registered: the order is binding.
  const AppConfig config = app.state<AppConfig>();
  auto api = build_api_client(config.backend_url, std::nullopt);
  if (!api) return std::move(api).error();
  KeyringBounds keyring;
  if (options.keyring_person) keyring.person = *options.keyring_person;
  register_auth(app, std::move(api).value(), config.frontend_url,
                make_system_token_store(options.token_account.value_or(kTokenAccount), keyring));
  auto data = app.folders().data_dir();
  if (!data) return framework_error("could not find the application's data folder");
  auto store = std::make_shared<PendingStore>(*data / "pending-recordings.json", *data / "recordings");
  store->set_log([&app](std::string_view message) { log_line(app, message); });
  app.manage(std::move(store));
  if (auto r = build_uploads(app, config); !r) return r;
  // The tray, then the start/stop shortcut and the registry of the shortcuts.
  if (auto r = build_tray_and_menu(app); !r) return r;
  // A panel that comes or goes changes where the window goes and what its title shows.
  app.host().controls().on_tray_shown_changed([&app](bool) {
    keep_main_window_reachable(app);
    refresh_controls(app);
  });
  register_start_stop_shortcut(app);
  // The update checks: the first 10 s from now, then 6 hours after each.
  spawn_update_loop(app);
  // The microphone's state is read once now, so that the first permission check knows it.
  (void)app.state<MicrophoneCheck>().read(app.runtime(), Millis(0));
  // Recordings an earlier run left behind; a start waits for this (up to 5 s).
  // It settles the encoder choice at its end, before the first recording.
  // Then the parts that an earlier stop could not join are tried again.
  (void)app.runtime().spawn([&app](std::stop_token) {
    startup_recovery_task(app);
    rejoin_kept_recordings(app);
  });
  return ok();
}

void on_main_page_load(App& app, const std::string& webview_label, PageLoad event) {
  if (webview_label != "main" || event != PageLoad::Started) return;
  if (auto ui = app.try_state<UiState>()) ui->busy.exchange(false);
  refresh_controls(app);
}

void single_instance_callback(App& app, const std::vector<std::string>&, const std::string&) {
  present_main_window(app);
}

int run(Host& host, const RunOptions& options) {
  App app(host);
  register_run_state(app, options);

  Dispatcher dispatcher{command_table()};
  register_commands(dispatcher);

  Handlers handlers;
  handlers.invoke = [&](Invocation& inv) { return dispatcher.invoke(app, inv); };
  handlers.setup = [&] { return setup_app(app, options); };
  handlers.page_load = [&](const std::string& label, PageLoad ev) { on_main_page_load(app, label, ev); };
  handlers.run_event = [&](RunEvent& ev) { on_run_event(app, ev); };
  handlers.second_instance = [&](const std::vector<std::string>& args, const std::string& cwd) {
    single_instance_callback(app, args, cwd);
  };

  // The compiled-in configuration is built on a thread of its own for its stack size.
  auto blueprint = build_blueprint_on_startup_thread(embedded_asset_table());
  if (!blueprint) {
    std::fprintf(stderr, "%s\n", blueprint.error().message.c_str());
    return 1;
  }
  handlers.blueprint = std::move(blueprint).value();

  int code = host.run(std::move(handlers));
  app.runtime().shutdown(std::chrono::seconds(5));
  return code;
}

}  // namespace vardel
