#pragma once
// The page protocol (vardel://localhost/): how one request of the web view is answered from the
// asset store. Pure logic, no web view: the GTK host hands it the request's path and sends
// back what it returns.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "framework/assets.h"

namespace vardel {

inline constexpr const char* kPageScheme = "vardel";
inline constexpr const char* kPageOrigin = "vardel://localhost";

// A content security policy: directive name and its space-separated sources, in manifest order.
using Policy = std::vector<std::pair<std::string, std::string>>;

struct PageResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string key;  // the stored path that was served
};

// Answers a request for `path` (the URI's path, still percent-encoded). Fails with
// "asset not found: {path}" when not even "/index.html" is stored.
Result<PageResponse> serve_page_request(const AssetStore& store, const Policy& policy, std::string_view path);

// The header value for an HTML page: the policy with "script-src" made of its own sources
// followed by the hashes. Directives as "name sources", separated by "; ".
std::string policy_header(const Policy& policy, const std::vector<std::string>& script_hashes);

// Percent-decodes; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);

// The MIME type served for a path, by its extension.
std::string mime_type_for(std::string_view path);

}  // namespace vardel
