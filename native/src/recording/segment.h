#pragma once
// The start of one capture segment: an FFmpeg run that has really begun to capture.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/devices/devices.h"
#include "capture/devices/source_watch.h"
#include "capture/process/ffmpeg_process.h"

namespace vardel {

class App;

inline constexpr Millis kFirstProgressLimit{15'000};

// Spawns FFmpeg, registers it as the recorder's child (so the final exit can kill it) and waits
// up to 15 s for its first progress with a frame. On success the run is still the recorder's
// child: the caller clears that when it keeps the run or gives it up. On failure the run has
// been killed and reaped (up to 5 s), the log says why, and the error is capture_failed with
// the classified message (busy when the final exit had begun).
// capture_failed naming the recordings folder: the folder, or the recording's work folder in it,
// cannot be written or has gone.
AppError recordings_folder_error(App& app);
// Whether the error lines name that file or input followed by ": " and a reason (an output file
// that cannot be written: "Permission denied", "Read-only file system", ...; a microphone whose
// sound server went away).
bool reports_failed(const std::vector<std::string>& tail, const std::string& file_or_input);

// What the segment starts: a recording, or the next part of a paused one. A run that fails
// because FFmpeg reports the microphone's input failed names the microphone, as a recording
// that loses it does, with what the user can do in either case.
// source_watch, when given, watches the microphone's source for as long as the run lives: when
// the source goes, the run's status says so (input_ended and source_removed), and the run's
// record stream, which the server moved to another source, is ended; when the server itself
// goes, the status says so too (input_ended and server_gone). A source gone before the
// run's first progress fails the start (the microphone named), whatever the run did meanwhile.
enum class SegmentStart { Recording, Resume };
Result<std::pair<FfmpegProcess, double>> start_segment(App& app, const std::vector<std::string>& args,
                                                       const Display& display,
                                                       const std::optional<Microphone>& mic = std::nullopt,
                                                       SegmentStart start = SegmentStart::Recording,
                                                       std::shared_ptr<SourceWatch> source_watch = nullptr,
                                                       Millis first_progress_limit = kFirstProgressLimit);
// Whether the display a capture records is no longer there as it was captured: missing from a
// fresh listing (or no listing at all), or at another place or size. FFmpeg names such a
// change only as its grab failing ("Permission denied" when the screen became smaller).
bool display_changed(App& app, const Display& captured);
// The message of a capture that ended, or a segment that did not start, because its display
// changed.
std::string display_changed_message(std::optional<SegmentStart> start);

// The watch of the captured display for a run: when the display leaves the screen as it was
// listed (moved, resized, removed), the run's status says so (display_changed). None when the X
// display cannot be opened.
std::shared_ptr<RandrWatch> watch_display(const Display& display, std::shared_ptr<Watch<RunStatus>> status);

// The message of a segment start whose microphone failed.
std::string microphone_failed_message(const Microphone& mic, SegmentStart start);
// The message of a recording that lost its microphone.
std::string microphone_lost_message(const Microphone& mic);
// The message of a resume whose microphone's source is gone: the recording stays paused.
std::string microphone_gone_at_resume_message(const Microphone& mic);

// The watch of the microphone's sound server source for a run of this system, started before
// the run. None without a microphone, for the default one (which follows whatever source the
// server makes its default), when this system does not record through PulseAudio, or when the
// server cannot be reached: then nothing is watched.
std::shared_ptr<SourceWatch> watch_microphone(const std::optional<Microphone>& mic);

// The media length (ms) of a segment file as the file itself holds it, read in-process: up to
// the end of its last frame, which is where the join places the next segment. A file that
// FFmpeg finished states it; one whose FFmpeg was killed holds less than the run reported
// (what FFmpeg still buffered is lost) and is measured to its last complete frame. Nothing for
// a file that is not WebM (fragmented MP4 states no length: the run's last progress report,
// made after FFmpeg wrote its last frame, stands for it) or that holds no frame.
std::optional<double> segment_file_media_ms(const std::filesystem::path& file);

}  // namespace vardel
