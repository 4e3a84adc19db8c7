#pragma once
// A stand-in desktop panel on a test's session bus: tools/sni/sni_tool.py owns the
// StatusNotifierWatcher name (so the program's tray item registers with it) and, asked, reads
// the item over D-Bus as a panel shows it or chooses one of its menu entries.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/child.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel::test {

class TrayPanel {
 public:
  // env holds the session bus (DBUS_SESSION_BUS_ADDRESS); the watcher's output goes to dir.
  TrayPanel(std::map<std::string, std::string> env, const std::filesystem::path& dir);

  // The watcher owns its name on the bus (waited for up to 15 s); why() tells otherwise.
  bool ready();
  std::string why() const;

  // The item registered last, as {"service", "path"}.
  std::optional<Json> item() const;
  // What the panel shows of it ({"label", "title", "status", "icon_name", "menu": [...]}), or
  // {"failed": reason}.
  Json show() const;
  // Chooses the menu entry with this label.
  ProcessResult click(const std::string& label) const;

  // The elapsed time in the label after its mark ("● 00:07" → 7), or -1 for another label.
  int seconds_after(const std::string& mark) const;

  // The watcher ends, and its name leaves the bus, as when a panel quits.
  void stop() { watcher_.reset(); }

  static std::string tool();

 private:
  ProcessResult run(std::vector<std::string> args) const;

  std::map<std::string, std::string> env_;
  std::filesystem::path log_;
  std::unique_ptr<Child> watcher_;
};

}  // namespace vardel::test
