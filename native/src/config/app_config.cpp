/*
 * Settles the three base URLs from overrides and compiled-in settings, and renders them as JSON.
 * An override replaces the build setting before any cleaning, so a blank override leads to the
 * default address and not back to the build setting.
 */
#include "config/app_config.h"

#include "config/build_settings.h"
#include "core/utf8.h"

namespace vardel {

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string endpoint_or_default(std::optional<std::string_view> value, std::string_view fallback) {
  std::string_view candidate = fallback;
  if (value) {
    std::string_view trimmed = trim_unicode_white_space(*value);
    if (!trimmed.empty()) candidate = trimmed;
  }
  return trim_trailing_slashes(candidate);
}

AppConfig AppConfig::from_build(std::optional<std::string> backend, std::optional<std::string> gateway,
                                std::optional<std::string> frontend) {
  auto pick = [](const std::optional<std::string>& over, std::optional<std::string_view> built) {
    // The view points into from_build's own parameter, which outlives the call that copies it into
    // a string.
    return over ? std::optional<std::string_view>(*over) : built;
  };
  return AppConfig{
      endpoint_or_default(pick(backend, build_settings::kBackendUrl), kDefaultBackendUrl),
      endpoint_or_default(pick(gateway, build_settings::kGatewayUrl), kDefaultGatewayUrl),
      endpoint_or_default(pick(frontend, build_settings::kFrontendUrl), kDefaultFrontendUrl),
  };
}

Json config_json(const AppConfig& c) {
  Json j = Json::object();
  j["backend_url"] = c.backend_url;
  j["gateway_url"] = c.gateway_url;
  j["frontend_url"] = c.frontend_url;
  return j;
}

}  // namespace vardel
