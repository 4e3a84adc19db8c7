// The GTK host's tray on a private X display and a private session bus, read over D-Bus by the
// tests' stand-in panel (tools/sni/sni_tool.py): the icon a panel is told to show for each
// variant, and what the indicator does once the panel goes away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

#include <unistd.h>

#include "framework/gtk/gtk_controls.h"
#include "support/session_bus.h"
#include "support/tray_panel.h"
#include "support/x_display.h"

#include <gtk/gtk.h>

namespace vardel::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class TrayIndicator : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/python3"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
    if (test::run_process({"/usr/bin/python3", "-c", "import dbus, gi"}, "").exit_code != 0)
      GTEST_SKIP() << "no python3-dbus";
    x_ = std::make_unique<test::XDisplay>(false);
    ASSERT_TRUE(x_->ok()) << x_->why();
    bus_ = std::make_unique<test::SessionBus>(false);
    ASSERT_TRUE(bus_->ok()) << bus_->why();
    // This process's session bus is the test's own (each test runs in a process of its own).
    setenv("DISPLAY", x_->name().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    panel_ = std::make_unique<test::TrayPanel>(
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}, dir_.path());
    ASSERT_TRUE(panel_->ready()) << panel_->why();
    controls_ = std::make_unique<GtkControls>(dir_ / "icons");
  }

  // Runs the UI loop (which answers the panel's calls) until done holds, at most 30 s.
  bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(nullptr, FALSE)) usleep(5000);
    return done();
  }

  // What the panel reads of the item; the loop runs meanwhile, so the item can answer.
  Json show() {
    auto shown = std::async(std::launch::async, [&] { return panel_->show(); });
    loop_until([&] { return shown.wait_for(0s) == std::future_status::ready; });
    return shown.get();
  }

  // A tray with one menu item, its icon the mark and two variants of three different images.
  void build() {
    auto item = controls_->create_item("stop", "Stop recording", true);
    ASSERT_TRUE(item.ok());
    auto menu = controls_->create_menu({*item});
    ASSERT_TRUE(menu.ok());
    TrayIconSpec spec;
    spec.id = "main";
    const fs::path icons = fs::path(VARDEL_SOURCE_DIR) / "icons";
    spec.icon_png = file_bytes(icons / "tray-icon.png");
    spec.icon_variants["recording"] = file_bytes(icons / "tray-recording.png");
    spec.icon_variants["paused"] = file_bytes(icons / "tray-paused.png");
    spec.icon_is_template = true;
    spec.tooltip = "Vardel Recorder";
    spec.menu = MenuHandle{*menu};
    auto built = controls_->build_tray(std::move(spec));
    ASSERT_TRUE(built.ok()) << display(built.error());
    ASSERT_TRUE(loop_until([&] { return panel_->item().has_value(); })) << panel_->why();
  }

  test::TempDir dir_;
  std::unique_ptr<test::XDisplay> x_;
  std::unique_ptr<test::SessionBus> bus_;
  std::unique_ptr<test::TrayPanel> panel_;
  std::unique_ptr<GtkControls> controls_;
};

// Panels that draw no label tell the state by the icon alone: each variant is an icon of its own
// name in the item's icon-theme folder, and a panel reads the change.
TEST_F(TrayIndicator, EachIconVariantIsAThemedIconOfItsOwnThatThePanelReads) {
  ASSERT_NO_FATAL_FAILURE(build());
  const struct {
    std::optional<std::string> variant;
    const char* name;
  } cases[] = {{std::nullopt, "io.vardel.recorder-symbolic"},
               {"recording", "io.vardel.recorder-recording-symbolic"},
               {"paused", "io.vardel.recorder-paused-symbolic"},
               {std::nullopt, "io.vardel.recorder-symbolic"}};
  std::set<std::vector<std::uint8_t>> images;
  for (const auto& c : cases) {
    auto set = controls_->set_tray_icon("main", c.variant);
    ASSERT_TRUE(set.ok()) << display(set.error());
    Json shown;
    ASSERT_TRUE(loop_until([&] { return (shown = show())["icon_name"] == c.name; })) << shown;
    EXPECT_EQ(shown["icon_theme_path"], (dir_ / "icons").string()) << shown;
    EXPECT_EQ(shown["icon_desc"], "Vardel Recorder") << shown;
    for (const char* suffix : {".png", ".symbolic.png"}) {
      auto bytes = file_bytes(dir_ / "icons" / (std::string(c.name) + suffix));
      EXPECT_FALSE(bytes.empty()) << c.name << suffix;
      images.insert(bytes);
    }
  }
  EXPECT_EQ(images.size(), 3u);
  EXPECT_FALSE(controls_->set_tray_icon("main", std::string("stopping")).ok());
  EXPECT_FALSE(controls_->set_tray_icon("main", std::string("")).ok());
  EXPECT_FALSE(controls_->set_tray_icon("other", std::nullopt).ok());
}

// Without a panel the indicator does not turn into a GtkStatusIcon: the library's copy would
// walk GTK's icon search path past its end (and append the icon folder to it) at every change.
// It registers again with the next panel.
TEST_F(TrayIndicator, APanelThatGoesAwayLeavesNoStatusIconBehindAndTheNextOneGetsTheItem) {
  std::optional<bool> host;
  controls_->watch_tray_host([&](bool present) { host = present; });
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_TRUE(loop_until([&] { return host == true; }));
  panel_->stop();
  ASSERT_TRUE(loop_until([&] { return host == false; }));
  // The library makes its fallback 100 ms after the watcher left; the icon changes meanwhile as
  // they do while recording, each of which the fallback copy would follow.
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    (void)controls_->set_tray_icon("main", i % 2 ? std::optional<std::string>("recording") : std::nullopt);
    (void)controls_->set_tray_tooltip("main", "Vardel Recorder: recording 00:0" + std::to_string(i % 10) + ".");
    loop_until([] { return false; }, 50ms);
  }
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &n);
  std::vector<std::string> folders(path, path + n);
  g_strfreev(path);
  EXPECT_EQ(std::find(folders.begin(), folders.end(), (dir_ / "icons").string()), folders.end())
      << testing::PrintToString(folders);

  // A panel that comes again gets the item, showing what it shows now.
  panel_ = std::make_unique<test::TrayPanel>(
      std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}, dir_.path());
  ASSERT_TRUE(panel_->ready()) << panel_->why();
  ASSERT_TRUE(loop_until([&] { return host == true && panel_->item().has_value(); })) << panel_->why();
  ASSERT_TRUE(controls_->set_tray_icon("main", std::string("paused")).ok());
  Json shown;
  EXPECT_TRUE(loop_until([&] { return (shown = show())["icon_name"] == "io.vardel.recorder-paused-symbolic"; })) << shown;
}

}  // namespace
}  // namespace vardel::gtk
