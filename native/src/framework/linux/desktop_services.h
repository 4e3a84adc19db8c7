#pragma once
// The desktop notification (libnotify) and the file manager's reveal
// (org.freedesktop.FileManager1.ShowItems on the session D-Bus), for the desktop host.
//
// Threads: any; each call blocks until the session bus answered (at most 5 s).
#include <filesystem>
#include <string>

#include "core/app_error.h"
#include "framework/host.h"

namespace vardel::linux_desktop {

// Shows a notification with the title and body from the application app_name whose desktop
// entry and themed icon are both named app_id: the icon goes as the notification's application
// icon and the entry as its "desktop-entry" hint, so the server shows the program's icon (and may
// group its notifications under the program). Everything else is at the server's defaults.
Result<void> show_notification(const std::string& app_name, const std::string& app_id, const std::string& title,
                               const std::string& body);

// Asks the file manager to open the file's folder with the file selected. The path is made
// canonical and absolute first; a path that cannot be is a failure.
Result<void> reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace vardel::linux_desktop
