#pragma once
// The desktop controls of the headless host: the menu, the tray icon and the global shortcuts
// kept in memory. Once the tray exists, every change of what it shows is reported as
//   {"host": "tray", "title": <text or null>, "tooltip": ..., "icon": <variant or null>,
//    "items": [{"id", "text", "enabled"}, ... in menu order, a separator as {"id": null}],
//    "menu_on_left_click": <bool>}
// and every registration and unregistration of a shortcut as
//   {"host": "shortcut", "accelerator": ..., "registered": <bool>}.
// The input side stands in for the desktop: a chosen menu item, an icon event, a key press or
// release of a shortcut, and combinations another application holds.
//
// Threads: the ControlsBackend operations and the deliver_* functions run on the UI thread
// (the host posts them); set_taken may be called from any thread before the program starts.
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "framework/desktop_controls.h"
#include "core/json.h"

namespace vardel {

class HeadlessControls : public ControlsBackend {
 public:
  using Sink = std::function<void(const Json&)>;
  explicit HeadlessControls(Sink report) : report_(std::move(report)) {}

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
  // A tray host is there until set_tray_host says otherwise.
  void watch_tray_host(std::function<void(bool present)> changed) override;

  // A panel that shows the tray appears or goes away.
  void set_tray_host(bool present);
  // Registering this combination fails as if another application held it.
  void set_taken(const Accelerator& accelerator);

  // The user chose the item with this id: delivered when it is an enabled item of the tray's menu.
  void deliver_menu_choice(const std::string& id);
  void deliver_icon_event(const TrayIconEvent& event);
  // A key press or release of a registered combination; nothing for one not registered.
  void deliver_shortcut(const Accelerator& accelerator, KeyState state);

 private:
  struct Entry {
    std::optional<std::string> id;  // none: a separator
    std::string text;
    bool enabled = true;
  };
  struct Binding {
    Accelerator accelerator;
    ShortcutHandler handler;
  };
  void report_tray();
  const Entry* entry(int key) const;

  Sink report_;
  std::map<int, Entry> entries_;
  std::map<int, std::vector<int>> menus_;
  int next_key_ = 1;
  std::optional<TrayIconSpec> tray_;
  std::optional<std::string> icon_;  // the variant shown, none for the base icon_png
  std::optional<Json> last_tray_line_;
  std::vector<Binding> bindings_;
  bool tray_host_ = true;
  std::function<void(bool)> tray_host_changed_;
  std::mutex taken_mu_;
  std::vector<Accelerator> taken_;
};

}  // namespace vardel
