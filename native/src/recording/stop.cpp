// The stop of a recording: FFmpeg finishes its segment, the segments are joined, the clock data
// and the stop go to the backend, and the pending store keeps the recording.
#include <cmath>
#include <limits>

#include "clicks/click_session.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "framework/ui_state.h"
#include "pending/pending_store.h"
#include "recording/files.h"
#include "recording/lifecycle.h"
#include "recording/segment.h"

namespace vardel {

namespace fs = std::filesystem;

Json stopped_recording_to_json(const StoppedRecording& s) {
  Json j = Json::object();
  j["session_id"] = s.session_id;
  j["file_path"] = s.file_path;
  j["duration_ms"] = s.duration_ms;
  j["size_bytes"] = s.size_bytes;
  j["content_type"] = s.content_type;
  return j;
}

// Emits for a successful result alone. A stop that kept its parts unjoined returns an error, so it
// sends no event here even though the recording was saved.
void emit_recording_stopped(App& app, const Result<StoppedRecording>& result) {
  if (result) app.emit("recording://stopped", stopped_recording_to_json(*result));
}

// Puts the samples of every segment on one timeline without the pauses. Entry i of lists must
// belong to span i, because a sample's wall time is taken relative to that span's start. With
// joined false, the duration and the samples stop at the first kept part; with joined true, the
// two first_kept arguments are not read.
ClockData compute_clock_data(const std::vector<RecordedSpan>& spans, const std::vector<SegmentClock>& lists, bool joined,
                             std::optional<std::size_t> first_kept_span, double first_kept_media_ms, const Display& display) {
  ClockData c;
  if (!spans.empty()) c.capture_started_at_ms = spans[0].start;
  if (joined) {
    double total = 0;
    for (const auto& s : spans) total += span_length(s);
    c.wallclock_duration_ms = total;
  } else {
    c.wallclock_duration_ms = first_kept_media_ms;
  }
  std::size_t n = lists.size();
  // Lists up to and including the first kept part's span; without a known span, just the first
  // list.
  if (!joined) n = std::min(first_kept_span.value_or(0) + 1, lists.size());
  std::vector<ClockSample> merged;
  std::optional<double> base;
  double offset = 0;
  for (std::size_t i = 0; i < n && i < spans.size(); ++i) {
    for (const auto& s : lists[i].samples) {
      // Media time in ms: the sample's own seconds, its run's base, and the length of the spans
      // before it. The first sample of all becomes the zero point, so the merged media times start
      // at 0.
      double m = s.media * 1000 + lists[i].media_base_ms + offset;
      if (!base) base = m;
      // With spans starting at 1000 and 9000 and a first length of 4000, a sample taken at 9500
      // lands at 9500 - 9000 + 4000 + 1000 = 5500: half a second into the second part, with the
      // pause gone.
      merged.push_back({s.wall - spans[i].start + offset + spans[0].start, (m - *base) / 1000});
    }
    offset += span_length(spans[i]);
  }
  // Thins evenly by keeping every other sample until the limit is met: five samples leave numbers
  // 0, 2 and 4. Index 0 survives each pass, so the zero point stays in the list.
  while (merged.size() > kMaxClockSamples) {
    std::vector<ClockSample> kept;
    for (std::size_t i = 0; i < merged.size(); i += 2) kept.push_back(merged[i]);
    merged = std::move(kept);
  }
  c.clock_samples = std::move(merged);
  c.display_surface = "monitor";
  c.capture_width = display.width;
  c.capture_height = display.height;
  return c;
}

namespace {


// A file that is missing or cannot be read counts as 0 bytes.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

// Turns a run's last progress into a Segment and writes its length into the span. The two locks
// are taken one after the other, never nested. When neither the file nor the run gives a length
// above 0, the span's duration is left as it was.
Segment finalize_segment_clock(Guarded<std::vector<RecordedSpan>>& spans, std::size_t span_index, const fs::path& path,
                               Guarded<ProgressState>& progress, std::optional<double> file_media_ms) {
  Segment seg;
  seg.path = path;
  seg.span_index = span_index;
  progress.with([&](ProgressState& p) {
    seg.samples = p.samples;
    seg.media_base_ms = p.media_base_ms.value_or(0);
    seg.media_ms = p.max_media_ms;
  });
  // The file is the measure: a run that was killed reported more than it could write.
  if (file_media_ms && *file_media_ms > 0) seg.media_ms = *file_media_ms;
  spans.with([&](std::vector<RecordedSpan>& list) {
    if (seg.media_ms > 0 && span_index < list.size()) list[span_index].duration = seg.media_ms;
  });
  return seg;
}


// Takes the recording over and carries it from the running FFmpeg to the outcome to save. Nothing
// is returned when no segment holds data; the work folder, the pending entry and the backend
// session are then given up. With graceful false FFmpeg is not asked to finish, and the segment
// file is measured as it stands.
std::optional<StopOutcome> finish_session(ActiveRecording rec, Recorder& recorder, App& app, bool graceful) {
  rec.monitor_task.abort();
  rec.control_tx.close();  // the session-control task forwards what is queued and ends
  // Read once, before the wait for FFmpeg, so that up to 10 s of finishing does not count as
  // recorded time.
  const double stop_time = now_wall_ms();
  rec.spans->with([&](std::vector<RecordedSpan>& list) {
    // A span already closed by a pause keeps its end. The maximum stops a wall clock that was set
    // back from ending the span before its start; a start that is NaN gives way to the stop time.
    if (!list.empty() && !list.back().end) list.back().end = std::isnan(list.back().start) ? stop_time : std::max(stop_time, list.back().start);
  });
  if (rec.clicks) rec.clicks->publish_stop_time(stop_time);

  if (rec.live_segment) {
    LiveSegment live = std::move(*rec.live_segment);
    rec.live_segment.reset();
    (void)register_child(recorder, live.process.child);
    if (graceful && !stop_ffmpeg_gracefully(live.process, Millis(10'000), stop_time))
      log_line(app, "ffmpeg did not finish within the grace period; killed");
    log_left_out_frames(app, live.process);
    clear_child(recorder);
    // Measured after the wait, since FFmpeg may still be writing its last frames until then.
    rec.segments.push_back(finalize_segment_clock(*rec.spans, live.span_index, live.path, *live.process.progress,
                                                  segment_file_media_ms(live.path)));
    rec.segments.back().unfinished = !ffmpeg_exited_cleanly(live.process);
  }

  const std::vector<RecordedSpan> spans = rec.spans->copy();
  std::vector<SegmentClock> lists;
  // Holds every segment, the empty ones too: compute_clock_data pairs lists and spans by index,
  // and leaving one out would shift all that follow.
  for (const auto& s : rec.segments) lists.push_back({s.samples, s.media_base_ms});
  std::vector<const Segment*> kept;
  bool unfinished = false;
  // Segments whose file is missing or empty are left out of the join, and their unfinished flag
  // does not count.
  for (const auto& s : rec.segments) {
    std::error_code ec;
    auto n = fs::file_size(s.path, ec);
    if (!ec && n > 0) {
      kept.push_back(&s);
      unfinished = unfinished || s.unfinished;
    }
  }

  if (kept.empty()) {
    if (rec.clicks) drop_click_tracking(std::move(*rec.clicks));
    discard_parts_dir(app, rec.parts_dir);
    remove_in_progress_entry(app, rec.session.id);
    discard_session_logged(app, rec.client, rec.session);
    return std::nullopt;
  }

  std::vector<fs::path> files;
  std::uint64_t parts_bytes = 0;
  for (const Segment* s : kept) {
    files.push_back(s->path);
    parts_bytes += size_of(s->path);
  }
  fs::path file = rec.file_path;
  std::optional<fs::path> parts_dir;
  bool join_waits_for_room = false;
  const bool joined = join_segments(app, rec.parts_dir, files, rec.file_path, &recorder, rec.encoder, unfinished);
  if (joined) {
    // A work folder left behind must not be rebuilt into a second copy at the next start.
    discard_parts_dir(app, rec.parts_dir);
  } else {
    log_line(app, "could not join the paused parts; keeping them");
    // Measured before the first part's copy takes its share of what room is left.
    join_waits_for_room = lacks_room_for(rec.file_path.parent_path(), parts_bytes);
    // When the move fails, the recording is the first part where it lies, inside the work folder,
    // which is kept in this branch.
    if (!move_file(kept[0]->path, rec.file_path)) file = kept[0]->path;
    // From here on a set parts_dir is what marks the recording as unjoined, for the pending entry
    // and for the answer of recorder_stop.
    parts_dir = rec.parts_dir;
  }
  if (rec.clicks) {
    std::optional<double> end_mark;
    if (!joined) {
      // Only the first part became the recording: its clicks end where that part ends.
      double before = 0;
      // Adds the spans before the first kept part. If span 0 ran 2000 ms but left no file and span
      // 1 holds 5000 ms, the clicks end at 7000.
      for (std::size_t i = 0; i < kept[0]->span_index && i < spans.size(); ++i) before += span_length(spans[i]);
      end_mark = before + kept[0]->media_ms;
    }
    finish_click_tracking(app, std::move(*rec.clicks), end_mark);
  }

  StopOutcome out;
  out.clock = compute_clock_data(spans, lists, joined, kept[0]->span_index, kept[0]->media_ms, rec.display);
  // Built once, so each retry sends the same body.
  const Json clock_json = clock_data_to_json(out.clock);
  // Both calls together hold the stop (and every other recording command, which answers "busy")
  // for at most kStopBackendBudget, of which the clock call leaves the stop call its share;
  // what the backend did not acknowledge goes again at upload.
  const CallBudget budget(kStopBackendBudget);
  const CallBudget clock_budget = budget.keeping(kStopCallShare);
  if (auto r = with_session_retry({}, [&] { return post_clock(rec.client, rec.session, clock_json, &clock_budget); },
                                  Millis(1000), &clock_budget);
      !r)
    log_line(app, "clock post failed: " + r.error().code);
  // Tried even when the clock call failed; a failure of either is logged and does not fail the
  // stop.
  if (auto r = with_session_retry({}, [&] { return post_stop(rec.client, rec.session, &budget); }, Millis(1000), &budget);
      !r)
    log_line(app, "session stop failed: " + r.error().code);
  else
    out.stopped = true;

  double duration = out.clock.wallclock_duration_ms.value_or(0);
  // Written as a negation so that NaN takes the fallback too. The fallback is plain wall time
  // since the first span began, pauses included.
  if (!(duration > 0)) duration = spans.empty() ? 0 : std::max(stop_time - spans[0].start, 0.0);
  duration = std::round(duration);
  out.recording.session_id = rec.session.id;
  out.recording.file_path = utf8_lossy(file.string());
  // Converting a double outside the target's range is undefined behaviour, so zero, negative and
  // NaN values become 0 and anything from 2^64 up becomes the maximum.
  out.recording.duration_ms = !(duration > 0) ? 0
                              : duration >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : static_cast<std::uint64_t>(duration);
  out.recording.size_bytes = size_of(file);
  out.recording.content_type = encoder_info(rec.encoder).content_type;
  out.session = rec.session;
  out.client = rec.client;
  out.parts_dir = parts_dir;
  out.join_waits_for_room = join_waits_for_room;
  // For a later join of the kept parts: the clock data the whole recording will have.
  if (parts_dir) out.joined_clock = compute_clock_data(spans, lists, true, kept[0]->span_index, kept[0]->media_ms, rec.display);
  return out;
}

// Does nothing when the app has no PendingStore. The session id is the one the start saved its
// in-progress entry under; this entry carries the final size and duration, and for unjoined parts
// also what a later join needs.
void save_pending_recording(App& app, const StopOutcome& outcome, const FinishedSession& finished) {
  auto store = app.try_state<PendingStore>();
  if (!store) return;
  const StoppedRecording& rec = outcome.recording;
  PendingEntry e;
  e.session_id = rec.session_id;
  e.file_path = rec.file_path;
  e.content_type = rec.content_type;
  e.size_bytes = rec.size_bytes;
  e.duration_ms = rec.duration_ms;
  e.created_at = log_timestamp(unix_seconds_now());
  e.recording_access_token = finished.session.access_token;
  e.click_data = true;
  e.stopped = finished.stopped;
  if (!finished.stopped) e.unsent_clock = finished.clock;
  if (outcome.parts_dir) {
    e.code = "concat_failed";
    e.parts_dir = utf8_lossy(outcome.parts_dir->string());
    e.joined_clock = outcome.joined_clock;
    e.join_waits_for_room = outcome.join_waits_for_room;
  }
  if (auto ec = store->upsert_entry(std::move(e))) log_line(app, "could not save pending recording: " + io_error_kind_text(ec));
}

// Holds op_lock to the end, backend calls included, so a stop and a cancel cannot overlap. Once
// the session is taken, every way out goes through complete_stop.
Result<StoppedRecording> recorder_stop(App& app) {
  Recorder& recorder = app.state<Recorder>();
  std::lock_guard op(recorder.op_lock);
  auto taken = take_session_for_stop(recorder);
  if (!taken) return taken.error();
  refresh_controls(app);
  // A work folder deleted under the recording took its segment files with it.
  std::error_code ec;
  // Looked up before finish_session, which may itself remove the work folder; afterwards a folder
  // that vanished could not be told from one cleaned up.
  const bool folder_gone = !fs::is_directory(taken->parts_dir, ec);
  auto outcome = finish_session(std::move(taken).value(), recorder, app, true);
  if (!outcome) {
    complete_stop(recorder, std::nullopt);
    if (folder_gone) return recordings_folder_error(app);
    return AppError{"capture_failed", "Nothing was recorded. Check that the display is available and try again."};
  }
  FinishedSession finished{outcome->clock, outcome->session, outcome->client, outcome->stopped};
  // Saved before complete_stop, so the recording is already in the pending list when the recorder
  // is released, and before finished is moved from.
  save_pending_recording(app, *outcome, finished);
  complete_stop(recorder, std::make_pair(outcome->session.id, std::move(finished)));
  // The upload joins the parts first when there is room: only parts that cannot be joined at all
  // leave the first part to go up alone.
  if (outcome->parts_dir && outcome->join_waits_for_room)
    return AppError{"concat_failed",
                    "The disk is full. Every part of this recording is kept on this computer, and the parts are joined "
                    "when there is room, before the upload. Free some space, then upload it."};
  if (outcome->parts_dir)
    return AppError{"concat_failed",
                    "The parts of this recording could not be joined. The first part is ready to upload, and every part is "
                    "kept on this computer."};
  return outcome->recording;
}

// Takes the session as a stop does, but kills FFmpeg instead of letting it finish and keeps no
// file. A backend discard that fails is logged, and the cancel still succeeds.
Result<void> cancel_recording_task(App& app) {
  Recorder& recorder = app.state<Recorder>();
  std::lock_guard op(recorder.op_lock);
  auto taken = take_session_for_stop(recorder);
  if (!taken) return taken.error();
  refresh_controls(app);
  ActiveRecording rec = std::move(taken).value();
  rec.monitor_task.abort();
  if (rec.clicks) drop_click_tracking(std::move(*rec.clicks));
  if (rec.live_segment) {
    kill_ffmpeg(rec.live_segment->process);
    // Waits for the exit before the folder is deleted, as a live FFmpeg could still be writing
    // there; after 5 s the deletion goes ahead regardless.
    if (!wait_ffmpeg_exit(rec.live_segment->process, Millis(5000)))
      log_line(app, "ffmpeg did not exit after kill; deleting anyway");
  }
  discard_parts_dir(app, rec.parts_dir);
  remove_in_progress_entry(app, rec.session.id);
  discard_session_logged(app, rec.client, rec.session);
  complete_stop(recorder, std::nullopt);
  return ok();
}

}  // namespace vardel
