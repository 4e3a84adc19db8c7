// The desktop services of the GTK host: the URL opener (GIO's default handler), and the reveal
// and notification of the Linux layer. What the host starts is started without the web engine's
// own environment.
#include <gio/gio.h>

#include <optional>

#include "framework/folders.h"
#include "framework/gtk/gobject.h"
#include "framework/gtk/gtk_host.h"
#include "framework/gtk/page_view.h"
#include "framework/linux/desktop_services.h"

namespace vardel::gtk {

Result<void> GtkHost::open_url(const std::string& url) {
  // The launch may need the main context (D-Bus activation), so it runs on the UI thread.
  auto r = post_and_wait(*this, [url]() -> Result<void> {
    GErrorOut err;
    GObjectPtr<GAppLaunchContext> context(new_child_launch_context());
    if (!g_app_info_launch_default_for_uri(url.c_str(), context.get(), err.out()))
      return framework_error("cannot open " + url + ": " + err.message());
    return ok();
  });
  if (!r) return framework_error("cannot open " + url + ": the event loop is gone");
  return *r;
}

namespace {
// GNOME's settings program, in a GNOME (or Unity) session only: elsewhere it refuses to run.
std::optional<std::string> gnome_settings_program() {
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return std::nullopt;
  gchar** names = g_strsplit(desktops, ":", -1);
  bool gnome = false;
  for (gchar** n = names; *n; ++n) gnome = gnome || g_strcmp0(*n, "GNOME") == 0 || g_strcmp0(*n, "Unity") == 0;
  g_strfreev(names);
  if (!gnome) return std::nullopt;
  gchar* path = g_find_program_in_path("gnome-control-center");
  if (!path) return std::nullopt;
  std::string found = path;
  g_free(path);
  return found;
}
}  // namespace

Result<void> GtkHost::open_settings_panel(const std::string& panel) {
  auto program = gnome_settings_program();
  if (!program) return framework_error("no settings program of this desktop");
  gchar* argv[] = {program->data(), const_cast<gchar*>(panel.c_str()), nullptr};
  GErrorOut err;
  gchar** env = child_environment();
  bool started = g_spawn_async(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, err.out());
  g_strfreev(env);
  if (!started) return framework_error("cannot start " + *program + ": " + err.message());
  return ok();
}

void GtkHost::reveal(const std::filesystem::path& path, std::function<void(Result<void>)> done) {
  // On the UI thread, whose loop then carries the bus's answer and the folder application's
  // launch (D-Bus activation needs the main context) while the window goes on.
  auto shared = std::make_shared<std::function<void(Result<void>)>>(std::move(done));
  const bool posted = post([path, shared] {
    GObjectPtr<GAppLaunchContext> context(new_child_launch_context());
    linux_desktop::reveal_in_file_manager(path, context.get(), std::move(*shared));
  });
  if (!posted) (*shared)(framework_error("cannot reveal " + path.string() + ": the event loop is gone"));
}

Result<void> GtkHost::notify(const std::string& title, const std::string& body) {
  return linux_desktop::show_notification(
      handlers_.blueprint ? handlers_.blueprint->manifest.product_name : std::string("Vardel Recorder"), kAppIdentifier,
      title, body);
}

}  // namespace vardel::gtk
