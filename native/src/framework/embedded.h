#pragma once
// The compiled-in constants: the manifest (native/app.json), the resolved access-control table
// (native/capabilities with the framework's permission sets) and the page's asset table (the
// page build, brotli-compressed). All of it is written by the build-time generator
// (tools/embed) into one generated source; nothing here is read from disk at run time.
#include <cstddef>
#include <span>
#include <string_view>

namespace vardel {

struct EmbeddedWindow {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  double width;
  double height;
  bool center;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool visible;
  bool focus;
  bool decorations;
  bool drag_drop_enabled;
};

struct EmbeddedDirective {
  std::string_view name;
  std::string_view sources;  // space-separated
};

struct EmbeddedManifest {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
  std::span<const std::string_view> authors;
  std::span<const EmbeddedWindow> windows;
  std::span<const EmbeddedDirective> csp;      // shipped build
  std::span<const EmbeddedDirective> dev_csp;  // development build
  std::string_view dev_url;
  std::string_view frontend_dist;
  std::span<const std::string_view> icons;
  std::span<const std::string_view> external_bin;
  std::string_view plugins_json;  // plugin settings by plugin name, as JSON text
  bool development;               // a development build: the page comes from dev_url
};

// One resolved grant of a framework command ("plugin:{facility}|{command}").
struct EmbeddedGrant {
  std::string_view command;
  std::span<const std::string_view> windows;   // window-label patterns
  std::span<const std::string_view> webviews;  // web-view-label patterns
  bool local;                                  // only the application's own pages
};

struct EmbeddedAsset {
  std::string_view path;    // begins with "/"
  std::string_view stored;  // a complete brotli stream
  std::size_t size;         // uncompressed size in bytes
};

struct EmbeddedHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;  // 'sha256-…'
};

struct EmbeddedPageHashes {
  std::string_view page;  // path of an HTML page
  std::span<const EmbeddedHash> hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> entries;
  std::span<const EmbeddedHash> global_hashes;  // apply to every page, in path order
  std::span<const EmbeddedPageHashes> pages;
};

const EmbeddedManifest& embedded_manifest();
std::span<const EmbeddedGrant> embedded_grants();
AssetTable embedded_asset_table();

}  // namespace vardel
