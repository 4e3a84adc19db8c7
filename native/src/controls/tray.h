#pragma once
// The tray icon "main" and its menu: Start, Pause, Stop, a separator, the update item, Open and
// Quit. TrayMenu keeps the handles of the items whose text or enabled flag changes after
// start-up; the icon itself is looked up by its id whenever it changes.
#include <cstdint>
#include <optional>
#include <span>

#include "framework/desktop_controls.h"
#include "core/app_error.h"

namespace vardel {

class App;

inline constexpr const char* kTrayId = "main";

// Managed state, registered by build_tray_and_menu; lives until the process ends.
struct TrayMenu {
  MenuEntryHandle start;
  MenuEntryHandle pause;
  MenuEntryHandle stop;
  std::optional<MenuEntryHandle> update;  // none when the update status gave no text
  // Refreshes come from several threads and are all shown on the UI thread; these two are
  // touched only there: a refresh is being shown, and another was asked for meanwhile.
  bool showing = false;
  bool show_again = false;
};

// The application's mark: a 256 × 256 PNG, black on transparent, used as a template image.
std::span<const std::uint8_t> tray_icon_png();
// Its variants, the same kind of image, that the icon shows while recording and while paused
// (the icon variants "recording" and "paused"), so that panels which draw no title still tell
// the recorder's state.
std::span<const std::uint8_t> tray_recording_png();
std::span<const std::uint8_t> tray_paused_png();

// Builds the items, the menu and the tray icon, registers TrayMenu and refreshes the controls.
// Needs Updates. A failure to create an item, the menu or the icon is returned (set-up fails).
// UI thread (the set-up hook).
Result<void> build_tray_and_menu(App& app);

}  // namespace vardel
