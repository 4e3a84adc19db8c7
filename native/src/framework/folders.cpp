/*
 * Builds the per-user paths from variables looked up through env_ anew at each call, and only
 * composes them: no folder is created or checked for existence.
 */
#include "framework/folders.h"

#include <cstdlib>

namespace vardel {

Folders::Folders()
    : env_([](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        // A std::string must not be built from the null of an unset variable.
        if (!v) return std::nullopt;
        return std::string(v);
      }) {}

std::optional<std::filesystem::path> Folders::base(const char* xdg_var, const char* home_rel) const {
  // XDG base directories count only when absolute, as the XDG rules say.
  if (auto xdg = env_(xdg_var); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg) / kAppIdentifier;
  // An empty or relative override lands here too: XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share/io.vardel.recorder.
  auto home = env_("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return std::filesystem::path(*home) / home_rel / kAppIdentifier;
}

std::optional<std::filesystem::path> Folders::data_dir() const { return base("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> Folders::log_dir() const { return base("XDG_STATE_HOME", ".local/state"); }

}  // namespace vardel
