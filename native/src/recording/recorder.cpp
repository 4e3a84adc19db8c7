/*
 * Moves the recorder's state through the life of a recording in short steps under the state lock,
 * with slow work such as killing a run left until it is released. transition_phase decides which
 * moves are legal, and its callers store the answer. A stop is a pair of calls:
 * take_session_for_stop hands the recording to the caller and leaves the phase at Stopping, and
 * complete_stop brings it back to Idle. The final exit goes around that pair and takes whatever is
 * there.
 */
#include "recording/recorder.h"

#include <cmath>
#include <limits>

#include "clicks/click_session.h"
#include "core/utf8.h"
#include "framework/app.h"

namespace vardel {

const char* phase_name(RecorderPhase p) {
  switch (p) {
    case RecorderPhase::Idle: return "idle";
    case RecorderPhase::Starting: return "starting";
    case RecorderPhase::Recording: return "recording";
    case RecorderPhase::Paused: return "paused";
    case RecorderPhase::Stopping: return "stopping";
  }
  return "idle";
}

Json recording_status_to_json(const RecordingStatus& s) {
  Json j = Json::object();
  j["phase"] = phase_name(s.phase);
  j["session_id"] = s.session_id ? Json(*s.session_id) : Json(nullptr);
  j["file_path"] = s.file_path ? Json(*s.file_path) : Json(nullptr);
  j["elapsed_ms"] = s.elapsed_ms;
  j["size_warning"] = s.size_warning;
  j["recovering"] = s.recovering;
  return j;
}

AppError busy_error() { return {"busy", "A recording is already starting, running or finishing. Wait a moment."}; }
AppError not_recording_error() { return {"not_recording", "Nothing is being recorded."}; }

RecordingStatus recorder_snapshot(Recorder& r) {
  RecordingStatus s = r.with_inner([](RecorderInner& in) {
    RecordingStatus out;
    out.phase = in.phase;
    if (in.active) {
      out.session_id = in.active->session.id;
      out.file_path = utf8_lossy(in.active->file_path.string());
      out.elapsed_ms = in.active->shown->value(*in.active->spans);
      // Without size flags the warning reads false.
      out.size_warning = in.active->size_flags && in.active->size_flags->size_warning.load();
    }
    return out;
  });
  s.recovering = r.recovering.load();
  return s;
}

// The phase alone, without reading the elapsed time (which follows the run's progress).
RecorderPhase recorder_phase(Recorder& r) {
  return r.with_inner([](RecorderInner& in) { return in.phase; });
}

RecorderPhase recorder_phase(App& app) { return recorder_phase(app.state<Recorder>()); }

// Changes nothing itself: the caller must store the result under the same state lock it read the
// phase under, or two callers could both be granted a move. Pause in Paused, for example, is
// refused as busy, while Stop is accepted from Recording and Paused alike.
Result<RecorderPhase> transition_phase(RecorderPhase phase, PhaseEvent event) {
  using P = RecorderPhase;
  switch (phase) {
    case P::Idle: return not_recording_error();
    case P::Starting:
    case P::Stopping: return busy_error();
    case P::Recording:
      if (event == PhaseEvent::Pause) return P::Paused;
      if (event == PhaseEvent::Stop) return P::Stopping;
      return busy_error();
    case P::Paused:
      if (event == PhaseEvent::Resume) return P::Recording;
      if (event == PhaseEvent::Stop) return P::Stopping;
      return busy_error();
  }
  return busy_error();
}

Result<ActiveRecording> take_session_for_stop(Recorder& r) {
  return r.with_inner([](RecorderInner& in) -> Result<ActiveRecording> {
    auto next = transition_phase(in.phase, PhaseEvent::Stop);
    if (!next) return next.error();
    // A phase that says recording with nothing active is put back to Idle; otherwise each later
    // stop would meet the same mismatch.
    if (!in.active) {
      in.phase = RecorderPhase::Idle;
      return not_recording_error();
    }
    in.phase = *next;
    ActiveRecording taken = std::move(*in.active);
    in.active.reset();
    return taken;
  });
}

void complete_stop(Recorder& r, std::optional<std::pair<std::string, FinishedSession>> finished) {
  r.with_inner([&](RecorderInner& in) {
    // Any phase other than Stopping is left as it is, so a late call cannot reset a recording in
    // another phase.
    if (in.phase == RecorderPhase::Stopping) in.phase = RecorderPhase::Idle;
    if (finished) in.finished.insert_or_assign(finished->first, std::move(finished->second));
  });
}

void forget_finished_session(Recorder& r, const std::string& session_id) {
  r.with_inner([&](RecorderInner& in) { in.finished.erase(session_id); });
}

std::optional<std::filesystem::path> live_recording_path(Recorder& r) {
  return r.with_inner([](RecorderInner& in) -> std::optional<std::filesystem::path> {
    if (!in.active) return std::nullopt;
    return in.active->file_path;
  });
}

// The check and the store share one lock with the final exit's flag: either the exit finds this
// slot and kills it, or the caller gets false and keeps a run it must end itself.
bool register_child(Recorder& r, std::shared_ptr<ChildSlot> slot) {
  return r.with_inner([&](RecorderInner& in) {
    if (in.shutting_down) return false;
    in.child = std::move(slot);
    return true;
  });
}

void clear_child(Recorder& r) {
  r.with_inner([](RecorderInner& in) { in.child.reset(); });
}

// Takes the recording by value, so the caller must have moved it out of the recorder first; the
// kill then happens without the state lock.
void drop_active_recording(ActiveRecording recording) {
  recording.monitor_task.abort();
  if (recording.clicks) {
    drop_click_tracking(std::move(*recording.clicks));
    recording.clicks.reset();
  }
  if (recording.live_segment) {
    auto live = std::move(*recording.live_segment);
    recording.live_segment.reset();
    kill_child_slot(*live.process.child);
  }
}

// Adds up the spans: an open one counts up to now, a closed one by its measured duration if it has
// one, else by end minus start. Closed 1000 to 4000, closed with duration 2500, and open since
// 9000 at now 9500 give 3000 + 2500 + 500 = 6000.
std::uint64_t recorded_elapsed_ms(const std::vector<RecordedSpan>& spans, double now) {
  double total = 0;
  for (const auto& s : spans) {
    if (!s.end) total += std::max(now - s.start, 0.0);
    else if (s.duration) total += *s.duration;
    else total += std::max(*s.end - s.start, 0.0);
  }
  // Written as a negation so that a total that is not a number, as from a span with such a start,
  // also gives 0.
  if (!(total > 0)) return 0;
  // The literal rounds to 2^64 as a double, one past the largest result; converting a value that
  // large would be undefined.
  if (total >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total);
}

void open_span(std::vector<RecordedSpan>& spans, double start) {
  // At most the last span is open. A second call while it is open keeps the earlier start and
  // ignores the new one.
  if (!spans.empty() && !spans.back().end) return;
  spans.push_back({start, std::nullopt, std::nullopt});
}

std::vector<RecordedSpan> initial_spans(double start) { return {RecordedSpan{start, std::nullopt, std::nullopt}}; }

void recorder_final_exit(App& app) {
  auto rec = app.try_state<Recorder>();
  if (!rec) return;
  // Does not wait for op_lock, which a pause may hold for seconds. Setting the flag and taking
  // both runs in one step means a start or resume under way finds out at its next state lock.
  auto [child, active] = rec->with_inner([](RecorderInner& in) {
    in.shutting_down = true;
    auto c = std::move(in.child);
    in.child.reset();
    std::optional<ActiveRecording> a = std::move(in.active);
    in.active.reset();
    return std::make_pair(std::move(c), std::move(a));
  });
  if (child) kill_child_slot(*child);
  if (active) drop_active_recording(std::move(*active));
}

bool final_exit_began(Recorder& r) {
  return r.with_inner([](RecorderInner& in) { return in.shutting_down; });
}

std::optional<std::filesystem::path> recordings_dir(App& app) {
  auto data = app.folders().data_dir();
  if (!data) return std::nullopt;
  return *data / "recordings";
}

}  // namespace vardel
