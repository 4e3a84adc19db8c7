#pragma once
// The tray icon with its menu, and the global shortcuts: the framework's desktop controls as
// the program sees them. DesktopControls is the face the program calls; a ControlsBackend
// (framework/gtk over libayatana-appindicator3 and keybinder-3.0, framework/headless in memory)
// carries the operations out.
//
// Threads: every DesktopControls operation may be called from any thread. It is carried out on
// the UI thread: a call from another thread posts it there and waits for its result (at most
// 5 s; a loop that is gone or does not answer is a "framework" failure). Handlers (menu, icon,
// shortcut) are called on the UI thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace vardel {

class Host;

// A parsed accelerator text such as "CmdOrCtrl+Shift+2". CmdOrCtrl (and Cmd, Command,
// CommandOrControl, Ctrl, Control) is the Control key here; Super (Meta) is the logo key.
struct Accelerator {
  enum Modifier : unsigned { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };
  unsigned modifiers = 0;
  std::string key;   // one letter (upper case), digit, "F1".."F24", or a named key ("Space", "Tab"...)
  std::string text;  // the text it was parsed from

  bool same_keys(const Accelerator& o) const { return modifiers == o.modifiers && key == o.key; }
};

// Fails with "framework" for an empty text, an unknown modifier or key, or no key at all.
Result<Accelerator> parse_accelerator(const std::string& text);

enum class KeyState { Pressed, Released };
using ShortcutHandler = std::function<void(KeyState)>;

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Middle, Right };
  enum class ButtonState { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// A menu entry: an item with its id, or a separator (no id).
struct MenuEntryHandle {
  int key = -1;
  std::optional<std::string> id;
};
struct MenuHandle {
  int key = -1;
};

struct TrayIconSpec {
  std::string id;
  std::vector<std::uint8_t> icon_png;
  // Further images by name (PNG, like icon_png), shown in its place while set_icon names one.
  std::map<std::string, std::vector<std::uint8_t>> icon_variants;
  bool icon_is_template = false;  // drawn in the panel's own foreground colour (the variants too)
  std::string tooltip;
  std::optional<std::string> title;
  MenuHandle menu;
  bool menu_on_left_click = true;
  // Where the tray cannot report clicks on the icon (appindicator opens the menu on every
  // click), the item a click stands for while the menu does not open on a left click; the
  // middle click chooses it.
  std::optional<std::string> click_item;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

// The operations proper. UI thread only; DesktopControls makes sure of that.
class ControlsBackend {
 public:
  virtual ~ControlsBackend() = default;
  virtual Result<int> create_item(const std::string& id, const std::string& text, bool enabled) = 0;
  virtual Result<int> create_separator() = 0;
  virtual Result<int> create_menu(const std::vector<int>& entries) = 0;
  virtual Result<void> append(int menu, int entry) = 0;
  virtual Result<void> set_item_text(int item, const std::string& text) = 0;
  virtual Result<void> set_item_enabled(int item, bool enabled) = 0;
  virtual Result<void> build_tray(TrayIconSpec spec) = 0;
  virtual bool has_tray(const std::string& id) = 0;
  virtual Result<void> set_tray_title(const std::string& id, const std::optional<std::string>& title) = 0;
  virtual Result<void> set_tray_tooltip(const std::string& id, const std::string& tooltip) = 0;
  virtual Result<void> set_tray_menu_on_left_click(const std::string& id, bool on) = 0;
  // Shows the tray's icon variant of that name (icon_variants), or its icon_png for none; an unknown name fails.
  virtual Result<void> set_tray_icon(const std::string& id, const std::optional<std::string>& variant) = 0;
  // Fails when the combination cannot be had (another application holds it) or is already held.
  virtual Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
  virtual Result<void> unregister_shortcut(const Accelerator& accelerator) = 0;
  // Starts telling whether a tray host is there, a panel that can show the icon: changed(true
  // or false) soon with the present answer, then on every change. The default: always there.
  virtual void watch_tray_host(std::function<void(bool present)> changed) { changed(true); }
};

class DesktopControls;

// The tray icon found by its id; changes go through the UI thread like every other operation.
class TrayIconRef {
 public:
  TrayIconRef(DesktopControls& controls, std::string id) : controls_(controls), id_(std::move(id)) {}
  Result<void> set_title(const std::optional<std::string>& title);
  Result<void> set_tooltip(const std::string& tooltip);
  Result<void> set_menu_on_left_click(bool on);
  Result<void> set_icon(const std::optional<std::string>& variant);

 private:
  DesktopControls& controls_;
  std::string id_;
};

class DesktopControls {
 public:
  DesktopControls(Host& host, std::unique_ptr<ControlsBackend> backend);
  ~DesktopControls();

  Result<MenuEntryHandle> create_item(const std::string& id, const std::string& text, bool enabled);
  Result<MenuEntryHandle> create_separator();
  Result<MenuHandle> create_menu(const std::vector<MenuEntryHandle>& entries);
  Result<void> append(const MenuHandle& menu, const MenuEntryHandle& entry);
  Result<void> set_item_text(const MenuEntryHandle& item, const std::string& text);
  Result<void> set_item_enabled(const MenuEntryHandle& item, bool enabled);

  Result<void> build_tray(TrayIconSpec spec);
  std::optional<TrayIconRef> tray_by_id(const std::string& id);

  Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler);
  Result<void> unregister_shortcut(const Accelerator& accelerator);

  // Whether a panel shows the tray icon now (on this desktop: a StatusNotifierWatcher owns its
  // name on the session bus). False until the first answer. Any thread, without waiting.
  bool tray_shown() const { return tray_shown_.load(); }
  // The handler hears every change of tray_shown(), on the UI thread.
  void on_tray_shown_changed(std::function<void(bool shown)> handler);
  // The host starts the watch once, on the UI thread, when its loop is ready to deliver.
  void watch_tray_host();

 private:
  friend class TrayIconRef;
  template <class F>
  auto on_ui(F fn) -> decltype(fn());

  Host& host_;
  std::unique_ptr<ControlsBackend> backend_;
  std::atomic<bool> tray_shown_{false};
  std::mutex handler_mu_;
  std::function<void(bool)> tray_shown_handler_;
};

}  // namespace vardel
