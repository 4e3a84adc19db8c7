#pragma once
// The run-event handler: closing the main window hides it, reopen brings it back, a quit while
// a recording runs is held back once, and the final exit tears the recorder down.
#include "framework/host.h"

#include <atomic>

namespace vardel {

class App;

// Managed state of the run-event handler: set by the first exit request that finds a recording
// running, paused or stopping; never cleared. Only the main thread touches it.
struct QuitState {
  std::atomic<bool> quit_in_progress{false};
};

// Main thread.
void on_run_event(App& app, RunEvent& event);

}  // namespace vardel
