/*
 * Builds the updater's settings from the manifest compiled into the program, then lets the
 * overrides replace single values. A manifest value that is absent or of the wrong type is passed
 * over, so its field keeps the default.
 */
#include "updater/updater_settings.h"

#include "framework/embedded.h"
#include "core/json.h"

namespace vardel {

namespace {

// Each search starts again from the front, which ends only because kUpdateTarget does not itself
// contain the placeholder: "a/{{target}}/b" becomes "a/linux-x86_64/b".
std::string with_target(std::string url) {
  const std::string placeholder = "{{target}}";
  for (auto at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder))
    url.replace(at, placeholder.size(), kUpdateTarget);
  return url;
}

}  // namespace

UpdaterSettings updater_settings_from_manifest(const UpdaterOverrides& o) {
  UpdaterSettings s;
  const EmbeddedManifest& m = embedded_manifest();
  s.identifier = std::string(m.identifier);
  // The false turns parse exceptions off: malformed text gives a discarded value, which fails
  // is_object() below.
  Json plugins = Json::parse(m.plugins_json, nullptr, false);
  if (plugins.is_object() && plugins.contains("updater") && plugins["updater"].is_object()) {
    const Json& u = plugins["updater"];
    if (u.contains("endpoints") && u["endpoints"].is_array())
      for (const auto& e : u["endpoints"])
        if (e.is_string() && !e.get<std::string>().empty()) s.endpoints.push_back(with_target(e.get<std::string>()));
    if (u.contains("pubkey") && u["pubkey"].is_string()) s.pubkey = u["pubkey"].get<std::string>();
    if (u.contains("requireSignedVersion") && u["requireSignedVersion"].is_boolean())
      s.require_signed_version = u["requireSignedVersion"].get<bool>();
  }
  if (o.endpoint) s.endpoints = {with_target(*o.endpoint)};
  if (o.pubkey) s.pubkey = *o.pubkey;
  s.ca_file = o.ca_file;
  if (o.unit) s.unit = *o.unit;
  if (o.launcher) s.launcher = *o.launcher;
  // Parsed after the overrides, so that key always belongs to the final pubkey. A text that does
  // not parse leaves key empty, and enabled() is then false.
  if (!s.pubkey.empty())
    if (auto key = update::parse_public_key(s.pubkey)) s.key = *key;
  std::error_code ec;
  if (o.app_dir) s.app_dir = std::filesystem::absolute(*o.app_dir, ec);
  else s.app_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  return s;
}

}  // namespace vardel
