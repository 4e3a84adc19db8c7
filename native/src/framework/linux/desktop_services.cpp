#include "framework/linux/desktop_services.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace vardel::linux_desktop {

namespace {

// How long the file manager has to answer before the folder is opened instead.
constexpr int kBusTimeoutMs = 5000;
// The whole reveal: the bus, the file manager and the folder's application together.
constexpr guint kRevealLimitMs = 15000;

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

// One reveal under way: the chain of its callbacks owns it, and the last of them frees it.
class Reveal {
 public:
  Reveal(std::filesystem::path file, std::string uri, GAppLaunchContext* context, RevealDone done)
      : file_(std::move(file)),
        uri_(std::move(uri)),
        context_(context ? G_APP_LAUNCH_CONTEXT(g_object_ref(context)) : nullptr),
        done_(std::move(done)) {}
  Reveal(const Reveal&) = delete;
  Reveal& operator=(const Reveal&) = delete;

  // Every step ends within the limit: what is still waiting then (the bus, a folder application
  // that is activated over the bus) is cancelled and ends with that.
  void start() {
    limit_ = g_timeout_source_new(kRevealLimitMs);
    g_source_set_callback(limit_, &Reveal::on_limit, this, nullptr);
    g_source_attach(limit_, g_main_context_get_thread_default());
    g_bus_get(G_BUS_TYPE_SESSION, cancel_.get(), &Reveal::on_bus, this);
  }

 private:
  ~Reveal() {
    if (limit_) {
      g_source_destroy(limit_);
      g_source_unref(limit_);
    }
  }

  static gboolean on_limit(gpointer self) {
    g_cancellable_cancel(static_cast<Reveal*>(self)->cancel_.get());
    return G_SOURCE_REMOVE;
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<Reveal*>(self_ptr);
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectDeleter> bus(g_bus_get_finish(result, &raw));
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (!bus) return self->open_folder("no session bus: " + error_text(err.get()));
    self->show_item(bus.get());
  }

  // org.freedesktop.FileManager1.ShowItems: the file manager opens the folder with the file
  // selected.
  void show_item(GDBusConnection* bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri_.c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, cancel_.get(), &Reveal::on_shown, this);
  }

  static void on_shown(GObject* bus, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<Reveal*>(self_ptr);
    GError* raw = nullptr;
    std::unique_ptr<GVariant, VariantDeleter> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (reply) return self->finish(ok());
    // Many desktops have no file manager on the bus (Xfce without Thunar's daemon, LXDE, a bare
    // window manager): the folder that holds the file is opened instead.
    self->open_folder("the file manager did not answer: " + error_text(err.get()));
  }

  // The folder in the desktop's default application for its type (inode/directory), as
  // `gio open` would open it.
  void open_folder(std::string why_not_shown) {
    shown_error_ = std::move(why_not_shown);
    folder_ = file_.parent_path();
    GError* raw = nullptr;
    std::unique_ptr<gchar, CharDeleter> uri(g_filename_to_uri(folder_.c_str(), nullptr, &raw));
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (!uri) return finish_not_opened(error_text(err.get()));
    g_app_info_launch_default_for_uri_async(uri.get(), context_.get(), cancel_.get(), &Reveal::on_opened, this);
  }

  static void on_opened(GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<Reveal*>(self_ptr);
    GError* raw = nullptr;
    const bool opened = g_app_info_launch_default_for_uri_finish(result, &raw);
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (opened) return self->finish(ok());
    self->finish_not_opened(error_text(err.get()));
  }

  void finish_not_opened(const std::string& why) {
    finish(framework_error(shown_error_ + "; cannot open the folder " + folder_.string() + ": " + why));
  }

  // Frees the reveal before done runs, so that done may start the next one.
  void finish(Result<void> result) {
    RevealDone done = std::move(done_);
    delete this;
    done(std::move(result));
  }

  std::filesystem::path file_;
  std::string uri_;
  std::unique_ptr<GAppLaunchContext, ObjectDeleter> context_;
  RevealDone done_;
  std::unique_ptr<GCancellable, ObjectDeleter> cancel_{g_cancellable_new()};
  GSource* limit_ = nullptr;
  std::string shown_error_;
  std::filesystem::path folder_;
};

}  // namespace

void reveal_in_file_manager(const std::filesystem::path& file, GAppLaunchContext* context, RevealDone done) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  const auto canonical = ec ? absolute : std::filesystem::canonical(absolute, ec);
  if (ec) return done(framework_error("cannot reveal " + file.string() + ": " + ec.message()));
  GError* raw = nullptr;
  std::unique_ptr<gchar, CharDeleter> uri(g_filename_to_uri(canonical.c_str(), nullptr, &raw));
  std::unique_ptr<GError, ErrorDeleter> err(raw);
  if (!uri) return done(framework_error("cannot reveal " + canonical.string() + ": " + error_text(err.get())));
  (new Reveal(canonical, uri.get(), context, std::move(done)))->start();
}

}  // namespace vardel::linux_desktop
