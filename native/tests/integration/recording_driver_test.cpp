// A whole recording through the JSON-lines driver: the desktop token in the real keyring, the
// test backend on loopback, the real X display, PulseAudio and FFmpeg.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "support/auth_fixture.h"
#include "support/child_process.h"
#include "support/driver_session.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::KeyringToken;
using test::reply_to;

// The driver is given only the account name on its command line and must find the token in the
// keyring under it, so the token is stored before the child starts. The child is declared last and
// so goes first on the way out, while the service and its home directory still exist.
TEST(RecordingDriver, StartThreeSecondsAndStopThroughTheDriver) {
  devservice::DevService service;
  ASSERT_GT(service.listen(), 0);
  devservice::FakeBackend backend(service);
  KeyringToken token(backend.issue_token());
  ASSERT_TRUE(token.stored());
  test::TempDir home;
  // HOME and both XDG directories lie in the temporary directory, so recordings and state stay out
  // of the user's own; the check on .work further down looks under the same data directory.
  test::ChildProcess driver({test::build_path("vardel-driver"), "--backend", service.url(), "--token-account", token.account()},
                            {{"HOME", home.path().string()},
                             {"XDG_DATA_HOME", (home / "data").string()},
                             {"XDG_STATE_HOME", (home / "state").string()}});
  driver.write_line(R"({"id":1,"cmd":"start_recording","args":{"displayId":"VARDEL-LEFT","micId":"vardel_quiet","zoomOnTyping":false}})");
  auto started = driver.wait_line(reply_to(1), 60s);
  ASSERT_TRUE(started) << driver.err();
  Json start = Json::parse(*started);
  ASSERT_TRUE(start["ok"].get<bool>()) << *started;
  std::this_thread::sleep_for(3s);
  driver.write_line(R"({"id":2,"cmd":"stop_recording"})");
  auto stopped = driver.wait_line(reply_to(2), 60s);
  ASSERT_TRUE(stopped);
  Json stop = Json::parse(*stopped);
  ASSERT_TRUE(stop["ok"].get<bool>()) << *stopped;
  const Json& value = stop["value"];
  EXPECT_EQ(value["session_id"], start["value"]["session_id"]);
  EXPECT_EQ(value["file_path"], start["value"]["file_path"]);

  // The event comes before the reply.
  auto lines = driver.lines();
  // -1 stands for not found. A missing event stops at the ASSERT_GE, and a missing reply fails the
  // comparison after it, as no index is below -1.
  std::ptrdiff_t event_at = -1, reply_at = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Parsed without exceptions: a line that is not JSON gives a discarded value, which is no
    // object and is passed over. A reply has no "event" key and yields the empty default.
    Json j = Json::parse(lines[i], nullptr, false);
    if (j.is_object() && j.value("event", "") == "recording://stopped") event_at = static_cast<std::ptrdiff_t>(i);
    if (reply_to(2)(lines[i])) reply_at = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(event_at, 0);
  EXPECT_LT(event_at, reply_at);
  EXPECT_EQ(Json::parse(lines[static_cast<std::size_t>(event_at)])["payload"], value);

  test::Probe probe = test::probe_file(value["file_path"].get<std::string>());
  EXPECT_EQ(probe.codecs, (std::vector<std::string>{"vp9", "opus"}));
  // The probe gives seconds and the reply milliseconds: a file of 3.2 s passes with a duration_ms
  // between 2700 and 3700.
  EXPECT_NEAR(probe.duration_s * 1000, value["duration_ms"].get<double>(), 500);
  const std::string session = "/api/recording/sessions/" + value["session_id"].get<std::string>();
  std::vector<std::string> calls;
  // Clicks on the shared test display (other tests drive it) may add click deliveries.
  for (const auto& c : service.requests())
    if (c.path != session + "/events") calls.push_back(c.method + " " + c.path);
  // The whole list is compared, so a repeated, additional or reordered call fails as surely as a
  // missing one.
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /api/desktop/sessions", "POST " + session + "/clock", "POST " + session + "/stop"}));
  EXPECT_FALSE(fs::exists(home / ("data/io.vardel.recorder/recordings/.work/" + value["session_id"].get<std::string>())));
  // The end of its input is the driver's signal to finish; it must then leave by itself with code
  // 0.
  driver.close_stdin();
  EXPECT_EQ(driver.wait_exit(30s), 0);
}

// The account name is a fresh one with no token stored under it, and the single command arrives on
// standard input, which then ends.
TEST(RecordingDriver, SignedOutStartFailsWithoutABackendCall) {
  devservice::DevService service;
  ASSERT_GT(service.listen(), 0);
  test::TempDir home;
  auto r = test::run_process({test::build_path("vardel-driver"), "--backend", service.url(), "--token-account",
                              test::unique_token_account()},
                             R"({"id":1,"cmd":"start_recording","args":{"displayId":"VARDEL-LEFT","micId":null,"zoomOnTyping":true}})"
                             "\n",
                             {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}});
  // Controls and recovered events are filtered out first, so that the first line left has to be
  // the reply to the command.
  auto lines = test::lines_of(test::without_controls(test::without_event(r.out, "recording://recovered")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"({"id":1,"ok":false,"error":{"code":"signed_out","message":"Sign in to Vardel to continue."}})");
  // The refusal has to come before any request is made, not from an answer of the backend.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace vardel
