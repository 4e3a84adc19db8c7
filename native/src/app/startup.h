#pragma once
// Start-up: run() registers the configuration and the managed state, installs the dispatcher,
// the set-up hook and the page-load hook, and runs the host's event loop.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/host.h"
#include "updater/updater_settings.h"

namespace vardel {

class App;

struct RunOptions {
  // Replace the compiled-in base URLs (the driver's --backend, --gateway, --frontend).
  std::optional<std::string> backend_url;
  std::optional<std::string> gateway_url;
  std::optional<std::string> frontend_url;
  // Where the sidecar executables are looked up (the driver's --sidecar-dir); the executable's
  // folder when none.
  std::optional<std::filesystem::path> sidecar_dir;
  // The keyring account of the desktop token (the driver's --token-account), so parallel
  // test runs keep apart; "desktop-token" when none.
  std::optional<std::string> token_account;
  // How long the keyring's password prompt waits for the person (the driver's
  // --keyring-person-ms, for tests); a minute when none.
  std::optional<std::chrono::milliseconds> keyring_person;
  // The updater's test overrides (the driver's --update-* and --app-dir).
  UpdaterOverrides updater;
};

// Runs the program on host until its event loop ends; returns the exit code.
int run(Host& host, const RunOptions& options = {});

// Registers everything that run() registers before the loop starts (config, state), for
// tests that drive the pieces without an event loop.
void register_run_state(App& app, const RunOptions& options);

// The set-up hook, once the event loop is ready.
Result<void> setup_app(App& app, const RunOptions& options = {});

// A second launch: brings the main window forward; its arguments and folder have no effect.
void single_instance_callback(App& app, const std::vector<std::string>& args, const std::string& cwd);

void on_main_page_load(App& app, const std::string& webview_label, PageLoad event);

}  // namespace vardel
