// The watch of a source through libpulse, on real sound servers of the tests' own: PulseAudio,
// and PipeWire through pipewire-pulse.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "capture/devices/source_watch.h"
#include "framework/runtime/sync.h"
#include "support/child_process.h"
#include "support/private_sound_server.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server whose sources are "vardel_desk" and "vardel_other", and whose default source nobody
// feeds (on PulseAudio a stream moved there waits for ever; PipeWire sends silence from it).
class WatchedSource : public ::testing::TestWithParam<test::SoundServerKind> {
 protected:
  void SetUp() override {
    if (auto missing = test::sound_server_missing(GetParam())) GTEST_SKIP() << *missing;
    pulse_ = std::make_unique<test::PrivateSoundServer>(GetParam());
    ASSERT_TRUE(pulse_->ready()) << pulse_->why();
    ASSERT_TRUE(pulse_->add_unfed_source("vardel_mute") && pulse_->set_default_source("vardel_mute")) << pulse_->why();
    ASSERT_TRUE(pulse_->add_silent_source("vardel_desk", "Desk microphone")) << pulse_->why();
    ASSERT_TRUE(pulse_->add_silent_source("vardel_other", "Other microphone")) << pulse_->why();
  }
  bool unload(const std::string& source) { return pulse_->remove_source(source); }
  // A watch whose listener fires the returned signal.
  std::pair<std::unique_ptr<SourceWatch>, std::shared_ptr<OneShot<SourceLoss>>> watch(const std::string& name) {
    auto told = std::make_shared<OneShot<SourceLoss>>();
    auto w = watch_pulse_source(name);
    if (w) w->on_lost([told](SourceLoss how) { told->send(how); });
    return {std::move(w), told};
  }
  std::unique_ptr<test::PrivateSoundServer> pulse_;
};

TEST_P(WatchedSource, TellsWhenTheServerRemovesTheSourceAndOnlyThat) {
  auto [desk, desk_told] = watch("vardel_desk");
  auto [other, other_told] = watch("vardel_other");
  ASSERT_TRUE(desk && other);
  EXPECT_FALSE(desk->lost());

  ASSERT_TRUE(unload("vardel_other")) << pulse_->why();
  EXPECT_EQ(other_told->wait(10s), SourceLoss::Removed);
  EXPECT_TRUE(other->lost());
  EXPECT_FALSE(desk_told->fired());  // another source went

  ASSERT_TRUE(unload("vardel_desk")) << pulse_->why();
  EXPECT_EQ(desk_told->wait(10s), SourceLoss::Removed);
  EXPECT_TRUE(desk->lost());
}

TEST_P(WatchedSource, ASourceAlreadyGoneIsLostAtOnce) {
  auto [w, told] = watch("vardel_unplugged");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->lost());
  EXPECT_EQ(told->wait(0ms), SourceLoss::Removed);  // a listener set afterwards is told on the spot
}

// A server that dies takes the watched source with it, whether or not a reader of the source has
// noticed yet.
TEST_P(WatchedSource, TellsWhenTheServerGoes) {
  auto [w, told] = watch("vardel_desk");
  ASSERT_TRUE(w);
  ASSERT_TRUE(pulse_->kill()) << pulse_->why();
  EXPECT_EQ(told->wait(10s), SourceLoss::ServerGone);
  EXPECT_TRUE(w->lost());
}

// The record stream of a process that the server moved off the removed source (here to the one
// nobody feeds) is ended, so its reader is neither left waiting (PulseAudio) nor left recording
// that source's silence (PipeWire): FFmpeg's input fails and it ends.
TEST_P(WatchedSource, EndsTheRecordStreamsItIsGivenWhenTheSourceGoes) {
  auto [w, told] = watch("vardel_desk");
  ASSERT_TRUE(w);
  test::ChildProcess ffmpeg({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-f", "pulse", "-i", "vardel_desk", "-f", "null", "-"});
  ASSERT_TRUE(ffmpeg.running());
  w->end_streams_of(ffmpeg.pid());
  // Once FFmpeg reads from the source, its record stream is there to be moved.
  const int pid = ffmpeg.pid();
  ASSERT_TRUE(pulse_->wait_until([&](const test::SoundServerListing& l) { return l.records(pid); })) << pulse_->why();
  ASSERT_TRUE(unload("vardel_desk")) << pulse_->why();
  ASSERT_TRUE(told->wait(10s));
  EXPECT_TRUE(ffmpeg.wait_exit(30s)) << ffmpeg.err();
  EXPECT_NE(ffmpeg.err().find("vardel_desk: "), std::string::npos) << ffmpeg.err();
}

INSTANTIATE_TEST_SUITE_P(SoundServers, WatchedSource, ::testing::ValuesIn(test::kSoundServerKinds),
                         [](const auto& info) { return test::sound_server_name(info.param); });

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
