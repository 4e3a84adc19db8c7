// A quit at any instant of a start: the start answers as every start the quit overtook ("busy"),
// also in its first instant, before the desktop token is read (the runtime then runs no more
// keychain jobs). The quit comes from inside the start's own token read, so each instant is
// reached in order, never by timing.
#include <gtest/gtest.h>

#include <future>

#include "auth/auth.h"
#include "recording/recorder.h"
#include "support/recording_rig.h"

namespace vardel {
namespace {

// Quits as the system would, and returns once the loop ran the exit path and ended (a function
// posted after the quit is then dropped unrun); then closes the runtime, as the program's run does
// once its loop ended.
void quit_now(test::HeadlessApp& app) {
  app.host().quit(0);
  auto barrier = std::make_shared<std::promise<void>>();
  auto after = barrier->get_future();
  app.host().post([barrier] { barrier->set_value(); });
  barrier.reset();
  try {
    after.get();
    ADD_FAILURE() << "the loop went on after the quit";
  } catch (const std::future_error&) {
  }
  (void)app.app().runtime().shutdown(std::chrono::milliseconds(0));
}

TEST(StartQuit, AQuitAtAnyInstantOfAStartAnswersBusy) {
  struct Case {
    const char* name;
    // The token read of the start, after the quit: the program's own (from the keychain), or
    // one that already holds the token.
    bool keychain;
  };
  for (const Case c : {Case{"before the token is read", true}, Case{"after the token was read", false}}) {
    SCOPED_TRACE(c.name);
    test::RecordingRig rig;
    const RecordingClientSource read_token = rig.client_source();
    RecordingClientSource quit_then_read = [&]() -> Result<ApiClient> {
      quit_now(rig.app());
      return c.keychain ? load_token(rig.app().app().state<Auth>()) : read_token();
    };
    auto started = start_recording_task(rig.app().app(), quit_then_read, "VARDEL-LEFT", std::nullopt, false);
    ASSERT_FALSE(started);
    EXPECT_EQ(display(started.error()), display(busy_error()));
    EXPECT_EQ(recorder_phase(rig.app().app()), RecorderPhase::Idle);
  }
}

}  // namespace
}  // namespace vardel
