/*
 * Turns a request path into a stored asset and its response headers. The path is trimmed and
 * decoded, then tried as a series of keys; the first key found decides the MIME type and whether
 * the content security policy is sent.
 */
#include "framework/page_protocol.h"

#include <algorithm>

#include "core/utf8.h"
#include "framework/host.h"

namespace vardel {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Decodes all escapes to bytes before checking UTF-8, because one character may span several:
// "%C3%A9" is valid only as a pair.
std::string percent_decode_lossy(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape cut short or without two hex digits, such as "%4" at the end or "%zz", stays as
    // literal text.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t start = i;
    // The loop ends only if utf8_next moves i forward on invalid bytes too.
    if (utf8_next(bytes, i)) out.append(bytes, start, i - start);
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

std::string mime_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  // Only the last segment counts, so the dot in "/v1.2/readme" gives no extension.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string policy_header(const Policy& policy, const std::vector<std::string>& script_hashes) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    std::string value = sources;
    // Hashes join an existing script-src only; a policy without that directive gets none.
    if (name == "script-src")
      for (const auto& h : script_hashes) value += (value.empty() ? "" : " ") + h;
    if (!out.empty()) out += "; ";
    out += name + " " + value;
  }
  return out;
}

Result<PageResponse> serve_page_request(const AssetStore& store, const Policy& policy, std::string_view raw_path) {
  std::string_view trimmed = raw_path;
  // Trimmed before decoding, so a final "%2F" is kept. A bare "/" becomes empty and selects
  // index.html.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode_lossy(trimmed);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  const std::string key = "/" + path;

  std::string found_key;
  std::optional<std::string> body;
  // The order sets precedence: "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then the
  // start page, so an unknown path is answered with that page and status 200.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    body = store.get(candidate);
    if (body) {
      found_key = candidate;
      break;
    }
  }
  if (!body) return framework_error("asset not found: " + path);

  PageResponse r;
  r.key = found_key;
  // Taken from the key found, not the request: "/docs" served from "/docs.html" must be text/html.
  r.mime = mime_type_for(found_key);
  r.body = std::move(*body);
  if (ends_with(found_key, ".html"))
    r.headers.emplace_back("Content-Security-Policy", policy_header(policy, store.hashes_for_page(found_key)));
  r.headers.emplace_back("Access-Control-Allow-Origin", kPageOrigin);
  return r;
}

}  // namespace vardel
