#pragma once
// AppConfig: the three base URLs fixed at build time. Never changed after start-up.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vardel {

struct AppConfig {
  std::string backend_url;   // backend API
  std::string gateway_url;   // upload gateway
  std::string frontend_url;  // web application: project and sign-in links

  // From the compiled-in build settings; each override (the driver's options) replaces the
  // build setting before cleaning.
  static AppConfig from_build(std::optional<std::string> backend = std::nullopt,
                              std::optional<std::string> gateway = std::nullopt,
                              std::optional<std::string> frontend = std::nullopt);
};

inline constexpr const char* kDefaultBackendUrl = "http://localhost:28400";
inline constexpr const char* kDefaultGatewayUrl = "http://localhost:28401";
inline constexpr const char* kDefaultFrontendUrl = "http://localhost:25410";

// The value trimmed of Unicode white space when present and not blank, else the fallback;
// then every trailing "/" removed.
std::string endpoint_or_default(std::optional<std::string_view> value, std::string_view fallback);

// Removes every trailing "/".
std::string trim_trailing_slashes(std::string_view s);

Json config_json(const AppConfig& c);

}  // namespace vardel
