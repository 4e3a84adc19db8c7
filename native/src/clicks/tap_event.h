#pragma once
// What the click and keystroke tap observes, and the channel it hands it over on.
//
// The tap thread is the only sender; the recording's delivery task the only receiver. A key
// press carries its time only: which key was pressed is never read, kept or logged.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "framework/runtime/sync.h"

namespace vardel {

// A left or right button press at root-window coordinates (physical pixels of the X screen).
struct TapClick {
  double x = 0;
  double y = 0;
  double at_ms = 0;  // wall clock, ms since the Unix epoch
};
struct TapKey {
  double at_ms = 0;
};
using TapEvent = std::variant<TapClick, TapKey>;

// Everything the delivery task waits for arrives on one queue, in the order it happened.
struct TapClosed {};                 // the tap thread ended; no further events will come
struct StopTimeSet { double wall_ms; };   // the stop began at this wall-clock time
struct EndMarkSet { double recording_ms; };  // nothing at or after this recording time counts
struct FinishSignal {};              // deliver what is left and end
using ClickInput = std::variant<TapEvent, TapClosed, StopTimeSet, EndMarkSet, FinishSignal>;
using ClickInbox = Channel<ClickInput>;

// The tap's sending end. The tap thread owns it; close() (or the owner's end) tells the
// receiver, once, that the tap is gone. Sends never block.
class TapSender {
 public:
  explicit TapSender(std::shared_ptr<ClickInbox> inbox) : inbox_(std::move(inbox)) {}
  TapSender(const TapSender&) = delete;
  TapSender& operator=(const TapSender&) = delete;
  ~TapSender() { close(); }
  void send(TapEvent e) {
    if (inbox_) inbox_->send(ClickInput(std::move(e)));
  }
  void close() {
    if (inbox_) inbox_->send(ClickInput(TapClosed{}));
    inbox_.reset();
  }

 private:
  std::shared_ptr<ClickInbox> inbox_;
};

// A source of clicks. start() blocks up to the hook's ready wait, so callers run it on the
// blocking pool; so is stop(), which waits for the tap thread. Dropping a hook stops it.
class ClickHook {
 public:
  virtual ~ClickHook() = default;
  // Success, or the reason the tap could not start.
  virtual std::optional<std::string> start(std::unique_ptr<TapSender> sender) = 0;
  virtual void stop() = 0;
};

}  // namespace vardel
