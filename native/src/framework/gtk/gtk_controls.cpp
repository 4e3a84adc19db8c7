#include "framework/gtk/gtk_controls.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>

#include "framework/folders.h"
#include "framework/host.h"
#include "framework/gtk/gobject.h"
#include "framework/gtk/window_forward.h"

namespace vardel::gtk {

struct GtkControls::Entry {
  GtkControls* owner = nullptr;
  GtkWidget* widget = nullptr;  // a reference of our own
  std::optional<std::string> id;
};

struct GtkControls::Binding {
  Accelerator accelerator;
  std::string keystring;
  ShortcutHandler handler;
  std::vector<unsigned> keycodes;
  bool held = false;
};

namespace {

// The panel's name on the session bus (StatusNotifierWatcher).
constexpr const char* kPanelWatcherName = "org.kde.StatusNotifierWatcher";
// How long an indicator may take to find a panel that is there, and how often it is made again
// when it does not.
constexpr unsigned kIndicatorRegisterLimitMs = 3000;
constexpr int kIndicatorRemakes = 3;

AppError no_such(const std::string& what) { return framework_error("no such " + what); }

// The label's guide: the same text with every digit a zero, so the panel keeps its width.
std::string label_guide(const std::string& label) {
  std::string guide = label;
  std::replace_if(guide.begin(), guide.end(), [](char c) { return c >= '1' && c <= '9'; }, '0');
  return guide;
}

std::string keybinder_key(const std::string& key) {
  static const std::map<std::string, std::string> kNames = {
      {"Space", "space"},     {"Enter", "Return"}, {"Backspace", "BackSpace"}, {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {"Escape", "Escape"}, {"Tab", "Tab"}, {"Delete", "Delete"},
      {"Insert", "Insert"},  {"Home", "Home"},   {"End", "End"},   {"Up", "Up"},
      {"Down", "Down"},      {"Left", "Left"},   {"Right", "Right"}};
  auto it = kNames.find(key);
  if (it != kNames.end()) return it->second;
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return std::string(1, static_cast<char>(key[0] - 'A' + 'a'));
  return key;
}

std::string keystring_of(const Accelerator& a) {
  std::string s;
  if (a.modifiers & Accelerator::Ctrl) s += "<Ctrl>";
  if (a.modifiers & Accelerator::Shift) s += "<Shift>";
  if (a.modifiers & Accelerator::Alt) s += "<Alt>";
  if (a.modifiers & Accelerator::Super) s += "<Super>";
  return s + keybinder_key(a.key);
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* e = static_cast<GtkControls::Entry*>(data);
  // A panel may send a choice of an item it showed disabled.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item)) || !e->id) return;
  note_person_request(gtk_get_current_event_time());  // 0 when the panel's choice came without one
  e->owner->menu_chosen(*e->id);
}

void on_shortcut(const char*, void* data) {
  auto* b = static_cast<GtkControls::Binding*>(data);
  // With detectable autorepeat (GDK asks the server for it) a held key repeats its press
  // without a release in between: only the first press is one.
  if (b->held) return;
  b->held = true;
  note_person_request(keybinder_get_current_event_time());
  if (b->handler) b->handler(KeyState::Pressed);
}

// The library turns the indicator into a GtkStatusIcon while no StatusNotifierWatcher is on the
// bus. That copy looks the icon-theme folder up in GTK's search path with a loop that reads past
// the end of the path list (SIGSEGV when what follows it is not mapped), again at every change of
// the icon; and without a panel the window is the control anyway (the tray host's watch). So the
// indicator is a subclass without that fallback: it waits for a panel and registers when one comes.
struct PanelOnlyIndicator {
  AppIndicator parent;
};
struct PanelOnlyIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(PanelOnlyIndicator, panel_only_indicator, APP_INDICATOR_TYPE)

void panel_only_indicator_class_init(PanelOnlyIndicatorClass* klass) {
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(klass);
  indicator->fallback = nullptr;
  indicator->unfallback = nullptr;
}

void panel_only_indicator_init(PanelOnlyIndicator*) {}

GdkFilterReturn root_filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* xe = static_cast<XEvent*>(xevent);
  if (xe->type == KeyRelease) static_cast<GtkControls*>(self)->key_released(xe->xkey.keycode);
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void GtkControls::menu_chosen(const std::string& id) {
  if (!tray_ || !tray_->on_menu_event) return;
  auto handler = tray_->on_menu_event;
  handler(id);
}

GtkControls::GtkControls(std::optional<std::filesystem::path> icon_dir) : icon_dir_(std::move(icon_dir)) {}

GtkControls::~GtkControls() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (panel_watch_) g_bus_unwatch_name(panel_watch_);
  stop_register_check();
  if (session_bus_) g_object_unref(session_bus_);
  // After the loop the display may be gone; then there is nothing to let go of.
  if (!gdk_display_get_default()) return;
  for (auto& b : bindings_) keybinder_unbind_all(b->keystring.c_str());
  if (keybinder_ready_) gdk_window_remove_filter(gdk_get_default_root_window(), &root_filter, this);
  if (indicator_) g_object_unref(indicator_);
  for (auto& [key, menu] : menus_) g_object_unref(menu);
  for (auto& [key, e] : entries_) g_object_unref(e->widget);
}

GtkControls::Entry* GtkControls::entry(int key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.get();
}

Result<int> GtkControls::create_item(const std::string& id, const std::string& text, bool enabled) {
  auto e = std::make_unique<Entry>();
  e->owner = this;
  e->id = id;
  e->widget = gtk_menu_item_new_with_label(text.c_str());
  if (!e->widget) return framework_error("cannot create the menu item " + id);
  g_object_ref_sink(e->widget);
  gtk_widget_set_sensitive(e->widget, enabled);
  gtk_widget_show(e->widget);
  g_signal_connect(e->widget, "activate", G_CALLBACK(on_item_activate), e.get());
  entries_[next_key_] = std::move(e);
  return next_key_++;
}

Result<int> GtkControls::create_separator() {
  auto e = std::make_unique<Entry>();
  e->owner = this;
  e->widget = gtk_separator_menu_item_new();
  if (!e->widget) return framework_error("cannot create a menu separator");
  g_object_ref_sink(e->widget);
  gtk_widget_show(e->widget);
  entries_[next_key_] = std::move(e);
  return next_key_++;
}

Result<int> GtkControls::create_menu(const std::vector<int>& items) {
  for (int k : items)
    if (!entry(k)) return no_such("menu entry");
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return framework_error("cannot create the menu");
  g_object_ref_sink(menu);
  for (int k : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry(k)->widget);
  menus_[next_key_] = menu;
  return next_key_++;
}

Result<void> GtkControls::append(int menu, int item) {
  auto it = menus_.find(menu);
  Entry* e = entry(item);
  if (it == menus_.end()) return no_such("menu");
  if (!e) return no_such("menu entry");
  gtk_menu_shell_append(GTK_MENU_SHELL(it->second), e->widget);
  return ok();
}

Result<void> GtkControls::set_item_text(int item, const std::string& text) {
  Entry* e = entry(item);
  if (!e || !e->id) return no_such("menu item");
  gtk_menu_item_set_label(GTK_MENU_ITEM(e->widget), text.c_str());
  return ok();
}

Result<void> GtkControls::set_item_enabled(int item, bool enabled) {
  Entry* e = entry(item);
  if (!e || !e->id) return no_such("menu item");
  gtk_widget_set_sensitive(e->widget, enabled);
  return ok();
}

Result<void> GtkControls::install_icon(const TrayIconSpec& spec) {
  if (!icon_dir_) return framework_error("no folder for the tray icon");
  if (g_mkdir_with_parents(icon_dir_->c_str(), 0700) != 0)
    return framework_error("cannot create the folder " + icon_dir_->string());
  std::vector<std::pair<std::optional<std::string>, const std::vector<std::uint8_t>*>> images{{std::nullopt, &spec.icon_png}};
  for (const auto& [variant, png] : spec.icon_variants) images.emplace_back(variant, &png);
  for (const auto& [variant, png] : images) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GErrorOut err;
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), png->data(), png->size(), err.out()) ||
        !gdk_pixbuf_loader_close(loader.get(), err.out()) || !gdk_pixbuf_loader_get_pixbuf(loader.get()))
      return framework_error("cannot decode the tray icon " + variant.value_or("") + ": " + err.message());
    const std::string name =
        std::string(kAppIdentifier) + (variant ? "-" + *variant : "") + (spec.icon_is_template ? "-symbolic" : "");
    // GTK recolours a PNG named ".symbolic.png"; other panels look for the plain name.
    std::vector<std::string> files{name + ".png"};
    if (spec.icon_is_template) files.push_back(name + ".symbolic.png");
    for (const auto& f : files) {
      GErrorOut werr;
      const std::string path = (*icon_dir_ / f).string();
      if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(png->data()),
                               static_cast<gssize>(png->size()), werr.out()))
        return framework_error("cannot write the tray icon: " + werr.message());
    }
    icon_names_[variant.value_or("")] = name;
  }
  icon_name_ = icon_names_[""];
  return ok();
}

Result<void> GtkControls::build_tray(TrayIconSpec spec) {
  if (tray_) return framework_error("a tray icon with the id " + spec.id + " exists already");
  if (menus_.find(spec.menu.key) == menus_.end()) return no_such("menu");
  if (auto r = install_icon(spec); !r) return r;
  // The indicator asks for the session bus and looks for a panel at once; when the panel's name
  // is found before its own bus connection has come back, it builds its proxy of the panel on no
  // connection and never registers (seen on a busy machine). With the bus connected here first
  // its connection mostly comes back first; where it did not, the indicator is made again.
  GError* bus_error = nullptr;
  if (!session_bus_) session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  g_clear_error(&bus_error);  // no session bus: no panel can be reached either way
  tray_ = std::move(spec);
  if (auto r = make_indicator(); !r) {
    if (!indicator_) tray_.reset();
    return r;
  }
  panel_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kPanelWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* controls = static_cast<GtkControls*>(self);
        controls->remakes_left_ = kIndicatorRemakes;
        controls->check_registered_later();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<GtkControls*>(self)->stop_register_check(); },
      this, nullptr);
  return ok();
}

Result<void> GtkControls::make_indicator() {
  GtkWidget* menu = menus_.at(tray_->menu.key);
  indicator_ = APP_INDICATOR(g_object_new(panel_only_indicator_get_type(), "id", kAppIdentifier, "category",
                                          "ApplicationStatus", "icon-name", icon_name_.c_str(), nullptr));
  if (!indicator_) return framework_error("cannot create the tray icon");
  app_indicator_set_icon_theme_path(indicator_, icon_dir_->c_str());
  app_indicator_set_icon_full(indicator_, icon_name_.c_str(), tray_->tooltip.c_str());
  app_indicator_set_title(indicator_, tray_->tooltip.c_str());
  const std::string label = tray_->title.value_or("");
  app_indicator_set_label(indicator_, label.c_str(), label_guide(label).c_str());
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return set_tray_menu_on_left_click(tray_->id, tray_->menu_on_left_click);
}

void GtkControls::check_registered_later() {
  stop_register_check();
  register_check_ = g_timeout_add(
      kIndicatorRegisterLimitMs,
      +[](gpointer self) -> gboolean {
        auto* controls = static_cast<GtkControls*>(self);
        controls->register_check_ = 0;
        controls->remake_unregistered_indicator();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkControls::stop_register_check() {
  if (register_check_) g_source_remove(register_check_);
  register_check_ = 0;
}

void GtkControls::remake_unregistered_indicator() {
  if (!indicator_ || remakes_left_ <= 0) return;
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  if (connected) return;
  --remakes_left_;
  // Its half-made registration holds a reference of its own: disposed, it leaves the bus now.
  g_object_run_dispose(G_OBJECT(indicator_));
  g_object_unref(indicator_);
  indicator_ = nullptr;
  if (make_indicator()) check_registered_later();
}

bool GtkControls::has_tray(const std::string& id) { return tray_ && tray_->id == id; }

Result<void> GtkControls::set_tray_title(const std::string& id, const std::optional<std::string>& title) {
  if (!has_tray(id)) return no_such("tray icon");
  tray_->title = title;
  const std::string label = title.value_or("");
  app_indicator_set_label(indicator_, label.c_str(), label_guide(label).c_str());
  return ok();
}

Result<void> GtkControls::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  if (!has_tray(id)) return no_such("tray icon");
  tray_->tooltip = tooltip;
  app_indicator_set_title(indicator_, tooltip.c_str());
  app_indicator_set_icon_full(indicator_, icon_name_.c_str(), tooltip.c_str());
  return ok();
}

Result<void> GtkControls::set_tray_icon(const std::string& id, const std::optional<std::string>& variant) {
  if (!has_tray(id)) return no_such("tray icon");
  auto name = icon_names_.find(variant.value_or(""));
  if ((variant && variant->empty()) || name == icon_names_.end())
    return no_such("tray icon variant " + variant.value_or(""));
  icon_name_ = name->second;
  app_indicator_set_icon_full(indicator_, icon_name_.c_str(), tray_->tooltip.c_str());
  return ok();
}

Result<void> GtkControls::set_tray_menu_on_left_click(const std::string& id, bool on) {
  if (!has_tray(id)) return no_such("tray icon");
  tray_->menu_on_left_click = on;
  GtkWidget* target = nullptr;
  if (!on && tray_->click_item)
    for (auto& [key, e] : entries_)
      if (e->id == tray_->click_item) target = e->widget;
  app_indicator_set_secondary_activate_target(indicator_, target);
  return ok();
}

void GtkControls::watch_tray_host(std::function<void(bool)> changed) {
  if (watch_id_) return;
  tray_host_changed_ = std::move(changed);
  // Without a session bus the name counts as vanished, as it is on a desktop without a panel.
  watch_id_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kPanelWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<GtkControls*>(self)->tray_host_changed_(true);
      },
      +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<GtkControls*>(self)->tray_host_changed_(false); },
      this, nullptr);
}

void GtkControls::key_released(unsigned keycode) {
  for (auto& b : bindings_) {
    if (!b->held || std::find(b->keycodes.begin(), b->keycodes.end(), keycode) == b->keycodes.end()) continue;
    b->held = false;
    auto handler = b->handler;
    if (handler) handler(KeyState::Released);
  }
}

Result<void> GtkControls::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return framework_error("global shortcuts need an X display");
  if (!keybinder_ready_) {
    keybinder_init();
    keybinder_set_use_cooked_accelerators(FALSE);
    // The grab's key release comes to the root window: it ends a held press.
    gdk_window_add_filter(gdk_get_default_root_window(), &root_filter, this);
    keybinder_ready_ = true;
  }
  for (auto& b : bindings_)
    if (b->accelerator.same_keys(accelerator)) return framework_error("the shortcut " + accelerator.text + " is already registered");
  auto b = std::make_unique<Binding>();
  b->accelerator = accelerator;
  b->keystring = keystring_of(accelerator);
  b->handler = std::move(handler);
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(b->keystring.c_str(), &keyval, &mods);
  if (keyval == 0) return framework_error("the shortcut " + accelerator.text + " names no key of this keyboard");
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n)) {
    for (gint i = 0; i < n; ++i) b->keycodes.push_back(keys[i].keycode);
    g_free(keys);
  }
  if (!keybinder_bind(b->keystring.c_str(), &on_shortcut, b.get()))
    return framework_error("the shortcut " + accelerator.text + " is held by another application");
  bindings_.push_back(std::move(b));
  return ok();
}

Result<void> GtkControls::unregister_shortcut(const Accelerator& accelerator) {
  auto it = std::find_if(bindings_.begin(), bindings_.end(),
                         [&](const auto& b) { return b->accelerator.same_keys(accelerator); });
  if (it == bindings_.end()) return framework_error("the shortcut " + accelerator.text + " is not registered");
  keybinder_unbind((*it)->keystring.c_str(), &on_shortcut);
  bindings_.erase(it);
  return ok();
}

}  // namespace vardel::gtk
