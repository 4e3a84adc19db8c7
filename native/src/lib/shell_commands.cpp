// The commands the shell answers itself. All synchronous: they only read state, post a
// request or call one short operation.
#include "config/app_config.h"
#include "controls/ui_state.h"
#include "framework/app.h"
#include "lib/dispatcher.h"
#include "lib/main_window.h"

namespace vardel {

void register_shell_commands(Dispatcher& d) {
  d.add("get_config", [](App& app, const Args&) -> Result<Json> { return config_json(app.state<AppConfig>()); });

  d.add("set_ui_busy", [](App& app, const Args& args) -> Result<Json> {
    bool busy = args.required_bool("busy");
    app.state<UiState>().busy.exchange(busy);
    refresh_controls(app);
    return Json(nullptr);
  });

  d.add("hide_main_window", [](App& app, const Args&) -> Result<Json> {
    conceal_main_window(app);
    return Json(nullptr);
  });

  d.add("show_main_window", [](App& app, const Args&) -> Result<Json> {
    present_main_window(app);
    return Json(nullptr);
  });
}

}  // namespace vardel
