// The upload commands (upload, retry, upload as new) with their outcome events and the
// notification, and the discard, cancel and reveal commands.
//
// Threads: upload_recording, retry_pending, upload_as_new and discard_pending run as runtime
// tasks; cancel_upload and reveal_recording on the main thread (the reveal replies once the file
// manager has answered, without holding the thread meanwhile). Each registry lock is held for one
// map operation only.
#include "upload/upload_commands.h"

#include <fstream>

#include "auth/auth.h"
#include "config/app_config.h"
#include "capture/process/ffmpeg_process.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "pending/markers.h"
#include "recording/files.h"
#include "recording/rejoin.h"
#include "recording/recorder.h"
#include "upload/pending_listing.h"

namespace vardel {

namespace fs = std::filesystem;

namespace {

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

void emit_upload_progress(App& app, const std::string& id, const std::optional<std::string>& session_id,
                          std::uint64_t sent, std::uint64_t total) {
  Json p = Json::object();
  p["id"] = id;
  p["session_id"] = optional_text(session_id);
  p["sent_bytes"] = sent;
  p["total_bytes"] = total;
  app.emit("upload://progress", p);
}

Json upload_failure_json(const std::string& id, const std::optional<std::string>& session_id, const AppError& e) {
  Json p = Json::object();
  p["id"] = id;
  p["session_id"] = optional_text(session_id);
  p["code"] = e.code;
  p["message"] = e.message;
  return p;
}

}  // namespace

bool main_window_in_front(App& app) {
  auto window = app.host().main_window();
  if (!window) return false;
  auto visible = window->is_visible();
  if (!visible || !*visible) return false;
  auto focused = window->is_focused();
  if (!focused || !*focused) return false;
  auto minimized = window->is_minimized();
  return !(minimized && *minimized);
}

void notify_upload_done(App& app) {
  if (main_window_in_front(app)) return;
  if (!app.host().notify("Recording uploaded", "Your recording is in Vardel."))
    log_line(app, "could not show the upload notification");
}

namespace {

// A try to join the parts a stop could not join, when the entry has them in a work folder.
std::optional<RejoinOutcome> join_kept_parts(App& app, PendingStore& store, const PendingEntry& entry) {
  if (!has_kept_parts(entry) || !is_work_dir(store.recordings_folder(), *entry.parts_dir)) return std::nullopt;
  return rejoin_kept_parts(app, store, entry, *entry.parts_dir);
}

AppError disk_full_error() { return {"disk_full", kDiskFullMessage}; }

}  // namespace

void rejoin_kept_recordings(App& app) {
  PendingStore& store = app.state<PendingStore>();
  bool joined = false;
  for (const auto& entry : store.list_entries()) {
    if (!has_kept_parts(entry)) continue;
    auto slot = claim_upload_slot(app.state<Uploads>(), fs::path(entry.file_path), entry.session_id, ClaimHolder::Join);
    if (!slot) continue;
    auto outcome = join_kept_parts(app, store, entry);
    joined = (outcome && outcome->joined) || joined;
    slot->release();
  }
  if (joined) app.emit("recording://recovered", nullptr);
}

Result<Json> run_upload(App& app, const std::string& id, bool as_new, std::stop_token stop) {
  PendingStore& store = app.state<PendingStore>();
  Uploads& uploads = app.state<Uploads>();
  auto target = find_pending_for_upload(app, id);
  if (!target) return std::move(target).error();
  auto claimed = claim_upload_slot(uploads, upload_target_path(*target), id);
  if (!claimed) return std::move(claimed).error();
  std::optional<UploadSlot> slot(std::move(*claimed));
  std::optional<std::string> session_id;
  if (auto* e = target->entry()) session_id = e->session_id;
  auto fail = [&](AppError error) -> Result<Json> {
    log_line(app, "upload failed: " + error.code);
    app.emit("upload://failed", upload_failure_json(id, session_id, error));
    slot->release();
    return error;
  };

  // Parts a stop could not join are joined first, so that the whole recording goes up. When the
  // disk has no room for that, nothing goes up and the parts stay for a later try.
  if (const PendingEntry* e = target->entry())
    if (auto outcome = join_kept_parts(app, store, *e)) {
      if (outcome->out_of_space) return fail(disk_full_error());
      if (outcome->joined) {
        // The whole recording may have a new file: the upload holds that one's claim instead.
        if (!same_path(outcome->joined->file_path, e->file_path)) {
          auto moved = claim_upload_slot(uploads, fs::path(outcome->joined->file_path), id);
          if (!moved) return fail(moved.error());
          slot.emplace(std::move(*moved));
        }
        target->value = std::move(*outcome->joined);
      }
    }
  // A file that a full disk cut short is written whole first, so that a player can seek in what
  // goes up; without room for that, nothing goes up and the file stays as it is.
  if (finish_cut_short_recording(app, store, upload_target_path(*target), session_id) == CutShortOutcome::OutOfSpace)
    return fail(disk_full_error());

  auto outcome = [&]() -> Result<UploadedRecording> {
    auto api = load_token(app.state<Auth>());
    if (!api) return std::move(api).error();
    auto progress = std::make_shared<const ProgressCallback>(
        [&app, id, session_id](std::uint64_t sent, std::uint64_t total) {
          emit_upload_progress(app, id, session_id, sent, total);
        });
    UploadServices services{app.state<AppConfig>().frontend_url, std::move(*api), uploads, app.state<Recorder>(),
                            store, UploadSettings{}, app.runtime()};
    return upload_recording_file(std::move(*target), services, id, std::move(progress), slot->cancel_reader(), as_new,
                                 stop);
  }();

  if (!outcome) return fail(std::move(outcome).error());
  const UploadedRecording& done = *outcome;
  uploads.uploaded_files.with([&](auto& files) {
    files[id] = fs::path(done.file_path);
    files[done.session_id] = fs::path(done.file_path);
  });
  log_line(app, "upload complete");
  Json payload = uploaded_recording_to_json(done);
  app.emit("upload://done", payload);
  notify_upload_done(app);
  slot->release();
  return payload;
}

Result<Json> discard_pending(App& app, const std::string& id) {
  auto target = find_pending_for_upload(app, id);
  if (!target) return std::move(target).error();
  const fs::path file = upload_target_path(*target);
  auto slot = claim_upload_slot(app.state<Uploads>(), file, id, ClaimHolder::Discard);
  if (!slot) return std::move(slot).error();

  PendingStore& store = app.state<PendingStore>();
  const PendingEntry* entry = target->entry();
  // A stray file's path is the recordings folder and its checked name; an entry's paths come
  // from the store file and are followed only where they stay inside the recordings folder.
  if (entry && !may_delete_recording_file(store.recordings_folder(), *entry)) {
    log_line(app, "a discarded recording's entry names files outside the recordings folder; nothing deleted");
  } else {
    if (!remove_file_with_retry(file, 10, Millis(200))) {
      log_line(app, "could not delete a discarded recording; marked cancelled");
      (void)mark_cancelled(file);
    }
    if (!entry) return Json(nullptr);
    if (entry->parts_dir && is_work_dir(store.recordings_folder(), *entry->parts_dir)) {
      const fs::path dir(*entry->parts_dir);
      if (!remove_dir_with_retry(dir)) std::ofstream(dir / "cancelled");
    }
  }
  (void)store.remove_entry(entry->session_id);
  forget_finished_session(app.state<Recorder>(), entry->session_id);

  auto client = build_api_client(app.state<AppConfig>().backend_url, std::nullopt);
  if (!client) return std::move(client).error();
  RecordingSession session{entry->session_id, "", entry->created_at, entry->recording_access_token};
  if (auto r = discard_session(*client, session); !r) log_line(app, "discard session failed: " + r.error().code);
  return Json(nullptr);
}

void cancel_upload(App& app, const std::string& id) {
  auto target = resolve_pending_id(app.state<PendingStore>(), id);
  const std::optional<fs::path> path = target ? std::optional(upload_target_path(*target)) : std::nullopt;
  app.state<Uploads>().running.with([&](RunningUploads& running) {
    if (path)
      if (auto it = running.find(*path); it != running.end()) {
        it->second.control.cancel();
        return;
      }
    // The id the upload's command was called with, also after it moved to a new session.
    for (auto& [file, upload] : running)
      if (upload.id == id) upload.control.cancel();
  });
}

void reveal_recording(App& app, const std::string& id, std::function<void(Result<Json>)> reply) {
  std::optional<fs::path> file;
  auto target = find_pending_for_upload(app, id);
  if (target) {
    file = upload_target_path(*target);
  } else {
    if (target.error().code == "busy") return reply(std::move(target).error());
    file = app.state<Uploads>().uploaded_files.with([&](auto& files) -> std::optional<fs::path> {
      auto it = files.find(id);
      if (it == files.end()) return std::nullopt;
      return it->second;
    });
    if (!file) return reply(upload_error::file_missing());
  }
  std::error_code ec;
  auto st = fs::symlink_status(*file, ec);
  if (ec || st.type() != fs::file_type::regular) return reply(upload_error::file_missing());
  // A file manager that takes its time (or never answers) must not hold the window: the reply
  // waits for it, the main thread does not.
  app.host().reveal(*file, [&app, file = *file, reply = std::move(reply)](Result<void> revealed) {
    if (revealed) return reply(Json(nullptr));
    // The recording's path and the file manager's answer: neither carries a token.
    log_line(app, "reveal failed: " + utf8_lossy(file.string()) + ": " + revealed.error().message);
    // Neither a file manager nor an application for folders: the person can still go there.
    reply(AppError{"reveal_failed",
                   "Could not show the file. It is in the folder " + utf8_lossy(file.parent_path().string()) + "."});
  });
}

void register_upload_commands(Dispatcher& d) {
  d.add("upload_recording", [](App& app, const Args& args) -> Result<Json> {
    return run_upload(app, args.required_string("sessionId"), false, {});
  });
  d.add("retry_pending", [](App& app, const Args& args) -> Result<Json> {
    return run_upload(app, args.required_string("id"), false, {});
  });
  d.add("upload_as_new", [](App& app, const Args& args) -> Result<Json> {
    return run_upload(app, args.required_string("id"), true, {});
  });
  d.add("discard_pending", [](App& app, const Args& args) -> Result<Json> {
    return discard_pending(app, args.required_string("id"));
  });
  d.add("cancel_upload", [](App& app, const Args& args) -> Result<Json> {
    cancel_upload(app, args.required_string("id"));
    return Json(nullptr);
  });
  d.add("list_pending", [](App& app, const Args&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& p : collect_pending_recordings(app)) out.push_back(pending_recording_to_json(p));
    return out;
  });
  d.add_deferred("reveal_recording", [](App& app, const Args& args, CommandReply reply) {
    reveal_recording(app, args.required_string("id"), std::move(reply));
  });
}

}  // namespace vardel
