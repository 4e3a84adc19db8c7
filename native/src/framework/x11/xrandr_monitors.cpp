#include "framework/x11/xrandr_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

#include "framework/x11/xlib_threads.h"

namespace vardel {

namespace {
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
}  // namespace

Result<RandrScreen> read_randr_monitors(const std::optional<std::string>& display) {
  XlibLock xlib;  // from the open to the close, RandR's list of displays included
  std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(display ? display->c_str() : nullptr));
  if (!dpy) return AppError{"x11", "cannot open the X display"};
  RandrScreen out;
  out.display_name = DisplayString(dpy.get());
  Window root = DefaultRootWindow(dpy.get());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool has_monitors = XRRQueryExtension(dpy.get(), &event_base, &error_base) &&
                      XRRQueryVersion(dpy.get(), &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
  if (has_monitors) {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy.get(), root, True, &n);
    for (int i = 0; info && i < n; ++i) {
      RandrMonitor m;
      if (char* name = XGetAtomName(dpy.get(), info[i].name)) {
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
  if (out.monitors.empty()) {
    // No RandR 1.5: the screen is the one monitor.
    int s = DefaultScreen(dpy.get());
    out.monitors.push_back({"screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy.get(), s)),
                            static_cast<std::uint32_t>(DisplayHeight(dpy.get(), s)), true});
  }
  return out;
}

}  // namespace vardel
