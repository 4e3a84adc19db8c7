/*
 * Checks how a URL setting is cleaned or replaced by its default. A table drives
 * endpoint_or_default through absent, blank and decorated input, then AppConfig::from_build is
 * held to the same treatment for three settings, each with its own default. The last check pins
 * the JSON text of those defaults.
 */
#include <gtest/gtest.h>

#include "config/app_config.h"

namespace vardel {
namespace {

struct EndpointCase {
  const char* name;
  std::optional<std::string> value;
  std::string fallback;
  std::string expected;
};

TEST(EndpointOrDefault, CleansTheSettingOrFallsBack) {
  const std::vector<EndpointCase> cases = {
      {"absent", std::nullopt, "http://localhost:28400", "http://localhost:28400"},
      {"empty", "", "http://localhost:28400", "http://localhost:28400"},
      {"only spaces", "   ", "http://localhost:28401", "http://localhost:28401"},
      {"spaces and one slash", "  https://api.example.test/  ", "x", "https://api.example.test"},
      {"many slashes", "https://api.example.test///", "x", "https://api.example.test"},
      {"only slashes is not blank", "///", "http://fallback", ""},
      {"tabs and line feeds", "\t\nhttps://a.test\r\n", "x", "https://a.test"},
      {"no-break and ideographic spaces", "\xC2\xA0https://a.test\xE3\x80\x80", "x", "https://a.test"},
      {"line separator and NEL", "\xE2\x80\xA8https://a.test/\xC2\x85", "x", "https://a.test"},
      {"blank of unicode spaces", "\xE2\x80\x83\xE2\x80\x8A", "http://fb/", "http://fb"},
      {"fallback slashes removed, not trimmed", std::nullopt, " http://fb// ", " http://fb// "},
      {"fallback trailing slashes", std::nullopt, "http://fb//", "http://fb"},
      {"inner space kept", "https://a.test/x y/", "x", "https://a.test/x y"},
      {"zero-width space is not white space", "\xE2\x80\x8Bhttps://a.test", "x", "\xE2\x80\x8Bhttps://a.test"},
      {"space after slash", "https://a.test/ ", "x", "https://a.test"},
  };
  for (const auto& c : cases) {
    // The view borrows the string held in the case, which outlives the call; an absent value stays
    // nullopt.
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(endpoint_or_default(v, c.fallback), c.expected) << c.name;
  }
}

TEST(AppConfig, DefaultsAndOverrides) {
  auto c = AppConfig::from_build();
  EXPECT_EQ(c.backend_url, "http://localhost:28400");
  EXPECT_EQ(c.gateway_url, "http://localhost:28401");
  EXPECT_EQ(c.frontend_url, "http://localhost:25410");
  auto o = AppConfig::from_build(" http://127.0.0.1:9/ ", std::nullopt, "  ");
  EXPECT_EQ(o.backend_url, "http://127.0.0.1:9");
  EXPECT_EQ(o.gateway_url, "http://localhost:28401");
  EXPECT_EQ(o.frontend_url, "http://localhost:25410");
  // Key order counts: backend, gateway, frontend is not alphabetical, so sorted output would fail.
  EXPECT_EQ(config_json(c).dump(),
            R"({"backend_url":"http://localhost:28400","gateway_url":"http://localhost:28401","frontend_url":"http://localhost:25410"})");
}

}  // namespace
}  // namespace vardel
