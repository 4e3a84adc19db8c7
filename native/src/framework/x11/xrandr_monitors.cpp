/*
 * Reads the monitors of an X screen into a RandrScreen, over a connection opened for the call or
 * one the caller has open already. Both ways end in read_randr_screen, which asks RandR and
 * otherwise takes the whole screen as one primary monitor, so the list it gives is never empty.
 */
#include "framework/x11/xrandr_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

#include "framework/x11/xlib_threads.h"

namespace vardel {

namespace {
struct DisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};
}  // namespace

RandrScreen read_randr_screen(::Display* dpy) {
  RandrScreen out;
  out.display_name = DisplayString(dpy);
  Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The monitor calls came with RandR 1.5, so 1.4 fails this test while 1.5 and 2.0 pass.
  bool has_monitors = XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
                      (major > 1 || (major == 1 && minor >= 5));
  if (has_monitors) {
    int n = 0;
    // True asks for the active monitors only.
    XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; info && i < n; ++i) {
      RandrMonitor m;
      if (char* name = XGetAtomName(dpy, info[i].name)) {
        m.name = name;
        XFree(name);
      }
      m.x = info[i].x;
      m.y = info[i].y;
      m.width = static_cast<std::uint32_t>(info[i].width);
      m.height = static_cast<std::uint32_t>(info[i].height);
      m.primary = info[i].primary != 0;
      out.monitors.push_back(std::move(m));
    }
    if (info) XRRFreeMonitors(info);
  }
  // Also taken when RandR is there but lists no monitor.
  if (out.monitors.empty()) {
    // No RandR 1.5: the screen is the one monitor.
    int s = DefaultScreen(dpy);
    out.monitors.push_back({"screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy, s)),
                            static_cast<std::uint32_t>(DisplayHeight(dpy, s)), true});
  }
  return out;
}

Result<RandrScreen> read_randr_monitors(const std::optional<std::string>& display) {
  XlibLock xlib;  // from the open to the close, RandR's list of displays included
  // Declared after the lock, so the connection is closed before the lock is released.
  std::unique_ptr<::Display, DisplayCloser> dpy(XOpenDisplay(display ? display->c_str() : nullptr));
  if (!dpy) return AppError{"x11", "cannot open the X display"};
  return read_randr_screen(dpy.get());
}

}  // namespace vardel
