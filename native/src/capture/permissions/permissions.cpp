/*
 * Answers whether the screen, the microphone and click tracking can be used by trying each
 * service: X for the screen, its RECORD extension for clicks, PulseAudio for the microphone. Each
 * check opens its own connection and closes it on return, and no result is kept between calls. The
 * rest turns states into JSON, reads a permission kind from a command's arguments and opens the
 * sound settings, the one panel offered here.
 */
#include "capture/permissions/permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <memory>

#include "framework/app.h"
#include "framework/dispatcher.h"
#include "framework/x11/xlib_threads.h"

namespace vardel {

const char* permission_state_name(PermissionState s) {
  switch (s) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::unknown: return "unknown";
  }
  return "unknown";
}

// The keys are the same names permission_kind_arg accepts, so the two must change together.
Json permissions_to_json(const Permissions& p) {
  Json j = Json::object();
  j["screen"] = permission_state_name(p.screen);
  j["microphone"] = permission_state_name(p.microphone);
  j["input_monitoring"] = permission_state_name(p.input_monitoring);
  return j;
}

namespace {
struct DisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};
using XDisplay = std::unique_ptr<::Display, DisplayCloser>;
}  // namespace

// Either variable is enough: type "x11" with WAYLAND_DISPLAY "wayland-0" still counts as Wayland.
// An empty WAYLAND_DISPLAY counts as unset.
bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (display && *display);
}

PermissionState check_screen_permission() {
  // Tested before X is tried, since XWayland would let the display open and the root window read
  // as viewable.
  if (wayland_session()) return PermissionState::denied;
  // Declared before the display, so it is destroyed only after XCloseDisplay has run.
  XlibLock xlib;
  XDisplay dpy(XOpenDisplay(nullptr));
  if (!dpy) return PermissionState::denied;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy.get(), DefaultRootWindow(dpy.get()), &attrs)) return PermissionState::denied;
  return attrs.map_state == IsViewable ? PermissionState::granted : PermissionState::denied;
}

PermissionState check_input_monitoring_permission(bool clicks_unavailable) {
  if (clicks_unavailable) return PermissionState::denied;
  XlibLock xlib;  // RECORD's list of displays is shared with the click tap
  XDisplay dpy(XOpenDisplay(nullptr));
  if (!dpy) return PermissionState::denied;
  int major = 0, minor = 0;
  // A zero result means the extension cannot be used. The version numbers are required by the call
  // but not looked at.
  return XRecordQueryVersion(dpy.get(), &major, &minor) ? PermissionState::granted : PermissionState::denied;
}

// Granted means only that the server accepted this client: no source is listed or opened, so it
// does not show that a microphone exists. Only an access error reads as denied; other failures,
// the time limit and a stop all give unknown.
PermissionState check_microphone_permission(std::stop_token stop) {
  struct LoopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
  };
  struct ContextUnref {
    void operator()(pa_context* c) const {
      pa_context_disconnect(c);
      pa_context_unref(c);
    }
  };
  std::unique_ptr<pa_mainloop, LoopFree> loop(pa_mainloop_new());
  if (!loop) return PermissionState::unknown;
  // Declared after the loop, so the context is disconnected and released while the loop it runs on
  // still exists.
  std::unique_ptr<pa_context, ContextUnref> ctx(pa_context_new(pa_mainloop_get_api(loop.get()), "Vardel Recorder"));
  if (!ctx) return PermissionState::unknown;
  // Connecting only begins here. A refusal can show up at once or later as a failed state in the
  // loop below, so the error is sorted the same way in both places.
  if (pa_context_connect(ctx.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return pa_context_errno(ctx.get()) == PA_ERR_ACCESS ? PermissionState::denied : PermissionState::unknown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    switch (pa_context_get_state(ctx.get())) {
      case PA_CONTEXT_READY: return PermissionState::granted;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return pa_context_errno(ctx.get()) == PA_ERR_ACCESS ? PermissionState::denied : PermissionState::unknown;
      default: break;
    }
    // Blocks for at most 100 ms per round, so the deadline and a stop hold.
    pa_mainloop_prepare(loop.get(), 100'000);
    pa_mainloop_poll(loop.get());
    pa_mainloop_dispatch(loop.get());
  }
  return PermissionState::unknown;
}

// The code counts on args.invalid not returning: neither the lambda nor the function has a return
// after its last call to it.
PermissionKind permission_kind_arg(const Args& args) {
  const Json& v = args.require("kind");
  const char* expected = "`screen`, `microphone`, `input_monitoring`";
  auto by_name = [&](const std::string& name) {
    if (name == "screen") return PermissionKind::screen;
    if (name == "microphone") return PermissionKind::microphone;
    if (name == "input_monitoring") return PermissionKind::input_monitoring;
    args.invalid("kind", "unknown variant `" + name + "`, expected one of " + expected);
  };
  if (v.is_string()) return by_name(v.get<std::string>());
  if (v.is_object()) {
    // The checks run in order, which decides the message: {} fails with length 0, {"foo": 1} with
    // the unknown variant, and {"screen": 1} only at its value, while {"screen": null} passes.
    if (v.size() != 1) args.invalid("kind", "invalid length " + std::to_string(v.size()) + ", expected map with a single key");
    auto it = v.begin();
    PermissionKind k = by_name(it.key());
    if (!it.value().is_null()) args.invalid("kind", "invalid type: " + describe_json_value(it.value()) + ", expected unit variant");
    return k;
  }
  args.invalid("kind", "invalid type: " + describe_json_value(v) + ", expected enum PermissionKind");
}

// Screen and input monitoring always end in an error whose text tells what is needed instead. Only
// the microphone can succeed, and success means the panel was opened, not that access has changed.
Result<void> open_permission_settings(App& app, PermissionKind kind) {
  switch (kind) {
    case PermissionKind::screen:
      if (wayland_session()) return AppError{"rejected", kWaylandSessionMessage};
      return AppError{"rejected", "No setting turns on screen recording here: it needs an X11 session."};
    case PermissionKind::input_monitoring:
      return AppError{"rejected", "No setting turns on click tracking here: it needs an X11 session whose X server has "
                                  "the RECORD extension."};
    case PermissionKind::microphone:
      if (!app.host().open_settings_panel("sound"))
        return AppError{"rejected", "Could not open Settings. Open your desktop's sound settings yourself."};
      return ok();
  }
  return ok();
}

}  // namespace vardel
