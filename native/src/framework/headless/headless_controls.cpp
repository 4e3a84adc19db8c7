/*
 * Keeps menus, one tray icon and shortcut bindings in maps and vectors, and plays the desktop's
 * part towards them. Entries are created first, then gathered into a menu, and a tray is built on
 * that menu's key. The setters check their target, change the stored state and then call
 * report_tray, which rebuilds the whole tray line and hands it to the sink if it differs from the
 * last. The deliver functions go the other way, from a simulated user action to the stored
 * handler.
 */
#include "framework/headless/headless_controls.h"

#include <algorithm>

#include "framework/host.h"

namespace vardel {

namespace {
AppError no_such(const std::string& what) { return framework_error("no such " + what); }
}  // namespace

const HeadlessControls::Entry* HeadlessControls::entry(int key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Entries and menus draw keys from the same counter, so a menu's key never names an entry. An
// item, a separator and a menu made in that order get 1, 2 and 3, and passing 3 to append as an
// item is refused.
Result<int> HeadlessControls::create_item(const std::string& id, const std::string& text, bool enabled) {
  entries_[next_key_] = Entry{id, text, enabled};
  return next_key_++;
}

Result<int> HeadlessControls::create_separator() {
  // The missing id is what marks a separator: the text and enabled setters refuse such an entry,
  // and no menu choice can match it.
  entries_[next_key_] = Entry{std::nullopt, "", true};
  return next_key_++;
}

Result<int> HeadlessControls::create_menu(const std::vector<int>& items) {
  // Every key is checked before the menu is stored, so a bad one leaves nothing behind and
  // report_tray can look the entries up without checking again. Repeated keys are accepted.
  for (int k : items)
    if (!entry(k)) return no_such("menu entry");
  menus_[next_key_] = items;
  return next_key_++;
}

Result<void> HeadlessControls::append(int menu, int item) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return no_such("menu");
  if (!entry(item)) return no_such("menu entry");
  it->second.push_back(item);
  // The menu may belong to no tray or not to the current one; report_tray then finds nothing new
  // and stays silent.
  report_tray();
  return ok();
}

Result<void> HeadlessControls::set_item_text(int item, const std::string& text) {
  auto it = entries_.find(item);
  if (it == entries_.end() || !it->second.id) return no_such("menu item");
  it->second.text = text;
  report_tray();
  return ok();
}

Result<void> HeadlessControls::set_item_enabled(int item, bool enabled) {
  auto it = entries_.find(item);
  if (it == entries_.end() || !it->second.id) return no_such("menu item");
  it->second.enabled = enabled;
  report_tray();
  return ok();
}

Result<void> HeadlessControls::build_tray(TrayIconSpec spec) {
  // There is room for a single tray, so a second build fails whatever its id is.
  if (tray_) return framework_error("a tray icon with the id " + spec.id + " exists already");
  // Checked here because report_tray and deliver_menu_choice index menus_ with this key, which
  // would otherwise create an empty menu. Menus are never erased, so the check stays valid.
  if (!menus_.count(spec.menu.key)) return no_such("menu");
  tray_ = std::move(spec);
  report_tray();
  return ok();
}

void HeadlessControls::watch_tray_host(std::function<void(bool)> changed) {
  tray_host_changed_ = std::move(changed);
  // Tells the new watcher the present state at once, so it need not wait for the next change to
  // learn it.
  tray_host_changed_(tray_host_);
}

void HeadlessControls::set_tray_host(bool present) {
  tray_host_ = present;
  report_(Json{{"host", "tray_host"}, {"present", present}});
  if (tray_host_changed_) tray_host_changed_(present);
}

bool HeadlessControls::has_tray(const std::string& id) { return tray_ && tray_->id == id; }

Result<void> HeadlessControls::set_tray_title(const std::string& id, const std::optional<std::string>& title) {
  if (!has_tray(id)) return no_such("tray icon");
  tray_->title = title;
  report_tray();
  return ok();
}

Result<void> HeadlessControls::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  if (!has_tray(id)) return no_such("tray icon");
  tray_->tooltip = tooltip;
  report_tray();
  return ok();
}

Result<void> HeadlessControls::set_tray_menu_on_left_click(const std::string& id, bool on) {
  if (!has_tray(id)) return no_such("tray icon");
  tray_->menu_on_left_click = on;
  report_tray();
  return ok();
}

Result<void> HeadlessControls::set_tray_icon(const std::string& id, const std::optional<std::string>& variant) {
  if (!has_tray(id)) return no_such("tray icon");
  // An empty variant skips the lookup and returns to the base icon; a named one must exist in the
  // spec, or the icon stays as it was.
  if (variant && !tray_->icon_variants.count(*variant)) return no_such("tray icon variant " + *variant);
  icon_ = variant;
  report_tray();
  return ok();
}

void HeadlessControls::report_tray() {
  if (!tray_) return;
  Json items = Json::array();
  // Follows the menu's key order, so the reported items appear in the order they were listed or
  // appended.
  for (int k : menus_[tray_->menu.key]) {
    const Entry& e = entries_[k];
    if (!e.id) items.push_back(Json{{"id", nullptr}});
    else items.push_back(Json{{"id", *e.id}, {"text", e.text}, {"enabled", e.enabled}});
  }
  Json line{{"host", "tray"},
            {"title", tray_->title ? Json(*tray_->title) : Json(nullptr)},
            {"tooltip", tray_->tooltip},
            {"icon", icon_ ? Json(*icon_) : Json(nullptr)},
            {"items", std::move(items)},
            {"menu_on_left_click", tray_->menu_on_left_click}};
  // Only changes: setting a value the tray already shows is not reported again.
  if (last_tray_line_ == line) return;
  // Stored before the sink is called and even when there is none, so the comparison is against the
  // last state built.
  last_tray_line_ = line;
  if (report_) report_(line);
}

Result<void> HeadlessControls::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
  auto report = [&](bool registered) {
    if (report_) report_(Json{{"host", "shortcut"}, {"accelerator", accelerator.text}, {"registered", registered}});
  };
  bool taken;
  {
    // The lock covers taken_ alone, which another thread may fill; bindings_ needs none because it
    // is touched on the UI thread. It is released before the sink is called.
    std::lock_guard lock(taken_mu_);
    taken = std::any_of(taken_.begin(), taken_.end(), [&](const Accelerator& a) { return a.same_keys(accelerator); });
  }
  // Combinations are compared by keys, not by their text, so a second registration of the same
  // keys fails however it is spelled. This keeps at most one binding per combination, which lets
  // the lookups below stop at the first match.
  bool held = std::any_of(bindings_.begin(), bindings_.end(),
                          [&](const Binding& b) { return b.accelerator.same_keys(accelerator); });
  if (taken || held) {
    report(false);
    return framework_error("the shortcut " + accelerator.text + " is held by another application");
  }
  bindings_.push_back(Binding{accelerator, std::move(handler)});
  report(true);
  return ok();
}

Result<void> HeadlessControls::unregister_shortcut(const Accelerator& accelerator) {
  auto it = std::find_if(bindings_.begin(), bindings_.end(),
                         [&](const Binding& b) { return b.accelerator.same_keys(accelerator); });
  if (it == bindings_.end()) return framework_error("the shortcut " + accelerator.text + " is not registered");
  bindings_.erase(it);
  if (report_) report_(Json{{"host", "shortcut"}, {"accelerator", accelerator.text}, {"registered", false}});
  return ok();
}

void HeadlessControls::set_taken(const Accelerator& accelerator) {
  std::lock_guard lock(taken_mu_);
  taken_.push_back(accelerator);
}

void HeadlessControls::deliver_menu_choice(const std::string& id) {
  if (!tray_ || !tray_->on_menu_event) return;
  for (int k : menus_[tray_->menu.key]) {
    const Entry& e = entries_[k];
    // A separator's empty id equals no string. A disabled item is passed over rather than ending
    // the search, so a later enabled entry with the same id would still be delivered.
    if (e.id == id && e.enabled) {
      // A copy: the handler may change the tray.
      auto handler = tray_->on_menu_event;
      handler(id);
      return;
    }
  }
}

void HeadlessControls::deliver_icon_event(const TrayIconEvent& event) {
  if (!tray_ || !tray_->on_icon_event) return;
  auto handler = tray_->on_icon_event;
  handler(event);
}

void HeadlessControls::deliver_shortcut(const Accelerator& accelerator, KeyState state) {
  for (const auto& b : bindings_) {
    if (b.accelerator.same_keys(accelerator)) {
      // Copied because the handler may unregister its own shortcut, which erases the binding it
      // was called from. Returning right after the call also keeps the loop from going on over a
      // changed vector.
      auto handler = b.handler;
      if (handler) handler(state);
      return;
    }
  }
}

}  // namespace vardel
