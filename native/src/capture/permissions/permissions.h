#pragma once
// The three permissions a recording needs, read from this system: the screen (the X display
// opens and its root window can be read), the microphone (PulseAudio answers; "denied" when it
// refuses access, "unknown" without a server) and input monitoring (the X RECORD extension is
// usable; "denied" while clicks are unavailable). X11 has no prompts: a request reads again.
//
// Threads: any; every check opens and closes its own connections and takes no lock.
#include <string>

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

PermissionState check_screen_permission();
PermissionState check_microphone_permission();
PermissionState check_input_monitoring_permission(bool clicks_unavailable);
Permissions read_permissions(bool clicks_unavailable);

// The argument "kind": a string naming the kind, or an object with exactly one member whose key
// names it and whose value is null. Anything else is refused with the bridge's texts.
PermissionKind permission_kind_arg(const Args& args);

// The system settings address of a kind.
const char* privacy_pane_address(PermissionKind k);

}  // namespace vardel
