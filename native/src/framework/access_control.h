#pragma once
// The page access control: which commands a page may call. The table is compiled in, already
// resolved (framework/embedded.h). Pure logic: the GTK bridge asks it with the labels of the
// calling window and web view and the origin of the frame that made the request, as the web
// engine states it, never with anything the page says about itself.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/embedded.h"

namespace vardel {

struct CommandGrant {
  bool local = true;                  // only the application's own pages (no remote pattern)
  std::vector<std::string> windows;   // window-label patterns (globs)
  std::vector<std::string> webviews;  // web-view-label patterns
};

// Where the calling page comes from, as read from the web view.
struct PageOrigin {
  bool local = false;
  std::string url;
};

// Local: served by the page protocol (vardel://localhost), or, in a development build only,
// from the development server's origin.
PageOrigin classify_page(std::string_view current_url, bool development, std::string_view dev_url);
// The same for the origin of the document that made a request (its Origin header: an origin
// exactly, or "null" for a sandboxed frame); no header is not local.
PageOrigin classify_origin(std::optional<std::string_view> origin, bool development, std::string_view dev_url);

struct AccessDecision {
  bool accepted = false;
  std::vector<CommandGrant> grants;  // the matching grants of a framework command
  std::string refusal;               // "Command {} not allowed by ACL"
};

class AccessControl {
 public:
  AccessControl() = default;
  explicit AccessControl(std::span<const EmbeddedGrant> grants);

  AccessDecision check(std::string_view command, std::string_view window_label, std::string_view webview_label,
                       const PageOrigin& origin) const;

  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& granted() const { return granted_; }
  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& denied() const { return denied_; }
  // Whether the application declared a command manifest of its own (it does not).
  bool has_app_manifest() const { return false; }

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_;
};

std::string acl_refusal(std::string_view command);

// A label pattern: "*" any run, "?" one character, everything else literally.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace vardel
