/*
 * Runs the Python tool in two ways: one long-lived watcher whose log lists the registered items,
 * and a short process for each show or click. These find their item by reading the log again, so
 * they follow a program that registers anew.
 */
#include "support/tray_panel.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "support/x_display.h"

namespace vardel::test {

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string TrayPanel::tool() { return std::string(VARDEL_SOURCE_DIR) + "/tools/sni/sni_tool.py"; }

TrayPanel::TrayPanel(std::map<std::string, std::string> env, const std::filesystem::path& dir)
    : env_(std::move(env)), log_(dir / "watcher.log") {
  watcher_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", tool(), "watch"}, env_, log_.string());
}

bool TrayPanel::ready() {
  // The newline is part of the test, so a half-written first line does not count.
  return eventually([&] { return read_all(log_).starts_with("ready\n"); }, std::chrono::seconds(15));
}

std::string TrayPanel::why() const { return read_all(log_); }

std::optional<Json> TrayPanel::item() const {
  std::optional<Json> last;
  for (const auto& line : lines_of(read_all(log_))) {
    // Parsing without exceptions lets the "ready" line and a partly written last line pass as
    // non-objects.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("service")) last = j;
  }
  return last;
}

ProcessResult TrayPanel::run(std::vector<std::string> args) const {
  auto it = item();
  if (!it) {
    ProcessResult none;
    none.exit_code = -1;
    none.err = "no tray item registered";
    return none;
  }
  // The tool expects the action, the item's service and path, then the action's own arguments.
  std::vector<std::string> argv{"/usr/bin/python3", tool(), args[0], (*it)["service"], (*it)["path"]};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return run_process(argv, "", env_, std::chrono::seconds(20));
}

Json TrayPanel::show() const {
  auto r = run({"show"});
  Json j = Json::parse(r.out, nullptr, false);
  return r.exit_code == 0 && j.is_object() ? j : Json{{"failed", r.err}};
}

ProcessResult TrayPanel::click(const std::string& label) const { return run({"click", label}); }

int TrayPanel::seconds_after(const std::string& mark) const {
  Json t = show();
  // A failed show() has no label; the lookup then gives null, and the answer is -1.
  if (!t["label"].is_string()) return -1;
  const std::string label = t["label"];
  std::smatch m;
  // The mark becomes part of the pattern, so regex characters in it keep their special meaning.
  // With the mark "●", "● 01:05" gives 1 * 60 + 5 = 65.
  if (!std::regex_match(label, m, std::regex(mark + R"( (\d+):(\d\d))"))) return -1;
  return std::stoi(m[1]) * 60 + std::stoi(m[2]);
}

}  // namespace vardel::test
