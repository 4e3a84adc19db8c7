#pragma once
// One FFmpeg run as a child process: its handle, the reader that turns its "-progress" lines
// into clock samples and the capture start, the tail of its error output, the classification of
// that tail, and the three ways of ending it (ask with "q", kill, wait).
//
// Threads: the reader runs as a runtime task per run and holds the progress lock only while it
// applies one line; everything else may be called from any thread.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/runtime/sync.h"
#include "framework/sidecar.h"
#include "pending/clock_data.h"

namespace vardel {

class App;
class SourceWatch;
class RandrWatch;

// The handle of one child, shared by everyone who may write to it or kill it. Taking the handle
// out leaves the slot empty; a child taken out without a kill runs on and ends by itself.
class ChildSlot {
 public:
  explicit ChildSlot(std::shared_ptr<SidecarChild> c = nullptr) : child_(std::move(c)) {}
  std::shared_ptr<SidecarChild> take();
  bool empty() const;
  // The child's process id while the slot holds it.
  std::optional<int> pid() const;
  // Writes under the slot's lock, so a concurrent kill cannot take the handle during the write.
  // False when the slot is empty or the write failed.
  bool write_stdin(std::string_view bytes);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SidecarChild> child_;
};

// Takes the handle out (under the slot's lock), then kills it outside the lock.
void kill_child_slot(ChildSlot& slot);

struct ProgressState {
  // Wall ms of the file's time 0: the first captured frame, or on one base the earlier of the
  // first frame and the first sound.
  std::optional<double> capture_started_at;
  // The wall-clock time FFmpeg stamped on the first frame of a screen input that stamps its
  // frames with the wall clock (x11grab), as its input banner reports it: the true capture
  // start. The first progress report comes later by what FFmpeg had captured but not yet
  // written, up to a second or more.
  std::optional<double> first_frame_at;
  // The capture start came from the frames' own wall-clock stamps (first_frame_at, or the base
  // and the file's time 0): media time m of this run shows the screen as it was at
  // capture_started_at + m.
  bool frames_on_wall_clock = false;
  // A run whose inputs count from one wall-clock base ("-seek_timestamp 1 -ss <seconds>"): the
  // base in ms, and the time stamps on that base of the first frame and the first sound, as
  // FFmpeg's showinfo and ashowinfo lines name them. The file starts at 0 at the earlier of the
  // two; the progress reports count on the base.
  std::optional<double> time_base_ms;
  std::optional<double> first_video_ms;
  std::optional<double> first_audio_ms;
  std::optional<double> file_zero_ms;  // where on the base the file's time 0 lies
  std::optional<double> media_base_ms;       // media ms at the first sample
  std::vector<ClockSample> samples;          // at most kMaxClockSamples
  double spawned_at = 0;
  double max_media_ms = 0;
  double last_sample_at = -1.7976931348623157e308;
  double sample_interval_ms = 1000;
  std::deque<std::string> stderr_tail;  // the last 20 non-empty trimmed error lines
  // The screen frames the late-frames filter left out, and the longest run of them in a row.
  unsigned left_out_frames = 0;
  unsigned longest_left_out_run = 0;
  std::vector<std::string> inputs;      // the run's "-i" arguments, in order
};

inline constexpr std::size_t kMaxClockSamples = 1800;
inline constexpr std::size_t kStderrTailLines = 20;

// The run as the reader publishes it: once started it stays started; once exited it never
// changes again.
struct RunStatus {
  std::optional<double> started;  // the capture start (wall ms) once capture has begun
  bool exited = false;
  std::optional<int> exit_code;  // when it exited with one
  // An input that failed while the run went on (FFmpeg then carries on without it): its "-i"
  // argument, as FFmpeg named it in its error line, or the microphone's input when its source
  // went away.
  std::optional<std::string> input_ended;
  // The sound server removed the microphone's source (input_ended names the microphone): it
  // moved the run's record stream to another source, which the watch of the source then ended.
  bool source_removed = false;
  // The microphone's sound server went away (input_ended names the microphone), whether or not
  // FFmpeg's reader has noticed yet.
  bool server_gone = false;
  // The captured display left the screen as it was (moved, resized or removed) while the run
  // went on: FFmpeg would go on grabbing the old rectangle.
  bool display_changed = false;
  // The wall-clock ms of the screen as the run's output shows it last: the capture start plus
  // the media time written so far (0 before capture began).
  double shown_until_ms = 0;
};

struct FfmpegProcess {
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<Watch<RunStatus>> status;
  std::shared_ptr<Guarded<ProgressState>> progress;
  // The watch of the microphone's source, for as long as the run lives; none when nothing is
  // watched.
  std::shared_ptr<SourceWatch> source_watch;
  // The watch of the captured display's screen, for as long as the run lives; none when nothing
  // is watched.
  std::shared_ptr<RandrWatch> display_watch;
};

// Wall-clock ms since the Unix epoch; a clock before the epoch reads 0.
double now_wall_ms();

// The command for "vardel-ffmpeg" of the registered sidecar facility.
Result<SidecarCommand> ffmpeg_sidecar_command(App& app);

// Starts FFmpeg with the arguments and its reader task.
// Failure: capture_failed "The recording component is missing. Reinstall Vardel Recorder."
// with the log line "ffmpeg spawn failed: {}".
Result<FfmpegProcess> spawn_ffmpeg(App& app, const std::vector<std::string>& args);

// The reader's state between lines, and the reader itself (exposed for tests with a clock).
struct ProgressReader {
  std::optional<std::int64_t> out_time_us;
  std::uint64_t frame = 0;
  bool in_wall_clock_input = false;  // the banner lines being read describe such an input
  // Applies one standard-output line; returns the capture start when capture began with it.
  // The capture start is, on one base, the base plus the file's time 0; else the first frame's
  // time from the banner when there was one, else the time of this report less the media time
  // it reports.
  std::optional<double> on_stdout_line(std::string_view line, ProgressState& p, double now);
  // Reads one standard-error line for the first frame's time in FFmpeg's input banner:
  //   Input #0, x11grab, from ':0.0+0,0':
  //     Duration: N/A, start: 1797445426.541412, bitrate: 1179648 kb/s
  // and keeps the line in the tail. On a run with one base it reads the first frame's and the
  // first sound's time stamps from the showinfo lines:
  //   [Parsed_showinfo_2 @ 0x5650a5cf8440] n:   0 pts: 794702 pts_time:0.794702 pos: ...
  //   [Parsed_ashowinfo_7 @ 0x5650a5cfc100] n:0 pts:37039 pts_time:0.771646 pos:-1 ...
  void on_stderr_line(std::string_view line, ProgressState& p);
};
// How long the reader goes on reading a run's end after it was asked to stop (the program is
// ending); after that, or when the events end, the run counts as exited without an exit code.
inline constexpr Millis kReaderStopGrace{300};

// The wall-clock base (ms) of a run's arguments: the "-ss" value after "-seek_timestamp 1".
std::optional<double> args_time_base_ms(const std::vector<std::string>& args);

void read_ffmpeg_events(Channel<SidecarEvent>& events, Guarded<ProgressState>& progress, Watch<RunStatus>& status,
                        const std::function<double()>& clock, std::stop_token stop);

void push_stderr_line(std::deque<std::string>& tail, std::string_view text);
// The input an error line reports as failed: FFmpeg names an input that stops delivering by its
// "-i" argument followed by ": " and the error ("vardel_sine: Generic error in an external
// library" when the sound server went away), and then goes on without that input.
std::optional<std::string> failed_input(const std::vector<std::string>& inputs, std::string_view line);
std::vector<std::string> stderr_tail_snapshot(const FfmpegProcess& p);

// The user message for an error tail; at_start picks the fallback.
std::string classify_ffmpeg_error(const std::vector<std::string>& lines, bool at_start);

inline constexpr const char* kDiskFullMessage = "The disk is full. Free some space and try again.";
// Whether the tail says that the disk is full ("No space left on device", in any case).
bool ffmpeg_reports_full_disk(const std::vector<std::string>& lines);

// "q" on its input, wait up to grace for the exit; kills it when the time runs out. The exit
// code when it exited with one in time, else none.
//
// FFmpeg drops the frames still waiting for the encoder when it reads the "q". With keep_until
// (wall ms, the moment the person asked) the run first goes on until its output shows the
// screen as it was then, for at most kBacklogDrainLimit of the grace: what was on screen up to
// the request is kept however far behind the encoder was.
inline constexpr Millis kBacklogDrainLimit{3000};
std::optional<int> stop_ffmpeg_gracefully(const FfmpegProcess& p, Millis grace,
                                          std::optional<double> keep_until = std::nullopt);
// Writes the line that says how many screen frames of the run were left out as too late, and
// the longest run of them.
void log_left_out_frames(App& app, const FfmpegProcess& p);
// The run has exited with the exit code 0: FFmpeg finished its output.
bool ffmpeg_exited_cleanly(const FfmpegProcess& p);
void kill_ffmpeg(const FfmpegProcess& p);
// True when the exit was seen within the time.
bool wait_ffmpeg_exit(const FfmpegProcess& p, Millis timeout);

inline constexpr const char* kComponentMissing = "The recording component is missing. Reinstall Vardel Recorder.";

}  // namespace vardel
