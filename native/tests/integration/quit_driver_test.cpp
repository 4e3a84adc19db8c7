// A quit through the JSON-lines driver while a start waits for FFmpeg's first frame.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "core/json.h"
#include "support/child_process.h"
#include "support/driver_session.h"
#include "support/fake_sidecar.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

bool process_gone(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

// The final exit kills the starting run; the start then answers, and the program ends without
// waiting out the runtime's shutdown bound (5 s) for it.
TEST(QuitDriver, AQuitDuringAStartEndsTheProgramAtOnceAndTheStartAnswers) {
  test::SignedInBackend signed_in;
  ASSERT_TRUE(signed_in.ready());
  test::TempDir home;
  // A capture run that never reports a frame.
  test::FakeSidecar fake("case \" $* \" in *\" -encoders \"*) exit 0;; esac\necho $$ > " + (home / "pid").string() +
                         ".tmp && mv " + (home / "pid").string() + ".tmp " + (home / "pid").string() + "\nexec sleep 60");
  test::ChildProcess driver({test::build_path("vardel-driver"), "--backend", signed_in.service.url(), "--token-account",
                             signed_in.token->account(), "--sidecar-dir", fake.dir().string()},
                            {{"HOME", home.path().string()},
                             {"XDG_DATA_HOME", (home / "data").string()},
                             {"XDG_STATE_HOME", (home / "state").string()}});
  driver.write_line(R"({"id":1,"cmd":"start_recording","args":{"displayId":"VARDEL-LEFT","micId":null,"zoomOnTyping":false}})");
  pid_t pid = 0;
  ASSERT_TRUE(test::eventually([&] { return static_cast<bool>(std::ifstream(home / "pid") >> pid) && pid > 0; }, 30s, 20ms))
      << driver.err();

  const auto asked = std::chrono::steady_clock::now();
  driver.write_line(R"({"id":2,"run_event":"exit_requested"})");
  auto code = driver.wait_exit(30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(code) << driver.err();
  EXPECT_EQ(*code, 0);
  // Below the runtime's 5 s shutdown bound, which a wait for the starting run would reach; about 0.3 s here.
  EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  std::optional<std::string> reply;
  for (const auto& line : driver.lines())
    if (test::reply_to(1)(line)) reply = line;
  ASSERT_TRUE(reply) << driver.err();
  EXPECT_EQ(Json::parse(*reply)["error"]["code"], "busy") << *reply;

  const bool gone = test::eventually([&] { return process_gone(pid); }, 5s, 20ms);
  EXPECT_TRUE(gone) << "FFmpeg " << pid << " still runs";
  if (!gone) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vardel
