#pragma once
// Click tracking over a recording's life: started with the recording, finished by its stop
// (last delivery awaited up to 20 s), torn down without delivery by a cancel or an abandoned
// recording.
//
// Threads: called from the recording operations' tasks; the blocking parts (the tap's start
// and stop) run on the runtime's blocking pool.
#include <atomic>
#include <optional>

#include "api/sessions.h"
#include "capture/devices/devices.h"
#include "capture/recorded_span.h"
#include "clicks/click_tracking.h"

namespace vardel {

class App;

inline constexpr Millis kLastClickDeliveryLimit{20'000};

// Starts the tap on the recorded display's X server and the delivery task. When the tap cannot
// start: logs it, marks clicks unavailable, emits "recording://clicks-unavailable" and answers
// nothing (the recording goes on without clicks). On success clicks are available again.
// clicks_unavailable is the recorder's flag (Recorder::clicks_unavailable), handed in.
std::optional<ClickTracking> start_click_tracking(App& app, const Display& display, bool track_keys, SharedSpans spans,
                                                  const ApiClient& client, const RecordingSession& session,
                                                  std::atomic<bool>& clicks_unavailable);

// The stop's part, after the join: the end mark (only when the join failed), then the tap is
// stopped and waited for, the finish signal sent and the delivery task waited for up to 20 s.
void finish_click_tracking(App& app, ClickTracking clicks, std::optional<double> end_mark);

// Aborts the delivery task (nothing delivered) and drops the tap on a thread of its own
// (dropping it waits for the tap thread); not awaited.
void drop_click_tracking(ClickTracking clicks);

// The tap ended mid-recording: logged, clicks marked unavailable, the page told.
void on_click_hook_stopped(App& app, std::atomic<bool>& clicks_unavailable);

}  // namespace vardel
