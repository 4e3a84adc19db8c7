// The desktop services of the GTK host: the URL opener (GIO's default handler), and the reveal
// and notification of the Linux layer.
#include <gio/gio.h>

#include "framework/gtk/gobject.h"
#include "framework/gtk/gtk_host.h"
#include "framework/linux/desktop_services.h"

namespace vardel::gtk {

Result<void> GtkHost::open_url(const std::string& url) {
  // The launch may need the main context (D-Bus activation), so it runs on the UI thread.
  auto r = post_and_wait(*this, [url]() -> Result<void> {
    GErrorOut err;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, err.out()))
      return framework_error("cannot open " + url + ": " + err.message());
    return ok();
  });
  if (!r) return framework_error("cannot open " + url + ": the event loop is gone");
  return *r;
}

Result<void> GtkHost::reveal(const std::filesystem::path& path) { return linux_desktop::reveal_in_file_manager(path); }

Result<void> GtkHost::notify(const std::string& title, const std::string& body) {
  return linux_desktop::show_notification(handlers_.blueprint ? handlers_.blueprint->manifest.product_name
                                                              : std::string("Vardel Recorder"),
                                          title, body);
}

}  // namespace vardel::gtk
