// The watch of a PulseAudio source, on real sound servers of the tests' own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "capture/devices/source_watch.h"
#include "framework/runtime/sync.h"
#include "support/child_process.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server whose sources are "vardel_desk" and "vardel_other", and whose default source sends
// nothing (a stream moved there waits for ever).
class WatchedSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "no PulseAudio";
    pulse_ = std::make_unique<test::PrivatePulse>(
        "load-module module-pipe-source source_name=vardel_mute file=@DIR@/mute.fifo\n"
        "set-default-source vardel_mute\n");
    ASSERT_TRUE(pulse_->ready());
    desk_ = load_source("vardel_desk");
    other_ = load_source("vardel_other");
    ASSERT_FALSE(desk_.empty());
    ASSERT_FALSE(other_.empty());
  }
  std::string load_source(const std::string& name) {
    return pulse_->load_module({"module-null-source", "source_name=" + name, "max_latency_msec=10"}).value_or("");
  }
  bool unload(const std::string& module) { return pulse_->pactl({"unload-module", module}).has_value(); }
  // A watch whose listener fires the returned signal.
  std::pair<std::unique_ptr<SourceWatch>, std::shared_ptr<OneShot<bool>>> watch(const std::string& name) {
    auto told = std::make_shared<OneShot<bool>>();
    auto w = watch_pulse_source(name);
    if (w) w->on_lost([told] { told->send(true); });
    return {std::move(w), told};
  }
  std::unique_ptr<test::PrivatePulse> pulse_;
  std::string desk_, other_;
};

TEST_F(WatchedSource, TellsWhenTheServerRemovesTheSourceAndOnlyThat) {
  auto [desk, desk_told] = watch("vardel_desk");
  auto [other, other_told] = watch("vardel_other");
  ASSERT_TRUE(desk && other);
  EXPECT_FALSE(desk->lost());

  ASSERT_TRUE(unload(other_));
  ASSERT_TRUE(other_told->wait(10s));
  EXPECT_TRUE(other->lost());
  EXPECT_FALSE(desk_told->fired());  // another source went

  ASSERT_TRUE(unload(desk_));
  ASSERT_TRUE(desk_told->wait(10s));
  EXPECT_TRUE(desk->lost());
}

TEST_F(WatchedSource, ASourceAlreadyGoneIsLostAtOnce) {
  auto [w, told] = watch("vardel_unplugged");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->lost());
  EXPECT_TRUE(told->fired());  // a listener set afterwards is told on the spot
}

// The record stream of a process that the server moved off the removed source (here to one that
// sends nothing) is ended, so its reader is not left waiting: FFmpeg's input fails and it ends.
TEST_F(WatchedSource, EndsTheRecordStreamsItIsGivenWhenTheSourceGoes) {
  auto [w, told] = watch("vardel_desk");
  ASSERT_TRUE(w);
  test::ChildProcess ffmpeg({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-f", "pulse", "-i", "vardel_desk", "-f", "null", "-"});
  ASSERT_TRUE(ffmpeg.running());
  w->end_streams_of(ffmpeg.pid());
  // Once FFmpeg reads from the source, its record stream is there to be moved.
  ASSERT_TRUE(test::eventually(
      [&] { return pulse_->pactl({"list", "source-outputs"}).value_or("").find("application.process.id = \"" +
                                                                              std::to_string(ffmpeg.pid())) !=
                   std::string::npos; },
      30s, 50ms));
  ASSERT_TRUE(unload(desk_));
  ASSERT_TRUE(told->wait(10s));
  EXPECT_TRUE(ffmpeg.wait_exit(30s)) << ffmpeg.err();
  EXPECT_NE(ffmpeg.err().find("vardel_desk: "), std::string::npos) << ffmpeg.err();
}

// Without a sound server, or with one that never answers, there is nothing to watch, and the
// watch gives up within its limit.
TEST(SourceWatchStart, NothingIsWatchedWithoutAServerThatAnswers) {
  test::TempDir dir;
  const fs::path silent = dir / "silent";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, silent.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // takes connections, never says a word

  const char* old = getenv("PULSE_SERVER");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  for (const fs::path& server : {dir / "none", silent}) {
    SCOPED_TRACE(server.string());
    setenv("PULSE_SERVER", ("unix:" + server.string()).c_str(), 1);
    EXPECT_EQ(watch_pulse_source("vardel_desk", Millis(300)), nullptr);
  }
  if (kept) setenv("PULSE_SERVER", kept->c_str(), 1);
  else unsetenv("PULSE_SERVER");
  close(listener);
}

}  // namespace
}  // namespace vardel
