#pragma once
// Pause and resume by segments: a pause ends the FFmpeg run of the current segment (so its file
// is complete on disk) and closes the recorded span; a resume starts a new run writing the next
// segment file and opens a new span. The stop joins the segments.
//
// Threads: runtime tasks. Lock order: the pause/resume flag, then the recorder's op_lock (held
// for the whole pause, and for the resume from its segment start on), then the state lock, then
// the span list's lock; the last two are never held across a wait.
#include "core/app_error.h"

namespace vardel {

class App;
class Dispatcher;

// Both answer null or an AppError: "busy", "not_recording", or for the resume the segment
// start's error (as a rule "capture_failed").
Result<void> recorder_pause(App& app);
Result<void> recorder_resume(App& app);

// pause_recording and resume_recording (list_pending is registered with the upload commands).
void register_pause_and_listing_commands(Dispatcher& d);

}  // namespace vardel
