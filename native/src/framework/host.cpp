/*
 * Supplies the default answers for hosts without a toolkit of their own: each monitor query reads
 * RandR afresh and passes a read error on, and sidecars are started through the POSIX
 * implementation.
 */
#include "framework/host.h"

#include "framework/posix/posix_sidecar.h"
#include "framework/x11/xrandr_monitors.h"

namespace vardel {

namespace {
Monitor from_randr(const RandrMonitor& m) { return {m.name, m.x, m.y, m.width, m.height, 1.0}; }
}  // namespace

Result<std::vector<Monitor>> Host::monitors() {
  auto screen = read_randr_monitors();
  if (!screen) return screen.error();
  std::vector<Monitor> out;
  for (const auto& m : screen->monitors) out.push_back(from_randr(m));
  return out;
}

Result<std::optional<Monitor>> Host::primary_monitor() {
  auto screen = read_randr_monitors();
  if (!screen) return screen.error();
  for (const auto& m : screen->monitors)
    if (m.primary) return std::optional<Monitor>(from_randr(m));
  // No monitors is a success with an empty value, distinct from a failed read; otherwise the first
  // one stands in for an unmarked primary.
  if (screen->monitors.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(from_randr(screen->monitors.front()));
}

std::shared_ptr<Sidecar> Host::make_sidecar(std::optional<std::filesystem::path> dir) {
  return std::make_shared<PosixSidecar>(dir ? *dir : executable_dir());
}

}  // namespace vardel
