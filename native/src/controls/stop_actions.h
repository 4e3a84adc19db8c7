#pragma once
// The stops that the desktop controls start: the stop task of the shortcut, the tray and the
// size monitor (request_stop, recording/stop_request.h), and the stop before quitting.
#include "recording/recorder.h"
#include "recording/stop_request.h"

namespace vardel {

class App;

// Spawned by the quit held back during a recording: stops it when phase was recording or
// paused, waits up to 30 s for the recorder to become idle, then asks to exit with code 0.
void stop_then_quit_task(App& app, RecorderPhase phase, std::stop_token stop);

}  // namespace vardel
