#pragma once
// What the tray icon shows for a state of the recorder: its title, tooltip and icon, and the
// elapsed text they carry.
#include <cstdint>
#include <optional>
#include <string>

#include "recording/recorder.h"

namespace vardel {

inline constexpr const char* kProductName = "Vardel Recorder";

// The recorded time: "mm:ss" up to 59:59, then "h:mm:ss" (the hours without a leading zero).
std::string elapsed_text(std::uint64_t elapsed_ms);

struct TrayLook {
  std::optional<std::string> title;  // none: no title shown
  std::string tooltip;
  std::optional<std::string> icon;  // the icon variant ("recording", "paused"); none: the mark
};

// The title, tooltip and icon for a phase, the recorded time and the size warning.
TrayLook tray_look(RecorderPhase phase, std::uint64_t elapsed_ms, bool size_warning);

// The main window's title: the product name, led by the tray's title ("● 01:05 – Vardel
// Recorder") while no tray shows it.
std::string window_title(RecorderPhase phase, std::uint64_t elapsed_ms, bool tray_shown);

}  // namespace vardel
