// The window brought forward while another application holds the keyboard, on openbox and on
// GNOME's window manager (mutter, as GNOME on Xorg runs it) after a restart of it in the
// running session, which leaves the root window without its EWMH check. Asked by the person
// (the shortcut, a second launch, the tray), the window comes back unminimised, active and with
// the keyboard; a recording that ends by itself brings it forward only as far as the window
// manager lets it, and otherwise it asks for attention. In no case does the keyboard go to a
// window that is not shown. Screenshots land in build/test-output/window-forward-<test>.
#include <signal.h>

#include <fstream>
#include <regex>

#include "support/window_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

enum class Manager { Openbox, MutterRestarted };

void PrintTo(Manager m, std::ostream* os) { *os << (m == Manager::Openbox ? "openbox" : "mutter, restarted"); }

std::string manager_name(const ::testing::TestParamInfo<Manager>& info) {
  return info.param == Manager::Openbox ? "Openbox" : "MutterRestarted";
}

// An X window id as xprop and xdotool print it (hex or decimal), 0 when there is none.
unsigned long window_number(const std::string& text) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(0x[0-9a-fA-F]+)"))) return std::stoul(m[0], nullptr, 16);
  if (std::regex_search(text, m, std::regex(R"(\d+)"))) return std::stoul(m[0]);
  return 0;
}

constexpr const char* kOtherClient = R"(
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
w = Gtk.Window(title='Another application')
w.set_default_size(420, 300)
w.add(Gtk.Entry())
w.connect('destroy', Gtk.main_quit)
w.show_all()
Gtk.main()
)";

class WindowForward : public test::WindowRig, public ::testing::WithParamInterface<Manager> {
 protected:
  WindowForward() {
    openbox_ = GetParam() == Manager::Openbox;
    two_monitors_ = false;
  }

  void SetUp() override {
    if (GetParam() == Manager::MutterRestarted && access("/usr/bin/mutter", X_OK) != 0)
      GTEST_SKIP() << "mutter is not installed";
    test::WindowRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Manager::MutterRestarted) {
      ASSERT_NO_FATAL_FAILURE(start_mutter());
    }
  }

  void TearDown() override {
    test::WindowRig::TearDown();
    other_.reset();
    notifications_.reset();
    for (auto& m : mutters_) {
      m->signal(SIGTERM);
      m->wait_exit(5s);
    }
  }

  std::string shots_folder() const override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return "window-forward-" + std::regex_replace(name, std::regex("/"), "-");
  }

  std::string check_window() { return x_->run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out; }

  // GNOME's window manager, started (again) with --replace, as `gnome-shell --replace` does.
  void start_mutter() {
    auto env = env_;
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    const std::size_t n = mutters_.size();
    const unsigned long old_frame = n == 0 ? 0 : frame();
    mutters_.push_back(std::make_unique<test::Child>(std::vector<std::string>{"/usr/bin/mutter", "--x11", "--replace"},
                                                     env, (home_ / ("mutter-" + std::to_string(n) + ".log")).string()));
    if (n == 0) {
      ASSERT_TRUE(eventually([&] { return check_window().find("window id") != std::string::npos; }, 20s))
          << test::read_file(home_ / "mutter-0.log");
      return;
    }
    ASSERT_TRUE(mutters_[n - 1]->wait_exit(20s)) << "the replaced mutter did not leave";
    // The new one has taken the program's window over once it framed it anew.
    ASSERT_TRUE(eventually([&] { auto p = frame(); return p != 0 && p != old_frame && p != root(); }, 20s))
        << test::read_file(home_ / ("mutter-" + std::to_string(n) + ".log"));
  }

  // The window the manager framed the program's window in (its parent), and the root; 0 when
  // unknown.
  unsigned long tree_window(const std::string& which) {
    std::smatch m;
    const std::string out = x_->run({"/usr/bin/xwininfo", "-children", "-id", ours_}).out;
    return std::regex_search(out, m, std::regex(which + R"( window id: (0x[0-9a-fA-F]+))")) ? std::stoul(m[1], nullptr, 16)
                                                                                           : 0;
  }
  unsigned long frame() { return tree_window("Parent"); }
  unsigned long root() { return tree_window("Root"); }

  // The restart in the running session: afterwards the root has no EWMH check, so the toolkit
  // takes the desktop for one without an EWMH window manager.
  void restart_mutter() {
    ASSERT_NO_FATAL_FAILURE(start_mutter());
    if (check_window().find("window id") != std::string::npos) {
      // This mutter's order on leaving did not delete it: removed as the old shell does.
      x_->run({"/usr/bin/xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK"});
    }
    ASSERT_EQ(check_window().find("window id"), std::string::npos) << check_window();
  }

  // Launches the program and another application, and (on GNOME) restarts the window manager.
  void set_up_desktop() {
    ASSERT_TRUE(launch());
    auto ids = x_->windows(kWindowName);
    ASSERT_EQ(ids.size(), 1u);
    ours_ = ids[0];
    other_ = std::make_unique<test::Child>(std::vector<std::string>{"/usr/bin/python3", "-c", kOtherClient}, env_,
                                           (home_ / "other.log").string());
    ASSERT_TRUE(eventually([&] { return x_->windows("^Another application$").size() == 1; }, 20s))
        << test::read_file(home_ / "other.log");
    other_id_ = x_->windows("^Another application$")[0];
    if (GetParam() == Manager::MutterRestarted) {
      ASSERT_NO_FATAL_FAILURE(restart_mutter());
    }
  }

  // A notification server on the session bus (dunst, which prints what it shows).
  void start_notifications() {
    if (access("/usr/bin/dunst", X_OK) != 0) GTEST_SKIP() << "no dunst";
    notifications_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/usr/bin/dunst", "-print"}, env_);
    ASSERT_TRUE(eventually(
        [&] {
          return test::run_process({"/usr/bin/gdbus", "call", "--address", bus_->address(), "--dest",
                                    "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                                    "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"},
                                   "")
                     .out.find("true") != std::string::npos;
        },
        15s))
        << notifications_->err();
  }

  std::string net_wm_state(const std::string& id) {
    return x_->run({"/usr/bin/xprop", "-id", id, "_NET_WM_STATE"}).out;
  }
  bool hidden() { return net_wm_state(ours_).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }
  bool demands_attention() {
    return net_wm_state(ours_).find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos;
  }
  std::string wm_state() {
    auto out = x_->run({"/usr/bin/xprop", "-id", ours_, "WM_STATE"}).out;
    for (const char* s : {"Normal", "Iconic", "Withdrawn"})
      if (out.find(std::string("window state: ") + s) != std::string::npos) return s;
    return "none";
  }
  unsigned long active() { return window_number(x_->run({"/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW"}).out); }
  unsigned long focus() { return window_number(x_->run({"/usr/bin/xdotool", "getwindowfocus"}).out); }
  unsigned long id(const std::string& text) { return window_number(text); }

  // What the desktop shows, for a failure message.
  std::string desktop() {
    return "WM_STATE " + wm_state() + "; " + net_wm_state(ours_) + "active " + std::to_string(active()) +
           ", focus " + std::to_string(focus()) + " (ours " + std::to_string(id(ours_)) + ", other " +
           std::to_string(id(other_id_)) + ")";
  }

  // The other application has the keyboard, and the program's window is minimised.
  void other_in_front_ours_minimised() {
    x_->run({"/usr/bin/xdotool", "windowminimize", ours_});
    ASSERT_TRUE(eventually([&] { return wm_state() == "Iconic"; }, 15s)) << desktop();
    ASSERT_TRUE(eventually(
        [&] {
          x_->run({"/usr/bin/xdotool", "windowactivate", other_id_});
          return eventually([&] { return focus() == id(other_id_) && active() == id(other_id_); }, 2s);
        },
        20s))
        << desktop();
  }

  // Shown, not minimised, the active window with the keyboard.
  ::testing::AssertionResult in_front() {
    if (eventually([&] { return wm_state() == "Normal" && !hidden() && active() == id(ours_) && focus() == id(ours_); },
                   20s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << desktop() << app_log();
  }

  // The keyboard is nowhere the person cannot see: not on the program's window unless it shows.
  bool keyboard_on_a_shown_window() {
    return focus() != id(ours_) || (wm_state() == "Normal" && !hidden());
  }

  // The recording's FFmpeg (the X11 grab) among the processes under WebKitWebDriver, 0 if none.
  pid_t ffmpeg() {
    std::vector<pid_t> todo{driver_->pid()};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      std::ifstream cmd("/proc/" + std::to_string(p) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmd)), {});
      if (text.find("x11grab") != std::string::npos) return p;
      for (pid_t c : test::children_of(p)) todo.push_back(c);
    }
    return 0;
  }

  std::vector<std::unique_ptr<test::Child>> mutters_;
  std::unique_ptr<test::Child> other_;
  std::unique_ptr<test::ChildProcess> notifications_;
  std::string ours_;
  std::string other_id_;
};

TEST_P(WindowForward, WhatThePersonAsksForComesForwardWithTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(set_up_desktop());

  // The start/stop shortcut pressed in the other application.
  ASSERT_NO_FATAL_FAILURE(other_in_front_ours_minimised());
  shot("other-in-front");
  keys("ctrl+shift+2");
  EXPECT_TRUE(in_front()) << "after the shortcut";
  shot("after-shortcut");

  // A second launch, as from the application menu (or a click on the program's notification).
  ASSERT_NO_FATAL_FAILURE(other_in_front_ours_minimised());
  auto again = test::run_process({test::build_path("vardel-recorder")}, "", env_, 20s);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(in_front()) << "after a second launch";
  shot("after-second-launch");
}

TEST_P(WindowForward, ARecordingThatEndsByItselfNeverGivesTheKeyboardToAHiddenWindow) {
  ASSERT_NO_FATAL_FAILURE(start_notifications());
  ASSERT_NO_FATAL_FAILURE(set_up_desktop());
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // Without a tray the recording's window goes to the task list, minimised.
  ASSERT_TRUE(press("Start recording"));
  ASSERT_TRUE(eventually([&] { return wm_state() == "Iconic" && ffmpeg() != 0; }, 30s))
      << desktop() << wd_->text() << app_log();
  ASSERT_TRUE(eventually(
      [&] {
        x_->run({"/usr/bin/xdotool", "windowactivate", other_id_});
        return eventually([&] { return focus() == id(other_id_); }, 2s);
      },
      20s))
      << desktop();
  ASSERT_TRUE(eventually([&] { return shown_seconds() >= 1; }, 30s)) << wd_->text() << app_log();

  // The capture dies: nothing the person did asks for the window.
  ASSERT_EQ(::kill(ffmpeg(), SIGKILL), 0);
  ASSERT_TRUE(wd_->wait_text("Recording stopped unexpectedly", 30s)) << wd_->text();
  // Forward as far as the manager allows it, else asking for attention; never the keyboard on
  // a window left out of sight.
  bool settled = eventually(
      [&] {
        EXPECT_TRUE(keyboard_on_a_shown_window()) << desktop();
        return (focus() == id(ours_) && active() == id(ours_) && wm_state() == "Normal" && !hidden()) ||
               (focus() != id(ours_) && demands_attention());
      },
      20s);
  shot("after-failure");
  EXPECT_TRUE(settled) << desktop() << app_log();
  EXPECT_TRUE(keyboard_on_a_shown_window()) << desktop();
  if (focus() != id(ours_)) {
    // Kept back, the window is not where the person looks: the notification tells them.
    EXPECT_EQ(focus(), id(other_id_)) << desktop();
    ASSERT_TRUE(notifications_);
    EXPECT_TRUE(notifications_->wait_line(
        [](const std::string& l) { return l.find("Recording stopped unexpectedly") != std::string::npos; }, 15s))
        << ::testing::PrintToString(notifications_->lines()) << app_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Managers, WindowForward, ::testing::Values(Manager::Openbox, Manager::MutterRestarted),
                         manager_name);

}  // namespace
}  // namespace vardel
