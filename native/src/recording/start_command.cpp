// The page's start_recording: the recording's client comes from the sign-in state.
#include "auth/auth.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "recording/lifecycle.h"

namespace vardel {

void register_start_command(Dispatcher& d) {
  d.add("start_recording", [](App& app, const Args& args) -> Result<Json> {
    std::string display_id = args.required_string("displayId");
    std::optional<std::string> mic_id = args.optional_string("micId");
    bool zoom = args.required_bool("zoomOnTyping");
    // Runs inside start_recording_task, once the recorder is claimed and the Wayland check has
    // passed, so a start refused before that loads no token. The reference to app holds because
    // the task calls it before returning.
    auto load_client = [&app] { return load_token(app.state<Auth>()); };
    auto started = start_recording_task(app, load_client, display_id, mic_id, zoom);
    if (!started) return started.error();
    return started_recording_to_json(*started);
  });
}

}  // namespace vardel
