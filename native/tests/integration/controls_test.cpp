// The desktop controls on the headless host, where a race or the exit path has to be set up by
// hand: a refresh that finds the pause-shortcut step busy, and the quit fallback.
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
