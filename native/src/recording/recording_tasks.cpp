#include "recording/recording_tasks.h"

#include "clicks/click_session.h"
#include "core/log.h"
#include "framework/app.h"
#include "framework/main_window.h"
#include "framework/ui_state.h"
#include "recording/files.h"
#include "recording/lifecycle.h"
#include "recording/segment.h"
#include "recording/stop_request.h"

namespace vardel {

namespace fs = std::filesystem;

std::uint64_t segment_files_size(const fs::path& parts_dir) {
  std::uint64_t total = 0;
  for (const auto& f : list_segment_files(parts_dir)) {
    std::error_code ec;
    auto n = fs::file_size(f, ec);  // follows links; unreadable counts 0
    if (!ec) total += n;
  }
  return total;
}

void run_size_monitor(std::stop_token stop, App& app, fs::path parts_dir, std::shared_ptr<SizeFlags> flags,
                      SharedSpans spans, std::shared_ptr<ShownElapsed> shown) {
  using Clock = std::chrono::steady_clock;
  bool warned = false, stop_requested = false;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    const std::uint64_t total = segment_files_size(parts_dir);
    if (total >= kSizeStopBytes && !stop_requested) {
      warned = stop_requested = true;
      flags->size_warning.store(true);
      log_line(app, "recording reached the size limit; stopping");
      app.emit("recording://auto-stopped", Json{{"reason", "size_limit"}});
      request_stop(app, Asker::Program);
    } else if (total >= kSizeWarningBytes && !warned) {
      warned = true;
      flags->size_warning.store(true);
      app.emit("recording://size-warning", Json{{"size_bytes", total}, {"limit_bytes", kSizeLimitBytes}});
    }
    app.emit("recording://tick", Json{{"elapsed_ms", shown->value(*spans)}});
    refresh_controls(app);
    next += std::chrono::seconds(1);
    if (next < Clock::now()) next = Clock::now() + std::chrono::seconds(1);  // missed ticks are not made up
    if (!sleep_for(stop, std::chrono::duration_cast<Millis>(next - Clock::now()))) return;
  }
}

void session_control_task(std::stop_token stop, App& app, ApiClient client, RecordingSession session,
                          std::shared_ptr<SessionEventQueue> queue) {
  while (!stop.stop_requested()) {
    auto event = queue->recv(stop, std::chrono::hours(1));
    if (!event) {
      if (queue->closed()) return;
      continue;
    }
    auto result = with_session_retry(stop, [&] {
      return *event == SessionEvent::Pause ? post_pause(client, session) : post_resume(client, session);
    });
    if (!result) log_line(app, std::string("session ") + session_event_name(*event) + " failed: " + result.error().code);
  }
}

namespace {

// The end of a recording that failed, taken out of the recorder (its phase Stopping) by a holder
// of the op_lock: what it recorded is kept (its live run asked to finish first when graceful),
// "recording://failed" tells the page with the message, and the window comes forward.
void end_failed_recording(App& app, Recorder& recorder, ActiveRecording taken, const std::string& message, bool graceful) {
  auto outcome = finish_session(std::move(taken), recorder, app, graceful);
  Json recording = nullptr;
  if (outcome) {
    FinishedSession finished{outcome->clock, outcome->session, outcome->client, outcome->stopped};
    save_pending_recording(app, *outcome, finished);
    recording = stopped_recording_to_json(outcome->recording);
    complete_stop(recorder, std::make_pair(outcome->session.id, std::move(finished)));
  } else {
    complete_stop(recorder, std::nullopt);
  }
  app.emit("recording://failed", Json{{"code", "capture_failed"}, {"message", message}, {"recording", recording}});
  refresh_controls(app);
  present_main_window(app, Asker::Program);
  // Nothing the person did asked for the window: where the desktop keeps it back, it only asks
  // for attention, and the notification tells what happened.
  (void)app.runtime().spawn([&app, message](std::stop_token stop) {
    if (main_window_focused_within(app, stop, Millis(3000)) || stop.stop_requested()) return;
    if (!app.host().notify("Recording stopped unexpectedly", message))
      log_line(app, "could not show the notification of the stopped recording");
  });
}

}  // namespace

void watch_segment(std::stop_token stop, App& app, std::string session_id, std::size_t span_index,
                   std::shared_ptr<Watch<RunStatus>> exited) {
  // The run ends, goes on without one of its inputs, or goes on grabbing a display that is no
  // longer where it was: each ends the recording.
  std::optional<RunStatus> seen;
  while (!(seen = exited->wait_until(stop, std::chrono::hours(1), [](const RunStatus& s) {
             return s.exited || s.input_ended.has_value() || s.display_changed;
           })))
    if (stop.stop_requested()) return;

  Recorder& recorder = app.state<Recorder>();
  std::lock_guard op(recorder.op_lock);
  std::optional<ActiveRecording> taken = recorder.with_inner([&](RecorderInner& in) -> std::optional<ActiveRecording> {
    if (in.phase != RecorderPhase::Recording || !in.active || in.active->session.id != session_id ||
        !in.active->live_segment || in.active->live_segment->span_index != span_index)
      return std::nullopt;  // a pause or a stop ended this run, or another run is current
    in.phase = RecorderPhase::Stopping;
    std::optional<ActiveRecording> out = std::move(in.active);
    in.active.reset();
    return out;
  });
  if (!taken) return;
  refresh_controls(app);

  const std::vector<std::string> tail = stderr_tail_snapshot(taken->live_segment->process);
  const std::optional<std::string> lost = seen->exited ? std::nullopt : seen->input_ended;
  const bool moved = !seen->exited && !lost && seen->display_changed;
  std::string text = moved                  ? "the display " + taken->display.id + " changed mid-recording; stderr tail:"
                     : !lost                ? std::string("ffmpeg exited mid-recording; stderr tail:")
                     : seen->source_removed ? "the sound server removed the source " + *lost + " mid-recording; stderr tail:"
                     : seen->server_gone    ? "the sound server of " + *lost + " went away mid-recording; stderr tail:"
                                            : "ffmpeg lost its input " + *lost + " mid-recording; stderr tail:";
  for (const auto& line : tail) text += "\n" + line;
  log_line(app, text);
  std::string message = classify_ffmpeg_error(tail, false);
  if (lost && taken->mic && *lost == taken->mic->input) message = microphone_lost_message(*taken->mic);
  else if (moved || seen->display_changed || display_changed(app, taken->display))
    message = display_changed_message(std::nullopt);

  // A run that lost an input, or whose display changed, still runs: it is asked to finish, so
  // its file is complete.
  end_failed_recording(app, recorder, std::move(*taken), message, lost.has_value() || moved);
}

void spawn_segment_watch(App& app, const std::string& session_id, std::size_t span_index,
                         std::shared_ptr<Watch<RunStatus>> exited) {
  (void)app.runtime().spawn([&app, session_id, span_index, exited](std::stop_token stop) {
    watch_segment(stop, app, session_id, span_index, exited);
  });
}

void start_recording_tasks(App& app, ActiveRecording& rec, bool zoom_on_typing) {
  rec.clicks = start_click_tracking(app, rec.display, zoom_on_typing, rec.spans, rec.client, rec.session,
                                    app.state<Recorder>().clicks_unavailable);
  rec.monitor_task =
      app.runtime().spawn([&app, dir = rec.parts_dir, flags = rec.size_flags, spans = rec.spans, shown = rec.shown](
                              std::stop_token stop) { run_size_monitor(stop, app, dir, flags, spans, shown); });
  auto queue = std::make_shared<SessionEventQueue>();
  (void)app.runtime().spawn([&app, client = rec.client, session = rec.session, queue](std::stop_token stop) {
    session_control_task(stop, app, client, session, queue);
  });
  rec.control_tx = SessionEventSender(queue);
}

}  // namespace vardel
