// What a running recording meets when something under it goes away: the sound server of its
// microphone, the microphone itself, the recordings folder. Real FFmpeg, X display and sound
// servers (PulseAudio, and PipeWire with pipewire-pulse, as most desktops have now) throughout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#include "capture/devices/devices.h"
#include "capture/process/ffmpeg_process.h"
#include "pending/pending_store.h"
#include "recording/files.h"
#include "support/private_sound_server.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::PrivateSoundServer;
using test::SoundServerKind;

// A recording from "Lost microphone" on a sound server of its own, a second of it recorded.
class LostMicrophone : public ::testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override {
    if (auto missing = test::sound_server_missing(GetParam())) GTEST_SKIP() << *missing;
    pulse_ = std::make_unique<PrivateSoundServer>(GetParam());
    ASSERT_TRUE(pulse_->ready()) << pulse_->why();
    ASSERT_TRUE(pulse_->add_silent_source("vardel_lost", "Lost microphone")) << pulse_->why();
    rig_ = std::make_unique<test::RecordingRig>();
    auto started = rig_->start("VARDEL-LEFT", std::string("vardel_lost"));
    ASSERT_TRUE(started) << started.error().message << "\n" << rig_->log_text();
    ASSERT_TRUE(rig_->wait_recorded(1000));
  }
  std::unique_ptr<PrivateSoundServer> pulse_;  // goes after the recorder
  std::unique_ptr<test::RecordingRig> rig_;
};

TEST_P(LostMicrophone, AMicrophoneWhoseSoundServerDiesEndsTheRecordingAndKeepsItWhole) {
  test::RecordingRig& rig = *rig_;
  ASSERT_TRUE(rig.wait_recorded(2000));
  ASSERT_TRUE(pulse_->kill()) << pulse_->why();

  auto failed = rig.app().wait_event("recording://failed", 30s);
  ASSERT_TRUE(failed) << rig.log_text();
  EXPECT_EQ((*failed)["code"], "capture_failed");
  EXPECT_EQ((*failed)["message"],
            "The microphone \"Lost microphone\" stopped working, so the recording was stopped.");
  // Whichever learnt first: FFmpeg's reader, or the program's own watch of the server.
  const std::string log = rig.log_text();
  EXPECT_TRUE(log.find("ffmpeg lost its input vardel_lost mid-recording; stderr tail:") != std::string::npos ||
              log.find("the sound server of vardel_lost went away mid-recording; stderr tail:") != std::string::npos)
      << log;
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");

  // The file holds picture and sound, ending where the sound ended (not minutes later).
  const Json& recording = (*failed)["recording"];
  ASSERT_TRUE(recording.is_object()) << failed->dump();
  const fs::path file = recording["file_path"].get<std::string>();
  test::Probe probe = test::probe_file(file);
  EXPECT_EQ(probe.codecs, (std::vector<std::string>{"vp9", "opus"}));
  EXPECT_GT(probe.duration_s, 1.5);
  EXPECT_LT(probe.duration_s, 15);
  auto entries = rig.app().app().state<PendingStore>().list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].file_path, file.string());
  EXPECT_FALSE(entries[0].in_progress);
}

// The sound server dies while the recording is paused: the resume names the microphone, and
// what was recorded before the pause stays.
TEST_P(LostMicrophone, AResumeAfterTheSoundServerDiedNamesTheMicrophone) {
  test::RecordingRig& rig = *rig_;
  ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
  ASSERT_TRUE(pulse_->kill()) << pulse_->why();

  Reply resume = rig.app().call("resume_recording");
  ASSERT_EQ(resume.kind, Reply::Kind::Error) << resume.value.dump();
  EXPECT_EQ(resume.value["code"], "capture_failed");
  EXPECT_EQ(resume.value["message"],
            "The microphone \"Lost microphone\" is not working, so the recording could not resume. Stop the recording "
            "to keep what was captured before the pause.")
      << rig.log_text();
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "paused");
  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump();
  EXPECT_TRUE(fs::exists(stop.value["file_path"].get<std::string>()));
}

std::string server_name(const ::testing::TestParamInfo<SoundServerKind>& info) {
  return test::sound_server_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(SoundServers, LostMicrophone, ::testing::ValuesIn(test::kSoundServerKinds), server_name);

// How much of a file's sound is loud (ms): its 10 ms stretches whose peak is above -30 dBFS,
// as FFmpeg decodes them. The chosen microphones below are silent, so whatever is loud came from
// another source.
double loud_ms(const fs::path& file) {
  auto r = test::run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-ar",
                              "8000", "-f", "s16le", "-"},
                             "", {}, 120s);
  if (r.exit_code != 0) return -1;
  const std::size_t samples = r.out.size() / 2, window = 80;
  int loud = 0;
  for (std::size_t at = 0; at < samples; at += window) {
    int peak = 0;
    for (std::size_t i = at; i < std::min(samples, at + window); ++i) {
      std::int16_t v;
      std::memcpy(&v, r.out.data() + 2 * i, 2);
      peak = std::max(peak, std::abs(int(v)));
    }
    if (peak > 1036) ++loud;  // -30 dBFS
  }
  return loud * 10.0;
}

const std::string kDeskLost = "The microphone \"Desk microphone\" stopped working, so the recording was stopped.";
const std::string kDeskGoneAtResume =
    "The microphone \"Desk microphone\" is not connected, so the recording could not resume. Plug it back in and resume, "
    "or stop the recording to keep what was captured before the pause.";

// A silent "Desk microphone" chosen while another source is the server's default: a second
// microphone (a loud tone), the monitor of speakers that play one, or a source nobody feeds
// (PulseAudio then sends nothing, and FFmpeg's reader waits for it for ever; PipeWire sends
// silence). The desk microphone is unplugged (its module unloaded) during the recording, and the
// server (or wireplumber) moves the recording's record stream to the default source.
struct DefaultSource {
  const char* name;
  const char* what;
  bool (*add)(PrivateSoundServer&);  // adds the source and makes it the default
};
void PrintTo(const DefaultSource& d, std::ostream* os) { *os << d.what; }
const DefaultSource kDefaultSources[] = {
    {"SecondMicrophone", "a second microphone",
     [](PrivateSoundServer& s) {
       return s.add_tone_source("vardel_second", "Second microphone") && s.set_default_source("vardel_second");
     }},
    {"SpeakersMonitor", "the speakers' monitor",
     [](PrivateSoundServer& s) {
       return s.add_speakers_playing_tone("desk_speakers") && s.set_default_source("desk_speakers.monitor");
     }},
    {"UnfedSource", "a source nobody feeds",
     [](PrivateSoundServer& s) { return s.add_unfed_source("vardel_mute") && s.set_default_source("vardel_mute"); }},
};

// What those cases stand on: the loud sources are loud in what FFmpeg records from them, on
// either server, so that a recording that took their sound shows it.
class OtherSources : public ::testing::TestWithParam<SoundServerKind> {};

TEST_P(OtherSources, TheToneAndTheSpeakersMonitorAreLoud) {
  if (auto missing = test::sound_server_missing(GetParam())) GTEST_SKIP() << *missing;
  PrivateSoundServer server(GetParam());
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(kDefaultSources[0].add(server) && kDefaultSources[1].add(server)) << server.why();
  test::TempDir dir;
  for (const char* source : {"vardel_second", "desk_speakers.monitor"}) {
    SCOPED_TRACE(source);
    const fs::path file = dir / (std::string(source) + ".wav");
    auto r = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "pulse", "-i", source, "-t", "1",
                                file.string()},
                               "", {}, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(loud_ms(file), 500);  // of 1000 ms (a monitor starts with a little silence)
  }
}

INSTANTIATE_TEST_SUITE_P(SoundServers, OtherSources, ::testing::ValuesIn(test::kSoundServerKinds), server_name);

// The desk microphone plugged in beside the case's default source, on a sound server of the
// test's own; nothing recorded yet.
class DeskMicrophone : public ::testing::TestWithParam<std::tuple<SoundServerKind, DefaultSource>> {
 protected:
  void SetUp() override {
    const auto [kind, other] = GetParam();
    if (auto missing = test::sound_server_missing(kind)) GTEST_SKIP() << *missing;
    pulse_ = std::make_unique<PrivateSoundServer>(kind);
    ASSERT_TRUE(pulse_->ready()) << pulse_->why();
    ASSERT_TRUE(plug()) << pulse_->why();
    ASSERT_TRUE(other.add(*pulse_)) << pulse_->why();
    rig_ = std::make_unique<test::RecordingRig>();
  }
  bool plug() { return pulse_->add_silent_source("vardel_desk", "Desk microphone"); }
  bool unplug() { return pulse_->remove_source("vardel_desk"); }
  std::unique_ptr<PrivateSoundServer> pulse_;  // goes after the recorder
  std::unique_ptr<test::RecordingRig> rig_;
};

std::string desk_case_name(const ::testing::TestParamInfo<std::tuple<SoundServerKind, DefaultSource>>& info) {
  return test::sound_server_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// The same, recording from the desk microphone.
class RemovedMicrophone : public DeskMicrophone {
 protected:
  void SetUp() override {
    DeskMicrophone::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = rig_->start("VARDEL-LEFT", std::string("vardel_desk"));
    ASSERT_TRUE(started) << started.error().message << "\n" << rig_->log_text();
  }
  // The recording ended as one that lost its microphone, and kept only the microphone's sound;
  // the kept file's length in ms.
  double expect_kept_without_the_other_source(const Json& failed) {
    test::RecordingRig& rig = *rig_;
    EXPECT_EQ(failed["code"], "capture_failed");
    EXPECT_EQ(failed["message"], kDeskLost) << rig.log_text();
    EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
    const Json& recording = failed["recording"];
    if (!recording.is_object()) {
      ADD_FAILURE() << failed.dump() << "\n" << rig.log_text();
      return 0;
    }
    const fs::path file = recording["file_path"].get<std::string>();
    const test::Probe probe = test::probe_file(file);
    EXPECT_EQ(probe.codecs, (std::vector<std::string>{"vp9", "opus"}));
    EXPECT_LE(loud_ms(file), 100) << rig.log_text();
    // What the program says it kept is what the file holds.
    EXPECT_NEAR(recording["duration_ms"].get<double>(), probe.duration_s * 1000, 50);
    auto entries = rig.app().app().state<PendingStore>().list_entries();
    EXPECT_EQ(entries.size(), 1u);
    if (!entries.empty()) {
      EXPECT_EQ(entries[0].file_path, file.string());
      EXPECT_FALSE(entries[0].in_progress);
    }
    return probe.duration_s * 1000;
  }
};

TEST_P(RemovedMicrophone, EndsTheRecordingWhereTheMicrophoneWent) {
  test::RecordingRig& rig = *rig_;
  ASSERT_TRUE(rig.wait_recorded(1500));
  const double before = now_wall_ms();
  ASSERT_TRUE(unplug()) << pulse_->why();
  const double after = now_wall_ms();
  auto failed = rig.app().wait_event("recording://failed", 30s);
  ASSERT_TRUE(failed) << rig.log_text();
  EXPECT_NE(rig.log_text().find("the sound server removed the source vardel_desk mid-recording"), std::string::npos)
      << rig.log_text();
  const double kept_ms = expect_kept_without_the_other_source(*failed);

  // The file ends where the microphone went (its media time runs on the wall clock from the
  // capture start the clock data names), not when the other source first delivered its sound.
  ASSERT_TRUE(rig.backend().wait_for_requests("POST", "/api/recording/sessions/*/clock", 1, 15s));
  const double capture_start =
      rig.backend().requests("POST", "/api/recording/sessions/*/clock").at(0).body_json()["capture_started_at_ms"].get<double>();
  EXPECT_GE(kept_ms, before - capture_start - 500);
  EXPECT_LE(kept_ms, after - capture_start + 400);
}

// Unplugged while the recording is paused: the resume is refused without a run (which would
// record the other source), the recording stays paused, and once the microphone is back a resume
// records from it.
TEST_P(RemovedMicrophone, AResumeWaitsForTheMicrophoneToComeBackAndThenRecordsFromIt) {
  test::RecordingRig& rig = *rig_;
  ASSERT_TRUE(rig.wait_recorded(1500));
  ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
  auto paused = rig.app().wait_event("recording://paused", 15s);
  ASSERT_TRUE(paused);
  ASSERT_TRUE(unplug()) << pulse_->why();
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reply resume = rig.app().call("resume_recording");
    ASSERT_EQ(resume.kind, Reply::Kind::Error) << resume.value.dump();
    EXPECT_EQ(resume.value["code"], "capture_failed");
    EXPECT_EQ(resume.value["message"], kDeskGoneAtResume);
    EXPECT_EQ(rig.app().call("recording_status").value["phase"], "paused");
  }
  // No run was started for the refused resumes, and the recording did not end.
  EXPECT_EQ(rig.log_text().find("ffmpeg did not start"), std::string::npos) << rig.log_text();
  for (const auto& e : rig.app().events()) EXPECT_NE(e["event"], "recording://failed") << e.dump();

  ASSERT_TRUE(plug()) << pulse_->why();
  Reply resume = rig.app().call("resume_recording");
  ASSERT_EQ(resume.kind, Reply::Kind::Ok) << resume.value.dump() << rig.log_text();
  ASSERT_TRUE(rig.wait_recorded((*paused)["elapsed_ms"].get<double>() + 1500));
  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();
  const fs::path file = stop.value["file_path"].get<std::string>();
  const test::Probe probe = test::probe_file(file);
  EXPECT_EQ(probe.codecs, (std::vector<std::string>{"vp9", "opus"}));
  EXPECT_GE(probe.duration_s * 1000, (*paused)["elapsed_ms"].get<double>() + 1000);
  // The desk microphone, silent, is what both parts hold: none of the default source's sound.
  EXPECT_LE(loud_ms(file), 100) << rig.log_text();
  EXPECT_EQ(rig.backend().requests("POST", "/api/recording/sessions/*/resume").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Defaults, RemovedMicrophone,
                         ::testing::Combine(::testing::ValuesIn(test::kSoundServerKinds),
                                            ::testing::ValuesIn(kDefaultSources)),
                         desk_case_name);

// The desk microphone unplugged while its recording is starting, another source the default.
class MicrophoneRemovedAtTheStart : public DeskMicrophone {
 protected:
  void TearDown() override {
    if (rig_) rig_->backend().set_observer(nullptr);
  }
  // A start that failed left nothing: no file, no parts, no entry, no session at the backend.
  // before_the_lookup: the microphone may have gone before the start looked for it, which
  // refuses it as not connected before a session is asked for.
  void expect_refused_and_nothing_kept(const Result<StartedRecording>& started, bool before_the_lookup = false) {
    test::RecordingRig& rig = *rig_;
    ASSERT_FALSE(started) << rig.log_text();
    const bool not_found = before_the_lookup && started.error().code == device_unavailable_error().code;
    if (not_found) {
      EXPECT_EQ(started.error().message, device_unavailable_error().message);
    } else {
      EXPECT_EQ(started.error().code, "capture_failed");
      EXPECT_EQ(started.error().message,
                "The microphone \"Desk microphone\" is not working. Pick another microphone or record without one.");
    }
    EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
    EXPECT_TRUE(rig.app().app().state<PendingStore>().list_entries().empty());
    EXPECT_TRUE(!fs::exists(rig.work_dir()) || fs::is_empty(rig.work_dir()));
    if (fs::exists(rig.recordings()))
      for (const auto& f : fs::directory_iterator(rig.recordings())) EXPECT_TRUE(f.is_directory()) << f.path();
    for (const auto& e : rig.app().events()) EXPECT_NE(e["event"], "recording://failed") << e.dump();
    const auto calls = rig.backend_calls();
    if (not_found) {
      for (const auto& c : calls) EXPECT_FALSE(c.starts_with("POST /api/desktop/sessions")) << c;
      return;
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().starts_with("DELETE /api/recording/sessions/")) << calls.back();
  }
};

// Gone before its capture starts: PipeWire would give the run the default source.
TEST_P(MicrophoneRemovedAtTheStart, BeforeTheCaptureStartsTheStartIsRefusedAndNothingIsKept) {
  test::RecordingRig& rig = *rig_;
  bool unplugged = false;
  rig.backend().set_observer([&](const devservice::Call& c) {
    if (c.method == "POST" && c.path == "/api/desktop/sessions" && !unplugged) unplugged = unplug();
  });
  auto started = rig.start("VARDEL-LEFT", std::string("vardel_desk"));
  rig.backend().set_observer(nullptr);
  ASSERT_TRUE(unplugged) << pulse_->why();
  expect_refused_and_nothing_kept(started);
}

// Gone 300 ms into the start: before the capture's first progress the start is refused; a
// capture that had begun ends as one whose microphone stopped working, without the other
// source's sound.
TEST_P(MicrophoneRemovedAtTheStart, ThreeHundredMillisecondsInTheStartIsRefusedOrTheRecordingEndsWithoutTheOtherSource) {
  test::RecordingRig& rig = *rig_;
  std::optional<Result<StartedRecording>> started;
  std::thread start([&] { started = rig.start("VARDEL-LEFT", std::string("vardel_desk")); });
  std::this_thread::sleep_for(300ms);  // the moment of the unplug is the case, not a wait
  const bool unplugged = unplug();
  start.join();
  ASSERT_TRUE(unplugged) << pulse_->why();
  ASSERT_TRUE(started);
  if (!*started) {
    expect_refused_and_nothing_kept(*started, true);
    return;
  }
  auto failed = rig.app().wait_event("recording://failed", 30s);
  ASSERT_TRUE(failed) << rig.log_text();
  EXPECT_EQ((*failed)["message"], kDeskLost);
  if ((*failed)["recording"].is_object()) {
    EXPECT_LE(loud_ms((*failed)["recording"]["file_path"].get<std::string>()), 100) << rig.log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Defaults, MicrophoneRemovedAtTheStart,
                         ::testing::Combine(::testing::ValuesIn(test::kSoundServerKinds),
                                            ::testing::ValuesIn(kDefaultSources)),
                         desk_case_name);

// A folder that refuses new files until the value goes away: a read-only file system mounted
// over it (as root, whom permissions do not stop), else its write permission taken away.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(const fs::path& dir) : dir_(dir) {
    if (geteuid() == 0) {
      mounted_ = test::run_process({"/bin/mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", dir.string()}, "").exit_code == 0;
      ready_ = mounted_;
    } else {
      ready_ = chmod(dir.c_str(), 0555) == 0;
    }
  }
  ~UnwritableFolder() {
    if (mounted_) (void)test::run_process({"/bin/umount", dir_.string()}, "");
    else (void)chmod(dir_.c_str(), 0755);
  }
  bool ready() const { return ready_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  bool ready_ = false;
};

std::string folder_message(test::RecordingRig& rig) {
  return "Vardel Recorder cannot write to its recordings folder " + rig.recordings().string() +
         ". Check that the folder exists and can be written, then try again.";
}

TEST(CaptureLosses, AResumeIntoAFolderThatCannotBeWrittenNamesTheFolder) {
  test::RecordingRig rig;
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
  ASSERT_TRUE(rig.wait_recorded(1000));
  ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
  {
    UnwritableFolder locked(rig.work_dir() / started->session_id);
    if (!locked.ready()) GTEST_SKIP() << "cannot make a folder unwritable here";
    Reply resume = rig.app().call("resume_recording");
    ASSERT_EQ(resume.kind, Reply::Kind::Error) << resume.value.dump();
    EXPECT_EQ(resume.value["code"], "capture_failed");
    EXPECT_EQ(resume.value["message"], folder_message(rig)) << rig.log_text();
  }
  // What was recorded before the pause is still there.
  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump();
  EXPECT_TRUE(fs::exists(stop.value["file_path"].get<std::string>()));
}

TEST(CaptureLosses, AStopAfterTheFolderWasDeletedNamesTheFolder) {
  test::RecordingRig rig;
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
  ASSERT_TRUE(rig.wait_recorded(1000));
  fs::remove_all(rig.recordings());
  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Error) << stop.value.dump();
  EXPECT_EQ(stop.value["code"], "capture_failed");
  EXPECT_EQ(stop.value["message"], folder_message(rig));
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
}

using test::disk_pages;
using test::fill_disk;
using test::SmallDisk;

// A rig whose recordings folder is a small file system of that size ("6m", options after a
// comma); none where it cannot be mounted.
std::unique_ptr<test::RecordingRig> rig_on_small_disk(SmallDisk& disk, const std::string& size) {
  bool mounted = false;
  auto rig = std::make_unique<test::RecordingRig>(
      std::nullopt, [&](const fs::path& data) { mounted = disk.mount(data / "recordings", size); });
  if (!mounted) return nullptr;
  return rig;
}

TEST(CaptureLosses, AStartOnAFullDiskSaysTheDiskIsFull) {
  // A file system out of room for new files (inodes): FFmpeg cannot create its part when one is
  // left for the recording's work folder, and the work folder cannot be made when none is.
  for (int left : {1, 0}) {
    SCOPED_TRACE(std::to_string(left) + " file(s) left");
    SmallDisk disk;
    auto rig = rig_on_small_disk(disk, "1m,nr_inodes=64");
    if (!rig) GTEST_SKIP() << "cannot mount a small file system here";
    const fs::path recordings = rig->recordings();
    fs::create_directories(recordings / ".work");
    const std::vector<fs::path> fillers = test::fill_inodes(recordings);
    for (int i = 0; i < left; ++i) fs::remove(fillers[fillers.size() - 1 - i]);
    auto started = rig->start();
    ASSERT_FALSE(started) << rig->log_text();
    EXPECT_EQ(started.error().code, "capture_failed");
    EXPECT_EQ(started.error().message, "The disk is full. Free some space and try again.") << rig->log_text();
    EXPECT_EQ(rig->app().call("recording_status").value["phase"], "idle");
    EXPECT_TRUE(rig->app().app().state<PendingStore>().list_entries().empty());
    EXPECT_TRUE(fs::is_empty(recordings / ".work"));
  }
}

TEST(CaptureLosses, PartsThatDidNotFitTogetherAreJoinedAtTheNextStart) {
  SmallDisk disk;
  auto rig = rig_on_small_disk(disk, "6m");
  if (!rig) GTEST_SKIP() << "cannot mount a small file system here";
  const fs::path recordings = rig->recordings();
  // The tone's sound makes parts of some size.
  auto started = rig->start("VARDEL-LEFT", std::string("vardel_sine"));
  ASSERT_TRUE(started) << started.error().message << "\n" << rig->log_text();
  ASSERT_TRUE(rig->wait_recorded(2000));
  ASSERT_EQ(rig->app().call("pause_recording").kind, Reply::Kind::Ok);
  ASSERT_EQ(rig->app().call("resume_recording").kind, Reply::Kind::Ok);
  ASSERT_TRUE(rig->wait_recorded(8000));
  ASSERT_EQ(rig->app().call("pause_recording").kind, Reply::Kind::Ok);

  // Room for the first part's copy, not for the joined file.
  const fs::path parts = rig->work_dir() / started->session_id;
  auto segments = list_segment_files(parts);
  ASSERT_EQ(segments.size(), 2u);
  const std::uint64_t first = fs::file_size(segments[0]), second = fs::file_size(segments[1]);
  // What the two parts hold (FFmpeg may lose some of a run's ends on a busy machine).
  const double parts_ms = (test::probe_file(segments[0]).duration_s + test::probe_file(segments[1]).duration_s) * 1000;
  // Each part starts with a key frame, so their sizes need not follow their lengths: the second
  // only has to be large enough that half of it is more than the join's own slack.
  ASSERT_GT(disk_pages(second), 8u);
  // The list of the parts, the first part's copy and half of the second.
  fill_disk(recordings / "filler", 1 + disk_pages(first) + disk_pages(second) / 2);
  Reply stop = rig->app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Error) << stop.value.dump();
  EXPECT_EQ(stop.value["code"], "concat_failed") << rig->log_text();
  auto kept = rig->app().app().state<PendingStore>().find_entry(started->session_id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->code, "concat_failed");
  EXPECT_EQ(kept->size_bytes, first);
  EXPECT_EQ(fs::path(kept->file_path), started->file_path);  // the first part's copy
  ASSERT_TRUE(kept->joined_clock);
  EXPECT_TRUE(fs::exists(segments[0]) && fs::exists(segments[1]));

  // Space freed, the next start joins the parts: the whole recording is the pending one.
  fs::remove(recordings / "filler");
  rig->restart();
  ASSERT_TRUE(rig->app().wait_events(
      [](const std::vector<Json>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const Json& e) { return e["event"] == "recording://recovered"; }) >= 2;
      },
      60s))
      << rig->log_text();
  auto joined = rig->app().app().state<PendingStore>().find_entry(started->session_id);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(joined->code);
  EXPECT_FALSE(joined->parts_dir);
  EXPECT_EQ(joined->file_path, kept->file_path);
  EXPECT_EQ(joined->size_bytes, fs::file_size(joined->file_path));
  EXPECT_GT(joined->size_bytes, first + second / 2);
  // The whole clock data goes to the backend with the upload.
  EXPECT_FALSE(joined->stopped);
  EXPECT_EQ(joined->unsent_clock, kept->joined_clock);
  ASSERT_TRUE(joined->duration_ms);
  EXPECT_NEAR(static_cast<double>(*joined->duration_ms), parts_ms, 700);
  EXPECT_NEAR(test::probe_file(joined->file_path).duration_s * 1000, static_cast<double>(*joined->duration_ms), 700);
  EXPECT_FALSE(fs::exists(parts));
  Reply listed = rig->app().call("list_pending");
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["size_bytes"], joined->size_bytes);
}

}  // namespace
}  // namespace vardel
