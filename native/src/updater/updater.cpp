// The updater's operations as far as this build has them: no release source is wired in yet,
// so a check finds nothing to do and no update is ever downloaded (has_ready_update stays
// false, which keeps the installation below out of reach of the tray).
#include "updater/updater.h"

#include "controls/ui_state.h"
#include "framework/app.h"
#include "recording/recorder.h"

namespace vardel {

void check_and_download_update(App&, std::stop_token) {}

Result<void> install_update_or_report(App& app, bool busy) {
  if (busy || recorder_phase(app) != RecorderPhase::Idle)
    return AppError{"busy", "Finish the recording or upload first, then restart to update."};
  return AppError{"update_failed", "The update couldn't be installed. Try again later."};
}

}  // namespace vardel
