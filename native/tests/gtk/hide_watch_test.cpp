// The watch that tells when the hidden window is off the screen, with a real GTK window on a
// private X display, with and without a window manager.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/gtk/hide_watch.h"
#include "support/x_display.h"

// After gtest: Xlib's macros (Bool, None...) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace vardel::gtk {
namespace {

using namespace std::chrono_literals;

class HideWatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "no Xvfb/openbox";
    x_ = std::make_unique<test::XDisplay>(GetParam());
    ASSERT_TRUE(x_->ok()) << x_->why();
    setenv("DISPLAY", x_->name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 360, 520);
    watch_ = std::make_unique<HideWatch>(window_);
  }
  void TearDown() override {
    watch_.reset();
    if (window_) gtk_widget_destroy(window_);
  }

  // Runs the UI loop until done holds, at most 30 s.
  bool loop_until(const std::function<bool()>& done) {
    bool late = false;
    guint timer = g_timeout_add(30'000, +[](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    return done();
  }
  bool ready(const std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }

  // Shown, mapped by the X server and, with a window manager, managed by it.
  void show_on_screen() {
    gtk_widget_show(window_);
    ASSERT_TRUE(loop_until([&] {
      GdkWindow* gw = gtk_widget_get_window(window_);
      if (!gw || !gdk_window_is_viewable(gw) || server_map_state() != IsViewable) return false;
      return !GetParam() || wm_state(gw) == NormalState;
    }));
  }
  int server_map_state() {
    GdkWindow* gw = gtk_widget_get_window(window_);
    XWindowAttributes a;
    if (!gw || !XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &a)) return -1;
    return a.map_state;
  }
  std::future<bool> await() {
    auto done = std::make_shared<std::promise<bool>>();
    auto f = done->get_future();
    watch_->await(done);
    return f;
  }

  std::unique_ptr<test::XDisplay> x_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<HideWatch> watch_;
};

TEST_P(HideWatchTest, AHiddenWindowIsGoneOnceTheServerAndTheWindowManagerLetItGo) {
  ASSERT_NO_FATAL_FAILURE(show_on_screen());
  watch_->hiding();
  gtk_widget_hide(window_);
  auto gone = await();
  EXPECT_FALSE(ready(gone));  // the server has not answered yet
  ASSERT_TRUE(loop_until([&] { return ready(gone); }));
  EXPECT_TRUE(gone.get());
  EXPECT_EQ(server_map_state(), IsUnmapped);
  auto state = wm_state(gtk_widget_get_window(window_));
  EXPECT_TRUE(!state || *state == WithdrawnState);

  // Hidden already: nothing to wait for.
  EXPECT_TRUE(ready(await()));
}

TEST_P(HideWatchTest, AWindowNeverShownOrShownAgainIsNotWaitedFor) {
  watch_->hiding();  // not on the screen
  gtk_widget_hide(window_);
  auto never_shown = await();
  ASSERT_TRUE(ready(never_shown));
  EXPECT_TRUE(never_shown.get());

  ASSERT_NO_FATAL_FAILURE(show_on_screen());
  watch_->hiding();
  gtk_widget_hide(window_);
  auto back = await();
  watch_->showing();
  gtk_widget_show(window_);
  ASSERT_TRUE(ready(back));
  EXPECT_FALSE(back.get());
}

INSTANTIATE_TEST_SUITE_P(WindowManager, HideWatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

}  // namespace
}  // namespace vardel::gtk
