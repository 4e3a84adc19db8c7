#pragma once
// The AppBlueprint: everything the host builds the application from, assembled at start-up from
// the compiled-in constants: the manifest, the access control and the asset store. Built once
// on a start-up thread with an 8 MiB stack; immutable afterwards and read from any thread.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "framework/access_control.h"
#include "framework/assets.h"
#include "framework/page_protocol.h"

namespace vardel {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

struct WindowDefinition {
  std::string label, url, title;
  double width = 0, height = 0;
  bool center = false, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, decorations = true, drag_drop_enabled = true;
};

struct Manifest {
  std::string product_name, identifier, package_name, description;
  std::string version_text;
  SemVer version;
  std::vector<std::string> authors;
  std::vector<WindowDefinition> windows;
  Policy csp, dev_csp;
  std::string dev_url;  // checked to parse as an http(s) URL
  std::string frontend_dist;
  std::vector<std::string> icons, external_bin;
  // The icon of the windows the framework makes: kWindowIconSize square, RGBA, row by row.
  std::span<const std::uint8_t> default_window_icon;
  Json plugins = Json::object();
  bool development = false;

  // The policy of the running build.
  const Policy& policy() const { return development ? dev_csp : csp; }
  const WindowDefinition* window(const std::string& label) const;
};

inline constexpr int kWindowIconSize = 32;
// The compiled-in default window icon (icons/window-icon.rgba): 4,096 bytes.
std::span<const std::uint8_t> default_window_icon_rgba();

struct AppBlueprint {
  Manifest manifest;
  AccessControl access;
  AssetStore assets;
};

// Builds the blueprint; throws std::runtime_error when a constant does not parse.
std::shared_ptr<const AppBlueprint> build_app_blueprint(const AssetTable& table);

// Builds the blueprint on a thread with an 8 MiB stack and waits for it. When the thread cannot
// be created: fails with "unable to create thread with 8MiB stack". When building fails on the
// thread: a line on standard error and the process ends with status 101.
Result<std::shared_ptr<const AppBlueprint>> build_blueprint_on_startup_thread(const AssetTable& table);

inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;

// "1.2.3", "1.2.3-rc.1+build.5"; throws std::runtime_error on anything else.
SemVer parse_semver(const std::string& text);

}  // namespace vardel
