/*
 * Turns a recorder phase and a recorded time into the wording of the tray and the main window.
 * tray_look builds its texts with elapsed_text, and window_title takes its lead from tray_look, so
 * both show the same text for a phase. Nothing is kept between calls.
 */
#include "controls/tray_texts.h"

#include <cstdio>

namespace vardel {

std::string elapsed_text(std::uint64_t ms) {
  // Minutes and seconds are reduced to 0..59, the hours are not: 3'661'000 ms gives 1, 1 and 1,
  // shown as "1:01:01".
  const std::uint64_t hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1'000 % 60;
  char buf[48];
  if (ms <= 3'599'999)
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(seconds));
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                  static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
  return buf;
}

TrayLook tray_look(RecorderPhase phase, std::uint64_t elapsed_ms, bool size_warning) {
  const std::string product = kProductName;
  // Starts with a space because it is joined on after the tooltip's full stop.
  const std::string hint = size_warning ? " Approaching the upload limit (500 MB)." : "";
  switch (phase) {
    case RecorderPhase::Recording:
      return {"● " + elapsed_text(elapsed_ms), product + ": recording " + elapsed_text(elapsed_ms) + "." + hint + " Middle-click to stop.",
              "recording"};
    case RecorderPhase::Paused:
      return {"❚❚ " + elapsed_text(elapsed_ms), product + ": paused at " + elapsed_text(elapsed_ms) + "." + hint, "paused"};
    case RecorderPhase::Stopping:
      // The recording is still being finished.
      return {"Stopping…", product + ": stopping…", "recording"};
    case RecorderPhase::Idle:
    case RecorderPhase::Starting:
      break;
  }
  return {std::nullopt, product, std::nullopt};
}

std::string window_title(RecorderPhase phase, std::uint64_t elapsed_ms, bool tray_shown) {
  const std::string product = kProductName;
  if (tray_shown) return product;
  // The size warning changes only the tooltip, so false will do for a title.
  auto title = tray_look(phase, elapsed_ms, false).title;
  return title ? *title + " – " + product : product;
}

}  // namespace vardel
