#pragma once
// The updater's settings for one run: the manifest's updater settings (endpoints, public key,
// signed versions required), the installed application folder the program runs from, and the
// test builds' overrides. Managed state, registered by the start-up before the set-up hook;
// never changed afterwards, except for the stop source, which the final exit raises to end a
// check that still runs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "updater/minisign.h"

namespace vardel {

// What a test build may replace (the driver and the WebDriver build).
struct UpdaterOverrides {
  std::optional<std::string> endpoint;
  std::optional<std::string> pubkey;
  std::optional<std::string> ca_file;
  std::optional<std::filesystem::path> app_dir;
  std::optional<std::chrono::milliseconds> unit;
  // The program in the application folder that a restart after an install runs.
  std::optional<std::string> launcher;
};

inline constexpr const char* kUpdateTarget = "linux-x86_64";
inline constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // "{{target}}" already replaced
  std::string pubkey;                  // empty: this build cannot verify anything
  std::optional<update::PublicKey> key;
  bool require_signed_version = true;
  std::optional<std::string> ca_file;
  std::filesystem::path app_dir;       // the folder the program runs from
  std::string identifier;
  std::string launcher = "vardel-recorder";
  std::chrono::milliseconds unit{1000};  // the loop's and the time-outs' time unit
  std::stop_source stop;
  // Why the application folder cannot be replaced (none when it can), found at start-up.
  std::optional<std::string> not_installable;

  // Without a usable key no update can be verified, and from a folder that cannot be replaced
  // none can be installed: the status is Disabled and nothing is sent.
  bool enabled() const { return key.has_value() && !endpoints.empty() && !not_installable; }
};

// Settings from the compiled-in manifest with the overrides applied. The application folder is
// the running executable's folder unless overridden.
UpdaterSettings updater_settings_from_manifest(const UpdaterOverrides& overrides);

}  // namespace vardel
