// Displays and microphones that come and go around the real window (support/window_rig.h), on a
// sound server of the test's own (PulseAudio, and PipeWire with pipewire-pulse): a microphone
// plugged in while the window stays in front is offered as the list opens, and a start from the
// shortcut while the window is in the tray records the devices chosen, or is refused while one
// of them is out, never recording another one. Screenshots in build/test-output/devices-window-*.
#include <algorithm>
#include <fstream>

#include "support/private_sound_server.h"
#include "support/window_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::PrivateSoundServer;
using test::SoundServerKind;

const char* const kRefused = "That display or microphone is no longer connected. Pick another one.";

class DevicesWindow : public test::WindowRig, public ::testing::WithParamInterface<SoundServerKind> {
 protected:
  std::string shots_folder() const override { return "devices-window-" + test::sound_server_name(GetParam()); }

  void SetUp() override {
    if (auto missing = test::sound_server_missing(GetParam())) GTEST_SKIP() << *missing;
    WindowRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pulse_ = std::make_unique<PrivateSoundServer>(GetParam());
    ASSERT_TRUE(pulse_->ready()) << pulse_->why();
    // The computer's own microphone, the server's default: what a start would fall back to.
    ASSERT_TRUE(pulse_->add_tone_source("vardel_builtin", "Built-in Microphone")) << pulse_->why();
    ASSERT_TRUE(pulse_->set_default_source("vardel_builtin")) << pulse_->why();
    env_["PULSE_SERVER"] = pulse_->address();
  }
  void TearDown() override {
    WindowRig::TearDown();  // the program first, then its sound server
    pulse_.reset();
  }

  void close_to_tray() {
    auto w = window_id();
    ASSERT_TRUE(w) << "no window shows";
    x_->run({"/usr/bin/xdotool", "windowactivate", "--sync", *w});
    keys("alt+F4");
    ASSERT_TRUE(eventually([&] { return !window_visible(); }, 15s)) << app_log();
  }

  // The x11grab input of the program's FFmpeg while one records (":N+640,0"), or nothing.
  std::optional<std::string> grabbed_input() {
    for (pid_t pid : test::children_of(driver_->pid())) {
      for (pid_t child : test::children_of(pid)) {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        std::string arg;
        while (std::getline(in, arg, '\0')) args.push_back(arg);
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
          if (args[i] == "-i" && args[i + 1].starts_with(x_->name() + "+")) return args[i + 1];
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<PrivateSoundServer> pulse_;
};

TEST_P(DevicesWindow, AStartFromTheShortcutRecordsTheDevicesChosenOrIsRefusedWhileOneIsOut) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(launch());
  ASSERT_NO_FATAL_FAILURE(sign_in());

  // A headset plugged in while the window stays in front: offered as the list opens.
  ASSERT_TRUE(pulse_->add_silent_source("vardel_headset", "Test Headset")) << pulse_->why();
  ASSERT_TRUE(choose("mic-label", "Test Headset")) << app_log();
  ASSERT_TRUE(eventually([&] { return chosen("mic-label") == "Test Headset"; }, 5s)) << wd_->text();
  ASSERT_TRUE(choose("display-label", "VARDEL-RIGHT"));
  ASSERT_TRUE(eventually([&] { return chosen("display-label").starts_with("VARDEL-RIGHT"); }, 5s)) << wd_->text();
  shot("headset-and-right-display-chosen");

  // To the tray; the headset and the right-hand monitor are pulled out meanwhile.
  ASSERT_NO_FATAL_FAILURE(close_to_tray());
  ASSERT_TRUE(pulse_->remove_source("vardel_headset")) << pulse_->why();
  ASSERT_EQ(x_->run({"/usr/bin/xrandr", "--delmonitor", "VARDEL-RIGHT"}).exit_code, 0);

  // The shortcut's start is refused, and the window says which ones are out.
  keys("ctrl+shift+2");
  ASSERT_TRUE(wd_->wait_text(kRefused, 30s)) << wd_->text() << app_log();
  ASSERT_TRUE(eventually([&] { return window_visible(); }, 15s));
  EXPECT_TRUE(eventually([&] { return chosen("mic-label") == "Test Headset · not connected"; }, 10s)) << wd_->text();
  EXPECT_TRUE(eventually([&] { return chosen("display-label") == "VARDEL-RIGHT · not connected"; }, 10s))
      << wd_->text();
  EXPECT_EQ(pulse_->wait_until([](const auto& l) { return !l.record_stream_pids.empty(); }, 1s), false)
      << "nothing was recorded";
  shot("start-refused");

  // Back to the tray; both are plugged in again (same names) while the window stays hidden.
  ASSERT_NO_FATAL_FAILURE(close_to_tray());
  ASSERT_TRUE(pulse_->add_silent_source("vardel_headset", "Test Headset")) << pulse_->why();
  ASSERT_EQ(x_->run({"/usr/bin/xrandr", "--setmonitor", "VARDEL-RIGHT", "640/169x800/267+640+0", "none"}).exit_code, 0);

  // The shortcut's start records those two, not the default microphone or the first monitor.
  keys("ctrl+shift+2");
  ASSERT_TRUE(pulse_->wait_until([](const auto& l) { return !l.record_stream_pids.empty(); }, 40s))
      << wd_->text() << app_log();
  // PipeWire lists a stream before it links it to its source.
  std::vector<std::string> sources;
  ASSERT_TRUE(pulse_->wait_until(
      [&](const auto& l) {
        sources = l.recorded_sources();
        return !sources.empty() && std::none_of(sources.begin(), sources.end(), [](const std::string& s) {
          return s.starts_with("#");
        });
      },
      10s))
      << testing::PrintToString(sources);
  EXPECT_EQ(sources, std::vector<std::string>{"vardel_headset"});
  std::optional<std::string> input;
  ASSERT_TRUE(eventually([&] { return (input = grabbed_input()).has_value(); }, 10s)) << app_log();
  EXPECT_EQ(*input, x_->name() + "+640,0");
  ASSERT_TRUE(eventually([&] { return shown_seconds() >= 1; }, 30s)) << wd_->text() << app_log();
  shot("recording-the-chosen-devices");

  keys("ctrl+shift+2");
  ASSERT_TRUE(wd_->wait_text("Uploaded to Vardel", 90s)) << wd_->text() << app_log();
}

INSTANTIATE_TEST_SUITE_P(SoundServers, DevicesWindow, ::testing::ValuesIn(test::kSoundServerKinds),
                         [](const auto& info) { return test::sound_server_name(info.param); });

}  // namespace
}  // namespace vardel
