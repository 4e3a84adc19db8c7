/*
 * Parses accelerator texts and carries tray, menu and shortcut operations over to the UI thread.
 * An operation packs the backend pointer and copies of its arguments into a closure, and on_ui
 * passes that to post_and_wait and turns a missing answer into a framework error. Menu entries and
 * menus are known to callers by the integer keys the backend gave out, trays by their id. The tray
 * host watch runs the other way: the backend reports a change, which updates an atomic flag and
 * then reaches the stored handler.
 */
#include "framework/desktop_controls.h"

#include <cctype>

#include "framework/host.h"

namespace vardel {

namespace {

std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Several spellings share one bit, so "Ctrl+Cmd+K" yields the same modifiers as "Ctrl+K".
std::optional<unsigned> modifier_of(const std::string& token) {
  const std::string t = lower(token);
  if (t == "cmdorctrl" || t == "commandorcontrol" || t == "cmd" || t == "command" || t == "ctrl" || t == "control")
    return Accelerator::Ctrl;
  if (t == "shift") return Accelerator::Shift;
  if (t == "alt" || t == "option") return Accelerator::Alt;
  if (t == "super" || t == "meta") return Accelerator::Super;
  return std::nullopt;
}

std::optional<std::string> key_of(const std::string& token) {
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    // A single character counts as a key only when it is a letter or a digit; "k" becomes "K" so
    // that same_keys can compare the strings directly.
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(c)) return token;
    return std::nullopt;
  }
  const std::string t = lower(token);
  // At most two digits can follow the f, which keeps stoi small. "f05" comes out as "F5", while
  // "F0" and "F25" are refused.
  if (t.size() >= 2 && t[0] == 'f' && t.find_first_not_of("0123456789", 1) == std::string::npos && t.size() <= 3) {
    int n = std::stoi(t.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static const char* const kNamed[] = {"Space", "Tab", "Escape", "Enter", "Backspace", "Delete", "Insert", "Home",
                                       "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right"};
  // The result takes the table's spelling, whatever the letter case of the input: "pageup" gives
  // "PageUp".
  for (const char* name : kNamed)
    if (t == lower(name)) return std::string(name);
  if (t == "esc") return std::string("Escape");
  if (t == "return") return std::string("Enter");
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(const std::string& text) {
  auto bad = [&](const std::string& why) { return framework_error("invalid accelerator \"" + text + "\": " + why); };
  Accelerator out;
  out.text = text;
  std::size_t start = 0;
  std::vector<std::string> tokens;
  // Splitting keeps empty parts, so an empty text yields one empty token and "Ctrl+" yields a
  // second one; both are refused below as "empty part".
  for (;;) {
    auto plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.empty()) return bad("empty part");
    // Every token but the last must be a modifier. "Ctrl+Shift+2" collects 1 | 2 = 3 and then
    // takes "2" as the key.
    if (i + 1 < tokens.size()) {
      auto m = modifier_of(token);
      if (!m) return bad("unknown modifier " + token);
      out.modifiers |= *m;
    } else {
      // Tested before key_of so that "Ctrl+Shift" is reported as lacking a key, not as having an
      // unknown one.
      if (modifier_of(token)) return bad("no key");
      auto k = key_of(token);
      if (!k) return bad("unknown key " + token);
      out.key = *k;
    }
  }
  return out;
}

DesktopControls::DesktopControls(Host& host, std::unique_ptr<ControlsBackend> backend)
    : host_(host), backend_(std::move(backend)) {}

DesktopControls::~DesktopControls() = default;

template <class F>
auto DesktopControls::on_ui(F fn) -> decltype(fn()) {
  // Two layers come back: the outer one is empty when the loop gave no answer, the inner one is
  // the backend's own Result. The closure's return type must accept a framework_error.
  auto r = post_and_wait(host_, std::move(fn));
  if (!r) return framework_error("the event loop did not carry out the tray or shortcut operation");
  return std::move(*r);
}

// Every closure owns copies of what it works on: after a time-out the UI thread may still run it.
Result<MenuEntryHandle> DesktopControls::create_item(const std::string& id, const std::string& text, bool enabled) {
  auto key = on_ui([b = backend_.get(), id, text, enabled] { return b->create_item(id, text, enabled); });
  if (!key) return std::move(key).error();
  return MenuEntryHandle{*key, id};
}

Result<MenuEntryHandle> DesktopControls::create_separator() {
  auto key = on_ui([b = backend_.get()] { return b->create_separator(); });
  if (!key) return std::move(key).error();
  return MenuEntryHandle{*key, std::nullopt};
}

Result<MenuHandle> DesktopControls::create_menu(const std::vector<MenuEntryHandle>& entries) {
  // Just the keys cross to the UI thread, in the order the entries were given.
  std::vector<int> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  auto key = on_ui([b = backend_.get(), keys] { return b->create_menu(keys); });
  if (!key) return std::move(key).error();
  return MenuHandle{*key};
}

Result<void> DesktopControls::append(const MenuHandle& menu, const MenuEntryHandle& entry) {
  return on_ui([b = backend_.get(), m = menu.key, e = entry.key] { return b->append(m, e); });
}

Result<void> DesktopControls::set_item_text(const MenuEntryHandle& item, const std::string& text) {
  return on_ui([b = backend_.get(), k = item.key, text] { return b->set_item_text(k, text); });
}

Result<void> DesktopControls::set_item_enabled(const MenuEntryHandle& item, bool enabled) {
  return on_ui([b = backend_.get(), k = item.key, enabled] { return b->set_item_enabled(k, enabled); });
}

Result<void> DesktopControls::build_tray(TrayIconSpec spec) {
  // The closure is mutable so that the spec, with its image bytes, can be moved on to the backend;
  // a const capture would be copied instead.
  return on_ui([b = backend_.get(), spec = std::move(spec)]() mutable { return b->build_tray(std::move(spec)); });
}

std::optional<TrayIconRef> DesktopControls::tray_by_id(const std::string& id) {
  // Bypasses on_ui because has_tray returns a plain bool, which cannot carry an error. No answer
  // and no such tray therefore look the same to the caller. The TrayIconRef refers back to this
  // object and must not outlive it.
  auto found = post_and_wait(host_, [b = backend_.get(), id] { return b->has_tray(id); });
  if (!found || !*found) return std::nullopt;
  return TrayIconRef(*this, id);
}

Result<void> DesktopControls::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
  return on_ui([b = backend_.get(), accelerator, handler = std::move(handler)]() mutable {
    return b->register_shortcut(accelerator, std::move(handler));
  });
}

Result<void> DesktopControls::unregister_shortcut(const Accelerator& accelerator) {
  return on_ui([b = backend_.get(), accelerator] { return b->unregister_shortcut(accelerator); });
}

// Setting a handler does not call it with the present state; read tray_shown() for that.
void DesktopControls::on_tray_shown_changed(std::function<void(bool)> handler) {
  std::lock_guard lock(handler_mu_);
  tray_shown_handler_ = std::move(handler);
}

void DesktopControls::watch_tray_host() {
  backend_->watch_tray_host([this](bool present) {
    // exchange returns the previous value, so repeated reports are dropped. As the flag starts
    // false, a first answer of false is silent too, and a first true reaches the handler.
    if (tray_shown_.exchange(present) == present) return;
    std::function<void(bool)> handler;
    {
      // The handler is copied under the lock and called after its release, so it may itself call
      // on_tray_shown_changed without deadlocking.
      std::lock_guard lock(handler_mu_);
      handler = tray_shown_handler_;
    }
    if (handler) handler(present);
  });
}

// Like the other setters here, sends the id along with each call, so the tray is looked up anew by
// the backend and no pointer to it is kept.
Result<void> TrayIconRef::set_title(const std::optional<std::string>& title) {
  return controls_.on_ui([b = controls_.backend_.get(), id = id_, title] { return b->set_tray_title(id, title); });
}

Result<void> TrayIconRef::set_tooltip(const std::string& tooltip) {
  return controls_.on_ui([b = controls_.backend_.get(), id = id_, tooltip] { return b->set_tray_tooltip(id, tooltip); });
}

Result<void> TrayIconRef::set_menu_on_left_click(bool on) {
  return controls_.on_ui([b = controls_.backend_.get(), id = id_, on] { return b->set_tray_menu_on_left_click(id, on); });
}

Result<void> TrayIconRef::set_icon(const std::optional<std::string>& variant) {
  return controls_.on_ui([b = controls_.backend_.get(), id = id_, variant] { return b->set_tray_icon(id, variant); });
}

}  // namespace vardel
