#pragma once
// The background tasks that accompany a recording besides its click delivery:
// - the size monitor (one per recording, aborted by the stop): a tick every second with the
//   recorded time, one warning near the upload limit, one automatic stop at it;
// - the session-control task (one per recording, detached): forwards pauses and resumes to the
//   backend one at a time, in order, and ends once the queue is closed and drained;
// - the segment watch (one per FFmpeg run, detached): turns an exit of the live run while the
//   recording is running into a stopped, saved recording and "recording://failed".
//
// Threads: each is a runtime task. Only the segment watch takes the recorder's op_lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "api/sessions.h"
#include "recording/recorder.h"
#include "recording/session_event.h"

namespace vardel {

class App;

inline constexpr std::uint64_t kSizeWarningBytes = 471'859'200;  // 450 MiB
inline constexpr std::uint64_t kSizeStopBytes = 503'316'480;     // 480 MiB
inline constexpr std::uint64_t kSizeLimitBytes = 524'288'000;    // 500 MiB, only reported

// The bytes of the work folder's segment files (the joined file is not counted).
std::uint64_t segment_files_size(const std::filesystem::path& parts_dir);

void run_size_monitor(std::stop_token stop, App& app, std::filesystem::path parts_dir,
                      std::shared_ptr<SizeFlags> flags, SharedSpans spans, std::shared_ptr<ShownElapsed> shown);

void session_control_task(std::stop_token stop, App& app, ApiClient client, RecordingSession session,
                          std::shared_ptr<SessionEventQueue> queue);

// Ends the recording as failed ("recording://failed") when its current run exits by itself, or
// goes on without one of its inputs (a microphone whose sound server went away, or whose source
// the server removed): that run is then asked to finish, and what it recorded is kept whole.
void watch_segment(std::stop_token stop, App& app, std::string session_id, std::size_t span_index,
                   std::shared_ptr<Watch<RunStatus>> exited);

// Spawns the watch for a run, detached.
void spawn_segment_watch(App& app, const std::string& session_id, std::size_t span_index,
                         std::shared_ptr<Watch<RunStatus>> exited);

// The start's part: the click tracking, the size monitor and the session-control task of a new
// recording, stored in it.
void start_recording_tasks(App& app, ActiveRecording& rec, bool zoom_on_typing);

}  // namespace vardel
