// Sound against picture in a recording of two parts: the screen turns white and a 1 kHz beep
// goes into a microphone (a PulseAudio pipe source fed at real-time pace) in the same instant,
// and in the finished file the beep must start with the first white frame. Real FFmpeg on an X
// display of the test's own and the PulseAudio of the test run, the test backend on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "support/child_process.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/screen_frames.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Rgb;

constexpr int kRate = 192000;  // float stereo: the pipe source's claimed latency (a full 4 KiB pipe) is 2.7 ms
constexpr int kBlock = kRate / 100;
const Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255};

// A microphone fed at real-time pace in 10 ms blocks of silence; flash() turns the screen white
// right after a block and starts a 120 ms beep with the next one.
class BeepSource {
 public:
  explicit BeepSource(const fs::path& dir) : name_("vardel_beep_" + std::to_string(getpid())) {
    const fs::path fifo = dir / "beep.fifo";
    auto r = test::run_process({"/usr/bin/pactl", "load-module", "module-pipe-source", "source_name=" + name_, "file=" + fifo.string(),
                                "format=float32le", "rate=" + std::to_string(kRate), "channels=2"},
                               "", {}, 20s);
    module_ = r.out;
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
    if (r.exit_code != 0 || module_.empty()) return;
    fd_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    (void)fcntl(fd_, F_SETPIPE_SZ, 4096);
    // A reader that keeps the source running between the parts, so nothing waits in the pipe.
    drain_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec parec -d " + name_ + " --latency-msec=10 >/dev/null"});
    thread_ = std::thread([this] { run(); });
  }
  ~BeepSource() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    drain_.reset();
    if (fd_ >= 0) close(fd_);
    if (!module_.empty()) test::run_process({"/usr/bin/pactl", "unload-module", module_}, "", {}, 20s);
  }
  bool ready() const { return fd_ >= 0 && thread_.joinable(); }
  const std::string& name() const { return name_; }

  void flash() {
    requested_ = true;
    for (int i = 0; i < 500 && requested_; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    test::paint_and_click(kBlack, 10, 10, false);
  }

 private:
  void run() {
    std::vector<float> silence(2 * kBlock, 0.0f), beep(2 * kRate * 120 / 1000);
    for (std::size_t i = 0; i < beep.size() / 2; ++i)
      beep[2 * i] = beep[2 * i + 1] = 0.6f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * double(i) / kRate));
    std::size_t beep_at = beep.size();
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      const float* block = silence.data();
      // A microphone hands over each block once it has been heard: the block written at the
      // flash is the sound up to it, and the beep starts in the next one.
      const bool paint = beep_at >= beep.size() && requested_;
      if (beep_at < beep.size()) {
        block = beep.data() + beep_at;
        beep_at += 2 * kBlock;
      }
      if (write(fd_, block, 2 * kBlock * sizeof(float)) < 0) return;
      if (paint) {
        test::paint_and_click(kWhite, 10, 10, false);
        beep_at = 0;
        requested_ = false;
      }
      next += 10ms;
      const auto now = std::chrono::steady_clock::now();
      if (next > now) std::this_thread::sleep_until(next);
      else if (now - next > 200ms) next = now;  // fell far behind: no burst
    }
  }

  std::string name_, module_;
  int fd_ = -1;
  std::unique_ptr<test::ChildProcess> drain_;
  std::atomic<bool> running_{true}, requested_{false};
  std::thread thread_;
};

// For each flash: where the screen turned white (halfway between the first white frame and the
// frame before, as a frame is grabbed every 33 ms).
std::vector<double> white_starts(const std::vector<test::Frame>& frames) {
  std::vector<double> out;
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (test::looks_like(frames[i].middle, kWhite) && !test::looks_like(frames[i - 1].middle, kWhite))
      out.push_back((frames[i].pts_ms + frames[i - 1].pts_ms) / 2);
  return out;
}

TEST(RecordingTimeline, SoundStaysWithThePictureBeforeAndAfterAPause) {
  // The bound a loaded machine keeps on a part's mean (-14 to +10 ms measured idle and at load 6
  // to 13 on 8 CPUs; a frame grabbed late under load shows the flash a frame or two after it came).
  // Frames in the encoder's default time base of 1/30 s come out 15 to 60 ms after their grab
  // (part means 30 to 75 ms); each input moved to 0 by its own first stamp puts the sound 90 to
  // 160 ms ahead of the picture.
  constexpr double kBoundMs = 50;
  constexpr int kFlashesPerPart = 3;
  test::XvfbServer x;
  ASSERT_TRUE(x.running());
  setenv("DISPLAY", x.name().c_str(), 1);
  test::TempDir dir;
  BeepSource mic(dir.path());
  ASSERT_TRUE(mic.ready());
  test::paint_and_click(kBlack, 10, 10, false);
  test::RecordingRig rig;
  Reply displays = rig.app().call("list_displays");
  ASSERT_FALSE(displays.value.empty()) << displays.value.dump();
  auto started = start_recording_task(rig.app().app(), rig.client_source(), displays.value[0]["id"], mic.name(), false);
  ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
  // The latest recorded time a tick has told of; ticks come once a second, so it can be up to a
  // second behind the recording.
  auto recorded_seen = [&] {
    double latest = 0;
    rig.app().wait_events(
        [&](const std::vector<Json>& events) {
          for (const auto& e : events)
            if (e["event"] == "recording://tick") latest = std::max(latest, e["payload"]["elapsed_ms"].get<double>());
          return true;
        },
        0ms);
    return latest;
  };
  // A flash is followed by at least half a second of recorded black before the next flash or
  // the pause, however late this test sees the ticks on a loaded machine.
  auto after_flash = [&] { return recorded_seen() + 1500; };
  double part_start = 0;
  for (int part = 0; part < 2; ++part) {
    double earliest = part_start;
    for (int i = 0; i < kFlashesPerPart; ++i) {
      ASSERT_TRUE(rig.wait_recorded(std::max(part_start + 1000.0 * (i + 1), earliest)));
      mic.flash();
      earliest = after_flash();
    }
    ASSERT_TRUE(rig.wait_recorded(std::max(part_start + 1000.0 * kFlashesPerPart + 800, earliest)));
    if (part == 0) {
      ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
      Reply resumed = rig.app().call("resume_recording");
      ASSERT_EQ(resumed.kind, Reply::Kind::Ok) << resumed.value.dump() << rig.log_text();
      part_start = rig.app().wait_event("recording://resumed", 10s).value()["elapsed_ms"].get<double>();
    }
  }
  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();

  const fs::path file = stop.value["file_path"].get<std::string>();
  const auto frames = test::decoded_frames(file);
  const auto whites = white_starts(frames);
  const auto beeps = test::beep_starts(file);
  std::string seen = "white at";
  for (double w : whites) seen += " " + std::to_string(int(w));
  seen += "; beeps at";
  for (double b : beeps) seen += " " + std::to_string(int(b));
  ASSERT_EQ(whites.size(), 2u * kFlashesPerPart) << seen << test::describe(frames);
  for (int part = 0; part < 2; ++part) {
    double sum = 0;
    for (int i = 0; i < kFlashesPerPart; ++i) {
      const double w = whites[part * kFlashesPerPart + i];
      double nearest = 1e9;
      for (double b : beeps)
        if (std::abs(w - b) < std::abs(w - nearest)) nearest = b;
      ASSERT_LT(std::abs(w - nearest), 1000) << "no beep near the flash at " << w << "; " << seen;
      sum += w - nearest;
    }
    EXPECT_LE(std::abs(sum / kFlashesPerPart), kBoundMs) << "part " << part + 1 << ": the picture comes "
                                                         << sum / kFlashesPerPart << " ms after the sound; " << seen;
  }
}

}  // namespace
}  // namespace vardel
