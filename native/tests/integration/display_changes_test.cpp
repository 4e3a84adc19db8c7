// A display that changes under a capture, on an X server of the test's own. Made smaller than the
// captured area, FFmpeg's grab fails with "Permission denied"; the program says the display
// changed, not that it lacks permission. Grown, moved or removed, FFmpeg goes on grabbing the old
// rectangle; the program tells that the same way, from the X server's own RandR events. Real
// FFmpeg and Xvfb.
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
const char* const kNotResumed =
    "The display changed, so the recording could not resume. Stop the recording to keep what was captured before "
    "the pause.";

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
  EXPECT_EQ(resume.value["message"], kNotResumed) << rig.log_text();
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

// Changes FFmpeg's grab survives. The screen can grow up to 1920x1200; it starts at 1920x1080,
// with two monitors carved from its left and right halves.
struct SurvivedChange {
  const char* name;
  const char* display;                           // the display recorded
  std::vector<std::vector<std::string>> change;  // xrandr runs, in order
};

const SurvivedChange kSurvivedChanges[] = {
    // A docking to a larger screen: the screen itself is the display, without monitors carved.
    {"ScreenGrown", "screen", {{"--delmonitor", "VARDEL-LEFT"}, {"--delmonitor", "VARDEL-RIGHT"}}},
    {"MonitorRemoved", "VARDEL-RIGHT", {{"--delmonitor", "VARDEL-RIGHT"}}},
    // The server refuses to redefine a monitor in place: taken away and put back elsewhere.
    {"MonitorPutBackElsewhere",
     "VARDEL-RIGHT",
     {{"--delmonitor", "VARDEL-RIGHT"}, {"--setmonitor", "VARDEL-RIGHT", "960/254x1080/286+0+0", "none"}}},
};
void PrintTo(const SurvivedChange& c, std::ostream* os) { *os << c.name; }

class SurvivedDisplayChange : public ::testing::TestWithParam<SurvivedChange> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running());
    setenv("DISPLAY", x_.name().c_str(), 1);
    // xrandr refuses the output's mode on the smaller screen and turns its CRTC off, but the
    // screen takes the size.
    (void)xrandr({"--fb", "1920x1080"});
    ASSERT_EQ(xrandr({"--setmonitor", "VARDEL-LEFT", "960/254x1080/286+0+0", "none"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "VARDEL-RIGHT", "960/254x1080/286+960+0", "none"}), 0);
    if (std::string(GetParam().display) == "screen") {
      for (const auto& run : GetParam().change) ASSERT_EQ(xrandr(run), 0);
    }
    rig_ = std::make_unique<test::RecordingRig>();
    Reply displays = rig_->app().call("list_displays");
    ASSERT_EQ(displays.kind, Reply::Kind::Ok) << displays.value.dump();
    for (const auto& d : displays.value)
      if (d["id"] == GetParam().display) display_ = d;
    ASSERT_TRUE(display_.is_object()) << displays.value.dump();
    ASSERT_EQ(display_["height"], 1080) << display_.dump();
  }
  int xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xrandr");
    return test::run_process(args, "", {{"DISPLAY", x_.name()}}, 10s).exit_code;
  }
  void change_display() {
    if (std::string(GetParam().display) == "screen") {
      ASSERT_EQ(xrandr({"--fb", "1920x1200"}), 0);
    } else {
      for (const auto& run : GetParam().change) ASSERT_EQ(xrandr(run), 0);
    }
  }
  std::size_t segment_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(rig_->work_dir(), ec))
      if (e.path().filename().string().starts_with("segment-")) ++n;
    return n;
  }
  test::XvfbServer x_{{"-screen", "0", "1920x1200x24"}};
  std::unique_ptr<test::RecordingRig> rig_;
  Json display_;
};

TEST_P(SurvivedDisplayChange, MidRecordingEndsTheRecordingSayingSoAndKeepsIt) {
  test::RecordingRig& rig = *rig_;
  auto started = rig.start(display_["id"].get<std::string>(), std::nullopt);
  ASSERT_TRUE(started) << started.error().message << rig.log_text();
  ASSERT_TRUE(rig.wait_recorded(1000));
  ASSERT_NO_FATAL_FAILURE(change_display());
  auto failed = rig.app().wait_event("recording://failed", 30s);
  ASSERT_TRUE(failed) << rig.log_text();
  EXPECT_EQ((*failed)["code"], "capture_failed");
  EXPECT_EQ((*failed)["message"], kStopped) << rig.log_text();
  ASSERT_TRUE((*failed)["recording"].is_object()) << failed->dump();
  // FFmpeg was asked to finish: what it grabbed until then is a whole file.
  const test::Probe probe = test::probe_file((*failed)["recording"]["file_path"].get<std::string>());
  EXPECT_EQ(probe.codecs, std::vector<std::string>{"vp9"});
  EXPECT_GE(probe.duration_s, 0.9);
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
}

TEST_P(SurvivedDisplayChange, DuringAPauseTheResumeSaysSoBeforeCapturingAndStaysPaused) {
  test::RecordingRig& rig = *rig_;
  auto started = rig.start(display_["id"].get<std::string>(), std::nullopt);
  ASSERT_TRUE(started) << started.error().message << rig.log_text();
  ASSERT_TRUE(rig.wait_recorded(1000));
  ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
  ASSERT_NO_FATAL_FAILURE(change_display());
  Reply resume = rig.app().call("resume_recording");
  ASSERT_EQ(resume.kind, Reply::Kind::Error) << resume.value.dump() << rig.log_text();
  EXPECT_EQ(resume.value["code"], "capture_failed");
  EXPECT_EQ(resume.value["message"], kNotResumed) << rig.log_text();
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "paused");
  EXPECT_EQ(segment_files(), 1u) << "no capture of the next part began";
  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();
  EXPECT_GE(test::probe_file(stop.value["file_path"].get<std::string>()).duration_s, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Changes, SurvivedDisplayChange, ::testing::ValuesIn(kSurvivedChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vardel
