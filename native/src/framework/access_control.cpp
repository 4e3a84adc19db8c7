/*
 * Decides whether a page may call a command. The constructor copies the embedded grants into a
 * table by command name; classify_page or classify_origin first reduces the caller's address to
 * local or not, and check combines that with the table and the window and web view labels.
 * Commands with the "plugin:" prefix need a matching grant, the others only a local page. A
 * refusal carries its message in the decision.
 */
#include "framework/access_control.h"

#include "framework/page_protocol.h"

namespace vardel {

namespace {

// scheme://host[:port] of an absolute URL, lower-cased scheme and host; empty when it has none.
std::string origin_of(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string out(url.substr(0, colon + 3 + (end == std::string_view::npos ? rest.size() : end)));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool label_matches(std::string_view p, std::string_view s) {
  // star and mark remember the last "*" and where its run ends. On a mismatch the run grows by one
  // character and matching resumes after the star: "*b" on "abb" lets the star take "a", then
  // "ab", before the final b fits. Earlier stars need no second try.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Text is used up here, so the pattern fits only if nothing but stars was left of it.
  return pi == p.size();
}

PageOrigin classify_page(std::string_view current_url, bool development, std::string_view dev_url) {
  PageOrigin o;
  o.url = std::string(current_url);
  std::string origin = origin_of(current_url);
  // Without the check for empty, a page with no origin, such as about:blank, would equal a
  // development URL that has none either.
  o.local = origin == kPageOrigin || (development && !origin.empty() && origin == origin_of(dev_url));
  return o;
}

PageOrigin classify_origin(std::optional<std::string_view> origin, bool development, std::string_view dev_url) {
  PageOrigin o;
  if (!origin) return o;
  o.url = std::string(*origin);
  std::string lowered = o.url;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Compared whole, not cut by origin_of, as the header is already a bare origin. "null" has no
  // "://" and so cannot equal the development origin.
  o.local = lowered == kPageOrigin || (development && !lowered.empty() && lowered == origin_of(dev_url));
  return o;
}

std::string acl_refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

AccessControl::AccessControl(std::span<const EmbeddedGrant> grants) {
  for (const auto& g : grants) {
    CommandGrant cg;
    cg.local = g.local;
    for (auto w : g.windows) cg.windows.emplace_back(w);
    for (auto w : g.webviews) cg.webviews.emplace_back(w);
    // A command listed several times keeps all its grants, in table order.
    granted_[std::string(g.command)].push_back(std::move(cg));
  }
}

AccessDecision AccessControl::check(std::string_view command, std::string_view window_label,
                                    std::string_view webview_label, const PageOrigin& origin) const {
  AccessDecision d;
  if (command.substr(0, 7) != "plugin:") {
    // The program's own commands: no grant needed from the application's own pages.
    d.accepted = origin.local;
  } else if (auto it = granted_.find(command); it != granted_.end()) {
    for (const auto& g : it->second) {
      bool window_ok = false;
      // One fitting pattern is enough, from the window list or the web view list; a grant with
      // both lists empty fits nothing.
      for (const auto& p : g.windows) window_ok = window_ok || label_matches(p, window_label);
      for (const auto& p : g.webviews) window_ok = window_ok || label_matches(p, webview_label);
      // Every grant of this program covers local pages only.
      if (window_ok && g.local && origin.local) d.grants.push_back(g);
    }
    // Grants collected above are handed on in the decision; a command absent from the table leaves
    // accepted false.
    d.accepted = !d.grants.empty();
  }
  if (!d.accepted) d.refusal = acl_refusal(command);
  return d;
}

}  // namespace vardel
