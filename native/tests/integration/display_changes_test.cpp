// A display that changes under a capture: the screen made smaller than the captured area, on an
// X server of the test's own. FFmpeg's grab then fails with "Permission denied"; the program
// says the display changed, not that it lacks permission. Real FFmpeg and Xvfb.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/process.h"
#include "support/recording_rig.h"
#include "support/xvfb_server.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kStopped = "The display changed, so the recording was stopped.";

class DisplayChange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running());
    setenv("DISPLAY", x_.name().c_str(), 1);  // this test's process records that server
    rig_ = std::make_unique<test::RecordingRig>();
    Reply displays = rig_->app().call("list_displays");
    ASSERT_EQ(displays.kind, Reply::Kind::Ok) << displays.value.dump();
    ASSERT_FALSE(displays.value.empty());
    display_id_ = displays.value[0]["id"].get<std::string>();
  }
  // The screen made smaller than the display the recording captures (1280x800).
  bool shrink_screen() {
    (void)test::run_process({"/usr/bin/xrandr", "--fb", "1024x600"}, "", {{"DISPLAY", x_.name()}}, 10s);
    // xrandr refuses the output's old mode and fails, but the screen has changed: it says so.
    auto screen = test::run_process({"/usr/bin/xrandr"}, "", {{"DISPLAY", x_.name()}}, 10s);
    return screen.out.find("current 1024 x 600") != std::string::npos;
  }
  test::XvfbServer x_;
  std::unique_ptr<test::RecordingRig> rig_;
  std::string display_id_;
};

TEST_F(DisplayChange, MidRecordingEndsTheRecordingSayingSoAndKeepsIt) {
  test::RecordingRig& rig = *rig_;
  auto started = rig.start(display_id_, std::nullopt);
  ASSERT_TRUE(started) << started.error().message << rig.log_text();
  ASSERT_TRUE(rig.wait_recorded(1000));
  ASSERT_TRUE(shrink_screen());
  auto failed = rig.app().wait_event("recording://failed", 30s);
  ASSERT_TRUE(failed) << rig.log_text();
  EXPECT_EQ((*failed)["code"], "capture_failed");
  EXPECT_EQ((*failed)["message"], kStopped) << rig.log_text();
  ASSERT_TRUE((*failed)["recording"].is_object()) << failed->dump();
  const test::Probe probe = test::probe_file((*failed)["recording"]["file_path"].get<std::string>());
  EXPECT_EQ(probe.codecs, std::vector<std::string>{"vp9"});
  EXPECT_GE(probe.duration_s, 0.9);
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
}

TEST_F(DisplayChange, DuringAPauseTheResumeSaysSoAndTheRecordingStaysPaused) {
  test::RecordingRig& rig = *rig_;
  auto started = rig.start(display_id_, std::nullopt);
  ASSERT_TRUE(started) << started.error().message << rig.log_text();
  ASSERT_TRUE(rig.wait_recorded(1000));
  ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
  ASSERT_TRUE(shrink_screen());
  Reply resume = rig.app().call("resume_recording");
  ASSERT_EQ(resume.kind, Reply::Kind::Error) << resume.value.dump();
  EXPECT_EQ(resume.value["code"], "capture_failed");
  EXPECT_EQ(resume.value["message"],
            "The display changed, so the recording could not resume. Stop the recording to keep what was captured "
            "before the pause.")
      << rig.log_text();
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "paused");
  // What came before the pause is kept.
  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();
  EXPECT_GE(test::probe_file(stop.value["file_path"].get<std::string>()).duration_s, 0.9);
}

TEST_F(DisplayChange, AsTheStartBeginsTheStartSaysSo) {
  test::RecordingRig& rig = *rig_;
  bool shrunk = false;
  // The display was listed as it was; it changes while the backend makes the session.
  rig.backend().set_observer([&](const devservice::Call& c) {
    if (c.method == "POST" && c.path == "/api/desktop/sessions" && !shrunk) shrunk = shrink_screen();
  });
  auto started = rig.start(display_id_, std::nullopt);
  rig.backend().set_observer(nullptr);
  ASSERT_TRUE(shrunk);
  ASSERT_FALSE(started) << rig.log_text();
  EXPECT_EQ(started.error().code, "capture_failed");
  EXPECT_EQ(started.error().message, "The display changed, so the recording could not start. Pick the display again.")
      << rig.log_text();
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
}

}  // namespace
}  // namespace vardel
