#pragma once
// A private X display for one test: Xvfb on the first free display number, and on request the
// openbox window manager, both stopped when the value goes away. Lets window tests run side by
// side without sharing a window manager or a focus.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel::test {

class XDisplay {
 public:
  explicit XDisplay(bool window_manager, int width = 1280, int height = 800);
  ~XDisplay();

  // False when Xvfb (or the window manager) did not come up; why() says what failed.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // ":N"
  const std::string& name() const { return name_; }

  // Runs an X client (xdotool, xprop...) on this display.
  ProcessResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The ids of the windows whose name matches the pattern, only the shown ones unless told.
  // xdotool dies of an X error when a window goes away while it walks the tree (another client
  // quitting): such a walk is made again rather than read as "no window".
  std::vector<std::string> windows(const std::string& name_pattern, bool only_visible = true) const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> wm_;
  std::string name_;
  std::string why_;
  bool ok_ = false;
};

// Repeats check every step until it holds or the time runs out; the last result.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(100));

}  // namespace vardel::test
