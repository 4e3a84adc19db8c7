// The desktop services of the GTK host: the URL opener (GIO's default handler), revealing a
// file in the file manager and desktop notifications (both over the session D-Bus).
#include <gio/gio.h>

#include <filesystem>

#include "framework/gtk/gobject.h"
#include "framework/gtk/gtk_host.h"

namespace vardel::gtk {

namespace {

constexpr int kDbusTimeoutMs = 5000;

Result<void> call_session_bus(const char* name, const char* path, const char* iface, const char* method,
                              GVariant* params) {
  GErrorOut err;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return framework_error("no session bus: " + err.message());
  }
  GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), name, path, iface, method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, err.out()));
  if (!reply) return framework_error(std::string(method) + " failed: " + err.message());
  return ok();
}

}  // namespace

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

Result<void> GtkHost::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return framework_error("cannot reveal " + path.string() + ": " + ec.message());
  GErrorOut err;
  GCharPtr uri(g_filename_to_uri(canonical.c_str(), nullptr, err.out()));
  if (!uri) return framework_error("cannot reveal " + canonical.string() + ": " + err.message());
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.get());
  return call_session_bus("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""));
}

Result<void> GtkHost::notify(const std::string& title, const std::string& body) {
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Vardel Recorder", 0u, "", title.c_str(), body.c_str(), &actions,
                                   &hints, -1);
  return call_session_bus("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          "org.freedesktop.Notifications", "Notify", params);
}

}  // namespace vardel::gtk
