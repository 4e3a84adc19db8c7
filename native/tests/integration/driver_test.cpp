#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

test::ProcessResult drive(const std::string& input, std::vector<std::string> extra = {}) {
  static test::TempDir home;
  std::vector<std::string> argv{test::build_path("vardel-driver")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = test::run_process(argv, input,
                             {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}});
  r.out = test::without_controls(test::without_event(r.out, "recording://recovered"));  // it comes whenever recovery ends
  return r;
}

TEST(Driver, GetConfigPrintsExactlyTheReply) {
  auto r = drive("{\"id\":1,\"cmd\":\"get_config\",\"args\":{}}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"id\":1,\"ok\":true,\"value\":{\"backend_url\":\"http://localhost:28400\",\"gateway_url\":\"http://"
            "localhost:28401\",\"frontend_url\":\"http://localhost:25410\"}}\n");
}

TEST(Driver, OptionsOverrideTheBaseUrls) {
  auto r = drive("{\"id\":\"a\",\"cmd\":\"get_config\"}\n",
                 {"--backend", "http://127.0.0.1:5/", "--gateway", "http://127.0.0.1:6", "--frontend", " http://127.0.0.1:7// "});
  auto lines = test::lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            R"({"id":"a","ok":true,"value":{"backend_url":"http://127.0.0.1:5","gateway_url":"http://127.0.0.1:6","frontend_url":"http://127.0.0.1:7"}})");
}

TEST(Driver, RefusalsBadLinesAndBusyFlag) {
  auto r = drive(
      "{\"id\":1,\"cmd\":\"Get_Config\"}\n"
      "this is not json\n"
      "{\"id\":2,\"cmd\":\"set_ui_busy\",\"args\":{}}\n"
      "{\"id\":3,\"cmd\":\"set_ui_busy\",\"args\":{\"busy\":\"true\"}}\n"
      "{\"id\":4,\"cmd\":\"set_ui_busy\",\"args\":{\"busy\":true}}\n"
      "{\"id\":5,\"cmd\":\"hide_main_window\"}\n"
      "{\"id\":6,\"run_event\":\"close_requested\"}\n"
      "{\"id\":7,\"run_event\":\"reopen\"}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = test::lines_of(r.out);
  std::vector<std::string> expected = {
      R"({"id":1,"ok":false,"refusal":"Command Get_Config not found"})",
      R"({"ok":false,"refusal":"the line is not a JSON object"})",
      R"({"id":2,"ok":false,"refusal":"command set_ui_busy missing required key busy"})",
      R"({"id":3,"ok":false,"refusal":"invalid args `busy` for command `set_ui_busy`: invalid type: string \"true\", expected a boolean"})",
      R"({"id":4,"ok":true,"value":null})",
      R"({"host":"window.hide"})",
      R"({"id":5,"ok":true,"value":null})",
      R"({"host":"window.hide"})",
      R"({"host":"window.unminimize"})",
      R"({"host":"window.show"})",
      R"({"host":"window.focus"})",
  };
  EXPECT_EQ(lines, expected);
}

// Lines nested deeper than the reader goes are refused before anything walks them (a value
// 100,000 deep ran the stack out), and the driver goes on; a line within the bound is read. The
// refusal carries the line's id, wherever it stands in the object, so a client waiting on it
// hears; a line that is not a JSON object has none to give.
TEST(Driver, DeeplyNestedLinesAreRefusedWithTheirIdAndTheDriverGoesOn) {
  auto nested = [](std::size_t depth, const char* open, const char* close, const char* inner = "") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string deep = nested(100'000, "[", "]");
  const std::string refused = R"("ok":false,"refusal":"the line is refused: it nests arrays and objects more than 64 deep"})";
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"{\"id\":1,\"cmd\":\"get_config\",\"args\":{\"x\":" + deep + "}}", "{\"id\":1," + refused},
      {"{\"id\":2,\"cmd\":\"get_config\",\"args\":" + nested(65, "{\"a\":", "}", "null") + "}", "{\"id\":2," + refused},
      // After the deep part, a text id, and a key given twice (the last counts, as when read whole).
      {"{\"cmd\":\"get_config\",\"args\":{\"x\":" + deep + "},\"id\":\"late\"}", "{\"id\":\"late\"," + refused},
      {"{\"id\":\"first\",\"args\":" + deep + ",\"id\":-4.5}", "{\"id\":-4.5," + refused},
      // An "id" inside the arguments is not the line's.
      {"{\"cmd\":\"get_config\",\"args\":{\"id\":9,\"x\":" + deep + "}}", "{" + refused},
      // Not JSON once the deep part begins, or no object at all.
      {"{\"id\":6,\"args\":" + deep.substr(0, deep.size() - 1) + "}", "{" + refused},
      {"[{\"id\":7}," + deep + "]", "{" + refused},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += c.line + "\n";
    expected.push_back(c.answer);
  }
  // Brackets inside a string are text, not nesting.
  input += "{\"id\":3,\"cmd\":\"get_config\",\"args\":{\"t\":\"" + std::string(100, '[') + "\\\"\",\"x\":" +
           nested(62, "[", "]") + "}}\n";
  input += "{\"id\":4,\"cmd\":\"recording_status\"}\n";
  auto r = drive(input);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  auto lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), cases.size() + 2) << r.out.substr(0, 2000);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
  EXPECT_EQ(lines[cases.size()].substr(0, 20), R"({"id":3,"ok":true,"v)");
  EXPECT_EQ(lines[cases.size() + 1].substr(0, 20), R"({"id":4,"ok":true,"v)");
}

// Without a panel that shows the tray nothing would bring a hidden window back: the window is
// minimised instead, and closing it quits when nothing is going on.
TEST(Driver, WithoutATrayTheWindowIsMinimisedAndClosingQuitsWhileIdle) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  const std::string no_tray = R"({"tray_host":false})" "\n";
  const std::string busy = R"({"id":1,"cmd":"set_ui_busy","args":{"busy":true}})" "\n";
  const std::vector<Case> cases = {
      {"with a tray, closing hides",
       R"({"id":2,"run_event":"close_requested"})" "\n",
       {R"({"host":"window.hide"})"}},
      {"idle, closing quits",
       no_tray + R"({"id":2,"run_event":"close_requested"})" "\n",
       {R"({"host":"tray_host","present":false})", R"({"host":"exit","code":0})"}},
      {"busy, closing minimises",
       no_tray + busy + R"({"id":2,"run_event":"close_requested"})" "\n",
       {R"({"host":"tray_host","present":false})", R"({"id":1,"ok":true,"value":null})",
        R"({"host":"window.minimize"})"}},
      {"hiding minimises",
       no_tray + R"({"id":3,"cmd":"hide_main_window"})" "\n",
       {R"({"host":"tray_host","present":false})", R"({"host":"window.minimize"})",
        R"({"id":3,"ok":true,"value":null})"}},
      {"the tray goes while the window is hidden",
       R"({"id":3,"cmd":"hide_main_window"})" "\n" + no_tray,
       {R"({"host":"window.hide"})", R"({"id":3,"ok":true,"value":null})", R"({"host":"tray_host","present":false})",
        R"({"host":"window.minimize"})"}},
  };
  for (const auto& c : cases) {
    auto r = drive(c.input);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(test::lines_of(r.out), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vardel
