// The commands the shell answers itself. All synchronous: they only read state, post a
// request or call one short operation.
#include "config/app_config.h"
#include "controls/ui_state.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "framework/main_window.h"

namespace vardel {

namespace {

// Only a project page of the web application: under "{frontend_url}/projects/" (case counts),
// with something after the prefix, and no white space or control character anywhere.
bool project_address_accepted(const std::string& frontend_url, const std::string& address) {
  const std::string prefix = trim_trailing_slashes(frontend_url) + "/projects/";
  return address.size() > prefix.size() && address.compare(0, prefix.size(), prefix) == 0 &&
         !has_space_or_control(address);
}

}  // namespace

void register_shell_commands(Dispatcher& d) {
  d.add("get_config", [](App& app, const Args&) -> Result<Json> { return config_json(app.state<AppConfig>()); });

  d.add("set_ui_busy", [](App& app, const Args& args) -> Result<Json> {
    bool busy = args.required_bool("busy");
    app.state<UiState>().busy.exchange(busy);
    refresh_controls(app);
    return Json(nullptr);
  });

  d.add("open_project", [](App& app, const Args& args) -> Result<Json> {
    std::string address = args.required_string("projectUrl");
    if (!project_address_accepted(app.state<AppConfig>().frontend_url, address))
      return AppError{"rejected", msg::kRejected};
    if (!app.host().open_url(address)) return AppError{"browser_failed", msg::kBrowserFailed};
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
