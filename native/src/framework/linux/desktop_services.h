#pragma once
// The desktop notification (libnotify) and the file manager's reveal
// (org.freedesktop.FileManager1.ShowItems on the session D-Bus, else the folder in the default
// application for folders), for the desktop host.
//
// Threads: any; each call blocks until the session bus answered (at most 5 s per call). A
// launched folder application may want the thread's main context (D-Bus activation), so the
// desktop host reveals on its UI thread.
#include <gio/gio.h>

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

// Asks the file manager to open the file's folder with the file selected. Where no file manager
// answers, opens that folder with the desktop's default application for folders
// ("inode/directory", as `gio open` does), started with the launch context (GIO's default for
// none). The path is made canonical and absolute first; a path that cannot be is a failure, and
// so is a folder that no application opened.
Result<void> reveal_in_file_manager(const std::filesystem::path& file, GAppLaunchContext* context = nullptr);

}  // namespace vardel::linux_desktop
