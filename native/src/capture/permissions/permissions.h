#pragma once
// The three permissions a recording needs, read from this system: the screen (the X display
// opens and its root window can be read), the microphone (PulseAudio answers; "denied" when it
// refuses access, "unknown" without a server) and input monitoring (the X RECORD extension is
// usable; "denied" while clicks are unavailable). X11 has no prompts: a request reads again.
// In a Wayland session the screen reads "denied": FFmpeg's X11 grab would only see XWayland's
// windows there (or black) and still report success.
//
// Threads: any; every check opens and closes its own connections and takes no lock.
#include <stop_token>
#include <string>

#include "core/app_error.h"
#include "core/json.h"

namespace vardel {

class App;
class Args;
class Dispatcher;

enum class PermissionKind { screen = 0, microphone = 1, input_monitoring = 2 };
enum class PermissionState { granted = 0, denied = 1, unknown = 2 };

struct Permissions {
  PermissionState screen = PermissionState::unknown;
  PermissionState microphone = PermissionState::unknown;
  PermissionState input_monitoring = PermissionState::unknown;
};

const char* permission_state_name(PermissionState s);
Json permissions_to_json(const Permissions& p);

// The desktop session is a Wayland one: XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set.
bool wayland_session();
// Why a recording cannot start in a Wayland session, and what to do about it.
inline constexpr const char* kWaylandSessionMessage =
    "Screen recording needs an X11 session, and this is a Wayland one. Log out, choose \"GNOME on Xorg\" "
    "(or another X11 session) on the login screen, and log in again.";

PermissionState check_screen_permission();
// Waits up to 2 s for the sound server's answer, or until stop is requested ("unknown" then).
PermissionState check_microphone_permission(std::stop_token stop = {});
PermissionState check_input_monitoring_permission(bool clicks_unavailable);

// The argument "kind": a string naming the kind, or an object with exactly one member whose key
// names it and whose value is null. Anything else is refused with the bridge's texts.
PermissionKind permission_kind_arg(const Args& args);

// Opens the desktop's settings for a kind, where it has any (GNOME Settings' sound panel for
// the microphone); else fails with "rejected" and what to do instead.
Result<void> open_permission_settings(App& app, PermissionKind kind);

}  // namespace vardel
