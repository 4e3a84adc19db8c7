#include "framework/linux/desktop_services.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace vardel::linux_desktop {

namespace {

constexpr int kBusTimeoutMs = 5000;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct CharDeleter {
  void operator()(gchar* s) const { g_free(s); }
};

std::string error_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

}  // namespace

Result<void> show_notification(const std::string& app_name, const std::string& app_id, const std::string& title,
                               const std::string& body) {
  static std::mutex init_mu;
  {
    std::lock_guard lock(init_mu);
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return framework_error("libnotify cannot start");
  }
  std::unique_ptr<NotifyNotification, ObjectDeleter> n(
      notify_notification_new(title.c_str(), body.c_str(), app_id.c_str()));
  if (!n) return framework_error("cannot create the notification");
  notify_notification_set_hint_string(n.get(), "desktop-entry", app_id.c_str());
  GError* raw = nullptr;
  if (!notify_notification_show(n.get(), &raw)) {
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    return framework_error("notification not shown: " + error_text(err.get()));
  }
  return ok();
}

namespace {

// org.freedesktop.FileManager1.ShowItems: the file manager opens the folder with the file selected.
Result<void> show_item(const char* uri) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectDeleter> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, ErrorDeleter> err(raw);
  if (!bus) return framework_error("no session bus: " + error_text(err.get()));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  raw = nullptr;
  std::unique_ptr<GVariant, VariantDeleter> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &raw));
  err.reset(raw);
  if (!reply) return framework_error("the file manager did not answer: " + error_text(err.get()));
  return ok();
}

// The folder in the desktop's default application for its type (inode/directory), as
// `gio open` would open it.
Result<void> open_folder(const std::filesystem::path& folder, GAppLaunchContext* context) {
  GError* raw = nullptr;
  std::unique_ptr<gchar, CharDeleter> uri(g_filename_to_uri(folder.c_str(), nullptr, &raw));
  std::unique_ptr<GError, ErrorDeleter> err(raw);
  if (!uri) return framework_error("cannot open the folder " + folder.string() + ": " + error_text(err.get()));
  raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.get(), context, &raw)) {
    err.reset(raw);
    return framework_error("cannot open the folder " + folder.string() + ": " + error_text(err.get()));
  }
  return ok();
}

}  // namespace

Result<void> reveal_in_file_manager(const std::filesystem::path& file, GAppLaunchContext* context) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  const auto canonical = ec ? absolute : std::filesystem::canonical(absolute, ec);
  if (ec) return framework_error("cannot reveal " + file.string() + ": " + ec.message());
  GError* raw = nullptr;
  std::unique_ptr<gchar, CharDeleter> uri(g_filename_to_uri(canonical.c_str(), nullptr, &raw));
  std::unique_ptr<GError, ErrorDeleter> err(raw);
  if (!uri) return framework_error("cannot reveal " + canonical.string() + ": " + error_text(err.get()));
  auto shown = show_item(uri.get());
  if (shown) return ok();
  // Many desktops have no file manager on the bus (Xfce without Thunar's daemon, LXDE, a bare
  // window manager): the folder that holds the file is opened instead.
  auto opened = open_folder(canonical.parent_path(), context);
  if (opened) return ok();
  return framework_error(shown.error().message + "; " + opened.error().message);
}

}  // namespace vardel::linux_desktop
