// What is left when a recording is cut off: the program (the driver, a process of its own) or
// its FFmpeg killed with SIGKILL a few seconds into a recording of a still screen, and the
// program started again on the same data folder. Real FFmpeg, X server, PulseAudio, keyring.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/driver_session.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The capture run among the driver's children, by its command line.
int capture_child_of(int pid) {
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream list(task.path() / "children");
    int child = 0;
    while (list >> child) {
      std::ifstream cmd("/proc/" + std::to_string(child) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmd)), {});
      if (text.find("x11grab") != std::string::npos) return child;
    }
  }
  return -1;
}

// Waits until a process that is not our child has ended (its pid descriptor becomes readable).
bool wait_gone(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The media time of the last packet FFmpeg can read from the file, in seconds.
double last_packet_time(const fs::path& file) {
  auto r = test::run_process({"/usr/bin/ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                              "packet=pts_time", "-of", "csv=p=0", file.string()},
                             "");
  double last = 0;
  for (const auto& line : test::lines_of(r.out))
    if (!line.empty() && line != "N/A") last = std::max(last, std::stod(line));
  return last;
}

struct Cut {
  const char* name;
  bool program;  // the program is killed; else its FFmpeg
};

class CutOff : public ::testing::TestWithParam<Cut> {};

TEST_P(CutOff, TheRecordingIsListedAgainAsAFinishedFile) {
  const Cut cut = GetParam();
  test::XvfbServer x;  // a screen of its own, on which nothing moves
  ASSERT_TRUE(x.running());
  devservice::DevService service;
  ASSERT_GT(service.listen(), 0);
  devservice::FakeBackend backend(service);
  test::KeyringToken token(backend.issue_token());
  ASSERT_TRUE(token.stored());
  test::TempDir home;
  const std::vector<std::string> argv = {test::build_path("vardel-driver"), "--backend", service.url(), "--token-account",
                                         token.account()};
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_STATE_HOME", (home / "state").string()},
                                                  {"DISPLAY", x.name()}};

  std::string session_id;
  {
    test::ChildProcess driver(argv, env);
    driver.write_line(R"({"id":1,"cmd":"list_displays"})");
    auto displays = driver.wait_line(test::reply_to(1), 60s);
    ASSERT_TRUE(displays) << driver.err();
    Json list = Json::parse(*displays)["value"];
    ASSERT_FALSE(list.empty()) << *displays;
    Json start = {{"id", 2},
                  {"cmd", "start_recording"},
                  {"args", {{"displayId", list[0]["id"]}, {"micId", "vardel_quiet"}, {"zoomOnTyping", false}}}};
    driver.write_line(start.dump());
    auto started = driver.wait_line(test::reply_to(2), 60s);
    ASSERT_TRUE(started) << driver.err();
    Json reply = Json::parse(*started);
    ASSERT_TRUE(reply["ok"].get<bool>()) << *started;
    session_id = reply["value"]["session_id"];
    const int ffmpeg = capture_child_of(driver.pid());
    ASSERT_GT(ffmpeg, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ffmpeg, 0));
    ASSERT_GE(pidfd, 0);
    const fs::path segment = home / ("data/io.vardel.recorder/recordings/.work/" + session_id + "/segment-0.webm");
    std::this_thread::sleep_for(4s);
    if (cut.program) {
      ASSERT_TRUE(driver.kill_and_reap(SIGKILL));
      // Left on its own, FFmpeg finishes the file: its duration is known before any recovery.
      EXPECT_TRUE(wait_gone(pidfd, 30s));
      EXPECT_GE(test::probe_file(segment).duration_s, 2.5);
    } else {
      // What FFmpeg holds in memory is lost with it; a busy machine may keep its encoder behind,
      // so it is killed once three seconds are in the file.
      for (int i = 0; i < 300 && last_packet_time(segment) < 3.0; ++i) std::this_thread::sleep_for(100ms);
      ::kill(ffmpeg, SIGKILL);
      EXPECT_TRUE(wait_gone(pidfd, 30s));
      auto failed = driver.wait_line([](const std::string& l) { return l.find("\"recording://failed\"") != std::string::npos; }, 60s);
      EXPECT_TRUE(failed) << driver.err();
      driver.close_stdin();
      EXPECT_EQ(driver.wait_exit(60s), 0);
    }
    ::close(pidfd);
  }

  test::ChildProcess again(argv, env);
  ASSERT_TRUE(again.wait_line([](const std::string& l) { return l.find("\"recording://recovered\"") != std::string::npos; }, 60s))
      << again.err();
  again.write_line(R"({"id":1,"cmd":"list_pending"})");
  auto pending = again.wait_line(test::reply_to(1), 60s);
  ASSERT_TRUE(pending) << again.err();
  Json listed = Json::parse(*pending)["value"];
  ASSERT_EQ(listed.size(), 1u) << *pending;
  EXPECT_EQ(listed[0]["id"], session_id);
  const fs::path file = listed[0]["file_path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), home / "data/io.vardel.recorder/recordings");
  test::Probe probe = test::probe_file(file);
  EXPECT_GE(probe.duration_s, 2.5) << file;
  EXPECT_EQ(probe.codecs, (std::vector<std::string>{"vp9", "opus"}));
  EXPECT_FALSE(fs::exists(home / ("data/io.vardel.recorder/recordings/.work/" + session_id)));
  again.close_stdin();
  EXPECT_EQ(again.wait_exit(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Recording, CutOff,
                         ::testing::Values(Cut{"ProgramKilled", true}, Cut{"FfmpegKilled", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vardel
