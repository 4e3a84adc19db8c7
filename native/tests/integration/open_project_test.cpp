// open_project and the window commands through the JSON-lines driver.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

// Runs the driver as a child process, feeds it JSON commands on standard input, one per line, and
// compares what it prints with the exact lines expected. Each run gets a temporary home of its
// own, so no state passes between tests. Lines naming the host show what the driver asked of the
// desktop, and lines with an id are its replies. Since whole outputs are compared in order, an
// extra, missing or reordered line fails a test.
test::ProcessResult drive(const std::vector<Json>& lines, std::vector<std::string> extra = {}) {
  test::TempDir home;
  std::string input;
  for (const auto& l : lines) input += l.dump() + "\n";
  std::vector<std::string> argv{test::build_path("vardel-driver"), "--frontend", "http://127.0.0.1:7//"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = test::run_process(argv, input, {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}});
  r.out = test::without_event(r.out, "recording://recovered");  // it comes whenever recovery ends
  return r;
}

// The address is taken as Json rather than a string so that a test can also send a value of the
// wrong type, as call(3, 5) does.
Json call(int id, const Json& url) { return {{"id", id}, {"cmd", "open_project"}, {"args", {{"projectUrl", url}}}}; }

TEST(OpenProject, OnlyProjectPagesOfTheWebApplicationAreOpened) {
  // One slash before "projects", though drive passes a frontend ending in two: the opened cases
  // hold only if the surplus slashes are dropped.
  const std::string base = "http://127.0.0.1:7/projects/";
  struct Case {
    std::string url;
    bool opened;
  };
  // A hex escape takes in every hex digit after it, so the letter following one here must lie
  // outside a to f, as q and t do.
  const std::vector<Case> cases = {
      {base + "p-123", true},
      {base + "p?tab=clicks&x=%20y#top", true},  // query text included, opened unchanged
      {base + "\xC3\xA9t\xC3\xA9", true},
      {base, false},                                 // exactly the prefix
      {"http://127.0.0.1:7/Projects/p", false},      // letter case of the prefix
      {"HTTP://127.0.0.1:7/projects/p", false},
      {"http://127.0.0.1:7/projectsp", false},
      {"http://127.0.0.1:7//projects/p", false},
      {"https://example.com/projects/p", false},
      {" " + base + "p", false},
      {base + "p q", false},
      {base + "p\tq", false},
      {base + "p\nq", false},
      {base + "p\x7fq", false},                       // DEL
      {base + "p\xC2\x85q", false},                   // U+0085: control and white space
      {base + "p\xC2\x9bq", false},                   // U+009B: C1 control
      {base + "p\xC2\xA0q", false},                   // no-break space
      {base + "p\xE2\x80\xA8q", false},               // line separator
      {base + "p\xE3\x80\x80q", false},               // ideographic space
  };
  std::vector<Json> input;
  // The id is the case's index, which ties each reply to its row.
  for (std::size_t i = 0; i < cases.size(); ++i) input.push_back(call(static_cast<int>(i), cases[i].url));
  auto r = drive(input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // An opened address gives two lines, the host request and then the reply; a refused one gives
    // only the reply, so a browser request for it would fail the comparison.
    if (cases[i].opened) {
      expected.push_back(Json{{"host", "open_url"}, {"url", cases[i].url}}.dump());
      expected.push_back(Json{{"id", i}, {"ok", true}, {"value", nullptr}}.dump());
    } else {
      expected.push_back(
          Json{{"id", i}, {"ok", false}, {"error", {{"code", "rejected"}, {"message", "Vardel refused the request."}}}}
              .dump());
    }
  }
  EXPECT_EQ(test::lines_of(r.out), expected);
}

TEST(OpenProject, BrowserFailureAndBadArguments) {
  // Only the first call gets as far as the host. The other two are turned down for their
  // arguments, with a refusal text in place of an error object, and the exit code is still 0.
  auto r = drive({call(1, "http://127.0.0.1:7/projects/p"),
                  {{"id", 2}, {"cmd", "open_project"}, {"args", Json::object()}},
                  call(3, 5)},
                 {"--fail-open-url"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> expected = {
      R"({"host":"open_url","url":"http://127.0.0.1:7/projects/p"})",
      R"({"id":1,"ok":false,"error":{"code":"browser_failed","message":"Your browser did not open. Open the address shown yourself."}})",
      R"({"id":2,"ok":false,"refusal":"command open_project missing required key projectUrl"})",
      R"({"id":3,"ok":false,"refusal":"invalid args `projectUrl` for command `open_project`: invalid type: integer `5`, expected a string"})",
  };
  EXPECT_EQ(test::lines_of(r.out), expected);
}

TEST(WindowCommands, HideAndShowReachTheHost) {
  auto r = drive({{{"id", 1}, {"cmd", "hide_main_window"}}, {{"id", 2}, {"cmd", "show_main_window"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Showing takes three host steps in this order, and each reply follows the last step of its
  // command.
  std::vector<std::string> expected = {
      R"({"host":"window.hide"})",        R"({"id":1,"ok":true,"value":null})",
      R"({"host":"window.unminimize"})", R"({"host":"window.show"})",
      R"({"host":"window.focus"})",      R"({"id":2,"ok":true,"value":null})",
  };
  EXPECT_EQ(test::lines_of(r.out), expected);
}

}  // namespace
}  // namespace vardel
