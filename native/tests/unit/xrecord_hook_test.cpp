// The X RECORD tap against real X servers of its own, driven with xdotool.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clicks/xrecord_hook.h"
#include "support/process.h"
#include "support/xvfb_server.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>

using namespace vardel;
using namespace std::chrono_literals;
using vardel::test::XvfbServer;

namespace {

// Points one xdotool run at this server through DISPLAY and waits at most 10 s for it. A failed
// ASSERT returns from this helper alone, so the calling test carries on and its later checks run
// too.
void xdotool(const XvfbServer& x, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  auto r = vardel::test::run_process(args, "", {{"DISPLAY", x.name()}}, 10s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The inbox is shared with each sender made from it, so a test can still read what arrived after
// the hook has stopped.
struct Tap {
  std::shared_ptr<ClickInbox> inbox = std::make_shared<ClickInbox>();
  std::unique_ptr<TapSender> sender() { return std::make_unique<TapSender>(inbox); }

  // Everything that arrived within the time, in order.
  std::vector<ClickInput> drain(Millis wait) {
    std::vector<ClickInput> out;
    // The deadline is fixed once, so arriving messages do not extend the wait: with 800 ms, a
    // message after 300 ms leaves 500 ms for the next recv. The loop ends only when the time is
    // up, so a drain takes its full wait even if nothing comes.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto m = inbox->recv(std::stop_token{}, left);
      if (m) out.push_back(*m);
    }
    return out;
  }
};

// Clicks sit two variants deep, a TapClick inside a TapEvent inside a ClickInput; everything else
// is skipped and the order is kept.
std::vector<TapClick> clicks_of(const std::vector<ClickInput>& in) {
  std::vector<TapClick> out;
  for (const auto& m : in)
    if (auto* e = std::get_if<TapEvent>(&m))
      if (auto* c = std::get_if<TapClick>(e)) out.push_back(*c);
  return out;
}
int keys_of(const std::vector<ClickInput>& in) {
  int n = 0;
  for (const auto& m : in)
    if (auto* e = std::get_if<TapEvent>(&m)) n += std::holds_alternative<TapKey>(*e);
  return n;
}
// TapClosed is an alternative of ClickInput itself, not of TapEvent, so one look is enough.
int closes_of(const std::vector<ClickInput>& in) {
  int n = 0;
  for (const auto& m : in) n += std::holds_alternative<TapClosed>(m);
  return n;
}

}  // namespace

TEST(XRecordHook, ReportsLeftAndRightPressesOnlyWithTheirPlaceAndTime) {
  XvfbServer x;
  ASSERT_TRUE(x.running());
  Tap tap;
  XRecordHook hook(false, x.name());
  // Wall-clock milliseconds, to compare with at_ms, taken before the start so that no click can be
  // earlier.
  const double before = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(hook.start(tap.sender()), std::nullopt);
  xdotool(x, {"mousemove", "100", "200", "click", "1"});
  xdotool(x, {"mousemove", "300", "50", "click", "3"});
  // Middle button, scrolling, moves and key presses give nothing without track_keys.
  xdotool(x, {"mousemove", "10", "10", "click", "2", "click", "4", "click", "5", "key", "a", "key", "b"});
  auto got = tap.drain(800ms);
  auto clicks = clicks_of(got);
  // Fatal, because the lines below index both clicks.
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].x, 100);
  EXPECT_EQ(clicks[0].y, 200);
  EXPECT_EQ(clicks[1].x, 300);
  EXPECT_EQ(clicks[1].y, 50);
  EXPECT_GE(clicks[0].at_ms, before);
  EXPECT_LE(clicks[0].at_ms, clicks[1].at_ms);
  EXPECT_EQ(keys_of(got), 0);
  EXPECT_EQ(closes_of(got), 0);
  bool named = false;
  // Linux lists each thread of the process here with its name in comm. This has to come before
  // stop(), while the tap's thread still runs.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named |= name == kTapThreadName;
  }
  EXPECT_TRUE(named);
  hook.stop();
  // The earlier drain emptied the inbox, so this counts only what stopping sent.
  EXPECT_EQ(closes_of(tap.drain(100ms)), 1);
}

TEST(XRecordHook, ReportsKeyPressesWhenAskedAndNeverTheKey) {
  XvfbServer x;
  Tap tap;
  XRecordHook hook(true, x.name());
  ASSERT_EQ(hook.start(tap.sender()), std::nullopt);
  xdotool(x, {"key", "a", "key", "b", "key", "c"});
  auto got = tap.drain(800ms);
  EXPECT_EQ(keys_of(got), 3);  // presses only, not releases
  EXPECT_TRUE(clicks_of(got).empty());
}

TEST(XRecordHook, StoppingIsQuickHarmlessTwiceAndAStartReplacesARunningTap) {
  XvfbServer x;
  XRecordHook idle(false, x.name());
  idle.stop();
  idle.stop();

  // Separate inboxes show which of the two taps sent a message.
  Tap first, second;
  XRecordHook hook(false, x.name());
  ASSERT_EQ(hook.start(first.sender()), std::nullopt);
  ASSERT_EQ(hook.start(second.sender()), std::nullopt);
  EXPECT_EQ(closes_of(first.drain(100ms)), 1);  // the old tap ended before the new one started
  xdotool(x, {"click", "1"});
  EXPECT_EQ(clicks_of(second.drain(600ms)).size(), 1u);

  auto t0 = std::chrono::steady_clock::now();
  hook.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  hook.stop();
  // Covers both stops: the second must not add another close.
  EXPECT_EQ(closes_of(second.drain(100ms)), 1);
}

TEST(XRecordHook, AServerWithoutRecordRefusesTheTap) {
  XvfbServer x({"-extension", "RECORD"});
  ASSERT_TRUE(x.running());
  Tap tap;
  XRecordHook hook(false, x.name());
  EXPECT_EQ(hook.start(tap.sender()), std::string(tap_error::kNoRecord));
  XRecordHook nowhere(false, ":4711");
  EXPECT_EQ(nowhere.start(tap.sender()), std::string(tap_error::kNoDisplay));
}

namespace {
std::atomic<int> toolkit_io_errors{0};
// Xlib keeps one I/O error handler for the whole process, so a count here shows which connection's
// loss reached it.
int toolkit_io_handler(::Display*) {
  ++toolkit_io_errors;
  return 0;
}
void keep_running(::Display*, void*) {}
}  // namespace

TEST(XRecordHook, LosingItsServerEndsTheTapNotTheProgramAndOthersKeepTheToolkitHandler) {
  XvfbServer tapped, other;
  ASSERT_TRUE(tapped.running() && other.running());
  // Stands in for the toolkit, which installs its handler before any recording starts.
  XIOErrorHandler saved = XSetIOErrorHandler(toolkit_io_handler);
  ::Display* toolkit = XOpenDisplay(other.name().c_str());
  ASSERT_NE(toolkit, nullptr);
  // After the I/O error handler returns, Xlib calls this display's exit handler, which by default
  // ends the process.
  XSetIOErrorExitHandler(toolkit, keep_running, nullptr);

  Tap tap;
  XRecordHook hook(false, tapped.name());
  ASSERT_EQ(hook.start(tap.sender()), std::nullopt);
  tapped.kill_now();
  EXPECT_EQ(closes_of(tap.drain(1500ms)), 1);
  EXPECT_EQ(toolkit_io_errors.load(), 0);
  hook.stop();

  other.kill_now();
  // The round trip makes Xlib notice the dead connection now; the count going from 0 to 1 shows
  // the toolkit's handler is still installed.
  XSync(toolkit, False);
  EXPECT_EQ(toolkit_io_errors.load(), 1);
  XSetIOErrorHandler(saved);
}
