#pragma once
// The click timeline of one recording: turns the tap's raw events (wall clock, root-window
// pixels) into the backend's ClickEvent records on the recording's own clock (recorded
// milliseconds, pauses left out), keeps only clicks on the recorded display in its own
// coordinates, spaces key presses at least a second apart, buffers up to 10,000 records and
// delivers them every 2 seconds and once more at the end.
//
// Threads: the timeline belongs to its delivery task alone; only the span list is shared, and
// it is locked briefly, never across a wait.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "api/click_events.h"
#include "capture/devices/devices.h"
#include "capture/recorded_span.h"
#include "clicks/tap_event.h"

namespace vardel {

inline constexpr std::size_t kClickBufferCap = 10000;
inline constexpr double kKeypressSpacingMs = 1000;

struct ClickTimeline {
  std::optional<double> last_keypress_at;  // wall ms of the last recorded key press
  std::optional<double> end_mark;          // recording ms; nothing at or after it counts
  Display display;
  std::deque<ClickEvent> buffer;           // oldest first
  SharedSpans spans;
  bool track_keys = false;
};

// The recording time (whole ms) of a wall-clock moment, or nothing when it was not recorded
// (before the first span, in a pause, after the last closed span, at or after the end mark).
std::optional<double> to_recording_time(const ClickTimeline& t, double wall_ms);
void record_click(ClickTimeline& t, const TapClick& click);
void record_keypress(ClickTimeline& t, double wall_ms);
void set_clicks_end(ClickTimeline& t, double recording_ms);
// Closes the open span at the stop time and drops what lies beyond the recorded total.
void trim_clicks_to_recorded(ClickTimeline& t, double stop_wall_ms);

// Hands the buffer to the backend; true when all of it was delivered (what was not is back at
// its front).
using ClickDelivery = std::function<bool(std::deque<ClickEvent>&)>;

struct FlushTiming {
  Millis period{2000};
  int final_attempts = 3;
  Millis final_retry_wait{500};
};

// The delivery task. Reads the inbox until the finish signal (or until every sender is gone),
// delivers at once and then every period, and at the end delivers what is left with up to
// three attempts. on_hook_stopped runs at most once, when the tap ends before the stop time was
// published. A stop request aborts it at once without delivering.
void run_click_flush_loop(std::stop_token stop, ClickTimeline timeline, std::shared_ptr<ClickInbox> inbox,
                          std::function<void()> on_hook_stopped, ClickDelivery deliver, FlushTiming timing = {});

}  // namespace vardel
