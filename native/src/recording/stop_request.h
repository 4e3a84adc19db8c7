#pragma once
// The stop that the desktop controls and the size monitor ask for, and the error event it and
// the controls report with.
#include <string>

#include "core/app_error.h"
#include "framework/host.h"

namespace vardel {

class App;

// When recording or paused, stops the recording in a background task that reports to the page
// ("recording://stopped", or "recording://stop-failed" for errors other than not_recording and
// busy) and then brings the main window forward, as the asker may; otherwise nothing. Returns
// at once.
void request_stop(App& app, Asker asker = Asker::Person);

// An event whose payload is {"code", "message"} of the error.
void emit_error_event(App& app, const std::string& event, const AppError& error);

}  // namespace vardel
