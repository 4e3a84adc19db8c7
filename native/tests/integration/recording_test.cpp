// Recordings of the real X display and PulseAudio source through the real FFmpeg, with the test
// backend on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "pending/pending_store.h"
#include "support/fake_sidecar.h"
#include "support/process.h"
#include "support/recording_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keys come out in the order the object iterates them. The expected lists in the tests are not
// alphabetical, so comparing with them also fixes the order of the fields, not just their names.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Recording, StartThreeSecondsStopGivesAJoinedVp9OpusFile) {
  test::RecordingRig rig;
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
  // Position 0 means that the path begins with the recordings folder; a match further in would not
  // do.
  EXPECT_EQ(started->file_path.find(rig.recordings().string()), 0u);
  Reply status = rig.app().call("recording_status");
  EXPECT_EQ(status.value["phase"], "recording");
  EXPECT_EQ(status.value["session_id"], started->session_id);
  EXPECT_EQ(status.value["file_path"], started->file_path);
  auto in_progress = rig.app().app().state<PendingStore>().find_entry(started->session_id);
  ASSERT_TRUE(in_progress);
  // The entry has to be on record while the capture still runs, because recovery after a crash
  // starts from entries marked in_progress.
  EXPECT_TRUE(in_progress->in_progress);
  EXPECT_EQ(in_progress->content_type, "video/webm");
  std::this_thread::sleep_for(3s);

  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << stop.refusal << "\n" << rig.log_text();
  EXPECT_EQ(keys_of(stop.value), (std::vector<std::string>{"session_id", "file_path", "duration_ms", "size_bytes", "content_type"}));
  auto events = rig.app().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "recording://stopped");
  // The reply and the event must carry the same data, so a listener needs no second request to
  // learn the result.
  EXPECT_EQ(events.back()["payload"], stop.value);

  const fs::path file = stop.value["file_path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), rig.recordings());
  // regex_match needs the whole name to fit, as in vardel-20260101-120000.webm, so a temporary or
  // numbered part file would fail.
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(vardel-\d{8}-\d{6}\.webm)"))) << file;
  EXPECT_EQ(stop.value["content_type"], "video/webm");
  EXPECT_EQ(stop.value["size_bytes"].get<std::uint64_t>(), fs::file_size(file));
  test::Probe probe = test::probe_file(file);
  EXPECT_EQ(probe.codecs, (std::vector<std::string>{"vp9", "opus"}));
  const double duration_ms = stop.value["duration_ms"].get<double>();
  // The lower bound is far below the 3 s slept, since the machine's pace decides how much is
  // captured. The probe gives seconds, so 2.9 becomes 2900 ms before it is compared, within half a
  // second.
  EXPECT_GT(duration_ms, 1000);
  EXPECT_NEAR(probe.duration_s * 1000, duration_ms, 500);

  const std::string session = "/api/recording/sessions/" + stop.value["session_id"].get<std::string>();
  // Clicks on the shared test display (other tests drive it) may add click deliveries.
  std::vector<std::string> calls;
  // Click deliveries depend on what happens on the display, so they are filtered out before the
  // exact sequence is compared.
  for (const auto& c : rig.backend_calls())
    if (c != "POST " + session + "/events") calls.push_back(c);
  // The order matters as well as the set: the clock goes out before the session is stopped, and no
  // call is repeated.
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /api/desktop/sessions", "POST " + session + "/clock", "POST " + session + "/stop"}));
  Json clock = rig.backend().requests("POST", "/api/recording/sessions/*/clock").at(0).body_json();
  EXPECT_EQ(keys_of(clock), (std::vector<std::string>{"capture_started_at_ms", "wallclock_duration_ms", "clock_samples",
                                                      "display_surface", "capture_width", "capture_height"}));
  EXPECT_GE(clock["clock_samples"].size(), 2u);
  EXPECT_EQ(clock["capture_width"], 640);

  EXPECT_FALSE(fs::exists(rig.work_dir() / stop.value["session_id"].get<std::string>()));
  auto entries = rig.app().app().state<PendingStore>().list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].in_progress);
  // Both backend calls were acknowledged, so the entry is marked stopped and holds no clock to
  // send later. Compare the silent backend in the failure tests, where both are the other way
  // round.
  EXPECT_TRUE(entries[0].stopped);
  EXPECT_FALSE(entries[0].unsent_clock);
  EXPECT_EQ(entries[0].duration_ms, stop.value["duration_ms"].get<std::uint64_t>());
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
  // The first stop must release the recording completely; a second one finds nothing and must not
  // return the old result again.
  Reply again = rig.app().call("stop_recording");
  EXPECT_EQ(again.value.dump(), R"({"code":"not_recording","message":"Nothing is being recorded."})");
}

TEST(Recording, AStopOrAPauseRunsNoFurtherFfmpegAndKeepsTheLengthTheFileHolds) {
  // The real FFmpeg behind a script that writes down every run's arguments.
  test::TempDir runs;
  const fs::path log = runs / "runs.log";
  // Each run appends one line with its arguments, then exec replaces the shell with FFmpeg, so
  // stdin, signals and the exit status reach the real process directly.
  test::FakeSidecar wrapper("printf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"");
  // If the log does not exist yet the stream yields no characters and the count is 0.
  auto run_count = [&] {
    std::ifstream in(log);
    return test::lines_of(std::string(std::istreambuf_iterator<char>(in), {})).size();
  };
  for (const bool pause_first : {false, true}) {
    SCOPED_TRACE(pause_first ? "pause, then stop" : "stop");
    test::RecordingRig rig(wrapper.dir());
    auto started = rig.start();
    ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
    ASSERT_TRUE(rig.wait_recorded(1500));
    // Both rounds append to the same log, so the count is taken afresh here and compared later,
    // not checked against a fixed number.
    const std::size_t before = run_count();
    ASSERT_GE(before, 1u);
    if (pause_first) {
      ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
      // Pausing ends the current part, and that must not need another FFmpeg run to measure or
      // repair it.
      EXPECT_EQ(run_count(), before);
    }
    Reply stop = rig.app().call("stop_recording");
    ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << "\n" << rig.log_text();
    EXPECT_EQ(run_count(), before);  // one part: renamed, not joined
    // The length is the one the file states (ffprobe reads it to the microsecond; the stop
    // rounds it to the millisecond).
    const test::Probe probe = test::probe_file(stop.value["file_path"].get<std::string>());
    // Rounding to the nearest millisecond moves a length by at most 0.5 ms, so 1 ms is enough:
    // 1.5334 s in the file is 1533 ms in the reply.
    EXPECT_NEAR(stop.value["duration_ms"].get<double>(), probe.duration_s * 1000, 1.0);
    Json clock = rig.backend().requests("POST", "/api/recording/sessions/*/clock").at(0).body_json();
    // The backend's clock must agree with the file too, or its times would drift from the video.
    EXPECT_NEAR(clock["wallclock_duration_ms"].get<double>(), probe.duration_s * 1000, 1.0);
  }
}

// Unlike a stop, a cancel has no result to return, so its value is null. File, work folder,
// pending entry and backend session must all be gone once the call returns.
TEST(Recording, CancelLeavesNothingAndDeletesTheSession) {
  test::RecordingRig rig;
  auto started = rig.start("VARDEL-RIGHT", std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  std::this_thread::sleep_for(1s);
  Reply cancel = rig.app().call("cancel_recording");
  ASSERT_EQ(cancel.kind, Reply::Kind::Ok) << cancel.value.dump();
  EXPECT_TRUE(cancel.value.is_null());
  EXPECT_FALSE(fs::exists(started->file_path));
  EXPECT_FALSE(fs::exists(rig.work_dir() / started->session_id));
  EXPECT_TRUE(rig.app().app().state<PendingStore>().list_entries().empty());
  EXPECT_EQ(rig.backend_calls().back(), "DELETE /api/recording/sessions/" + started->session_id);
  // The cancelled recording is no longer active, so a second cancel is refused and sends no one's
  // session a DELETE.
  EXPECT_EQ(rig.app().call("cancel_recording").value["code"], "not_recording");
}

TEST(Recording, WhileStartingTheStatusIsEmptyAndASecondStartIsBusy) {
  test::RecordingRig rig;
  devservice::Reply slow = devservice::Reply::json(201, {{"id", "slow-1"}, {"status", "recording"}, {"started_at", "now"}, {"access_token", "rt"}});
  // The slow reply holds the first start inside its session request for 1.5 s, which gives the
  // calls below a window in which the phase is "starting".
  slow.delay = 1500ms;
  rig.backend().script("POST", "/api/desktop/sessions", slow);
  // The thread fills this and the test reads it only after join(), so it needs no lock.
  std::optional<Result<StartedRecording>> first;
  std::thread t([&] { first = rig.start("VARDEL-LEFT", std::nullopt); });
  // Waiting for the request proves that the first start is under way; without it the second start
  // could win the race.
  ASSERT_TRUE(rig.backend().wait_for_requests("POST", "/api/desktop/sessions", 1, 10s));
  Reply status = rig.app().call("recording_status");
  EXPECT_EQ(status.value.dump(),
            R"({"phase":"starting","session_id":null,"file_path":null,"elapsed_ms":0,"size_warning":false,"recovering":false})");
  auto second = rig.start("VARDEL-LEFT", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "busy");
  EXPECT_EQ(second.error().message, "A recording is already starting, running or finishing. Wait a moment.");
  // A stop during the start is refused as busy and not as not_recording, since a recording is on
  // its way.
  EXPECT_EQ(rig.app().call("stop_recording").value["code"], "busy");
  t.join();
  // The outer optional says that the thread stored a result, the inner one that the start
  // succeeded. The refused calls must not have disturbed it.
  ASSERT_TRUE(first && *first) << (first && !*first ? first->error().message : "");
  EXPECT_EQ((*first)->session_id, "slow-1");
  EXPECT_EQ(rig.app().call("cancel_recording").kind, Reply::Kind::Ok);
}

TEST(Recording, UnknownDevicesFailBeforeAnyBackendCall) {
  test::RecordingRig rig;
  // The second pair has a display that other tests record, so only its microphone can cause the
  // refusal.
  for (auto [display, mic] : {std::pair<std::string, std::optional<std::string>>{"NOPE", std::nullopt},
                              {"VARDEL-LEFT", std::string("vardel_null.monitor")}}) {
    auto r = rig.start(display, mic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "device_unavailable");
    EXPECT_EQ(r.error().message, "That display or microphone is no longer connected. Pick another one.");
  }
  // Devices are checked before the session is created, so a wrong choice leaves nothing at the
  // backend to delete.
  EXPECT_TRUE(rig.backend_calls().empty());
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
}

}  // namespace
}  // namespace vardel
