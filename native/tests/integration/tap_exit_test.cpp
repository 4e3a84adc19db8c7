// A click tap whose thread ends while its program exits (the probe makes that moment the worst
// one: after the exit tore down what the program keeps for its taps).
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/xvfb_server.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

TEST(TapAtExit, ATapEndingAfterTheProgramsTeardownEndsCleanly) {
  test::XvfbServer x;
  ASSERT_TRUE(x.running());
  auto r = test::run_process({test::build_path("vardel-tap-exit-probe")}, "", {{"DISPLAY", x.name()}}, 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vardel
