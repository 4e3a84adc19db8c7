#pragma once
// The Recorder: the one managed record of everything the engine knows about the current
// recording (its phase, the recording in progress with its FFmpeg run and recorded time, the
// sessions finished in this run, start-up recovery), with the small operations that put things
// into it and take them out.
//
// Locks: op_lock serialises the long operations (stop, cancel, pause, resume, the handling of an
// unexpected FFmpeg exit) and is held across their waits; the start does not take it (its
// Starting phase holds the others off). The state lock (with_inner) is always taken after
// op_lock, only to copy, move or compare fields, never across a wait; the spans' lock and a
// ChildSlot's lock are taken after it or alone.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "api/sessions.h"
#include "capture/devices/devices.h"
#include "capture/process/encoders.h"
#include "capture/process/ffmpeg_process.h"
#include "capture/recorded_span.h"
#include "clicks/click_tracking.h"
#include "framework/runtime/sync.h"
#include "pending/clock_data.h"
#include "recording/session_event.h"
#include "recording/shown_elapsed.h"

namespace vardel {

class App;

enum class RecorderPhase { Idle = 0, Starting = 1, Recording = 2, Paused = 3, Stopping = 4 };
enum class PhaseEvent { Pause, Resume, Stop };

const char* phase_name(RecorderPhase p);

struct Segment {
  std::filesystem::path path;
  std::vector<ClockSample> samples;
  double media_base_ms = 0;
  std::size_t span_index = 0;
  double media_ms = 0;
  // Its run did not exit with 0 (killed, crashed): the file may lack its trailer and index.
  bool unfinished = false;
};

struct LiveSegment {
  std::filesystem::path path;
  FfmpegProcess process;
  std::size_t span_index = 0;
};

struct SizeFlags {
  std::atomic<bool> size_warning{false};
};

struct ActiveRecording {
  std::optional<ClickTracking> clicks;  // none when the tap could not start
  RecordingSession session;
  ApiClient client;  // carries the desktop token; used for every session call of the recording
  std::filesystem::path file_path;
  std::filesystem::path parts_dir;
  Display display;
  std::vector<Segment> segments;
  std::optional<Microphone> mic;
  std::optional<LiveSegment> live_segment;
  SharedSpans spans;
  std::shared_ptr<ShownElapsed> shown = std::make_shared<ShownElapsed>();  // the recorded time shown
  Task monitor_task;
  std::shared_ptr<SizeFlags> size_flags;
  SessionEventSender control_tx;  // pauses and resumes for the session-control task
  std::uint64_t next_segment = 1;
  VideoEncoder encoder = VideoEncoder::libvpx_vp9;
};

struct FinishedSession {
  ClockData clock;
  RecordingSession session;
  ApiClient client;
  bool stopped = false;  // the backend acknowledged the stop
};

struct RecorderInner {
  std::optional<ActiveRecording> active;
  std::map<std::string, FinishedSession> finished;
  std::shared_ptr<ChildSlot> child;  // the run being started, stopped or joining
  bool shutting_down = false;
  RecorderPhase phase = RecorderPhase::Idle;
};

struct RecordingStatus {
  RecorderPhase phase = RecorderPhase::Idle;
  std::optional<std::string> session_id;
  std::optional<std::string> file_path;
  std::uint64_t elapsed_ms = 0;
  bool size_warning = false;
  bool recovering = false;
};

Json recording_status_to_json(const RecordingStatus& s);

class Recorder {
 public:
  std::mutex op_lock;
  OneShot<bool> recovery_done;
  std::atomic<bool> recovering{true};
  // Set when a recording's click tap cannot start or dies; the permission checks read it.
  std::atomic<bool> clicks_unavailable{false};

  template <class F>
  auto with_inner(F&& f) {
    std::lock_guard lock(inner_mu_);
    return f(inner_);
  }

 private:
  std::mutex inner_mu_;
  RecorderInner inner_;
};

AppError busy_error();
AppError not_recording_error();

RecordingStatus recorder_snapshot(Recorder& r);
RecorderPhase recorder_phase(App& app);
RecorderPhase recorder_phase(Recorder& r);
Result<RecorderPhase> transition_phase(RecorderPhase phase, PhaseEvent event);
// Applies Stop and takes the active recording out (stop and cancel).
Result<ActiveRecording> take_session_for_stop(Recorder& r);
// Stopping becomes Idle; the finished session, when given, replaces an earlier one of its id.
void complete_stop(Recorder& r, std::optional<std::pair<std::string, FinishedSession>> finished);
void forget_finished_session(Recorder& r, const std::string& session_id);
std::optional<std::filesystem::path> live_recording_path(Recorder& r);
// False once the final exit began (the caller then kills the run).
bool register_child(Recorder& r, std::shared_ptr<ChildSlot> slot);
void clear_child(Recorder& r);
// Tear-down of a recording abandoned without a stop: aborts its tasks and kills its live run.
void drop_active_recording(ActiveRecording recording);

std::uint64_t recorded_elapsed_ms(const std::vector<RecordedSpan>& spans, double now);
void open_span(std::vector<RecordedSpan>& spans, double start);
std::vector<RecordedSpan> initial_spans(double start);

// Registers the Recorder's part of the final exit: marks shutting down, kills the run no
// recording owns and tears the active recording down.
void recorder_final_exit(App& app);
// Whether the final exit began: from then on no FFmpeg run is registered, and the runtime soon
// takes no more jobs.
bool final_exit_began(Recorder& r);

// The recordings folder: the data folder joined with "recordings"; none without a data folder.
std::optional<std::filesystem::path> recordings_dir(App& app);

}  // namespace vardel
