// The recorder's and the permissions' commands through the JSON-lines driver.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

std::vector<std::string> drive(const std::string& input, std::map<std::string, std::string> env = {},
                               std::vector<std::string> extra = {}) {
  static test::TempDir home;
  env.emplace("HOME", home.path().string());
  env.emplace("XDG_DATA_HOME", "");
  env.emplace("XDG_STATE_HOME", "");
  std::vector<std::string> argv{test::build_path("vardel-driver")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Start-up recovery reports its end whenever it gets there; these tests look at the replies.
  return test::lines_of(test::without_event(test::run_process(argv, input, env).out, "recording://recovered"));
}

TEST(RecorderCommands, PermissionsOfTheRealServers) {
  auto out = drive(
      "{\"id\":1,\"cmd\":\"check_permissions\"}\n"
      "{\"id\":2,\"cmd\":\"request_permission\",\"args\":{\"kind\":{\"screen\":null}}}\n");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"id":1,"ok":true,"value":{"screen":"granted","microphone":"granted","input_monitoring":"granted"}})");
  EXPECT_EQ(out[1], R"({"id":2,"ok":true,"value":{"screen":"granted","microphone":"granted","input_monitoring":"granted"}})");
  // Without an X display or a sound server.
  auto none = drive("{\"id\":1,\"cmd\":\"check_permissions\"}\n", {{"DISPLAY", ":7777"}, {"PULSE_SERVER", "unix:/nonexistent"}});
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none[0], R"({"id":1,"ok":true,"value":{"screen":"denied","microphone":"unknown","input_monitoring":"denied"}})");
}

TEST(RecorderCommands, PermissionKindRefusals) {
  auto out = drive(
      "{\"id\":1,\"cmd\":\"request_permission\",\"args\":{\"kind\":\"camera\"}}\n"
      "{\"id\":2,\"cmd\":\"request_permission\",\"args\":{\"kind\":5}}\n"
      "{\"id\":3,\"cmd\":\"request_permission\",\"args\":{\"kind\":{\"screen\":null,\"microphone\":null}}}\n"
      "{\"id\":4,\"cmd\":\"request_permission\",\"args\":{}}\n"
      "{\"id\":5,\"cmd\":\"open_permission_settings\",\"args\":{\"kind\":\"input_monitoring\"}}\n");
  std::vector<std::string> expected = {
      R"({"id":1,"ok":false,"refusal":"invalid args `kind` for command `request_permission`: unknown variant `camera`, expected one of `screen`, `microphone`, `input_monitoring`"})",
      R"({"id":2,"ok":false,"refusal":"invalid args `kind` for command `request_permission`: invalid type: integer `5`, expected enum PermissionKind"})",
      R"({"id":3,"ok":false,"refusal":"invalid args `kind` for command `request_permission`: invalid length 2, expected map with a single key"})",
      R"({"id":4,"ok":false,"refusal":"command request_permission missing required key kind"})",
      R"({"host":"open_url","url":"x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"})",
      R"({"id":5,"ok":true,"value":null})",
  };
  // The tasks answer in any order.
  std::sort(out.begin(), out.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out, expected);
  auto failing = drive("{\"id\":1,\"cmd\":\"open_permission_settings\",\"args\":{\"kind\":\"screen\"}}\n", {}, {"--fail-open-url"});
  ASSERT_GE(failing.size(), 2u);
  EXPECT_EQ(failing[1],
            R"({"id":1,"ok":false,"error":{"code":"rejected","message":"Could not open System Settings. Open Privacy & Security yourself."}})");
}

TEST(RecorderCommands, StatusAndRelaunch) {
  auto out = drive(
      "{\"id\":1,\"cmd\":\"recording_status\"}\n"
      "{\"id\":2,\"cmd\":\"set_ui_busy\",\"args\":{\"busy\":true}}\n"
      "{\"id\":3,\"cmd\":\"relaunch_app\"}\n"
      "{\"id\":4,\"cmd\":\"set_ui_busy\",\"args\":{\"busy\":false}}\n"
      "{\"id\":5,\"cmd\":\"relaunch_app\"}\n");
  ASSERT_GE(out.size(), 6u);
  Json status = Json::parse(out[0]);
  status["value"].erase("recovering");  // true or false, depending on how far recovery got
  EXPECT_EQ(status.dump(),
            R"({"id":1,"ok":true,"value":{"phase":"idle","session_id":null,"file_path":null,"elapsed_ms":0,"size_warning":false}})");
  EXPECT_EQ(out[2],
            R"({"id":3,"ok":false,"error":{"code":"busy","message":"Finish the recording or upload first, then reopen Vardel Recorder."}})");
  EXPECT_EQ(out[4], R"({"host":"restart"})");
  EXPECT_EQ(out[5], R"({"host":"exit","code":2147483647})");
  EXPECT_EQ(out[6], R"({"id":5,"ok":true,"value":null})");
}

}  // namespace
}  // namespace vardel
