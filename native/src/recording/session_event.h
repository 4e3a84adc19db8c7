#pragma once
// The pauses and resumes of a recording, queued in the order they happened for the task that
// forwards them to the backend. The queue is unbounded; the pause and the resume send, the
// session-control task alone receives, and closing it (at the stop) lets the task drain and end.
#include <memory>

#include "framework/runtime/sync.h"

namespace vardel {

enum class SessionEvent { Pause = 0, Resume = 1 };
inline const char* session_event_name(SessionEvent e) { return e == SessionEvent::Pause ? "Pause" : "Resume"; }

using SessionEventQueue = Channel<SessionEvent>;

// The recording's sending end; letting go of it closes the queue (what was queued still goes).
class SessionEventSender {
 public:
  SessionEventSender() = default;
  explicit SessionEventSender(std::shared_ptr<SessionEventQueue> q) : q_(std::move(q)) {}
  SessionEventSender(SessionEventSender&&) = default;
  SessionEventSender& operator=(SessionEventSender&& o) {
    close();
    q_ = std::move(o.q_);
    return *this;
  }
  ~SessionEventSender() { close(); }
  void send(SessionEvent e) {
    if (q_) q_->send(e);
  }
  void close() {
    if (q_) q_->close();
    q_.reset();
  }

 private:
  std::shared_ptr<SessionEventQueue> q_;
};

}  // namespace vardel
