// The desktop controls on the headless host, where a race or the exit path has to be set up by
// hand: a refresh that finds the pause-shortcut step busy or meets a tray refresh in progress, and
// the quit fallback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controls/actions.h"
#include "controls/shortcuts.h"
#include "controls/stop_actions.h"
#include "controls/ui_state.h"
#include "framework/headless/headless_host.h"
#include "recording/recorder.h"
#include "support/headless_app.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

void set_phase(App& app, RecorderPhase phase) {
  app.state<Recorder>().with_inner([phase](RecorderInner& in) { in.phase = phase; });
}

std::vector<bool> pause_registrations(const std::vector<Json>& calls) {
  std::vector<bool> out;
  for (const auto& c : calls)
    if (c["host"] == "shortcut" && c["accelerator"] == kPauseAccelerator) out.push_back(c["registered"].get<bool>());
  return out;
}

// The stop's last refresh comes while the step of an earlier refresh is still registering the
// pause shortcut: it cannot take the lock, and the holder must run the step once more, or the
// shortcut would stay held while idle.
TEST(PauseShortcutStep, ARefreshThatFindsTheStepBusyIsRunByTheHolder) {
  test::HeadlessApp h;
  App& app = h.app();
  set_phase(app, RecorderPhase::Recording);
  std::atomic<int> skipped_refreshes{0};
  h.on_host_call([&](const Json& c) {
    if (c["host"] == "shortcut" && c["accelerator"] == kPauseAccelerator && c["registered"] == true &&
        skipped_refreshes.fetch_add(1) == 0) {
      // On the UI thread, inside the registration, while the registering step holds the lock.
      set_phase(app, RecorderPhase::Idle);
      refresh_controls(app);
    }
  });
  std::thread first([&] { refresh_controls(app); });
  first.join();
  EXPECT_EQ(skipped_refreshes.load(), 1);
  EXPECT_EQ(pause_registrations(h.control_calls()), (std::vector<bool>{true, false}));
  EXPECT_FALSE(app.state<ShortcutRegistry>().pause_registered_mirror.load());
  EXPECT_EQ(h.call("shortcut_status").value["pause_registered"], false);
  // The next recording registers it again.
  h.on_host_call(nullptr);
  set_phase(app, RecorderPhase::Paused);
  std::thread([&] { refresh_controls(app); }).join();
  EXPECT_EQ(pause_registrations(h.control_calls()), (std::vector<bool>{true, false, true}));
  set_phase(app, RecorderPhase::Idle);
  std::thread([&] { refresh_controls(app); }).join();
  EXPECT_EQ(pause_registrations(h.control_calls()), (std::vector<bool>{true, false, true, false}));
}

// The tray as idle shows it (signed out): no title, the base icon, pause and stop disabled.
bool shows_idle(const Json& tray) {
  return tray["title"].is_null() && tray["icon"].is_null() && tray["items"][1]["enabled"] == false &&
         tray["items"][2]["enabled"] == false && tray["menu_on_left_click"] == true;
}

Json last_tray(const test::HeadlessApp& h) {
  Json last;
  for (const auto& c : h.control_calls())
    if (c["host"] == "tray") last = c;
  return last;
}

// A stop's last refresh comes while an earlier refresh (the stopping state, from another task)
// is still being shown. Called from another thread, it returns only once the tray shows idle:
// else the page would hear "recording://stopped" while the tray still says "Stopping…", and a
// program that quits then leaves it so. Called from the UI thread inside a change of the tray,
// it is shown right after the one in progress, which would otherwise finish with its older state.
TEST(TrayRefresh, ARefreshThatMeetsOneInProgressEndsWithItsStateShown) {
  for (const bool from_ui_thread : {false, true}) {
    SCOPED_TRACE(from_ui_thread ? "from the UI thread" : "from another thread");
    test::HeadlessApp h;
    App& app = h.app();
    set_phase(app, RecorderPhase::Recording);
    refresh_controls(app);
    ASSERT_EQ(last_tray(h)["icon"], "recording");
    set_phase(app, RecorderPhase::Stopping);

    std::thread stop_task;
    std::atomic<bool> stop_refreshed{false};
    Json shown_when_refreshed;
    std::atomic<bool> met{false};
    h.on_host_call([&](const Json& c) {
      // On the UI thread, inside the first change of the stopping refresh.
      if (c["host"] != "tray" || met.exchange(true)) return;
      set_phase(app, RecorderPhase::Idle);
      if (from_ui_thread) {
        refresh_controls(app);
        return;
      }
      const std::size_t queued = h.host().queued();
      stop_task = std::thread([&] {
        refresh_controls(app);
        shown_when_refreshed = last_tray(h);
        stop_refreshed = true;
      });
      // Until the stop's refresh has returned or waits for this thread (its own post queued).
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!stop_refreshed && h.host().queued() == queued && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    });
    std::thread([&] { refresh_controls(app); }).join();
    h.on_host_call(nullptr);
    ASSERT_TRUE(met);
    if (stop_task.joinable()) stop_task.join();
    if (!from_ui_thread) EXPECT_TRUE(shows_idle(shown_when_refreshed)) << shown_when_refreshed;
    EXPECT_TRUE(shows_idle(last_tray(h))) << last_tray(h);
  }
}

// The quit fallback ends the process only when no event loop could take the request; once the
// loop has ended (the shutdown or a restart is under way) it leaves the process alone.
TEST(QuitFallback, LeavesAnEndedLoopsShutdownAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HeadlessHost host(nullptr, nullptr);
        App app(host);
        std::thread loop([&] { host.run(Handlers{}); });
        host.quit(0);
        loop.join();
        request_app_exit(app);  // the loop is gone: returns
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(QuitFallback, TheQuitTaskStoppedByTheShutdownAsksForNoExit) {
  std::vector<Json> calls;
  std::mutex mu;
  HeadlessHost host(
      [&](const Json& j) {
        std::lock_guard lock(mu);
        calls.push_back(j);
      },
      nullptr);
  App app(host);
  app.states().manage_once(std::make_shared<Recorder>());
  set_phase(app, RecorderPhase::Stopping);  // never becomes idle here
  std::stop_source stop;
  stop.request_stop();
  stop_then_quit_task(app, RecorderPhase::Stopping, stop.get_token());
  std::lock_guard lock(mu);
  for (const auto& c : calls) EXPECT_NE(c["host"], "exit");
}

}  // namespace
}  // namespace vardel
