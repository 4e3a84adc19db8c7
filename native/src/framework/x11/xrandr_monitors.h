#pragma once
// The X server's RandR monitors (physical pixels), read over a short connection of its own.
// Threads: any; every call opens and closes its own connection, holding XlibLock.
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "framework/monitors.h"

struct _XDisplay;  // Xlib's Display

namespace vardel {

struct RandrMonitor {
  std::string name;  // the RandR monitor's name, e.g. "VARDEL-LEFT" or "HDMI-1"
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

struct RandrScreen {
  std::string display_name;  // the X display name the connection used, e.g. ":99"
  std::vector<RandrMonitor> monitors;
};

// display: an X display name; none reads $DISPLAY. Fails when the display cannot be opened.
Result<RandrScreen> read_randr_monitors(const std::optional<std::string>& display = std::nullopt);
// The same over a connection that is open already; the caller holds XlibLock.
RandrScreen read_randr_screen(::_XDisplay* dpy);

}  // namespace vardel
