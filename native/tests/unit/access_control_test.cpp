/*
 * Checks the rules that decide which commands a window may call. The tests share one table built
 * from the embedded grants and look at it from two sides: its contents, counted per facility, and
 * its answers for a command, a window label and a page origin. Page addresses are first turned
 * into an origin by classify_page, while classify_origin does the same for a bare origin string.
 * Label patterns are tested on their own at the end.
 */
#include <gtest/gtest.h>

#include <map>

#include "framework/access_control.h"

namespace vardel {
namespace {

// Built on first use and then shared; the tests only read it, so their order does not matter.
const AccessControl& table() {
  static const AccessControl acl(embedded_grants());
  return acl;
}

// Any grant added or dropped has to be matched here, both in the total and in its facility's
// count.
TEST(AccessControl, TheMainWindowIsGrantedExactlyCoreDefault) {
  const auto& granted = table().granted();
  EXPECT_EQ(granted.size(), 92u);
  EXPECT_TRUE(table().denied().empty());
  EXPECT_FALSE(table().has_app_manifest());
  std::map<std::string, int> per_facility;
  for (const auto& [name, grants] : granted) {
    // rfind with position 0 can only match at the start, so this is a prefix test. The substr
    // below relies on it.
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    // For "plugin:window|is_visible" the bar is at 13, so 13 - 7 = 6 characters from position 7
    // give "window".
    per_facility[name.substr(7, name.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  // These counts add up to the 92 above. Comparing whole maps also catches a facility that is not
  // listed here.
  std::map<std::string, int> expected = {{"app", 8},   {"event", 4},     {"image", 5}, {"menu", 22},    {"path", 8},
                                         {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_facility, expected);
  for (const char* query : {"plugin:window|is_visible", "plugin:window|internal_toggle_maximize",
                            "plugin:app|framework_version", "plugin:menu|set_as_help_menu_for_nsapp"})
    EXPECT_TRUE(granted.count(query)) << query;
}

TEST(AccessControl, Decisions) {
  const std::string page = "vardel://localhost/index.html";
  struct Case {
    std::string command, window, url;
    bool development, accepted;
  };
  // Most rows change one thing from an accepted call: the command, the label (compared with case)
  // or the page. The program's own commands skip the grant lookup but still need a local page,
  // which is why "settings" may ask for recording_status but not for plugin:event|listen.
  const std::vector<Case> cases = {
      {"plugin:event|listen", "main", page, false, true},
      {"plugin:event|unlisten", "main", "vardel://localhost/", false, true},
      {"plugin:window|is_focused", "main", page, false, true},
      {"plugin:opener|open_url", "main", page, false, false},
      {"plugin:shell|open", "main", page, false, false},
      {"plugin:notification|is_permission_granted", "main", page, false, false},
      {"plugin:window|show", "main", page, false, false},         // not a query: never granted
      {"plugin:nosuch|thing", "main", page, false, false},        // no facility knows it
      {"plugin:event|listen", "settings", page, false, false},    // another window gets nothing
      {"plugin:event|listen", "Main", page, false, false},
      {"plugin:event|listen", "main", "https://example.com/", false, false},
      {"recording_status", "main", page, false, true},            // the program's own: no grant needed
      {"recording_status", "settings", page, false, true},
      {"recording_status", "main", "https://example.com/", false, false},
      {"recording_status", "main", "vardel://localhost.example.com/", false, false},
      {"recording_status", "main", "", false, false},
      {"recording_status", "main", "about:blank", false, false},
      {"recording_status", "main", "http://localhost:25412/", false, false},  // dev server: shipped build
      {"recording_status", "main", "http://localhost:25412/", true, true},    // dev server: development build
      {"plugin:event|listen", "main", "http://localhost:25412/x", true, true},
      {"recording_status", "main", "http://localhost:25413/", true, false},
  };
  for (const auto& c : cases) {
    // The development flag alone decides whether the dev server's address counts as local, and
    // only with the same port: 25412 passes, 25413 does not.
    PageOrigin origin = classify_page(c.url, c.development, "http://localhost:25412/");
    AccessDecision d = table().check(c.command, c.window, c.window, origin);
    EXPECT_EQ(d.accepted, c.accepted) << c.command << " from " << c.window << " at " << c.url;
    if (!c.accepted) {
      // The text is the same for each cause of refusal, so a page cannot tell a missing grant from
      // a wrong window or origin.
      EXPECT_EQ(d.refusal, "Command " + c.command + " not allowed by ACL");
    } else if (c.command.starts_with("plugin:")) {
      // Just the one matching grant is reported. The program's own commands are left out here
      // because they are accepted without one.
      EXPECT_EQ(d.grants.size(), 1u);
    }
  }
}

TEST(AccessControl, OnlyThePagesOwnOriginIsLocal) {
  struct Case {
    std::optional<std::string> origin;
    bool development, local;
  };
  // An origin is scheme, host and port without a path, so the trailing slash alone makes a value
  // fail, while letter case does not matter. The text "null" and a missing origin are separate
  // inputs, and both are refused, in development too for "null".
  const std::vector<Case> cases = {
      {"vardel://localhost", false, true},
      {"VARDEL://LOCALHOST", false, true},
      {"null", false, false},  // a sandboxed frame, whatever page holds it
      {std::nullopt, false, false},
      {"", false, false},
      {"vardel://localhost.example.com", false, false},
      {"vardel://localhost/", false, false},  // not an origin
      {"https://example.com", false, false},
      {"http://localhost:25412", false, false},  // dev server: shipped build
      {"http://localhost:25412", true, true},    // dev server: development build
      {"null", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_origin(c.origin, c.development, "http://localhost:25412/").local, c.local)
        << c.origin.value_or("(none)") << (c.development ? " in development" : "");
}

// A pattern has to cover the whole label: "*" stands for any run of characters, even an empty one,
// and "?" for exactly one, so "m?in" needs four characters and "min" fails.
TEST(AccessControl, LabelPatterns) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_FALSE(label_matches("main", "mai"));
  EXPECT_TRUE(label_matches("ma*", "main"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_TRUE(label_matches("m?in", "main"));
  EXPECT_FALSE(label_matches("m?in", "min"));
}

}  // namespace
}  // namespace vardel
