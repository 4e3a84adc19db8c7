#pragma once
// The click handles of one recording: the tap, the delivery task and the queue through which
// the stop talks to that task. Lives in the recording from its start until the stop finishes
// it or a cancel (or an abandoned recording) tears it down.
//
// Threads: used under the recorder's op_lock by the operation that owns the recording; the
// delivery task and the tap thread only see the queue.
#include <memory>

#include "clicks/tap_event.h"
#include "framework/runtime/runtime.h"

namespace vardel {

struct ClickTracking {
  std::shared_ptr<ClickInbox> inbox;  // the delivery task's queue
  std::unique_ptr<ClickHook> hook;
  Task flush_task;

  ClickTracking() = default;
  ClickTracking(ClickTracking&&) = default;
  ClickTracking& operator=(ClickTracking&&) = default;
  // Letting go of the handles closes the queue: the task sees that no finish signal can come.
  ~ClickTracking() {
    if (inbox) inbox->close();
  }

  // The stop began at this wall-clock time: what lies beyond the recorded time is dropped.
  void publish_stop_time(double wall_ms) {
    if (inbox) inbox->send(StopTimeSet{wall_ms});
  }
  // Nothing at or after this recording time is kept (the recording is only its first part).
  void publish_end_mark(double recording_ms) {
    if (inbox) inbox->send(EndMarkSet{recording_ms});
  }
};

}  // namespace vardel
