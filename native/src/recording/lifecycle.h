#pragma once
// The start, the stop and the cancel of a recording, and what they share.
//
// Threads: each runs in a runtime task. The stop and the cancel hold the recorder's op_lock for
// their whole run; the start does not take it (its Starting phase holds the others off).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "recording/recorder.h"

namespace vardel {

class App;

struct StartedRecording {
  std::string session_id;
  std::string file_path;
};
Json started_recording_to_json(const StartedRecording& s);

struct StoppedRecording {
  std::string session_id;
  std::string file_path;
  std::uint64_t duration_ms = 0;
  std::uint64_t size_bytes = 0;
  std::string content_type;
};
Json stopped_recording_to_json(const StoppedRecording& s);

// Where the start gets the client carrying the desktop token (the sign-in state's load_token;
// "signed_out" without a token).
using RecordingClientSource = std::function<Result<ApiClient>()>;

Result<StartedRecording> start_recording_task(App& app, const RecordingClientSource& load_client,
                                              const std::string& display_id, const std::optional<std::string>& mic_id,
                                              bool zoom_on_typing);
Result<StoppedRecording> recorder_stop(App& app);
Result<void> cancel_recording_task(App& app);

// "recording://stopped" with the recording, for a successful stop; nothing for an error.
void emit_recording_stopped(App& app, const Result<StoppedRecording>& result);

// Every character but ASCII letters, digits and "-" becomes "_"; "" gives "session".
std::string sanitize_name_part(const std::string& text);
// "vardel-{stamp}.{ext}", else "vardel-{stamp}-{n}.{ext}" for the first free n of 1 to 99.
std::optional<std::filesystem::path> choose_recording_file(const std::filesystem::path& dir, const std::string& stamp,
                                                           const std::string& extension);

// The session clean-up of the start, the stop and the cancel: discard_session under the retry
// rule; a final failure is logged.
void discard_session_logged(App& app, const ApiClient& client, const RecordingSession& session);

// The clock data of a stopped recording from its spans and segments.
struct SegmentClock {
  std::vector<ClockSample> samples;
  double media_base_ms = 0;
};
ClockData compute_clock_data(const std::vector<RecordedSpan>& spans, const std::vector<SegmentClock>& lists, bool joined,
                             std::optional<std::size_t> first_kept_span, double first_kept_media_ms, const Display& display);

// What a finished session yields when something was recorded.
struct StopOutcome {
  ClockData clock;
  RecordingSession session;
  ApiClient client;
  bool stopped = false;
  StoppedRecording recording;
  std::optional<std::filesystem::path> parts_dir;  // present when the join failed
  std::optional<ClockData> joined_clock;           // then: the clock data of all its parts
  bool join_waits_for_room = false;                // then: the disk had no room for the join
};
// All the backend calls of one stop (clock and stop, with their retries) together.
inline constexpr Millis kStopBackendBudget{15'000};
// The part of it kept for the stop call: a clock call that hangs cannot take it.
inline constexpr Millis kStopCallShare{7'500};
// The work of the stop once the recording is out of the recorder (graceful: ask FFmpeg to
// finish; false when it has exited by itself). Nothing when nothing was recorded.
std::optional<StopOutcome> finish_session(ActiveRecording rec, Recorder& recorder, App& app, bool graceful);
// The completed entry of the stopped recording, with its kept parts when the join failed.
void save_pending_recording(App& app, const StopOutcome& outcome, const FinishedSession& finished);
// The finished segment of a run, its span's duration set to the segment's media length:
// file_media_ms (the length the segment file holds) when given, else the largest media time
// the run reported.
Segment finalize_segment_clock(Guarded<std::vector<RecordedSpan>>& spans, std::size_t span_index,
                               const std::filesystem::path& path, Guarded<ProgressState>& progress,
                               std::optional<double> file_media_ms = std::nullopt);

void register_recording_commands(class Dispatcher& d);

}  // namespace vardel
