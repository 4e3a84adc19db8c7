#pragma once
// The click and keystroke tap of this system: the X RECORD extension, listening to every
// client's left and right button presses and, when asked, key presses.
//
// The tap runs on a thread of its own ("vardel-clicktap") with two X connections of its own
// (RECORD needs one to control the context and one to carry its data). The thread polls its
// data connection in 0.25 s slices and checks its stop flag between slices; stop() also wakes
// it at once. A fatal error on either of its connections (the X server went away) ends the
// tap, never the program: those two connections get an I/O exit handler of their own, while
// every other connection keeps the handlers the toolkit installed.
//
// Threads: start() and stop() block (thread start with a 5 s ready wait; the join), so they run
// on the blocking pool. The hook itself is used by one caller at a time. A tap thread can
// outlive its hook (one that was not ready in time, or one stopped on a thread of its own): the
// program's exit tells every tap thread still there to stop and waits up to 5 s for it to end.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "clicks/tap_event.h"

namespace vardel {

inline constexpr const char* kTapThreadName = "vardel-clicktap";  // at most 15 characters
inline constexpr std::chrono::milliseconds kTapReadyWait{5000};
inline constexpr std::chrono::milliseconds kTapExitWait{5000};
inline constexpr int kTapSliceMs = 250;

// Reasons start() gives.
namespace tap_error {
inline constexpr const char* kNoDisplay = "could not open the X display for the event tap";
inline constexpr const char* kNoRecord = "the X server offers no RECORD extension (input monitoring unavailable)";
inline constexpr const char* kNoContext = "could not create the RECORD context";
inline constexpr const char* kNotStarted = "event tap did not start";
}  // namespace tap_error

class XRecordHook final : public ClickHook {
 public:
  // display_name: the X display to listen to; empty means $DISPLAY.
  explicit XRecordHook(bool track_keys, std::string display_name = {});
  ~XRecordHook() override;
  XRecordHook(const XRecordHook&) = delete;
  XRecordHook& operator=(const XRecordHook&) = delete;

  // A running tap is stopped first. Nothing on success, else the reason.
  std::optional<std::string> start(std::unique_ptr<TapSender> sender) override;
  // Stops the tap and waits for its thread; harmless when not started or already stopped.
  void stop() override;

  struct Wake;  // wakes the tap thread out of its slice

 private:
  bool track_keys_;
  std::string display_name_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<Wake> wake_;
  std::thread thread_;
};

}  // namespace vardel
