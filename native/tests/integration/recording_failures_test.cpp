// The failure paths of a recording that the real FFmpeg cannot produce, with a fake
// "vardel-ffmpeg" script; everything else is real (X display, test backend, pending store).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "pending/pending_store.h"
#include "support/fake_sidecar.h"
#include "support/recording_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The encoder listing answers nothing (so the choice is libvpx-vp9); a capture run does body,
// with $out the output file; a join is the real FFmpeg's.
std::string capture_script(const std::string& body) {
  // The spaces around $* let a flag match only as a whole word, even as the first or last
  // argument. A run that matches neither pattern falls through to the loop, which leaves its last
  // argument, the output path, in $out. The exec hands the join's exit status straight to the
  // program.
  return "case \" $* \" in *\" -encoders \"*) exit 0;; *\" concat \"*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
         "for a; do out=$a; done\n" +
         body;
}

// A capture run that reports a second of media and finishes at the stop's "q".
std::string one_second_then_quit() {
  // The output file is written before the progress lines, so it already has bytes when the start
  // sees the first frame. An out_time_us of 1000000 is 1,000,000 microseconds, or 1000 ms of
  // media. head then blocks until one byte arrives on stdin, which keeps the run alive until the
  // stop.
  return capture_script(
      "printf 'not really a video' > \"$out\"\n"
      "printf 'frame=1\\nout_time_us=1000000\\nprogress=continue\\n'\n"
      "head -c1 >/dev/null\n"
      "exit 0");
}

// A failed start must undo itself in four places: the backend session, the work folder, the
// pending entry and the phase. The DELETE has to be the last backend call, so a request sent after
// the discard fails here too.
void expect_start_cleaned_up(test::RecordingRig& rig, const std::string& session_id) {
  auto calls = rig.backend_calls();
  // back() on an empty vector is undefined, so this has to stop the helper first. An ASSERT
  // returns from the helper only, and the calling test goes on.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "DELETE /api/recording/sessions/" + session_id);
  EXPECT_FALSE(fs::exists(rig.work_dir() / session_id));
  EXPECT_TRUE(rig.app().app().state<PendingStore>().list_entries().empty());
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
}

// A failed start returns no session id, so the id is cut from the path of the first DELETE:
// "/api/recording/sessions/abc" gives "abc". The result is empty when no session was created or
// none was deleted, and expect_start_cleaned_up then fails because the last call is not a DELETE.
std::string created_session(test::RecordingRig& rig) {
  auto created = rig.backend().requests("POST", "/api/desktop/sessions");
  if (created.empty()) return "";
  // The fake backend names its sessions; the discard names the same one.
  for (const auto& c : rig.backend().requests())
    if (c.method == "DELETE") return c.path.substr(std::string("/api/recording/sessions/").size());
  return "";
}

// The script dies before it reports any progress, so the start has only the exit and the stderr
// text to go by. That text also says the display cannot be opened, yet the permission wording has
// to decide the message.
TEST(RecordingFailures, PermissionTextGivesThePermissionMessage) {
  test::FakeSidecar fake(capture_script("echo '[x11grab @ 0x1] Cannot open display :0, error 1: Permission Denied' >&2\nexit 1"));
  test::RecordingRig rig(fake.dir());
  auto r = rig.start("VARDEL-LEFT", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "capture_failed");
  EXPECT_EQ(r.error().message,
            "Vardel Recorder is not allowed to record the screen or microphone. Check its permissions and try again.");
  std::string log = rig.log_text();
  // The reason in brackets tells an early exit from the TimedOut of the next test, and the
  // argument list must be logged with it.
  EXPECT_NE(log.find("ffmpeg did not start (Exited); args: [\"-hide_banner\", \"-nostats\""), std::string::npos) << log;
  EXPECT_NE(log.find("stderr tail:\n[x11grab @ 0x1] Cannot open display :0, error 1: Permission Denied"), std::string::npos);
  expect_start_cleaned_up(rig, created_session(rig));
}

// The script keeps reporting, but with frame=0, so this shows that output alone does not count as
// a started capture. $$ is the pid of the shell that runs the loop, saved so that the test can
// look for the process afterwards.
TEST(RecordingFailures, NoProgressForFifteenSecondsTimesOutAndLeavesNoFfmpeg) {
  test::TempDir marks;
  test::FakeSidecar fake(capture_script("echo $$ > " + (marks / "pid").string() +
                                        "\nwhile :; do printf 'frame=0\\nprogress=continue\\n'; sleep 0.5; done"));
  test::RecordingRig rig(fake.dir());
  auto begun = std::chrono::steady_clock::now();
  auto r = rig.start("VARDEL-LEFT", std::nullopt);
  // Only a lower bound is checked: giving up early would fail a slow but working device, while a
  // loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 15s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "capture_failed");
  EXPECT_EQ(r.error().message, "The recording could not start. Check that the display and microphone are available.");
  EXPECT_NE(rig.log_text().find("ffmpeg did not start (TimedOut)"), std::string::npos);
  pid_t pid = 0;
  std::ifstream(marks / "pid") >> pid;
  // pid stays 0 if the script never wrote its file, and the /proc lookup below would then say
  // nothing about the process.
  ASSERT_GT(pid, 0);
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  // An empty line means the process is gone. Otherwise the state letter follows the bracketed
  // command name, as in "123 (sh) Z 1", and a zombie has ended and only waits to be reaped.
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
  expect_start_cleaned_up(rig, created_session(rig));
}

// The folder holds no sidecar, so the spawn itself fails and there is no stderr to read. The
// clean-up check expects a DELETE, so the session must have been created before the spawn was
// tried.
TEST(RecordingFailures, MissingSidecar) {
  test::TempDir empty;
  test::RecordingRig rig(empty.path());
  auto r = rig.start("VARDEL-LEFT", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "capture_failed");
  EXPECT_EQ(r.error().message, "The recording component is missing. Reinstall Vardel Recorder.");
  EXPECT_NE(rig.log_text().find("ffmpeg spawn failed: sidecar "), std::string::npos) << rig.log_text();
  expect_start_cleaned_up(rig, created_session(rig));
}

// sleep never reads stdin, so the "q" has no effect, and its 60 s outlast the 10 s grace period,
// so the run cannot end by itself in time. With exec the sleeper takes over the shell's pid, and a
// kill leaves no child behind.
TEST(RecordingFailures, IgnoredQuitIsKilledAfterTheGracePeriod) {
  test::FakeSidecar fake(capture_script(
      "printf 'not really a video' > \"$out\"\n"
      "printf 'frame=1\\nout_time_us=1000000\\nprogress=continue\\n'\n"
      "exec sleep 60"));
  test::RecordingRig rig(fake.dir());
  auto r = rig.start("VARDEL-LEFT", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  auto begun = std::chrono::steady_clock::now();
  Reply stop = rig.app().call("stop_recording");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 10s);
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump();
  EXPECT_NE(rig.log_text().find("ffmpeg did not finish within the grace period; killed"), std::string::npos);
  EXPECT_EQ(stop.value["duration_ms"], 1000);  // the media length FFmpeg reported
  // A killed run still counts as a recording: the stop succeeds, the file stays and its entry is
  // listed for the upload.
  EXPECT_TRUE(fs::exists(stop.value["file_path"].get<std::string>()));
  EXPECT_EQ(rig.app().app().state<PendingStore>().list_entries().size(), 1u);
}

TEST(RecordingFailures, ASilentBackendHoldsTheStopForFifteenSecondsAtMost) {
  test::FakeSidecar fake(one_second_then_quit());
  test::RecordingRig rig(fake.dir());
  auto r = rig.start("VARDEL-LEFT", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  devservice::Reply silent;
  silent.hang = true;
  // The hanging replies are set only after the start has succeeded, so just the stop's calls meet
  // them.
  rig.backend().script("POST", "/api/recording/sessions/*/clock", silent, devservice::kForever);
  rig.backend().script("POST", "/api/recording/sessions/*/stop", silent, devservice::kForever);
  auto begun = std::chrono::steady_clock::now();
  Reply stop = rig.app().call("stop_recording");
  auto took = std::chrono::steady_clock::now() - begun;
  // Hangs are released before the first ASSERT, which could leave the test early with requests
  // still held.
  rig.backend().release_hangs();
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump();
  // Unbounded, the two calls with the client's 30 s each, tried twice, hold it for two minutes.
  EXPECT_LT(took, 45s);
  const std::string log = rig.log_text();
  EXPECT_NE(log.find("clock post failed: network"), std::string::npos) << log;
  EXPECT_NE(log.find("session stop failed: network"), std::string::npos) << log;
  // What the backend did not acknowledge stays with the pending recording for the upload.
  auto entries = rig.app().app().state<PendingStore>().list_entries();
  ASSERT_EQ(entries.size(), 1u);
  // The stop itself succeeded for the user, but the entry must remember both debts: the session is
  // not stopped at the backend and the clock is still to be sent.
  EXPECT_FALSE(entries[0].stopped);
  EXPECT_TRUE(entries[0].unsent_clock.has_value());
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
}

// The stop's two backend calls when the clock call does not answer properly: the stop call
// still goes out and is acknowledged.
TEST(RecordingFailures, AClockCallThatHangsOrStallsItsBodyStillLetsTheStopGoOut) {
  // clock_fails says whether the program should treat the call as failed. A hang gives no status
  // at all and is logged as a network failure; a 200 whose body stalls already counts as an
  // answer.
  struct Case {
    const char* what;
    devservice::Reply clock;
    bool clock_fails;
  };
  devservice::Reply hangs;
  hangs.hang = true;
  devservice::Reply stalls = devservice::Reply::json(200, Json{{"ok", true}});
  stalls.hang_body = true;  // 200 and its headers, then half of the body and nothing more
  for (const Case& c : {Case{"hangs", hangs, true}, Case{"stalls its body", stalls, false}}) {
    SCOPED_TRACE(c.what);
    test::FakeSidecar fake(one_second_then_quit());
    test::RecordingRig rig(fake.dir());
    auto r = rig.start("VARDEL-LEFT", std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    rig.backend().script("POST", "/api/recording/sessions/*/clock", c.clock, devservice::kForever);
    auto begun = std::chrono::steady_clock::now();
    Reply stop = rig.app().call("stop_recording");
    auto took = std::chrono::steady_clock::now() - begun;
    rig.backend().release_hangs();
    ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump();
    // Exactly one request: the stop call is neither dropped because of the clock nor repeated.
    EXPECT_EQ(rig.backend().requests("POST", "/api/recording/sessions/*/stop").size(), 1u);
    const std::string log = rig.log_text();
    // Comparing two booleans checks both directions: the line must appear for the hang and must be
    // absent for the stalled body.
    EXPECT_EQ(log.find("clock post failed: network") != std::string::npos, c.clock_fails) << log;
    EXPECT_EQ(log.find("session stop failed"), std::string::npos) << log;
    auto entries = rig.app().app().state<PendingStore>().list_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].stopped);
    // A hanging clock call has its share of the 15 s and no more; a stalled body holds nothing.
    EXPECT_LT(took, c.clock_fails ? 25s : std::chrono::seconds(7));
  }
}

TEST(RecordingFailures, ARecordingsFolderWhosePathIsNotUtf8IsRefusedWithItsReason) {
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so every path below this data folder is
  // affected.
  test::RecordingRig rig(std::nullopt, nullptr, "data-\xff\xfe");
  auto r = rig.start("VARDEL-LEFT", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "capture_failed");
  EXPECT_NE(r.error().message.find("is not valid UTF-8 text"), std::string::npos) << r.error().message;
  // The refusal comes before a session is created, so there is nothing to discard and
  // expect_start_cleaned_up, which wants a DELETE, does not apply.
  EXPECT_EQ(rig.backend().requests("POST", "/api/desktop/sessions").size(), 0u);
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
}

TEST(RecordingFailures, NothingRecordedDiscardsEverything) {
  // frame=1 is enough for the start to succeed, but no media time is reported and $out is never
  // written. dd waits for the stop's byte as head does in the other script.
  test::FakeSidecar fake(capture_script("printf 'frame=1\\nprogress=continue\\n'\ndd bs=1 count=1 >/dev/null 2>&1\nexit 0"));
  test::RecordingRig rig(fake.dir());
  auto r = rig.start("VARDEL-LEFT", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  Reply stop = rig.app().call("stop_recording");
  EXPECT_EQ(stop.value.dump(),
            R"({"code":"capture_failed","message":"Nothing was recorded. Check that the display is available and try again."})");
  // The failed stop must not announce a finished recording to listeners.
  for (const auto& e : rig.app().events()) EXPECT_NE(e["event"], "recording://stopped");
  EXPECT_FALSE(fs::exists(r->file_path));
  // The start succeeded here, so the id comes from its result and the DELETE is checked against a
  // value known beforehand.
  expect_start_cleaned_up(rig, r->session_id);
}

}  // namespace
}  // namespace vardel
