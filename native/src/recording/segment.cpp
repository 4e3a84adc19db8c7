#include "recording/segment.h"

#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "framework/x11/randr_watch.h"
#include "recording/recorder.h"
#include "recording/webm_length.h"

namespace vardel {

AppError recordings_folder_error(App& app) {
  const auto dir = recordings_dir(app);
  return AppError{"capture_failed", "Vardel Recorder cannot write to its recordings folder" +
                                        (dir ? " " + utf8_lossy(dir->string()) : std::string()) +
                                        ". Check that the folder exists and can be written, then try again."};
}

bool reports_failed(const std::vector<std::string>& tail, const std::string& file_or_input) {
  for (const auto& line : tail)
    if (failed_input({file_or_input}, line)) return true;
  return false;
}

std::string microphone_failed_message(const Microphone& mic, SegmentStart start) {
  const std::string named = "The microphone \"" + mic.name + "\" is not working";
  if (start == SegmentStart::Resume)
    return named + ", so the recording could not resume. Stop the recording to keep what was captured before the pause.";
  return named + ". Pick another microphone or record without one.";
}

std::string microphone_lost_message(const Microphone& mic) {
  // What was kept, and for how long, the failed view says itself.
  return "The microphone \"" + mic.name + "\" stopped working, so the recording was stopped.";
}

std::string microphone_gone_at_resume_message(const Microphone& mic) {
  return "The microphone \"" + mic.name +
         "\" is not connected, so the recording could not resume. Plug it back in and resume, or stop the "
         "recording to keep what was captured before the pause.";
}

bool display_changed(App& app, const Display& captured) {
  auto displays = list_display_devices(app);
  if (!displays) return true;
  auto now = find_device(*displays, captured.id);
  return !now || now->input != captured.input || now->x != captured.x || now->y != captured.y ||
         now->width != captured.width || now->height != captured.height;
}

std::string display_changed_message(std::optional<SegmentStart> start) {
  if (!start) return "The display changed, so the recording was stopped.";
  if (*start == SegmentStart::Resume)
    return "The display changed, so the recording could not resume. Stop the recording to keep what was captured "
           "before the pause.";
  return "The display changed, so the recording could not start. Pick the display again.";
}

std::shared_ptr<RandrWatch> watch_display(const Display& display, std::shared_ptr<Watch<RunStatus>> status) {
  return watch_randr(display.input, [display, status](const RandrScreen& screen) {
    if (!display_left_screen(screen, display)) return;
    status->update([](RunStatus& s) {
      if (!s.exited) s.display_changed = true;
    });
  });
}

std::shared_ptr<SourceWatch> watch_microphone(const std::optional<Microphone>& mic) {
  if (kSystemCaptureBackend != CaptureBackend::x11grab || !mic || mic->input == "default") return nullptr;
  return watch_pulse_source(mic->input);
}

Result<std::pair<FfmpegProcess, double>> start_segment(App& app, const std::vector<std::string>& args,
                                                       const Display& display, const std::optional<Microphone>& mic, SegmentStart start,
                                                       std::shared_ptr<SourceWatch> source_watch,
                                                       Millis first_progress_limit) {
  Recorder& recorder = app.state<Recorder>();
  // A display that moved, grew or went since it was listed (during a pause, say) would still be
  // grabbed as a rectangle of the screen: a wrong region, or another monitor's picture.
  if (kSystemCaptureBackend == CaptureBackend::x11grab) {
    auto screen = read_randr_monitors(display.input);
    if (!screen || display_left_screen(*screen, display))
      return AppError{"capture_failed", display_changed_message(start)};
  }
  auto run = spawn_ffmpeg(app, args);
  // A run the final exit overtook (nobody would read it) did not fail on its own either.
  if (!run) return final_exit_began(recorder) ? busy_error() : run.error();
  if (!register_child(recorder, run->child)) {
    kill_ffmpeg(*run);
    return busy_error();
  }
  if (source_watch && mic) {
    run->source_watch = source_watch;
    // The source going is the microphone lost, as the segment watch knows it: the run would go
    // on from whatever source the server moved its stream to.
    source_watch->on_lost([status = run->status, input = mic->input](SourceLoss how) {
      status->update([&](RunStatus& s) {
        if (s.exited) return;
        if (how == SourceLoss::Removed) s.source_removed = true;
        else s.server_gone = true;
        if (!s.input_ended) s.input_ended = input;
      });
    });
    // Its stream, moved to another source, ends: FFmpeg's reader would otherwise wait for that
    // source's first sound (seconds, or for ever from one that sends nothing) before the run
    // can finish.
    if (auto pid = run->child->pid()) source_watch->end_streams_of(*pid);
  }
  if (kSystemCaptureBackend == CaptureBackend::x11grab) run->display_watch = watch_display(display, run->status);
  // A run that published its capture start and then exited still counts as started. One whose
  // source went before it began has not: PipeWire gives a stream whose source is gone the
  // default one, and the run would record that. Nor has one whose display changed meanwhile.
  auto seen = run->status->wait_until({}, first_progress_limit, [](const RunStatus& s) {
    return s.started.has_value() || s.exited || s.source_removed || s.display_changed;
  });
  if (seen && seen->started && !seen->source_removed && !seen->display_changed)
    return std::make_pair(*run, *seen->started);
  const char* why = !seen                  ? "TimedOut"
                    : seen->source_removed  ? "SourceRemoved"
                    : seen->display_changed ? "DisplayChanged"
                                            : "Exited";
  kill_ffmpeg(*run);
  (void)wait_ffmpeg_exit(*run, Millis(5000));
  auto tail = stderr_tail_snapshot(*run);
  std::string arg_list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) arg_list += ", ";
    arg_list += Json(args[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  arg_list += "]";
  std::string message = std::string("ffmpeg did not start (") + why + "); args: " + arg_list + "; stderr tail:\n";
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i) message += "\n";
    message += tail[i];
  }
  log_line(app, message);
  // A run killed by the final exit did not fail on its own.
  if (final_exit_began(recorder)) return busy_error();
  if (seen && seen->display_changed) return AppError{"capture_failed", display_changed_message(start)};
  if (mic && (seen && seen->source_removed))
    return AppError{"capture_failed", start == SegmentStart::Resume ? microphone_gone_at_resume_message(*mic)
                                                                    : microphone_failed_message(*mic, start)};
  // A full disk also names the output file: it is told as what it is, before the folder.
  if (ffmpeg_reports_full_disk(tail)) return AppError{"capture_failed", kDiskFullMessage};
  if (!args.empty() && reports_failed(tail, args.back())) return recordings_folder_error(app);
  // FFmpeg names the input that failed ("vardel_sine: No such process" once the sound server
  // has gone).
  if (mic && reports_failed(tail, mic->input)) return AppError{"capture_failed", microphone_failed_message(*mic, start)};
  // A grab of a screen that became smaller fails as if it were not allowed.
  if (display_changed(app, display)) return AppError{"capture_failed", display_changed_message(start)};
  return AppError{"capture_failed", classify_ffmpeg_error(tail, true)};
}

std::optional<double> segment_file_media_ms(const std::filesystem::path& file) {
  if (file.extension() != ".webm") return std::nullopt;
  return webm_media_ms(file);
}

}  // namespace vardel
