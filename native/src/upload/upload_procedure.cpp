/*
 * Takes one recording file from disk to a finished project on the backend. The target yields a
 * store entry, existing or newly made, whose session must have its clock data and its stop before
 * the upload is initialised; that step then fixes the part size and count. Part workers and a
 * cancel watcher report through one channel to the calling thread, which gathers the parts, sorts
 * them and sends the completion. A cancel or failure while parts are being sent leads to an abort
 * at the gateway, after the workers had time to wind down.
 */
#include "upload/upload_procedure.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "api/sessions.h"
#include "config/app_config.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/runtime/sync.h"
#include "pending/markers.h"
#include "pending/pending_store.h"
#include "recording/recorder.h"
#include "upload/finish_uploaded.h"
#include "upload/gateway.h"

namespace vardel {

namespace fs = std::filesystem;

namespace {

// How long the procedure lets stopped workers wind down before it sends the abort.
constexpr Millis kWorkerWindDown{2000};
// One hour. The waits using it sit in loops, so running out just starts another turn.
constexpr Millis kLongWait{3'600'000};

// lstat does not follow links, so a symbolic link is refused as not being a regular file, and so
// is an empty file.
Result<std::uint64_t> check_file(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return upload_error::file_missing();
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return upload_error::upload_failed();
  return static_cast<std::uint64_t>(st.st_size);
}

// The match is exact and needs a name before the dot: "a.webm" gives video/webm, while "a.WEBM",
// ".webm" and names without a dot fall back to video/mp4.
std::string content_type_for(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "webm") return "video/webm";
  return "video/mp4";
}

// Uses the file's modification time, with times before 1970 raised to 0, or the current time when
// the file cannot be read.
std::string created_at_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return log_timestamp(unix_seconds_now());
  return log_timestamp(st.st_mtime < 0 ? 0 : static_cast<std::int64_t>(st.st_mtime));
}

// The session is created first, so a failure there leaves the store untouched. A failed store
// write is ignored and the upload goes on with the entry in memory.
Result<PendingEntry> entry_for_stray_file(const UploadServices& s, const fs::path& file, std::uint64_t size) {
  auto session = create_session(s.api, 1.0);
  if (!session) return std::move(session).error();
  PendingEntry e;
  e.session_id = session->id;
  e.file_path = utf8_lossy(file.string());
  e.content_type = content_type_for(file);
  e.size_bytes = size;
  e.created_at = created_at_of(file);
  e.recording_access_token = session->access_token;
  e.click_data = false;
  (void)s.store.upsert_entry(e);
  return e;
}

// Copies the old entry, so the file path, content type and creation time stay. The clock data,
// project and flags belong to the old session and are cleared; with stopped false, replay_stop
// sends a stop for the new session too.
Result<PendingEntry> entry_as_new(const UploadServices& s, const PendingEntry& old, std::uint64_t size) {
  auto session = create_session(s.api, 1.0);
  if (!session) return std::move(session).error();
  PendingEntry e = old;
  e.session_id = session->id;
  e.recording_access_token = session->access_token;
  e.size_bytes = size;
  e.unsent_clock.reset();
  e.project_id.reset();
  e.click_data = e.stopped = e.uploaded = e.in_progress = false;
  if (!s.store.upsert_entry(e)) forget_finished_session(s.recorder, old.session_id);
  return e;
}

// A stop the backend answers with "rejected" counts as done; other errors pass through.
Result<void> accept_rejected_stop(Result<void> stop) {
  if (!stop && stop.error().code == "rejected") return ok();
  return stop;
}

// Makes sure the backend has the clock data and the stop of the recording's session.
Result<void> replay_stop(const UploadServices& s, const PendingEntry& entry) {
  // The recorder's finished session in memory takes precedence over the store entry, which is used
  // when the recorder does not know the session.
  const std::string& sid = entry.session_id;
  const bool finished = s.recorder.with_inner([&](RecorderInner& in) { return in.finished.count(sid) != 0; });
  if (finished) {
    // Copied out so that the requests below run outside with_inner. The session may have gone
    // since the first look, hence the second search.
    auto copy = s.recorder.with_inner([&](RecorderInner& in) -> std::optional<FinishedSession> {
      auto it = in.finished.find(sid);
      if (it == in.finished.end()) return std::nullopt;
      return it->second;
    });
    if (!copy) return AppError{"not_found", msg::kNotFound};
    if (copy->stopped) return ok();
    // The clock data goes before the stop. If either fails, stopped stays false and a later upload
    // sends both again.
    if (auto r = post_clock(copy->client, copy->session, clock_data_to_json(copy->clock)); !r) return r;
    if (auto r = accept_rejected_stop(post_stop(copy->client, copy->session)); !r) return r;
    // Searched anew, since the session may have been removed during the requests.
    s.recorder.with_inner([&](RecorderInner& in) {
      if (auto it = in.finished.find(sid); it != in.finished.end()) it->second.stopped = true;
    });
    return ok();
  }
  if (entry.stopped) return ok();
  RecordingSession session{sid, "", entry.created_at, entry.recording_access_token};
  if (entry.unsent_clock)
    if (auto r = post_clock(s.api, session, clock_data_to_json(*entry.unsent_clock)); !r) return r;
  return accept_rejected_stop(post_stop(s.api, session));
}

// One message on the channel: a worker fills in result or abnormal, the watcher sets cancel.
struct WorkerEnd {
  bool cancel = false;    // the cancel signal became true
  bool abnormal = false;  // the worker ended without a result
  std::optional<Result<std::vector<UploadedPart>>> result;
};

// Sends the parts with the workers while watching the cancel signal; the sorted parts, or the
// failure that ended the wait. Every task it starts has been asked to stop when it returns.
Result<std::vector<UploadedPart>> send_parts(const UploadServices& s, const std::shared_ptr<PartUploadContext>& ctx,
                                             UploadCancelReader& cancel, std::stop_token stop) {
  auto events = std::make_shared<Channel<WorkerEnd>>();
  // At least one worker and no more than there are parts: 3 parts with 8 workers set gives 3, and
  // a setting of 0 gives 1.
  const std::uint64_t count = std::min<std::uint64_t>(ctx->part_count, std::max<std::size_t>(1, s.settings.workers));
  std::vector<Task> workers;
  for (std::uint64_t i = 0; i < count; ++i) {
    workers.push_back(s.runtime.spawn([ctx, events](std::stop_token st) {
      WorkerEnd end;
      try {
        end.result = upload_parts_worker(ctx, st);
      } catch (...) {
        // An exception must still produce an event, or the loop below would keep waiting for this
        // worker.
        end.abnormal = true;
      }
      events->send(std::move(end));
    }));
  }
  // The watcher turns a change of the signal into an event of the same wait.
  Task watcher = s.runtime.spawn([&cancel, events](std::stop_token st) {
    while (!st.stop_requested()) {
      if (cancel.value()) {
        events->send(WorkerEnd{true, false, std::nullopt});
        return;
      }
      // After Closed each further wait would return at once, so the watcher leaves instead of
      // spinning.
      if (cancel.wait_change(st, kLongWait) == UploadCancelReader::Wake::Closed) {
        if (cancel.value()) events->send(WorkerEnd{true, false, std::nullopt});
        return;  // a false value never cancels
      }
    }
  });

  std::optional<AppError> failure;
  std::vector<UploadedPart> parts;
  try {
    parts.reserve(static_cast<std::size_t>(ctx->part_count));  // at most kMaxPartCount
    // Counts down once per worker that delivered its parts; the first failure ends the wait
    // without hearing the others.
    for (std::uint64_t left = count; left > 0 && !failure;) {
      if (cancel.value()) {
        failure = upload_error::cancelled();
        break;
      }
      auto ev = events->recv(stop, kLongWait);
      // Checked before the event is looked at, so a cancel or stop wins over a worker result or
      // error that arrived together with it.
      if (cancel.value() || stop.stop_requested()) {
        failure = upload_error::cancelled();
        break;
      }
      if (!ev || ev->cancel) continue;
      if (ev->abnormal) failure = upload_error::upload_failed();
      else if (!*ev->result) failure = ev->result->error();
      else {
        auto& list = ev->result->value();
        parts.insert(parts.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        --left;
      }
    }
  } catch (const std::bad_alloc&) {
    failure = upload_error::upload_failed();
  }

  // Needed after a success as well: the workers have reported by then, but the watcher may still
  // be waiting for a change.
  for (auto& w : workers) w.abort();
  watcher.abort();
  watcher.wait_for(kWorkerWindDown);
  // A part request in flight is dropped; let it end before the gateway hears of an abort.
  const auto deadline = std::chrono::steady_clock::now() + kWorkerWindDown;
  // The workers share one deadline: if the first takes 1500 ms to end, the others have 500 ms
  // left. Those still running afterwards keep the context and channel alive through their shared
  // pointers.
  for (auto& w : workers) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) w.wait_for(left);
  }
  if (failure) return std::move(*failure);
  // Workers finish in any order, so their lists arrive mixed.
  std::sort(parts.begin(), parts.end(), [](const UploadedPart& a, const UploadedPart& b) {
    return a.part_number < b.part_number;
  });
  // Workers that all ended well must together have delivered the full count; 4 parts out of 5 is a
  // failure.
  if (parts.size() != ctx->part_count) return upload_error::upload_failed();
  return parts;
}

// Sends at most three times, waiting one delay after the first failure and two after the second. A
// failure not marked for retry returns at once, and an interrupted wait returns the last failure,
// not a cancel.
Result<std::string> complete_with_retry(const UploadServices& s, const InitResponse& init,
                                        const std::vector<UploadedPart>& parts, std::stop_token stop) {
  for (int attempt = 1;; ++attempt) {
    CompleteAttempt r = send_complete(s.uploads, init, parts);
    if (r.project_id) return std::move(*r.project_id);
    if (!r.failure->retry || attempt > 2) return std::move(r.failure->error);
    if (!sleep_for(stop, s.settings.complete_retry_delay * attempt)) return std::move(r.failure->error);
  }
}

}  // namespace

Json uploaded_recording_to_json(const UploadedRecording& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["session_id"] = r.session_id;
  j["project_id"] = r.project_id;
  j["project_url"] = r.project_url;
  j["file_path"] = r.file_path;
  return j;
}

Result<UploadedRecording> upload_recording_file(UploadTarget target, const UploadServices& s, const std::string& id,
                                                std::shared_ptr<const ProgressCallback> progress,
                                                UploadCancelReader& cancel, bool as_new, std::stop_token stop) {
  const fs::path file = upload_target_path(target);
  auto size = check_file(file);
  if (!size) return std::move(size).error();
  const std::uint64_t file_size = *size;

  // A local file is looked at first, so as_new makes no difference for it: it gets a new session
  // anyway.
  PendingEntry entry;
  if (target.is_local_file()) {
    auto e = entry_for_stray_file(s, file, file_size);
    if (!e) return std::move(e).error();
    entry = std::move(*e);
  } else if (as_new) {
    auto e = entry_as_new(s, *target.entry(), file_size);
    if (!e) return std::move(e).error();
    entry = std::move(*e);
  } else {
    entry = *target.entry();
  }

  if (auto r = replay_stop(s, entry); !r) return std::move(r).error();
  // The entry still holds the flag from before the replay, so the store is updated when it did not
  // yet know of the stop.
  if (!entry.stopped) (void)s.store.mark_stopped(entry.session_id);

  if (cancel.value()) return upload_error::cancelled();
  auto init = request_grant_and_init(s.api, s.uploads, entry, file, file_size);
  if (!init) return std::move(init).error();
  // A cancel during the request has to abort, as the gateway now holds an open upload; before it
  // there was nothing to abort.
  if (cancel.value()) {
    abort_upload(s.uploads, *init);
    return upload_error::cancelled();
  }

  // Accepts both a null pointer and an empty callback.
  auto report = [&](std::uint64_t sent, std::uint64_t total) {
    if (progress && *progress) (*progress)(sent, total);
  };
  report(0, file_size);
  auto ctx = std::make_shared<PartUploadContext>();
  ctx->gateway_url = s.uploads.gateway_url;
  ctx->client = s.uploads.client;
  ctx->file = file;
  ctx->part_token = init->part_token;
  ctx->settings = s.settings;
  ctx->progress = progress;
  ctx->file_size = file_size;
  ctx->part_size = init->part_size;
  ctx->part_count = init->part_count;
  auto parts = send_parts(s, ctx, cancel, stop);
  if (!parts) {
    abort_upload(s.uploads, *init);
    return std::move(parts).error();
  }
  report(file_size, file_size);

  // From here on the cancel signal is not read; the stop token can still cut short the wait
  // between attempts.
  auto project = complete_with_retry(s, *init, *parts, stop);
  if (!project) return std::move(project).error();
  finish_uploaded(s.recorder, s.store, entry, file, *project);

  // The id is the one the caller passed in, while session_id may be that of a new session.
  UploadedRecording out;
  out.id = id;
  out.session_id = entry.session_id;
  out.project_id = *project;
  out.project_url = trim_trailing_slashes(s.frontend_url) + "/projects/" + *project;
  out.file_path = utf8_lossy(file.string());
  return out;
}

}  // namespace vardel
