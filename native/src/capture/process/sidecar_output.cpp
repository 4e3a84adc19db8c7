/*
 * Runs the sidecar once and drains its event channel into two strings under a single deadline; the
 * loop ends when the channel closes, or on the first empty wait after a kill.
 */
#include "capture/process/sidecar_output.h"

#include <chrono>

#include "capture/process/ffmpeg_process.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"

namespace vardel {

Result<SidecarOutput> run_sidecar_output(App& app, const std::vector<std::string>& args, Millis limit) {
  auto cmd = ffmpeg_sidecar_command(app);
  if (!cmd) return AppError{"capture_failed", kComponentMissing};
  cmd->args = args;
  auto run = app.state<Sidecar>().spawn(*cmd);
  if (!run) return AppError{"capture_failed", kComponentMissing};

  SidecarOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      run->child->kill();
      killed = true;
      log_line(app, "ffmpeg listing did not finish within " + std::to_string(limit.count() / 1000) + " s; killed");
    }
    // Before the kill a wait lasts at most the time left; after it up to 5 s, so output still on
    // its way is gathered.
    auto ev = run->events->recv({}, killed ? Millis(5000) : std::max(left, Millis(1)));
    if (!ev) {
      if (run->events->closed() || killed) break;
      // An empty wait on an open channel is only a timeout, so the deadline is checked again.
      continue;
    }
    if (ev->kind == SidecarEvent::Kind::Stdout) out.stdout_text += utf8_lossy(ev->text) + "\n";
    else if (ev->kind == SidecarEvent::Kind::Stderr) out.stderr_text += utf8_lossy(ev->text) + "\n";
  }
  run->child->close_stdin();
  return out;
}

}  // namespace vardel
