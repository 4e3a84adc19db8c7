// The start of a recording: from the page's choice to a recording installed in the recorder.
#include <sys/stat.h>

#include <fstream>

#include "capture/permissions/permissions.h"
#include "capture/process/capture_args.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "framework/ui_state.h"
#include "pending/markers.h"
#include "pending/pending_store.h"
#include "recording/files.h"
#include "recording/lifecycle.h"
#include "recording/recording_tasks.h"
#include "recording/segment.h"

namespace vardel {

namespace fs = std::filesystem;

Json started_recording_to_json(const StartedRecording& s) {
  Json j = Json::object();
  j["session_id"] = s.session_id;
  j["file_path"] = s.file_path;
  return j;
}

std::string sanitize_name_part(const std::string& text) {
  if (text.empty()) return "session";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    (void)utf8_next(text, i);  // one "_" per character, whatever its length
    out += '_';
  }
  return out;
}

namespace {
bool status_readable(const fs::path& p);
}

std::optional<fs::path> choose_recording_file(const fs::path& dir, const std::string& stamp, const std::string& extension) {
  // A marker left beside a name would mark the new recording as uploaded or cancelled.
  auto free = [](const fs::path& p) {
    return !status_readable(p) && !status_readable(with_suffix(p, ".uploaded")) &&
           !status_readable(with_suffix(p, ".cancelled"));
  };
  fs::path plain = dir / ("vardel-" + stamp + "." + extension);
  if (free(plain)) return plain;
  for (int n = 1; n <= 99; ++n) {
    fs::path p = dir / ("vardel-" + stamp + "-" + std::to_string(n) + "." + extension);
    if (free(p)) return p;
  }
  return std::nullopt;
}

void discard_session_logged(App& app, const ApiClient& client, const RecordingSession& session) {
  auto r = with_session_retry({}, [&] { return discard_session(client, session); });
  if (!r) log_line(app, "discard session failed: " + r.error().code);
}

namespace {

// Following links; any failure counts, not only "not found".
bool status_readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// A full disk is told as what it is, whichever folder it stopped.
AppError folder_error(const std::error_code& ec = {}) {
  if (ec == std::errc::no_space_on_device) return {"capture_failed", kDiskFullMessage};
  return {"capture_failed", "Could not create the recordings folder."};
}

AppError unusable_folder_error(const fs::path& dir) {
  return {"capture_failed", "Recordings cannot be saved in " + utf8_lossy(dir.string()) +
                                ": the folder's path is not valid UTF-8 text."};
}

void save_in_progress_record(App& app, const RecordingSession& session, const fs::path& file, VideoEncoder encoder,
                             const Display& display) {
  auto store = app.try_state<PendingStore>();
  if (!store) return;
  PendingEntry e;
  e.session_id = session.id;
  e.file_path = utf8_lossy(file.string());
  e.content_type = encoder_info(encoder).content_type;
  e.size_bytes = 0;
  e.created_at = log_timestamp(unix_seconds_now());
  e.recording_access_token = session.access_token;
  e.click_data = true;
  e.stopped = false;
  ClockData clock;
  clock.display_surface = "monitor";
  clock.capture_width = display.width;
  clock.capture_height = display.height;
  e.unsent_clock = clock;
  e.in_progress = true;
  if (auto ec = store->upsert_entry(std::move(e)))
    log_line(app, "could not save the recording in progress: " + io_error_kind_text(ec));
}

Result<ActiveRecording> start_recording_session(App& app, const RecordingClientSource& load_client,
                                                const std::string& display_id, const std::optional<std::string>& mic_id,
                                                bool zoom_on_typing, CaptureBackend backend) {
  // Before anything is made: no session at the backend, no file, no FFmpeg run.
  if (wayland_session()) return AppError{"capture_failed", kWaylandSessionMessage};
  auto client = load_client();
  if (!client) return client.error();

  auto displays = list_display_devices(app);
  if (!displays) return displays.error();
  auto display = find_device(*displays, display_id);
  if (!display) return device_unavailable_error();

  std::optional<Microphone> mic;
  if (mic_id) {
    auto mics = list_ffmpeg_devices(app, backend);
    if (!mics) return mics.error();
    mic = find_device(*mics, *mic_id);
    if (!mic) return device_unavailable_error();
  }

  const VideoEncoder encoder = video_encoder_probe(app);
  const std::string extension = encoder_info(encoder).extension;

  auto dir = recordings_dir(app);
  std::error_code ec;
  if (!dir) return folder_error();
  // FFmpeg takes the paths as bytes, but the pending list, the page and the upload know a
  // recording by its path as text: in a folder whose path is not UTF-8 a recording would be
  // made and then never found again.
  if (utf8_lossy(dir->string()) != dir->string()) return unusable_folder_error(*dir);
  fs::create_directories(*dir, ec);
  if (ec) return folder_error(ec);
  std::int64_t ms = static_cast<std::int64_t>(now_wall_ms());
  auto file = choose_recording_file(*dir, format_utc_stamp(ms / 1000), extension);
  if (!file) return folder_error();

  auto session = create_session(*client, display->scale_factor);
  if (!session) return session.error();

  auto dir_again = recordings_dir(app);
  fs::path parts_dir;
  bool made = false;
  if (dir_again) {
    parts_dir = *dir_again / ".work" / sanitize_name_part(session->id);
    if (!status_readable(parts_dir)) made = fs::create_directories(parts_dir, ec) && !ec;
  }
  if (!made) {
    discard_session_logged(app, *client, *session);
    return folder_error(ec);
  }

  const fs::path first_segment = parts_dir / segment_file_name(0, extension);
  save_in_progress_record(app, *session, *file, encoder, *display);
  auto args = build_capture_args(backend, *display, mic, encoder, first_segment);
  auto started = start_segment(app, args, *display, mic, SegmentStart::Recording, watch_microphone(mic));
  if (!started) {
    discard_session_logged(app, *client, *session);
    discard_parts_dir(app, parts_dir);
    remove_in_progress_entry(app, session->id);
    return started.error();
  }

  ActiveRecording rec;
  rec.session = *session;
  rec.client = *client;
  rec.file_path = *file;
  rec.parts_dir = parts_dir;
  rec.display = *display;
  rec.mic = mic;
  rec.live_segment = LiveSegment{first_segment, started->first, 0};
  rec.spans = std::make_shared<Guarded<std::vector<RecordedSpan>>>(initial_spans(started->second));
  rec.shown->follow(started->first.progress);
  rec.size_flags = std::make_shared<SizeFlags>();
  rec.next_segment = 1;
  rec.encoder = encoder;
  start_recording_tasks(app, rec, zoom_on_typing);
  return rec;
}

// Returns the recorder from Starting to Idle on every way out but the installation.
class StartGuard {
 public:
  explicit StartGuard(Recorder& r) : r_(r) {}
  ~StartGuard() {
    if (!armed_) return;
    r_.with_inner([](RecorderInner& in) {
      in.child.reset();
      if (in.phase == RecorderPhase::Starting) in.phase = RecorderPhase::Idle;
    });
  }
  void disarm() { armed_ = false; }

 private:
  Recorder& r_;
  bool armed_ = true;
};

}  // namespace

Result<StartedRecording> start_recording_task(App& app, const RecordingClientSource& load_client,
                                              const std::string& display_id, const std::optional<std::string>& mic_id,
                                              bool zoom_on_typing) {
  Recorder& rec = app.state<Recorder>();
  if (rec.recovering.load()) {
    (void)rec.recovery_done.wait(Millis(5000));
    if (rec.recovering.load()) {
      refresh_controls(app);
      return AppError{"busy", "Vardel Recorder is still getting ready. Try again in a moment."};
    }
  }
  bool claimed = rec.with_inner([](RecorderInner& in) {
    if (in.phase != RecorderPhase::Idle) return false;
    in.phase = RecorderPhase::Starting;
    return true;
  });
  refresh_controls(app);
  if (!claimed) return busy_error();

  Result<StartedRecording> result = busy_error();
  {
    StartGuard guard(rec);
    auto recording = start_recording_session(app, load_client, display_id, mic_id, zoom_on_typing, kSystemCaptureBackend);
    if (!recording) {
      // A quit in the first instant of the start refuses the keychain's job, a later one the
      // FFmpeg run: either way the start answers as every start the quit overtook.
      result = final_exit_began(rec) ? busy_error() : recording.error();
    } else {
      StartedRecording started{recording->session.id, utf8_lossy(recording->file_path.string())};
      std::shared_ptr<Watch<RunStatus>> exited;
      if (recording->live_segment) exited = recording->live_segment->process.status;
      std::optional<ActiveRecording> pending = std::move(*recording);
      bool installed = rec.with_inner([&](RecorderInner& in) {
        if (in.shutting_down) return false;
        in.phase = RecorderPhase::Recording;
        in.child.reset();
        in.active = std::move(pending);
        pending.reset();
        return true;
      });
      if (installed) {
        guard.disarm();
        if (exited) spawn_segment_watch(app, started.session_id, 0, exited);
        result = started;
      } else {
        // The final exit began: the files and the session stay for the next start's recovery.
        drop_active_recording(std::move(*pending));
        result = busy_error();
      }
    }
  }
  refresh_controls(app);
  return result;
}

}  // namespace vardel
