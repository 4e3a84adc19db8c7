#pragma once
// The self-updater's operations that the desktop controls call.
//
// Threads: check_and_download_update runs as a runtime task; install_update_or_report on the
// UI thread (the tray menu, the install command).
#include <stop_token>

#include "core/app_error.h"

namespace vardel {

class App;

// One check for a newer release, and its download when there is one.
void check_and_download_update(App& app, std::stop_token stop);

// Installs the downloaded update and asks for the restart. "busy" while the page is busy or the
// recorder is not idle; "update_failed" when the installation fails.
Result<void> install_update_or_report(App& app, bool busy);

}  // namespace vardel
