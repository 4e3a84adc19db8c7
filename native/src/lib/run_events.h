#pragma once
// The run-event handler: closing the main window hides it, reopen brings it back, a quit while
// a recording runs is held back once, and the final exit tears the recorder down.
#include "framework/host.h"

namespace vardel {

class App;

// Main thread.
void on_run_event(App& app, RunEvent& event);

}  // namespace vardel
