// build/vardel-recorder on a private X display with openbox and no panel that shows a tray:
// the window "main" with its icon, closing it, the single instance, SIGTERM, and the desktop
// entry an installed copy brings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "support/child.h"
#include "support/process.h"
#include "support/release_fixtures.h"
#include "support/webdriver.h"
#include "support/x_display.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "no Xvfb/openbox";
    x_ = std::make_unique<test::XDisplay>(true);
    ASSERT_TRUE(x_->ok()) << x_->why();
    mkdir((home_ / "run").c_str(), 0700);
    env_ = {{"DISPLAY", x_->name()},
            {"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"XDG_DATA_HOME", ""},
            {"XDG_STATE_HOME", ""},
            {"XDG_CONFIG_HOME", ""}};
  }

  std::unique_ptr<test::Child> launch(const std::string& program = "vardel-recorder") {
    return std::make_unique<test::Child>(std::vector<std::string>{test::build_path(program)}, env_,
                                         (home_ / "app.log").string());
  }

  // The visible top-level windows titled exactly "Vardel Recorder".
  std::vector<std::string> visible_windows() {
    return x_->windows("^Vardel Recorder$");
  }

  std::map<std::string, int> geometry(const std::string& w) {
    auto r = x_->run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", w});
    std::map<std::string, int> out;
    for (const auto& line : test::lines_of(r.out)) {
      auto eq = line.find('=');
      if (eq != std::string::npos && line.substr(0, eq) != "SCREEN") out[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    return out;
  }

  std::string log() { return test::read_file(home_ / "app.log"); }

  std::unique_ptr<test::XDisplay> x_;
  test::TempDir home_;
  std::map<std::string, std::string> env_;
};

TEST_F(DesktopWindow, OneFixedCentredWindowWithItsIconThatComesBackOnASecondLaunchAndQuitsOnClose) {
  auto app = launch();
  ASSERT_TRUE(app->started());
  std::vector<std::string> windows;
  ASSERT_TRUE(test::eventually([&] { return !(windows = visible_windows()).empty(); }, 30s)) << log();
  ASSERT_EQ(windows.size(), 1u);
  const std::string w = windows[0];

  auto g = geometry(w);
  EXPECT_EQ(g["WIDTH"], 360);
  EXPECT_EQ(g["HEIGHT"], 520);
  // Centred on the 1280 × 800 screen; the title bar of the frame may push the client down.
  EXPECT_NEAR(g["X"] + 180, 640, 8);
  EXPECT_NEAR(g["Y"] + 260, 400, 50);

  auto hints = x_->run({"/usr/bin/xprop", "-id", w, "WM_NORMAL_HINTS", "_NET_WM_ALLOWED_ACTIONS", "WM_NAME"});
  EXPECT_NE(hints.out.find("minimum size: 360 by 520"), std::string::npos) << hints.out;
  EXPECT_NE(hints.out.find("maximum size: 360 by 520"), std::string::npos) << hints.out;
  EXPECT_EQ(hints.out.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << hints.out;
  EXPECT_EQ(hints.out.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << hints.out;
  EXPECT_NE(hints.out.find("\"Vardel Recorder\""), std::string::npos) << hints.out;

  // The default window icon, 32 × 32; the class the desktop entry names.
  auto icon = x_->run({"/usr/bin/xprop", "-id", w, "-notype", "_NET_WM_ICON", "WM_CLASS"});
  EXPECT_NE(icon.out.find("_NET_WM_ICON = \tIcon (32 x 32):"), std::string::npos) << icon.out.substr(0, 300);
  EXPECT_NE(icon.out.find("WM_CLASS = \"io.vardel.recorder\", \"io.vardel.recorder\""), std::string::npos)
      << icon.out.substr(icon.out.find("WM_CLASS"));

  // A second launch hands over to the first and ends at once; the window stays the one.
  auto started = std::chrono::steady_clock::now();
  auto second = test::run_process({test::build_path("vardel-recorder")}, "", env_, 10s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(test::eventually([&] { return visible_windows() == std::vector<std::string>{w}; }, 10s));
  EXPECT_TRUE(app->running());

  // Minimised, a second launch brings it back.
  x_->run({"/usr/bin/xdotool", "windowminimize", "--sync", w});
  ASSERT_TRUE(test::eventually([&] { return visible_windows().empty(); }, 10s));
  EXPECT_EQ(test::run_process({test::build_path("vardel-recorder")}, "", env_, 10s).exit_code, 0);
  EXPECT_TRUE(test::eventually([&] { return visible_windows() == std::vector<std::string>{w}; }, 10s));

  // With no tray to bring it back, closing the window through the window manager (openbox
  // binds Alt+F4 to its close) quits while nothing is going on.
  // (The keys are pressed again should the window manager still be busy bringing it back.)
  std::optional<int> status;
  EXPECT_TRUE(test::eventually(
      [&] {
        x_->run({"/usr/bin/xdotool", "windowactivate", "--sync", w});
        x_->run({"/usr/bin/xdotool", "key", "--clearmodifiers", "alt+F4"});
        return (status = app->wait_exit(2s)).has_value();
      },
      30s))
      << log();
  EXPECT_EQ(status, 0) << log();

  // The lock went with it: a new launch is the one instance again; SIGTERM while idle is an
  // ordinary quit.
  auto again = launch();
  ASSERT_TRUE(test::eventually([&] { return visible_windows().size() == 1; }, 30s)) << log();
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(20s), 0) << log();
}

// The web process runs the page without a JIT: once the page has run its script (it has
// opened its local storage), nothing in it is mapped both writable and executable. Asked for
// in the environment, the JIT comes back, and the same check finds its memory.
TEST_F(DesktopWindow, ThePageRunsWithoutAJitUnlessTheEnvironmentAsksForOne) {
  auto writable_and_executable = [](pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') ++n;
    }
    return n;
  };
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "JSC_useJIT=true" : "as shipped");
    test::TempDir home;
    mkdir((home / "run").c_str(), 0700);
    auto env = env_;
    env["HOME"] = home.path().string();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    if (asked) env["JSC_useJIT"] = "true";
    test::Child app({test::build_path("vardel-recorder")}, env, (home / "app.log").string());
    ASSERT_TRUE(app.started());
    const std::filesystem::path storage = home / ".local/share/io.vardel.recorder/webview/localstorage";
    std::optional<pid_t> web;
    ASSERT_TRUE(test::eventually(
        [&] {
          std::error_code ec;
          if (!std::filesystem::exists(storage, ec) || std::filesystem::is_empty(storage, ec)) return false;
          std::vector<pid_t> tree = {app.pid()};
          for (std::size_t i = 0; i < tree.size(); ++i) {
            for (pid_t child : test::children_of(tree[i])) {
              tree.push_back(child);
              std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
              std::string name;
              std::getline(comm, name);
              if (name.rfind("WebKitWebProces", 0) == 0) web = child;
            }
          }
          return web.has_value();
        },
        30s));
    EXPECT_EQ(writable_and_executable(*web) > 0, asked);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0);
  }
}

// `cmake --install` lays out what a desktop lists the program by: a desktop entry and AppStream
// metainfo that validate, the icon at the hicolor sizes; the entry's command starts the
// installed program, whose window carries the class the entry names.
TEST_F(DesktopWindow, AnInstalledCopyIsADesktopEntryWithItsIcon) {
  for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/appstreamcli", "/usr/bin/cmake"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
  const auto prefix = home_ / "install";
  auto installed = test::run_process({"/usr/bin/cmake", "--install", VARDEL_BUILD_DIR, "--prefix", prefix.string()}, "",
                                     {}, 120s);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  // The application folder holds what the program needs and no test tool.
  std::set<std::string> app_files;
  for (const auto& f : std::filesystem::directory_iterator(prefix / "lib/vardel-recorder"))
    app_files.insert(f.path().filename().string());
  EXPECT_EQ(app_files, (std::set<std::string>{"vardel-app.json", "vardel-ffmpeg", "vardel-recorder", "vardel-recorder-host"}));

  const auto entry = prefix / "share/applications/io.vardel.recorder.desktop";
  auto valid = test::run_process({"/usr/bin/desktop-file-validate", entry.string()}, "");
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out + valid.err, "");
  const auto metainfo = prefix / "share/metainfo/io.vardel.recorder.metainfo.xml";
  auto appstream = test::run_process({"/usr/bin/appstreamcli", "validate", "--no-net", metainfo.string()}, "");
  EXPECT_EQ(appstream.exit_code, 0) << appstream.out << appstream.err;

  std::map<std::string, std::string> keys;
  for (const auto& line : test::lines_of(test::read_file(entry)))
    if (auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  EXPECT_EQ(keys["Exec"], (prefix / "bin/vardel-recorder").string());
  EXPECT_EQ(keys["Icon"], "io.vardel.recorder");
  EXPECT_EQ(keys["Categories"], "AudioVideo;Recorder;");

  // Each PNG is the size its folder names (width and height of its IHDR chunk).
  for (unsigned size : {16u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    std::ifstream png(prefix / "share/icons/hicolor" / dim / "apps/io.vardel.recorder.png", std::ios::binary);
    unsigned char head[24] = {};
    png.read(reinterpret_cast<char*>(head), sizeof head);
    auto be32 = [&](int at) { return unsigned(head[at]) << 24 | unsigned(head[at + 1]) << 16 | unsigned(head[at + 2]) << 8 | head[at + 3]; };
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 1, 3), "PNG") << dim;
    EXPECT_EQ(be32(16), size) << dim;
    EXPECT_EQ(be32(20), size) << dim;
  }
  EXPECT_TRUE(std::filesystem::exists(prefix / "share/icons/hicolor/scalable/apps/io.vardel.recorder.svg"));

  auto app = std::make_unique<test::Child>(std::vector<std::string>{keys["Exec"]}, env_, (home_ / "app.log").string());
  std::vector<std::string> windows;
  ASSERT_TRUE(test::eventually([&] { return !(windows = visible_windows()).empty(); }, 30s)) << log();
  auto wm_class = x_->run({"/usr/bin/xprop", "-id", windows[0], "WM_CLASS"});
  EXPECT_NE(wm_class.out.find("\"" + keys["StartupWMClass"] + "\""), std::string::npos) << wm_class.out;
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(20s), 0) << log();
}

// The WebDriver build turns SIGUSR2 into the framework's restart: the program lets go of the
// single instance and executes itself again, in the same process.
TEST_F(DesktopWindow, RestartStartsTheProgramAgainAsTheOneInstance) {
  if (access(test::build_path("vardel-recorder-webdriver").c_str(), X_OK) != 0) GTEST_SKIP() << "no WebDriver build";
  auto app = launch("vardel-recorder-webdriver");
  ASSERT_TRUE(test::eventually([&] { return visible_windows().size() == 1; }, 30s)) << log();
  // The single-instance socket is made anew by each start of the program.
  const auto socket_path = home_ / "run/io.vardel.recorder.sock";
  // A freed inode number may be handed to the new socket at once, so its change time tells
  // the new socket from the old one as well.
  using SocketId = std::tuple<ino_t, time_t, long>;
  auto socket_inode = [&]() -> SocketId {
    struct stat st;
    if (stat(socket_path.c_str(), &st) != 0) return {0, 0, 0};
    return {st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  };
  const SocketId before = socket_inode();
  ASSERT_NE(std::get<0>(before), 0u);

  app->signal(SIGUSR2);
  ASSERT_TRUE(test::eventually([&] { auto now = socket_inode();
    return now != before && std::get<0>(now) != 0; }, 30s))
      << "running: " << app->running() << "; " << log();
  ASSERT_TRUE(test::eventually([&] { return visible_windows().size() == 1; }, 30s)) << log();
  EXPECT_TRUE(app->running());

  // The restarted program holds the single instance again: a launch hands over to it.
  EXPECT_EQ(test::run_process({test::build_path("vardel-recorder")}, "", env_, 10s).exit_code, 0);
  EXPECT_EQ(visible_windows().size(), 1u);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(20s), 0) << log();
}

}  // namespace
}  // namespace vardel
