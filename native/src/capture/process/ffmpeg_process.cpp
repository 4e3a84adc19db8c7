/*
 * Starts FFmpeg as a child process, follows its two output streams and ends it on request.
 * spawn_ffmpeg creates the child slot, progress and status, then gives them with the event channel
 * to a task in read_ffmpeg_events. That task passes output lines to a ProgressReader, which folds
 * them into ProgressState, and publishes the start, the time shown so far and the exit through the
 * status watch. The wait and stop functions look only at that status, so the task must publish an
 * exit before it returns.
 */
#include "capture/process/ffmpeg_process.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>

#include "capture/process/capture_args.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"

namespace vardel {

// Moves the child out under the lock, so of several callers one gets it and the rest get null;
// from then on the slot counts as empty.
std::shared_ptr<SidecarChild> ChildSlot::take() {
  std::lock_guard lock(mu_);
  return std::move(child_);
}

bool ChildSlot::empty() const {
  std::lock_guard lock(mu_);
  return child_ == nullptr;
}

std::optional<int> ChildSlot::pid() const {
  std::lock_guard lock(mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

// The child's write gives back an error or nothing, hence the negation. False also means the slot
// was already emptied.
bool ChildSlot::write_stdin(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!child_) return false;
  return !child_->write_stdin(bytes).has_value();
}

// The child is taken first, so the kill runs outside the slot's lock and a second call does
// nothing.
void kill_child_slot(ChildSlot& slot) {
  if (auto c = slot.take()) c->kill();
}

double now_wall_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(since).count();
}

Result<SidecarCommand> ffmpeg_sidecar_command(App& app) { return app.state<Sidecar>().command("vardel-ffmpeg"); }

namespace {

// from_chars takes no leading plus, so it is stripped here. Text such as "N/A", and a number too
// large for 64 bits, gives nullopt instead of a partial value.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // The sign goes back on before the conversion, because the lowest value, -9223372036854775808,
  // has no positive counterpart in 64 bits.
  std::string text = (negative ? "-" : "") + std::string(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// A finite decimal number of seconds, the whole text ("1797445426.541412").
std::optional<double> parse_seconds(std::string_view value) {
  double seconds = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
  // from_chars also reads "inf" and "nan", which isfinite turns away. In fixed format "1e3" stops
  // at the "e" and fails the whole-text test.
  if (ec != std::errc() || p != value.data() + value.size() || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// The number of seconds after key in the line, up to the next stop character.
std::optional<double> seconds_after(std::string_view line, std::string_view key, char stop) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(at + key.size());
  // Without a stop character find gives npos, and the value runs to the end of the line.
  return parse_seconds(value.substr(0, value.find(stop)));
}

// The start of an input banner's "Duration:" line, in seconds: "start: 1797445426.541412,".
std::optional<double> banner_start_seconds(std::string_view line) {
  auto seconds = seconds_after(line, "start: ", ',');
  if (!seconds || !(*seconds > 0)) return std::nullopt;
  return seconds;
}

// The "pts_time:" value of a showinfo line, in ms.
std::optional<double> showinfo_pts_ms(std::string_view line) {
  auto seconds = seconds_after(line, " pts_time:", ' ');
  if (!seconds) return std::nullopt;
  return *seconds * 1000.0;
}

}  // namespace

// Reads the time base back out of the argument list, so the reader counts from the very number
// FFmpeg was given: "-ss" "1797445426.541" gives 1797445426541 ms. Both inputs carry the same
// base, so the first match is enough; nullopt means the run has none.
std::optional<double> args_time_base_ms(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 3 < args.size(); ++i) {
    if (args[i] != "-seek_timestamp" || args[i + 1] != "1" || args[i + 2] != "-ss") continue;
    auto seconds = parse_seconds(args[i + 3]);
    if (seconds && *seconds > 0) return *seconds * 1000.0;
  }
  return std::nullopt;
}

// Blank lines take no place in the tail, and the oldest line goes once kStderrTailLines is
// reached, so the last useful messages remain for classify_ffmpeg_error.
void push_stderr_line(std::deque<std::string>& tail, std::string_view text) {
  std::string_view t = trim_unicode_white_space(text);
  if (t.empty()) return;
  if (tail.size() >= kStderrTailLines) tail.pop_front();
  tail.emplace_back(t);
}

// FFmpeg starts an input's error with the name given after "-i": for the input ":0+0,0" the line
// ":0+0,0: Input/output error" returns ":0+0,0". At least one character must follow the colon and
// space.
std::optional<std::string> failed_input(const std::vector<std::string>& inputs, std::string_view line) {
  line = trim_unicode_white_space(line);
  for (const auto& input : inputs)
    if (!input.empty() && line.size() > input.size() + 2 && line.substr(0, input.size()) == input &&
        line.substr(input.size(), 2) == ": ") {
      // A live input cannot seek: FFmpeg says so when it puts the input on the run's time base
      // ("-ss" with "-seek_timestamp") and reads it on.
      if (line.substr(input.size() + 2).starts_with("could not seek to position")) return std::nullopt;
      return input;
    }
  return std::nullopt;
}

// FFmpeg reports in blocks of key=value lines closed by a "progress" line. The counts before it
// are only stored in the reader; the closing line applies them to p. The capture start is returned
// once, by the report that settles it, and nullopt otherwise.
std::optional<double> ProgressReader::on_stdout_line(std::string_view raw, ProgressState& p, double now) {
  std::string decoded = utf8_lossy(raw);
  std::string_view line = trim_unicode_white_space(decoded);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = trim_unicode_white_space(line.substr(0, eq));
  std::string_view value = trim_unicode_white_space(line.substr(eq + 1));
  if (key == "out_time_us") {
    // A value that does not parse leaves the previous block's number in place.
    if (auto v = parse_i64(value)) out_time_us = *v;
    return std::nullopt;
  }
  if (key == "frame") {
    if (auto v = parse_u64(value)) frame = *v;
    return std::nullopt;
  }
  if (key != "progress") return std::nullopt;

  double media_ms = (out_time_us && *out_time_us >= 1) ? static_cast<double>(*out_time_us) / 1000.0 : 0.0;
  if (p.time_base_ms) {
    // The reports count on the base; the file counts from its first frame or sound, whichever
    // came first, as settled with the first report of a frame.
    if (!p.file_zero_ms && frame > 0 && p.first_video_ms)
      p.file_zero_ms = std::min(*p.first_video_ms, p.first_audio_ms.value_or(*p.first_video_ms));
    // With a base, a report of 5000 ms and a file zero of 200 ms give 4800 ms of media. Until the
    // zero is settled the media time stays 0.
    media_ms = p.file_zero_ms ? std::max(0.0, media_ms - *p.file_zero_ms) : 0.0;
  }
  p.max_media_ms = std::max(p.max_media_ms, media_ms);
  bool began_now = false;
  if (!p.capture_started_at && p.file_zero_ms) {
    p.frames_on_wall_clock = true;
    // The bound by now comes last, so it wins if the clock went back. With base 1000, file zero
    // 250, spawn 900 and now 1400 the start is 1250.
    p.capture_started_at = std::min(std::max(*p.time_base_ms + *p.file_zero_ms, p.spawned_at), now);
    began_now = true;
  } else if (!p.capture_started_at && frame > 0 && !p.time_base_ms) {
    // Without a base the start is the time stamp from x11grab's banner, or else it is reckoned
    // back from the report: now 5000 with 300 ms of media gives 4700.
    p.frames_on_wall_clock = p.first_frame_at.has_value();
    // A wall clock that went back behind the spawn is clamped to now.
    double at = std::max(p.first_frame_at.value_or(now - media_ms), p.spawned_at);
    p.capture_started_at = std::min(at, now);
    began_now = true;
  }
  if (!p.capture_started_at) return std::nullopt;
  // The samples pair wall time in ms with media time in seconds, at most one per interval.
  if (now - p.last_sample_at >= p.sample_interval_ms) {
    if (!p.media_base_ms) {
      // The first sample is the first frame: media 0 at the capture start.
      p.media_base_ms = 0;
      p.samples.push_back({*p.capture_started_at, 0});
    } else {
      // A report comes after the frames it counts; with frames stamped by the wall clock the
      // moment a media time shows is known exactly, otherwise it is the report's own time.
      const double wall = p.frames_on_wall_clock ? *p.capture_started_at + media_ms : now;
      p.samples.push_back({wall, media_ms / 1000.0});
    }
    p.last_sample_at = now;
    // Halving the list keeps samples 0, 2, 4 and so on, so the one at the capture start survives.
    // The interval doubles with it, which keeps old and new samples about equally far apart
    // however long the run is.
    if (p.samples.size() >= kMaxClockSamples) {
      std::vector<ClockSample> kept;
      kept.reserve(p.samples.size() / 2 + 1);
      for (std::size_t i = 0; i < p.samples.size(); i += 2) kept.push_back(p.samples[i]);
      p.samples = std::move(kept);
      p.sample_interval_ms *= 2;
    }
  }
  if (began_now) return p.capture_started_at;
  return std::nullopt;
}

// The order matters: the filter's number lines return before the tail is touched, so a long run of
// left-out frames cannot push real error messages out of it.
void ProgressReader::on_stderr_line(std::string_view raw, ProgressState& p) {
  std::string_view line = trim_unicode_white_space(raw);
  if (auto left_out = left_out_line(line)) {
    // The late-frames filter's own line, one per frame left out: kept out of the tail.
    p.left_out_frames = std::max(p.left_out_frames, left_out->frames);
    p.longest_left_out_run = std::max(p.longest_left_out_run, left_out->run);
    return;
  }
  push_stderr_line(p.stderr_tail, raw);
  if (p.time_base_ms && line.starts_with("[Parsed_")) {
    const bool audio = line.starts_with("[Parsed_ashowinfo_");
    if (!audio && !line.starts_with("[Parsed_showinfo_")) return;
    std::optional<double>& first = audio ? p.first_audio_ms : p.first_video_ms;
    // Only the first time stamp of each stream is wanted. A showinfo line without a pts_time
    // leaves the field empty for the next one.
    if (!first) first = showinfo_pts_ms(line);
    return;
  }
  if (p.first_frame_at) return;
  if (line.starts_with("Input #")) {
    // "Input #0, x11grab, from ...": x11grab stamps each frame with the wall clock at its grab.
    in_wall_clock_input = line.find(", x11grab, from ") != std::string_view::npos;
    return;
  }
  // The "Duration:" line does not name its input, so the flag set by the "Input #" line before it
  // tells whose start it holds. Clearing it makes each banner count once.
  if (!in_wall_clock_input || !line.starts_with("Duration:")) return;
  in_wall_clock_input = false;
  if (auto seconds = banner_start_seconds(line)) p.first_frame_at = *seconds * 1000.0;
}

// Runs on a task of its own, so the reader and shown_until_published need no lock. It returns only
// after an exit is published, by the Terminated event or by the fallback at the end.
void read_ffmpeg_events(Channel<SidecarEvent>& events, Guarded<ProgressState>& progress, Watch<RunStatus>& status,
                        const std::function<double()>& clock, std::stop_token stop) {
  ProgressReader reader;
  double shown_until_published = 0;
  auto publish_exit = [&](std::optional<int> code) {
    status.update([&](RunStatus& s) {
      s.exited = true;
      s.exit_code = code;
    });
  };
  // Applies one event; true once the run has ended.
  auto apply = [&](const SidecarEvent& ev) {
    switch (ev.kind) {
      case SidecarEvent::Kind::Stderr: {
        std::string line = utf8_lossy(ev.text);
        // The line is read and matched inside progress.with, and the status is updated after it
        // returns, so the two are not held together.
        auto failed = progress.with([&](ProgressState& p) {
          reader.on_stderr_line(line, p);
          return failed_input(p.inputs, line);
        });
        if (failed)
          status.update([&](RunStatus& s) {
            // The first input that failed stays; later messages do not replace it.
            if (!s.input_ended) s.input_ended = *failed;
          });
        return false;
      }
      case SidecarEvent::Kind::Error:
        // An Error event only adds its text to the tail; the run counts as ended with Terminated
        // alone.
        progress.with([&](ProgressState& p) { push_stderr_line(p.stderr_tail, ev.text); });
        return false;
      case SidecarEvent::Kind::Terminated:
        publish_exit(ev.code);
        return true;
      case SidecarEvent::Kind::Stdout: {
        double shown_until = 0;
        auto began = progress.with([&](ProgressState& p) {
          auto b = reader.on_stdout_line(ev.text, p, clock());
          // Wall-clock time up to which the file holds the screen: a start at 10000 with 2500 ms
          // of media gives 12500. stop_ffmpeg_gracefully compares its keep_until with this.
          if (p.capture_started_at) shown_until = *p.capture_started_at + p.max_media_ms;
          return b;
        });
        // Most stdout lines change nothing here, so waiters are woken only by the start or by a
        // later time.
        if (began || shown_until > shown_until_published) {
          shown_until_published = std::max(shown_until, shown_until_published);
          status.update([&](RunStatus& s) {
            if (began) s.started = *began;
            s.shown_until_ms = shown_until_published;
          });
        }
        return false;
      }
    }
    return false;
  };
  for (;;) {
    // An empty result can mean that the day passed, the channel closed or a stop was asked for;
    // the checks below tell them apart, and a mere timeout waits again.
    auto ev = events.recv(stop, std::chrono::hours(24));
    if (ev) {
      if (apply(*ev)) return;
      continue;
    }
    if (!events.closed() && !stop.stop_requested()) continue;
    if (!events.closed()) {
      // The program is ending, and its final exit has killed the runs it knew: the end of this
      // one is read for a short while yet. Whoever waits on it learns of its end either way:
      // nobody reads the run after this task.
      const auto until = std::chrono::steady_clock::now() + kReaderStopGrace;
      for (;;) {
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The stop was already requested, so an empty token is passed to let this wait last. The
        // time left is computed anew each turn, which makes the grace cover the whole loop, not
        // each event.
        auto late = events.recv({}, left);
        if (!late) break;
        if (apply(*late)) return;
      }
    }
    // No exit code is known here, so ffmpeg_exited_cleanly gives false for such a run.
    publish_exit(std::nullopt);
    return;
  }
}

Result<FfmpegProcess> spawn_ffmpeg(App& app, const std::vector<std::string>& args) {
  // Taken before the spawn, so it can serve as the lower bound of the capture start.
  const double spawned_at = now_wall_ms();
  // The cause goes to the log only; the caller gets the same message whichever step failed.
  auto fail = [&](const AppError& e) -> Result<FfmpegProcess> {
    log_line(app, "ffmpeg spawn failed: " + e.message);
    return AppError{"capture_failed", kComponentMissing};
  };
  auto cmd = ffmpeg_sidecar_command(app);
  if (!cmd) return fail(cmd.error());
  cmd->args = args;
  auto run = app.state<Sidecar>().spawn(*cmd);
  if (!run) return fail(run.error());

  FfmpegProcess p;
  p.child = std::make_shared<ChildSlot>(run->child);
  p.status = std::make_shared<Watch<RunStatus>>();
  ProgressState initial;
  initial.spawned_at = spawned_at;
  initial.time_base_ms = args_time_base_ms(args);
  // The names after "-i" are kept as given, for failed_input to compare with the start of error
  // lines.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i") initial.inputs.push_back(args[i + 1]);
  p.progress = std::make_shared<Guarded<ProgressState>>(std::move(initial));
  // A run that ends at once (FFmpeg refused its input) may have been read to its end already:
  // only a reader that never ran means the runtime has shut down.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own shared pointers, so channel, progress and status outlive the returned
  // FfmpegProcess if the caller drops it early.
  auto task = app.runtime().spawn([events = run->events, progress = p.progress, status = p.status, ran](std::stop_token st) {
    ran->store(true);
    read_ffmpeg_events(*events, *progress, *status, now_wall_ms, st);
  });
  if (task.finished() && !ran->load()) {
    // The runtime has shut down: nobody would read the run, so it must not go on.
    run->child->kill();
    return AppError{"capture_failed", kComponentMissing};
  }
  return p;
}

std::vector<std::string> stderr_tail_snapshot(const FfmpegProcess& p) {
  return p.progress->with([](ProgressState& s) { return std::vector<std::string>(s.stderr_tail.begin(), s.stderr_tail.end()); });
}

namespace {

// The lines joined by line feeds, ASCII letters in lower case.
std::string lowered_tail(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // Only ASCII letters change, whatever the locale, so UTF-8 bytes in device names stay intact.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

constexpr const char* kFullDiskPhrase = "no space left on device";

}  // namespace

bool ffmpeg_reports_full_disk(const std::vector<std::string>& lines) {
  return lowered_tail(lines).find(kFullDiskPhrase) != std::string::npos;
}

// Searches the whole tail, not just its last line, and the first group with a match wins: a tail
// with both "Permission denied" and "No space left on device" gives the permission message.
// at_start chooses only between the two fallback texts.
std::string classify_ffmpeg_error(const std::vector<std::string>& lines, bool at_start) {
  const std::string text = lowered_tail(lines);
  struct Group {
    std::vector<const char*> phrases;
    const char* message;
  };
  // New phrases must be in lower case, as the text they are sought in has been lowered.
  static const Group groups[] = {
      {{"permission denied", "not authorized", "not permitted", "access denied"},
       "Vardel Recorder is not allowed to record the screen or microphone. Check its permissions and try again."},
      {{"device or resource busy", "resource busy", "is in use", "already in use"},
       "The screen or microphone is being used by another app. Close it and try again."},
      {{"could not find audio", "no such audio", "connection refused"},
       "The microphone could not be opened. Pick another microphone or record without one."},
      {{"cannot open display", "can't open display"}, "Could not connect to the X display. Recording needs an X11 session."},
      {{kFullDiskPhrase}, kDiskFullMessage},
      {{"unknown encoder", "encoder not found", "error while opening encoder"},
       "This computer's video encoder could not be started."},
  };
  for (const auto& g : groups)
    for (const char* phrase : g.phrases)
      if (text.find(phrase) != std::string::npos) return g.message;
  return at_start ? "The recording could not start. Check that the display and microphone are available."
                  : "The recording stopped unexpectedly. What was captured so far has been kept.";
}

bool wait_ffmpeg_exit(const FfmpegProcess& p, Millis timeout) {
  return p.status->wait_until({}, timeout, [](const RunStatus& s) { return s.exited; }).has_value();
}

bool ffmpeg_exited_cleanly(const FfmpegProcess& p) {
  const RunStatus s = p.status->get();
  return s.exited && s.exit_code == 0;
}

void kill_ffmpeg(const FfmpegProcess& p) { kill_child_slot(*p.child); }

// First waits, if asked, until the file reaches keep_until, then asks FFmpeg to finish and kills
// it when the grace runs out. Nullopt means it was killed or ended without a known code.
std::optional<int> stop_ffmpeg_gracefully(const FfmpegProcess& p, Millis grace, std::optional<double> keep_until) {
  const auto asked = std::chrono::steady_clock::now();
  if (keep_until)
    (void)p.status->wait_until({}, std::min(grace, kBacklogDrainLimit), [&](const RunStatus& st) {
      return st.exited || st.shown_until_ms >= *keep_until;
    });
  (void)p.child->write_stdin("q");
  // The first wait counts against the same grace: of 5000 ms with 2000 spent, 3000 are left.
  const auto left = std::max(Millis(0), grace - std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - asked));
  auto s = p.status->wait_until({}, left, [](const RunStatus& st) { return st.exited; });
  if (s) {
    (void)p.child->take();
    return s->exit_code;
  }
  kill_ffmpeg(p);
  return std::nullopt;
}

void log_left_out_frames(App& app, const FfmpegProcess& p) {
  // Both numbers are read in one call, so they belong to the same moment.
  auto [frames, longest] = p.progress->with([](ProgressState& s) {
    return std::pair{s.left_out_frames, s.longest_left_out_run};
  });
  log_line(app, "screen frames left out as the encoder fell behind: " + std::to_string(frames) +
                    " (the longest run " + std::to_string(longest) + ")");
}

}  // namespace vardel
