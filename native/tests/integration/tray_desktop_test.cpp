// The tray and the start/stop shortcut of the real program (the WebDriver build) on a private X
// display with openbox and a private session bus, where a stand-in panel of the tests
// (tools/sni/sni_tool.py) is the StatusNotifierWatcher: the indicator's label, title and menu as
// a panel reads them (dbusmenu GetLayout), a menu item chosen through dbusmenu Event, and the
// keys Ctrl+Shift+2 pressed with xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/process.h"
#include "support/tray_panel.h"
#include "support/webdriver.h"
#include "support/x_display.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process has ended (gone, or a zombie its parent has not reaped yet).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/dbus-daemon",
                             "/usr/bin/python3", "/usr/bin/xdotool"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
    if (access(test::build_path("vardel-recorder-webdriver").c_str(), X_OK) != 0)
      GTEST_SKIP() << "built without the WebDriver variant";
    if (test::run_process({"/usr/bin/python3", "-c", "import dbus, gi"}, "").exit_code != 0)
      GTEST_SKIP() << "no python3-dbus";
    x_ = std::make_unique<test::XDisplay>(true);
    ASSERT_TRUE(x_->ok()) << x_->why();
    mkdir((home_ / "run").c_str(), 0700);

    // A session bus of this test alone, and the panel's watcher on it.
    const std::string bus = "unix:path=" + (home_ / "bus").string();
    bus_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus},
        std::map<std::string, std::string>{}, (home_ / "dbus.log").string());
    ASSERT_TRUE(test::eventually([&] { return fs::exists(home_ / "bus"); }, 10s)) << read_file(home_ / "dbus.log");
    env_ = {{"DISPLAY", x_->name()},
            {"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"XDG_DATA_HOME", (home_ / "share").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_STATE_HOME", (home_ / "state").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus}};
    panel_ = std::make_unique<test::TrayPanel>(env_, home_.path());
    ASSERT_TRUE(panel_->ready()) << panel_->why();

    int port = test::free_port();
    driver_process_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env_,
        (home_ / "webdriver.log").string());
    wd_ = std::make_unique<test::WebDriver>(port);
    ASSERT_TRUE(test::eventually([&] { return wd_->ready(); }, 15s));
    ASSERT_TRUE(wd_->start(test::build_path("vardel-recorder-webdriver"))) << wd_->failure();
    auto kids = test::children_of(driver_process_->pid());
    ASSERT_EQ(kids.size(), 1u);
    app_pid_ = kids[0];
    wd_->navigate("vardel://localhost/");
    ASSERT_EQ(wd_->url(), "vardel://localhost/");
  }

  void TearDown() override {
    if (wd_) wd_->stop();
    if (app_pid_ > 0) {
      ::kill(app_pid_, SIGTERM);
      test::eventually([&] { return ::kill(app_pid_, 0) != 0 || test::children_of(driver_process_->pid()).empty(); }, 20s);
    }
    if (driver_process_) {
      driver_process_->signal(SIGTERM);
      driver_process_->wait_exit(10s);
    }
  }

  bool window_visible() {
    return !x_->windows("^Vardel Recorder$").empty();
  }

  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return wd_->run_async(test::kInvoke, Json::array({command, args.dump()}));
  }

  int start_requests() {
    Json n = wd_->run("return (window.__seen || []).filter((n) => n === 'app://start-requested').length;");
    return n.is_number() ? n.get<int>() : -1;
  }

  std::unique_ptr<test::XDisplay> x_;
  test::TempDir home_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<test::Child> bus_, driver_process_;
  std::unique_ptr<test::TrayPanel> panel_;
  std::unique_ptr<test::WebDriver> wd_;
  pid_t app_pid_ = -1;
};

TEST_F(TrayDesktop, IndicatorMenuAndStartStopShortcutInTheRealProgram) {
  ASSERT_TRUE(test::eventually([&] { return panel_->item().has_value(); }, 20s)) << panel_->why();

  // What a panel shows while idle and signed out: no label, the tooltip text as the title and
  // the icon's description, the mark as a symbolic icon of the program's own folder.
  Json shown;
  ASSERT_TRUE(test::eventually([&] { return (shown = panel_->show()).contains("menu") && shown["menu"].size() >= 6; }, 20s))
      << shown;
  EXPECT_TRUE(shown["label"].is_null() || shown["label"] == "") << shown;
  EXPECT_EQ(shown["title"], "Vardel Recorder");
  EXPECT_EQ(shown["icon_desc"], "Vardel Recorder");
  EXPECT_EQ(shown["status"], "Active");
  EXPECT_EQ(shown["icon_name"], "io.vardel.recorder-symbolic");
  EXPECT_TRUE(fs::exists(fs::path(shown["icon_theme_path"].get<std::string>()) / "io.vardel.recorder-symbolic.png"))
      << shown;
  std::vector<std::string> menu;
  for (const auto& e : shown["menu"])
    menu.push_back(e["type"] == "separator" ? "-"
                                            : e["label"].get<std::string>() + (e["enabled"].get<bool>() ? ":on" : ":off"));
  // Without the updater's key (a test build) updates are disabled and the update item is left out.
  std::vector<std::string> expected{"Start recording:off", "Pause recording:off", "Stop recording:off", "-",
                                    "Check for updates…:on", "Open Vardel Recorder:on", "Quit Vardel Recorder:on"};
  if (menu.size() == 6) expected.erase(expected.begin() + 4);
  EXPECT_EQ(menu, expected);

  // A menu item chosen on the panel acts: Open brings the hidden window back.
  ASSERT_TRUE(test::eventually([&] { return window_visible(); }, 30s));
  EXPECT_EQ(invoke("hide_main_window")["text"], "null");
  ASSERT_TRUE(test::eventually([&] { return !window_visible(); }, 10s));
  auto clicked = panel_->click("Open Vardel Recorder");
  EXPECT_EQ(clicked.exit_code, 0) << clicked.err;
  ASSERT_TRUE(test::eventually([&] { return window_visible(); }, 10s));

  // With the tray shown, closing the window (openbox closes on Alt+F4) only hides it.
  auto ids = x_->windows("^Vardel Recorder$");
  ASSERT_EQ(ids.size(), 1u);
  // (The keys are pressed again should the window manager still be busy bringing it back.)
  ASSERT_TRUE(test::eventually(
      [&] {
        x_->run({"/usr/bin/xdotool", "windowactivate", "--sync", ids[0]});
        x_->run({"/usr/bin/xdotool", "key", "--clearmodifiers", "alt+F4"});
        return test::eventually([&] { return !window_visible(); }, 2s);
      },
      20s));
  EXPECT_FALSE(ended(app_pid_));
  EXPECT_EQ(panel_->click("Open Vardel Recorder").exit_code, 0);
  ASSERT_TRUE(test::eventually([&] { return window_visible(); }, 10s));

  // Ctrl+Shift+2 while idle: the window comes forward and the page is asked to start.
  wd_->run(R"(
    window.__seen = [];
    const before = window.__vardelEvent;
    window.__vardelEvent = (name, payload) => {
      window.__seen.push(name);
      if (typeof before === 'function') before(name, payload);
    };)");
  ASSERT_EQ(invoke("plugin:event|listen", {{"event", "app://start-requested"}})["status"], 200);
  EXPECT_EQ(invoke("hide_main_window")["text"], "null");
  ASSERT_TRUE(test::eventually([&] { return !window_visible(); }, 10s));
  x_->run({"/usr/bin/xdotool", "key", "ctrl+shift+2"});
  ASSERT_TRUE(test::eventually([&] { return start_requests() == 1; }, 10s)) << start_requests();
  EXPECT_TRUE(test::eventually([&] { return window_visible(); }, 10s));

  // Held down, the keys act once (X repeats the press meanwhile); the release is seen, so the
  // next press acts again.
  x_->run({"/usr/bin/xdotool", "keydown", "ctrl+shift+2"});
  ASSERT_TRUE(test::eventually([&] { return start_requests() == 2; }, 10s)) << start_requests();
  // Time for the server's autorepeat (delay 660 ms, then 25 a second) to send presses.
  std::this_thread::sleep_for(1500ms);
  x_->run({"/usr/bin/xdotool", "keyup", "ctrl+shift+2"});
  x_->run({"/usr/bin/xdotool", "key", "ctrl+shift+2"});
  ASSERT_TRUE(test::eventually([&] { return start_requests() >= 3; }, 10s)) << start_requests();
  EXPECT_EQ(start_requests(), 3);

  // Quit from the panel's menu ends the program.
  EXPECT_EQ(panel_->click("Quit Vardel Recorder").exit_code, 0);
  EXPECT_TRUE(test::eventually([&] { return ended(app_pid_); }, 20s));
}

}  // namespace
}  // namespace vardel
