#pragma once
// The desktop controls of the GTK host: the tray icon as an application indicator
// (libayatana-appindicator3, StatusNotifierItem with its menu over dbusmenu) and the global
// shortcuts as X key grabs (keybinder-3.0).
//
// How the framework's tray maps onto an indicator:
// - the title is the indicator's label, with a guide text (its digits as zeros) so its width
//   holds still while the time counts;
// - the tooltip is the indicator's title and the icon's accessible description (an indicator
//   has no tooltip);
// - a left click always opens the menu; where the menu must not open on a left click, the middle
//   click (secondary activation) chooses the TrayIconSpec's click_item instead;
// - the icon and its variants are written into a private icon-theme folder, named
//   "io.vardel.recorder[-<variant>]" and "...-symbolic" when they are templates, so panels draw
//   them in their own colour; a variant shown changes the item's IconName;
// - without a panel (no StatusNotifierWatcher) or without a session bus nothing shows (the
//   library's GtkStatusIcon fallback is turned off), and
//   every operation still succeeds; the tray host's watch follows the owner of the watcher's
//   name on the session bus (GIO's name watch), so the program can tell.
// Shortcuts: uncooked accelerators ("<Ctrl><Shift>2" is the key 2 with Ctrl and Shift). The
// handler hears one press when the keys go down and one release when they come up: presses
// that X autorepeat sends while the keys are held are not passed on.
//
// Threads: UI thread only, after GTK is initialised (DesktopControls posts every call there).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "framework/desktop_controls.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;

namespace vardel::gtk {

class GtkControls : public ControlsBackend {
 public:
  // icon_dir: the private folder the tray icon is written to (none: the icon cannot be built).
  explicit GtkControls(std::optional<std::filesystem::path> icon_dir);
  ~GtkControls() override;

  Result<int> create_item(const std::string& id, const std::string& text, bool enabled) override;
  Result<int> create_separator() override;
  Result<int> create_menu(const std::vector<int>& entries) override;
  Result<void> append(int menu, int entry) override;
  Result<void> set_item_text(int item, const std::string& text) override;
  Result<void> set_item_enabled(int item, bool enabled) override;
  Result<void> build_tray(TrayIconSpec spec) override;
  bool has_tray(const std::string& id) override;
  Result<void> set_tray_title(const std::string& id, const std::optional<std::string>& title) override;
  Result<void> set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  Result<void> set_tray_menu_on_left_click(const std::string& id, bool on) override;
  Result<void> set_tray_icon(const std::string& id, const std::optional<std::string>& variant) override;
  Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
  Result<void> unregister_shortcut(const Accelerator& accelerator) override;
  void watch_tray_host(std::function<void(bool present)> changed) override;

  // An item of the tray's menu was chosen (its "activate").
  void menu_chosen(const std::string& id);
  // A key came up while the keyboard was grabbed for a shortcut.
  void key_released(unsigned keycode);

  struct Entry;
  struct Binding;

 private:
  Entry* entry(int key);
  Result<void> install_icon(const TrayIconSpec& spec);
  // The indicator of tray_, made and shown.
  Result<void> make_indicator();
  void check_registered_later();
  void stop_register_check();
  void remake_unregistered_indicator();

  std::optional<std::filesystem::path> icon_dir_;
  std::string icon_name_;                           // the icon shown
  std::map<std::string, std::string> icon_names_;   // by variant ("" for the base icon_png)
  std::map<int, std::unique_ptr<Entry>> entries_;
  std::map<int, GtkWidget*> menus_;
  int next_key_ = 1;
  std::optional<TrayIconSpec> tray_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;  // connected before the indicator is made
  // Once a panel is there, an indicator that has not found it within the limit is made again,
  // a few times at most for each panel.
  unsigned panel_watch_ = 0;
  unsigned register_check_ = 0;  // the timeout of that check
  int remakes_left_ = 0;
  std::vector<std::unique_ptr<Binding>> bindings_;
  bool keybinder_ready_ = false;
  unsigned watch_id_ = 0;
  std::function<void(bool)> tray_host_changed_;
};

}  // namespace vardel::gtk
