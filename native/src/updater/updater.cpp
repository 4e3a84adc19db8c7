#include "updater/updater.h"

#include "framework/dispatcher.h"
#include "core/log.h"
#include "framework/ui_state.h"
#include "recording/recorder.h"
#include "updater/app_folder.h"
#include "updater/release_client.h"

namespace vardel {

namespace {

bool only_white_space(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

UpdateStatus failed_check(App& app, const AppError& e) {
  log_line(app, "update check failed: " + e.message);
  return UpdateStatus::Failed{kUpdateCheckFailedText};
}

// Steps 3 to 6 of a check: the new status, with the ready update stored before it is returned.
UpdateStatus run_check(App& app, const UpdaterSettings& s, std::stop_token stop) {
  auto found = update::fetch_newer_release(s, application_version(), stop);
  if (!found) return failed_check(app, found.error());
  if (!found->has_value()) return UpdateStatus::UpToDate{};
  const update::Release release = **found;

  set_update_status(app, UpdateStatus::Downloading{release.version, 0});
  auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    std::optional<int> percent;
    if (total) percent = static_cast<int>(std::min(received, *total) * 100 / *total);
    set_update_status(app, UpdateStatus::Downloading{release.version, percent});
  };
  // The archive goes to a file beside the application folder, never into memory.
  auto archive = update::ArchiveFile::create_beside(s.app_dir);
  if (!archive) return failed_check(app, archive.error());
  if (auto got = update::download_archive(s, release, **archive, progress, stop); !got)
    return failed_check(app, got.error());
  // A bad archive is never announced as ready.
  if (auto v = update::verify_release_archive(s, release.version, release.signature, **archive); !v)
    return failed_check(app, v.error());

  std::optional<std::string> notes = release.notes;
  if (notes && only_white_space(*notes)) notes.reset();
  app.state<Updates>().store_ready(
      ReadyUpdate{release.version, release.notes, release.url, release.signature, std::move(archive).value()});
  return UpdateStatus::Ready{release.version, notes};
}

}  // namespace

void register_updater(App& app, const UpdaterOverrides& overrides) {
  auto settings = std::make_shared<UpdaterSettings>(updater_settings_from_manifest(overrides));
  // An update that could never be installed is not looked for.
  if (auto r = update::check_installed_folder(settings->app_dir, settings->identifier); !r)
    settings->not_installable = r.error().message;
  // Before the loop starts and before the page can ask: no event to send yet.
  if (!settings->enabled()) (void)app.state<Updates>().set_status(UpdateStatus::Disabled{});
  app.states().manage_once(std::move(settings));
}

void set_update_status(App& app, UpdateStatus status) {
  if (!app.state<Updates>().set_status(status)) return;
  app.emit("update://status", update_status_json(application_version(), status));
  refresh_controls(app);
}

void check_and_download_update(App& app, std::stop_token caller_stop) {
  auto& s = app.state<UpdaterSettings>();
  auto& updates = app.state<Updates>();
  if (!s.enabled() || has_ready_update(updates)) return;
  if (updates.checking.exchange(true)) return;
  set_update_status(app, UpdateStatus::Checking{});
  // Either the caller's stop or the final exit's ends the exchanges.
  std::stop_source stop;
  std::stop_callback by_caller(caller_stop, [&stop] { stop.request_stop(); });
  std::stop_callback at_exit(s.stop.get_token(), [&stop] { stop.request_stop(); });
  UpdateStatus next = run_check(app, s, stop.get_token());
  updates.checking.store(false);
  set_update_status(app, std::move(next));
}

void spawn_update_loop(App& app) {
  const auto& settings = app.state<UpdaterSettings>();
  // A build without a key has updates off by design; a folder that cannot be replaced is told.
  if (settings.key && settings.not_installable) log_line(app, "updates are off: " + *settings.not_installable);
  if (!settings.enabled()) return;
  (void)app.runtime().spawn([&app](std::stop_token stop) {
    const auto& s = app.state<UpdaterSettings>();
    update::clean_install_leftovers(s.app_dir);
    if (!sleep_for(stop, s.unit * 10)) return;
    while (!stop.stop_requested()) {
      check_and_download_update(app, stop);
      if (!sleep_for(stop, s.unit * 21'600)) return;
    }
  });
}

bool install_ready_update(App& app) {
  auto ready = app.state<Updates>().take_ready();
  if (!ready) return false;
  const auto& s = app.state<UpdaterSettings>();
  // Checked again and unpacked from the same open file.
  auto installed = update::verify_release_archive(s, ready->version, ready->signature, *ready->archive);
  if (installed) installed = update::install_archive(s.app_dir, s.identifier, ready->archive->fd());
  if (!installed) {
    log_line(app, "update install failed: " + installed.error().message);
    return false;
  }
  // The restart runs the new folder's launcher, not the old process image.
  app.host().set_restart_program(s.app_dir / s.launcher);
  return true;
}

Result<void> install_update_or_report(App& app, bool busy) {
  if (busy || recorder_phase(app) != RecorderPhase::Idle) return AppError{"busy", kUpdateBusyText};
  if (!app.state<UpdaterSettings>().enabled()) return AppError{"update_failed", kUpdateFailedText};
  if (install_ready_update(app)) {
    app.host().request_restart();
    return ok();
  }
  set_update_status(app, UpdateStatus::Failed{kUpdateInstallFailedText});
  return AppError{"update_failed", kUpdateFailedText};
}

void stop_update_checks(App& app) {
  if (auto s = app.try_state<UpdaterSettings>()) s->stop.request_stop();
}

void register_updater_commands(Dispatcher& d) {
  d.add("check_for_update", [](App& app, const Args&) -> Result<Json> {
    check_and_download_update(app);
    return update_status_json(application_version(), update_status_snapshot(app.state<Updates>()));
  });
  d.add("install_update", [](App& app, const Args&) -> Result<Json> {
    auto r = install_update_or_report(app, app.state<UiState>().busy.load());
    if (!r) return std::move(r).error();
    return Json(nullptr);
  });
}

}  // namespace vardel
