/*
 * Ends the running FFmpeg segment for a pause and starts the next one for a resume, moving the
 * recorder between Recording and Paused. Both go in three steps: check the phase and take what is
 * needed under the state lock, do the slow FFmpeg work with that lock released, then lock again to
 * store the outcome. The final exit does not take op_lock, so the recording can be gone by the
 * third step, which checks for it. A segment is tied to its span by index, chosen before the run
 * starts.
 */
#include "recording/pause_resume.h"

#include <atomic>
#include <cmath>
#include <thread>

#include "capture/process/capture_args.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "framework/main_window.h"
#include "framework/ui_state.h"
#include "pending/markers.h"
#include "recording/files.h"
#include "recording/lifecycle.h"
#include "recording/recording_tasks.h"
#include "recording/segment.h"

namespace vardel {

namespace fs = std::filesystem;

namespace {

// One pause or resume at a time in the whole process; a second one is refused at once.
std::atomic<bool> pause_resume_in_progress{false};

class PauseResumeClaim {
 public:
  PauseResumeClaim() {
    bool expected = false;
    held_ = pause_resume_in_progress.compare_exchange_strong(expected, true);
  }
  // Only the claim that won the exchange clears the flag; a refused one doing so would let a third
  // caller in beside the winner.
  ~PauseResumeClaim() {
    if (held_) pause_resume_in_progress.store(false);
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

void emit_elapsed(App& app, const char* event, std::uint64_t ms) { app.emit(event, Json{{"elapsed_ms", ms}}); }

}  // namespace

Result<void> recorder_pause(App& app) {
  PauseResumeClaim claim;
  if (!claim.held()) return busy_error();
  Recorder& recorder = app.state<Recorder>();
  std::unique_lock op(recorder.op_lock);

  struct Taken {
    LiveSegment live;
    SharedSpans spans;
    std::shared_ptr<ShownElapsed> shown;
  };
  double asked_at = 0;
  Result<Taken> taken = recorder.with_inner([&](RecorderInner& in) -> Result<Taken> {
    // A pause while already Paused ends here as "busy": the recording is still active but its live
    // segment was taken by the first pause.
    if (!in.active || !in.active->live_segment)
      return in.phase == RecorderPhase::Idle ? not_recording_error() : busy_error();
    auto next = transition_phase(in.phase, PhaseEvent::Pause);
    if (!next) return next.error();
    in.phase = *next;
    const double now = now_wall_ms();
    asked_at = now;
    // The end is never earlier than the start: with a start of 5000 and a clock set back to 4990
    // the span closes at 5000, with length 0 instead of -10. A start that is not a number closes
    // at the current time.
    in.active->spans->with([&](std::vector<RecordedSpan>& list) {
      if (!list.empty() && !list.back().end)
        list.back().end = std::isnan(list.back().start) ? now : std::max(now, list.back().start);
    });
    Taken t{std::move(*in.active->live_segment), in.active->spans, in.active->shown};
    // A moved-from optional still counts as filled, so it is emptied by hand. With the phase at
    // Paused and no live segment, watch_segment takes the coming exit of this run as expected and
    // does not end the recording.
    in.active->live_segment.reset();
    in.child = t.live.process.child;  // the final exit can kill it while it finishes
    return t;
  });
  if (!taken) return taken.error();
  refresh_controls(app);

  // The wait can last seconds, so it runs outside the state lock, and status reads go on
  // meanwhile. A run that had to be killed still yields a segment, marked unfinished below.
  if (!stop_ffmpeg_gracefully(taken->live.process, Millis(10'000), asked_at))
    log_line(app, "ffmpeg did not finish the paused segment in time; killed");
  log_left_out_frames(app, taken->live.process);
  // Comes after the stop because it reads the media length from the file, which must no longer be
  // growing.
  Segment seg = finalize_segment_clock(*taken->spans, taken->live.span_index, taken->live.path,
                                       *taken->live.process.progress,
                                       segment_file_media_ms(taken->live.path));
  seg.unfinished = !ffmpeg_exited_cleanly(taken->live.process);
  recorder.with_inner([&](RecorderInner& in) {
    in.child.reset();
    // The final exit may have taken the recording during the wait; the segment is then dropped and
    // no pause is sent to the session.
    if (in.active) {
      in.active->segments.push_back(std::move(seg));
      in.active->control_tx.send(SessionEvent::Pause);
    }
  });
  emit_elapsed(app, "recording://paused", taken->shown->value(*taken->spans));
  refresh_controls(app);
  op.unlock();
  present_main_window(app);
  return ok();
}

Result<void> recorder_resume(App& app) {
  PauseResumeClaim claim;
  if (!claim.held()) return busy_error();
  RecorderPhase phase = recorder_phase(app);
  // A first look without op_lock, so that a refused resume does not hide the window. The phase can
  // change during the wait below, which is why the plan checks it again under the lock.
  if (phase != RecorderPhase::Paused) return phase == RecorderPhase::Idle ? not_recording_error() : busy_error();

  conceal_main_window(app);
  await_main_window_gone(app, Millis(300));  // the window is gone from the screen before capture resumes

  Recorder& recorder = app.state<Recorder>();
  std::unique_lock op(recorder.op_lock);
  struct Plan {
    std::size_t span_index;
    fs::path path;
    std::vector<std::string> args;
    std::string session_id;
    std::optional<Microphone> mic;
    Display display;
  };
  Result<Plan> plan = recorder.with_inner([&](RecorderInner& in) -> Result<Plan> {
    if (in.phase == RecorderPhase::Idle) return not_recording_error();
    if (in.phase != RecorderPhase::Paused) return busy_error();
    if (!in.active) return not_recording_error();
    ActiveRecording& a = *in.active;
    Plan p;
    // The pause closed the last span, so open_span will append and the new span's index is the
    // present size: with one closed span, index 1.
    p.span_index = a.spans->with([](std::vector<RecordedSpan>& l) { return l.size(); });
    // The number is used up even when the start fails, so a later try never writes to a file the
    // failed one left behind.
    const std::uint64_t n = a.next_segment++;
    p.path = a.parts_dir / segment_file_name(n, encoder_info(a.encoder).extension);
    p.args = build_capture_args(kSystemCaptureBackend, a.display, a.mic, a.encoder, p.path);
    p.session_id = a.session.id;
    p.mic = a.mic;
    p.display = a.display;
    return p;
  });

  // The microphone's source, watched from before the run: one that went away during the pause
  // is not there to resume from (the server would give the run another source). The recording
  // stays paused, to resume once the microphone is back, or to stop.
  std::shared_ptr<SourceWatch> source_watch = plan ? watch_microphone(plan->mic) : nullptr;
  // Asked twice: before the start, and again after a failed one, so that a microphone lost in
  // between is named as the cause instead of FFmpeg's error.
  auto source_gone = [&] { return source_watch && source_watch->lost(); };

  Result<void> result = ok();
  if (!plan) {
    result = plan.error();
  } else if (source_gone()) {
    log_line(app, "the sound server has no source " + plan->mic->input + " to resume from");
    result = AppError{"capture_failed", microphone_gone_at_resume_message(*plan->mic)};
  } else if (auto started = start_segment(app, plan->args, plan->display, plan->mic, SegmentStart::Resume, source_watch); !started) {
    clear_child(recorder);
    // The failed run's file must not be taken for a part of the recording, so it is deleted or,
    // failing that, marked cancelled.
    if (!remove_file_with_retry(plan->path, 10, Millis(200))) {
      log_line(app, "could not delete " + utf8_lossy(plan->path.string()) + "; marked cancelled");
      if (auto ec = mark_cancelled(plan->path)) log_line(app, "could not write cancelled marker: " + ec.message());
    }
    result = source_gone() ? AppError{"capture_failed", microphone_gone_at_resume_message(*plan->mic)}
                           : started.error();
  } else {
    FfmpegProcess run = started->first;
    const double capture_start = started->second;
    std::optional<std::uint64_t> elapsed;
    bool kill_run = false;
    recorder.with_inner([&](RecorderInner& in) {
      in.child.reset();
      // An exit that began while the run was starting owns the recording now; this run has no
      // place to go and is killed once the lock is released.
      if (in.shutting_down || !in.active) {
        kill_run = true;
        result = busy_error();
        return;
      }
      auto next = transition_phase(in.phase, PhaseEvent::Resume);
      if (!next) {
        kill_run = true;
        result = next.error();
        return;
      }
      in.phase = *next;
      in.active->spans->with([&](std::vector<RecordedSpan>& l) { open_span(l, capture_start); });
      // Must be stored before the watch is spawned: watch_segment compares the session and span
      // index with the live segment, and finding none it would return and leave the run unwatched.
      in.active->live_segment = LiveSegment{plan->path, run, plan->span_index};
      in.active->shown->follow(run.progress);
      in.active->control_tx.send(SessionEvent::Resume);
      elapsed = in.active->shown->value(*in.active->spans);
    });
    if (kill_run) {
      kill_child_slot(*run.child);
    } else {
      spawn_segment_watch(app, plan->session_id, plan->span_index, run.status);
      // The value is set on every path that leaves kill_run false.
      emit_elapsed(app, "recording://resumed", *elapsed);
      refresh_controls(app);
    }
  }
  op.unlock();
  // Any failure after the window was hidden brings it back, once op_lock is free.
  if (!result) present_main_window(app);
  return result;
}

void register_pause_and_listing_commands(Dispatcher& d) {
  d.add("pause_recording", [](App& app, const Args&) -> Result<Json> {
    auto r = recorder_pause(app);
    refresh_controls(app);
    if (!r) return r.error();
    return Json(nullptr);
  });
  d.add("resume_recording", [](App& app, const Args&) -> Result<Json> {
    auto r = recorder_resume(app);
    refresh_controls(app);
    if (!r) return r.error();
    return Json(nullptr);
  });
}

}  // namespace vardel
