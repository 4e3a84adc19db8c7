#pragma once
// The stops that the desktop controls start: the stop task of the shortcut, the tray and the
// size monitor, and the stop before quitting.
#include "recording/recorder.h"

namespace vardel {

class App;

// When recording or paused, stops the recording in a background task that reports to the page
// ("recording://stopped", or "recording://stop-failed" for errors other than not_recording and
// busy) and then brings the main window forward; otherwise nothing. Returns at once.
void request_stop(App& app);

// Spawned by the quit held back during a recording: stops it when phase was recording or
// paused, waits up to 30 s for the recorder to become idle, then asks to exit with code 0.
void stop_then_quit_task(App& app, RecorderPhase phase, std::stop_token stop);

}  // namespace vardel
