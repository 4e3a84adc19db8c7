// The real window on desktops as Debian 12 ships them (support/window_rig.h): stock GNOME has no
// StatusNotifierWatcher, so no panel shows the tray; its default session is a Wayland one. The
// person must still be able to see a recording run, pause it, stop it and quit, from the window.
// Screenshots land in build/test-output/desktops-<test>.
#include <regex>
#include <set>

#include "support/window_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class Desktops : public test::WindowRig {
 protected:
  std::string shots_folder() const override {
    return std::string("desktops-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The program's window, shown or not: of the toolkit's windows with its name, the one of the
  // fixed size.
  std::optional<std::string> any_window() {
    for (const auto& id : x_->windows(kWindowName, false))
      if (x_->run({"/usr/bin/xprop", "-id", id, "WM_NORMAL_HINTS"}).out.find("minimum size: 360 by 520") !=
          std::string::npos)
        return id;
    return std::nullopt;
  }

  // "Normal", "Iconic" or "Withdrawn" (no WM_STATE: never mapped, or withdrawn); "unknown" when
  // xprop cannot tell.
  std::string wm_state() {
    auto w = any_window();
    if (!w) return "gone";
    auto r = x_->run({"/usr/bin/xprop", "-id", *w, "WM_STATE"});
    for (const char* state : {"Normal", "Iconic", "Withdrawn"})
      if (r.out.find(std::string("window state: ") + state) != std::string::npos) return state;
    // xprop's answer for a window without the property: "WM_STATE:  not found." (or "no such atom").
    return r.exit_code == 0 && r.out.rfind("WM_STATE:", 0) == 0 ? "Withdrawn" : "unknown";
  }

  // The window's title as the window manager shows it.
  std::string title() {
    auto w = any_window();
    if (!w) return "";
    auto r = x_->run({"/usr/bin/xprop", "-id", *w, "-notype", "_NET_WM_NAME"});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("\"(.*)\"")) ? m[1].str() : "";
  }

  // The seconds the title counts after its mark ("● 00:07 – Vardel Recorder" → 7), else -1.
  int title_seconds(const std::string& mark) {
    std::smatch m;
    const std::string t = title();
    if (!std::regex_match(t, m, std::regex(mark + R"( (\d+):(\d\d) – Vardel Recorder)"))) return -1;
    return std::stoi(m[1]) * 60 + std::stoi(m[2]);
  }

  // The title counts on from where it is now.
  ::testing::AssertionResult title_counts(const std::string& mark) {
    int from = -1;
    if (!eventually([&] { return (from = title_seconds(mark)) >= 0; }, 20s))
      return ::testing::AssertionFailure() << "the title is " << title();
    if (!eventually([&] { return title_seconds(mark) > from; }, 20s))
      return ::testing::AssertionFailure() << "the title stays at " << title();
    return ::testing::AssertionSuccess();
  }

  // A second launch, as from the application menu: the running program shows its window.
  void launch_again() {
    auto r = test::run_process({test::build_path("vardel-recorder")}, "", env_, 20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return window_visible() && wm_state() == "Normal"; }, 15s)) << wm_state();
    // The window manager animates the way back; a click lands where the window stays.
    std::string before;
    ASSERT_TRUE(eventually(
        [&] {
          auto w = window_id();
          if (!w) return false;
          std::string now = x_->run({"/usr/bin/xdotool", "getwindowgeometry", *w}).out;
          bool settled = now == before;
          before = now;
          return settled;
        },
        15s, 300ms));
  }

  // Closes the window through the window manager (openbox closes on Alt+F4).
  void close_window() {
    auto w = window_id();
    ASSERT_TRUE(w) << "no window shows";
    x_->run({"/usr/bin/xdotool", "windowactivate", "--sync", *w});
    keys("alt+F4");
  }

  bool program_ended() { return test::children_of(driver_->pid()).empty() || !app_window_exists(); }
};

TEST_F(Desktops, WithoutATrayTheWindowShowsTheRecordingAndClosingQuitsOnceIdle) {
  ASSERT_TRUE(launch());
  ASSERT_NO_FATAL_FAILURE(sign_in());

  // Started, the window goes to the task list (minimised, not hidden) and its title counts.
  ASSERT_TRUE(press("Start recording"));
  ASSERT_TRUE(eventually([&] { return wm_state() == "Iconic"; }, 20s)) << wm_state() << app_log();
  ASSERT_TRUE(title_counts("●"));
  shot("recording-minimised");

  // Shown again, it pauses: the window stays, the title says so.
  ASSERT_NO_FATAL_FAILURE(launch_again());
  ASSERT_TRUE(press("Pause recording"));
  ASSERT_TRUE(wd_->wait_text("Nothing is being recorded.", 15s)) << wd_->text();
  ASSERT_TRUE(eventually([&] { return title_seconds("❚❚") >= 1; }, 10s)) << title();
  EXPECT_EQ(wm_state(), "Normal");
  shot("paused");

  // Resumed, it goes back to the task list and counts on.
  ASSERT_TRUE(press("Resume recording"));
  ASSERT_TRUE(eventually([&] { return wm_state() == "Iconic"; }, 20s)) << wm_state();
  ASSERT_TRUE(title_counts("●"));

  // Closing it while recording keeps the recording going, the window in the task list.
  ASSERT_NO_FATAL_FAILURE(launch_again());
  ASSERT_NO_FATAL_FAILURE(close_window());
  ASSERT_TRUE(eventually([&] { return wm_state() == "Iconic"; }, 15s)) << wm_state();
  ASSERT_TRUE(title_counts("●"));

  // Stopped from the window, the recording is uploaded; the title is the name alone again.
  ASSERT_NO_FATAL_FAILURE(launch_again());
  ASSERT_TRUE(press("Stop recording"));
  ASSERT_TRUE(wd_->wait_text("Uploaded to Vardel", 60s)) << wd_->text();
  EXPECT_EQ(title(), "Vardel Recorder");
  EXPECT_EQ(recording_files().size(), 1u);
  shot("uploaded");

  // Idle, closing the window quits.
  ASSERT_NO_FATAL_FAILURE(close_window());
  ASSERT_TRUE(eventually([&] { return program_ended(); }, 30s)) << app_log();
}

TEST_F(Desktops, ATrayThatGoesAwayDuringARecordingLeavesTheWindowInTheTaskList) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(launch());
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(eventually([&] { return panel_->item().has_value(); }, 20s)) << panel_->why();

  // With the tray shown the window hides, and the title is left alone.
  ASSERT_TRUE(press("Start recording"));
  ASSERT_TRUE(eventually([&] { return panel_->seconds_after("●") >= 1; }, 30s)) << panel_->show() << app_log();
  EXPECT_EQ(wm_state(), "Withdrawn");
  EXPECT_EQ(title(), "Vardel Recorder");

  // The panel quits: the hidden window comes to the task list, its title counting.
  panel_->stop();
  ASSERT_TRUE(eventually([&] { return wm_state() == "Iconic"; }, 20s)) << wm_state();
  ASSERT_TRUE(title_counts("●"));
  shot("tray-gone");

  // The recording stops from the window; closing it then quits.
  ASSERT_NO_FATAL_FAILURE(launch_again());
  ASSERT_TRUE(press("Stop recording"));
  ASSERT_TRUE(wd_->wait_text("Uploaded to Vardel", 60s)) << wd_->text();
  EXPECT_EQ(recording_files().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(close_window());
  ASSERT_TRUE(eventually([&] { return program_ended(); }, 30s)) << app_log();
}

// Panels such as Xfce's and KDE's draw no indicator label: the icon itself tells a recording
// and a pause from idle, as a panel reads it over D-Bus (IconName in the item's IconThemePath).
TEST_F(Desktops, ThePanelsIconTellsIdleRecordingAndPausedApart) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(launch());
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(eventually([&] { return panel_->item().has_value(); }, 20s)) << panel_->why();
  std::map<std::string, std::string> images;  // icon name -> its image
  Json shown;
  auto icon_is = [&](const std::string& name) {
    if (!eventually([&] { return (shown = panel_->show())["icon_name"] == name; }, 30s))
      return ::testing::AssertionFailure() << shown << app_log();
    const fs::path file = fs::path(shown["icon_theme_path"].get<std::string>()) / (name + ".png");
    images[name] = test::read_file(file);
    if (images[name].empty()) return ::testing::AssertionFailure() << "no image " << file;
    if (shown["status"] != "Active") return ::testing::AssertionFailure() << shown;
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(icon_is("io.vardel.recorder-symbolic"));

  // The panel's menu item, chosen again while it has not acted yet: a pause or resume still
  // finishing turns a choice made at once away as busy.
  auto choose_until_icon = [&](const std::string& item, const std::string& name) {
    return eventually(
        [&] {
          panel_->click(item);
          return eventually([&] { return panel_->show()["icon_name"] == name; }, 3s);
        },
        30s);
  };
  ASSERT_TRUE(press("Start recording"));
  EXPECT_TRUE(icon_is("io.vardel.recorder-recording-symbolic"));
  ASSERT_TRUE(choose_until_icon("Pause recording", "io.vardel.recorder-paused-symbolic")) << app_log();
  EXPECT_TRUE(icon_is("io.vardel.recorder-paused-symbolic"));
  ASSERT_TRUE(choose_until_icon("Resume recording", "io.vardel.recorder-recording-symbolic")) << app_log();
  EXPECT_TRUE(icon_is("io.vardel.recorder-recording-symbolic"));
  ASSERT_EQ(panel_->click("Stop recording").exit_code, 0);
  ASSERT_TRUE(wd_->wait_text("Uploaded to Vardel", 60s)) << wd_->text();
  EXPECT_TRUE(icon_is("io.vardel.recorder-symbolic"));

  // Three different pictures, not three names of one.
  std::set<std::string> distinct;
  for (const auto& [name, image] : images) distinct.insert(image);
  EXPECT_EQ(images.size(), 3u);
  EXPECT_EQ(distinct.size(), 3u);
}

TEST_F(Desktops, AWaylandSessionRefusesToRecordAndSaysWhatToDo) {
  // No compositor answers: the toolkit falls back to the X display, as XWayland's clients do.
  env_["WAYLAND_DISPLAY"] = "wayland-vardel-none";
  env_["XDG_SESSION_TYPE"] = "wayland";
  ASSERT_TRUE(launch());
  // Screen recording reads "denied": after sign-in the permissions come up instead of home.
  ASSERT_NO_FATAL_FAILURE(sign_in("Set up Vardel Recorder"));
  ASSERT_TRUE(press("Allow Screen Recording"));
  ASSERT_TRUE(wd_->wait_text("GNOME on Xorg", 10s)) << wd_->text();
  const std::string page = wd_->text();
  for (const char* mac : {"System Settings", "macOS", "Privacy"}) EXPECT_EQ(page.find(mac), std::string::npos) << page;
  // No settings page can allow it here: the row offers only what to do instead.
  EXPECT_EQ(page.find("Open Settings"), std::string::npos) << page;
  EXPECT_NE(page.find("Reopen"), std::string::npos) << page;
  shot("permissions");

  // A start that reaches the program all the same is refused, and nothing is left behind.
  Json reply = wd_->run_async(test::kInvoke, Json::array({"start_recording",
                                                          R"({"displayId":"0","micId":null,"zoomOnTyping":false})"}));
  Json error = Json::parse(reply.value("text", ""), nullptr, false);
  ASSERT_TRUE(error.is_object()) << reply;
  EXPECT_EQ(error["code"], "capture_failed") << reply;
  EXPECT_NE(error["message"].get<std::string>().find("\"GNOME on Xorg\""), std::string::npos) << reply;
  EXPECT_TRUE(recording_files().empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(recordings() / ".work", ec) && !fs::is_empty(recordings() / ".work", ec));
}

}  // namespace
}  // namespace vardel
