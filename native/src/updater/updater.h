#pragma once
// The self-updater's operations: the periodic check, the download with its status, and the installation on
// request or at the final exit.
//
// Threads: the loop and the checks run as tasks of the runtime (check_and_download_update
// blocks its caller until the check has ended); set_update_status may be called from any
// thread; install_ready_update and install_update_or_report run on the UI thread (the tray
// item, install_update, the final exit) and install synchronously there.
#include <stop_token>

#include "framework/app.h"
#include "core/app_error.h"
#include "updater/update_status.h"
#include "updater/updater_settings.h"

namespace vardel {

class Dispatcher;

inline constexpr const char* kUpdateCheckFailedText = "Vardel Recorder couldn't check for updates. It will try again later.";
inline constexpr const char* kUpdateInstallFailedText = "The update couldn't be installed. Vardel Recorder will try again later.";
inline constexpr const char* kUpdateBusyText = "Finish the recording or upload first, then restart to update.";
inline constexpr const char* kUpdateFailedText = "The update couldn't be installed. Try again later.";

// Registers UpdaterSettings (from the manifest and the overrides); a build without a usable key,
// or a program whose application folder cannot be replaced (the build tree, a folder of the
// system, a read-only mount), starts Disabled. Called by the start-up right after Updates is
// registered.
void register_updater(App& app, const UpdaterOverrides& overrides);

// Spawns the loop: first check 10 units after the call, then 21,600 units after each check has
// ended (a skipped check counts). Also removes what an interrupted install left. Does nothing
// when updates are disabled, but logs once why the application folder cannot be replaced.
void spawn_update_loop(App& app);

// One check: returns at once (status unchanged) when an update is ready, a check runs, or
// updates are disabled; otherwise Checking, then UpToDate, Downloading with its percent, Ready
// or Failed. The archive's signature is checked when the download ends.
// stop (and the final exit) ends a check that still runs, with Failed.
void check_and_download_update(App& app, std::stop_token stop = {});

// Stores the status and, when it changed, sends "update://status" and refreshes the tray.
void set_update_status(App& app, UpdateStatus status);

// Takes the ready update, checks its signature again and installs it into the application
// folder. False when none was ready or the install failed ("update install failed: {}" logged).
bool install_ready_update(App& app);

// "busy" while the page is busy or the recorder is not idle; otherwise installs the ready
// update and asks for the restart, or sets Failed and answers "update_failed".
Result<void> install_update_or_report(App& app, bool busy);

// Raises the stop of a check that still runs (the final exit).
void stop_update_checks(App& app);

// The commands check_for_update and install_update.
void register_updater_commands(Dispatcher& d);

}  // namespace vardel
