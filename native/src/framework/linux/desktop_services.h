#pragma once
// The desktop notification (libnotify) and the file manager's reveal
// (org.freedesktop.FileManager1.ShowItems on the session D-Bus, else the folder in the default
// application for folders), for the desktop host.
//
// Threads: the notification from any thread; it blocks until the server answered. The reveal
// blocks nothing: it asks the bus and launches through the calling thread's main context (the
// thread-default one, else GLib's global one), which must go on running for it to end; the
// desktop host reveals on its UI thread, whose loop is the window's.
#include <gio/gio.h>

#include <filesystem>
#include <functional>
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

// The end of a reveal: the file manager took the request, or the folder's application was
// started, or the failure of both.
using RevealDone = std::function<void(Result<void>)>;

// Asks the file manager to open the file's folder with the file selected. Where no file manager
// answers (none on the bus, or one that gives no answer in 5 s), opens that folder with the
// desktop's default application for folders ("inode/directory", as `gio open` does), started
// with the launch context (GIO's default for none). The path is made canonical and absolute
// first; a path that cannot be is a failure, and so is a folder that no application opened.
// Returns at once; done runs exactly once, from the calling thread's main context (at once when
// the path cannot be made canonical), at the latest 15 s after the call.
void reveal_in_file_manager(const std::filesystem::path& file, GAppLaunchContext* context, RevealDone done);

}  // namespace vardel::linux_desktop
