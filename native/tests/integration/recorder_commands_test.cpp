// The recorder's and the permissions' commands through the JSON-lines driver.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/child_process.h"
#include "support/driver_session.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> driver_env(std::map<std::string, std::string> env = {}) {
  static test::TempDir home;
  env.emplace("HOME", home.path().string());
  env.emplace("XDG_DATA_HOME", "");
  env.emplace("XDG_STATE_HOME", "");
  // An X11 session unless a test says otherwise, whatever session runs the tests.
  env.emplace("WAYLAND_DISPLAY", "");
  env.emplace("XDG_SESSION_TYPE", "");
  env.emplace("XDG_CURRENT_DESKTOP", "GNOME");
  return env;
}

std::vector<std::string> drive(const std::string& input, std::map<std::string, std::string> env = {},
                               std::vector<std::string> extra = {}) {
  env = driver_env(std::move(env));
  std::vector<std::string> argv{test::build_path("vardel-driver")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Start-up recovery reports its end whenever it gets there; these tests look at the replies.
  return test::lines_of(
      test::without_controls(test::without_event(test::run_process(argv, input, env).out, "recording://recovered")));
}

// The request waits for the sound server's answer; the check, on the main thread, answers with
// the last one the program has.
TEST(RecorderCommands, PermissionsOfTheRealServers) {
  test::ChildProcess driver({test::build_path("vardel-driver")}, driver_env());
  const std::string granted = R"("ok":true,"value":{"screen":"granted","microphone":"granted","input_monitoring":"granted"}})";
  driver.write_line(R"({"id":1,"cmd":"request_permission","args":{"kind":{"screen":null}}})");
  auto requested = driver.wait_line(test::reply_to(1), 30s);
  ASSERT_TRUE(requested) << driver.err();
  EXPECT_EQ(*requested, R"({"id":1,)" + granted);
  driver.write_line(R"({"id":2,"cmd":"check_permissions"})");
  auto checked = driver.wait_line(test::reply_to(2), 30s);
  ASSERT_TRUE(checked) << driver.err();
  EXPECT_EQ(*checked, R"({"id":2,)" + granted);
  driver.close_stdin();
  EXPECT_EQ(driver.wait_exit(30s), 0);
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
      "{\"id\":5,\"cmd\":\"open_permission_settings\",\"args\":{\"kind\":{\"microphone\":null}}}\n");
  std::vector<std::string> expected = {
      R"({"id":1,"ok":false,"refusal":"invalid args `kind` for command `request_permission`: unknown variant `camera`, expected one of `screen`, `microphone`, `input_monitoring`"})",
      R"({"id":2,"ok":false,"refusal":"invalid args `kind` for command `request_permission`: invalid type: integer `5`, expected enum PermissionKind"})",
      R"({"id":3,"ok":false,"refusal":"invalid args `kind` for command `request_permission`: invalid length 2, expected map with a single key"})",
      R"({"id":4,"ok":false,"refusal":"command request_permission missing required key kind"})",
      R"({"host":"open_settings_panel","panel":"sound"})",
      R"({"id":5,"ok":true,"value":null})",
  };
  // The tasks answer in any order.
  std::sort(out.begin(), out.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out, expected);
}

// The desktop's settings where one governs the kind (GNOME Settings' sound panel for the
// microphone); elsewhere a Linux text of what to do instead.
TEST(RecorderCommands, PermissionSettingsOnLinux) {
  const std::string wayland = "Screen recording needs an X11 session, and this is a Wayland one. Log out, choose "
                              "\\\"GNOME on Xorg\\\" (or another X11 session) on the login screen, and log in again.";
  const struct {
    const char* kind;
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
    std::string reply;
  } cases[] = {
      {"microphone", {}, {"--fail-open-url"},
       R"({"code":"rejected","message":"Could not open Settings. Open your desktop's sound settings yourself."})"},
      {"screen", {}, {}, R"({"code":"rejected","message":"No setting turns on screen recording here: it needs an X11 session."})"},
      {"screen", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, R"({"code":"rejected","message":")" + wayland + R"("})"},
      {"input_monitoring", {}, {},
       R"({"code":"rejected","message":"No setting turns on click tracking here: it needs an X11 session whose X server has the RECORD extension."})"},
  };
  for (const auto& c : cases) {
    auto out = drive(R"({"id":1,"cmd":"open_permission_settings","args":{"kind":")" + std::string(c.kind) + "\"}}\n",
                     c.env, c.extra);
    std::vector<std::string> replies;
    for (const auto& line : out)
      if (line.rfind(R"({"id":1,)", 0) == 0) replies.push_back(line);
    EXPECT_EQ(replies, std::vector<std::string>{R"({"id":1,"ok":false,"error":)" + c.reply + "}"}) << c.kind;
  }
}

// In a Wayland session FFmpeg's X11 grab would record black and call it a success: the screen
// reads "denied" and a start is refused before anything is made.
TEST(RecorderCommands, AWaylandSessionRecordsNothing) {
  const std::string message = "Screen recording needs an X11 session, and this is a Wayland one. Log out, choose "
                              "\\\"GNOME on Xorg\\\" (or another X11 session) on the login screen, and log in again.";
  for (const auto& env : std::vector<std::map<std::string, std::string>>{{{"XDG_SESSION_TYPE", "wayland"}},
                                                                          {{"WAYLAND_DISPLAY", "wayland-0"}}}) {
    test::TempDir data;
    auto session = env;
    session["XDG_DATA_HOME"] = data.path().string();
    auto out = drive(
        "{\"id\":1,\"cmd\":\"check_permissions\"}\n"
        "{\"id\":2,\"cmd\":\"start_recording\",\"args\":{\"displayId\":\"0\",\"micId\":null,\"zoomOnTyping\":false}}\n",
        session);
    ASSERT_GE(out.size(), 2u) << env.begin()->first;
    // The microphone reads as the sound server last answered, which just after start-up it may
    // not have yet: only the screen is this test's.
    Json check = Json::parse(out[0]);
    check["value"].erase("microphone");
    EXPECT_EQ(check.dump(), R"({"id":1,"ok":true,"value":{"screen":"denied","input_monitoring":"granted"}})");
    EXPECT_EQ(out[1], R"({"id":2,"ok":false,"error":{"code":"capture_failed","message":")" + message + R"("}})");
    EXPECT_FALSE(std::filesystem::exists(data / "io.vardel.recorder/recordings")) << env.begin()->first;
  }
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
