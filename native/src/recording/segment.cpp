#include "recording/segment.h"

#include <charconv>

#include "capture/process/sidecar_output.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "recording/recorder.h"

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

bool output_not_writable(const std::vector<std::string>& tail, const std::string& output) {
  return reports_failed(tail, output);
}

std::string microphone_failed_message(const Microphone& mic, SegmentStart start) {
  const std::string named = "The microphone \"" + mic.name + "\" is not working";
  if (start == SegmentStart::Resume)
    return named + ", so the recording could not resume. Stop the recording to keep what was captured before the pause.";
  return named + ". Pick another microphone or record without one.";
}

Result<std::pair<FfmpegProcess, double>> start_segment(App& app, const std::vector<std::string>& args,
                                                       const std::optional<Microphone>& mic, SegmentStart start,
                                                       Millis first_progress_limit) {
  auto final_exit_began = [&app] {
    return app.state<Recorder>().with_inner([](RecorderInner& in) { return in.shutting_down; });
  };
  auto run = spawn_ffmpeg(app, args);
  // A run the final exit overtook (nobody would read it) did not fail on its own either.
  if (!run) return final_exit_began() ? busy_error() : run.error();
  if (!register_child(app.state<Recorder>(), run->child)) {
    kill_ffmpeg(*run);
    return busy_error();
  }
  // A run that published its capture start and then exited still counts as started.
  auto seen = run->status->wait_until({}, first_progress_limit,
                                      [](const RunStatus& s) { return s.started.has_value() || s.exited; });
  if (seen && seen->started) return std::make_pair(*run, *seen->started);
  const char* why = seen ? "Exited" : "TimedOut";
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
  if (final_exit_began()) return busy_error();
  // A full disk also names the output file: it is told as what it is, before the folder.
  if (ffmpeg_reports_full_disk(tail)) return AppError{"capture_failed", kDiskFullMessage};
  if (!args.empty() && output_not_writable(tail, args.back())) return recordings_folder_error(app);
  // FFmpeg names the input that failed ("vardel_sine: No such process" once the sound server
  // has gone).
  if (mic && reports_failed(tail, mic->input)) return AppError{"capture_failed", microphone_failed_message(*mic, start)};
  return AppError{"capture_failed", classify_ffmpeg_error(tail, true)};
}

std::optional<double> banner_duration_ms(const std::string& text) {
  constexpr std::string_view kKey = "Duration: ";
  auto at = text.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::string_view v = std::string_view(text).substr(at + kKey.size());
  // HH:MM:SS.cc
  int h = 0, m = 0, sec = 0, cs = 0;
  auto read = [&v](int& out, std::size_t digits, char after) {
    if (v.size() < digits + (after ? 1 : 0)) return false;
    auto [p, ec] = std::from_chars(v.data(), v.data() + digits, out);
    if (ec != std::errc() || p != v.data() + digits || (after && v[digits] != after)) return false;
    v.remove_prefix(digits + (after ? 1 : 0));
    return true;
  };
  if (!read(h, 2, ':') || !read(m, 2, ':') || !read(sec, 2, '.') || !read(cs, 2, 0)) return std::nullopt;
  const double ms = ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + cs * 10.0;
  if (!(ms > 0)) return std::nullopt;
  return ms;
}

std::optional<double> segment_file_media_ms(App& app, const std::filesystem::path& file) {
  // Without an output FFmpeg only describes its input, then exits.
  auto run = run_sidecar_output(app, {"-hide_banner", "-i", file.string()}, Millis(5000));
  if (!run) return std::nullopt;
  return banner_duration_ms(run->stderr_text);
}

}  // namespace vardel
