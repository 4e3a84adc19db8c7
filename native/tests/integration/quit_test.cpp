// Quitting during a recording: the first request is held back while the recording is stopped
// and saved; the final exit kills whatever FFmpeg still runs.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/run_events.h"
#include "controls/stop_actions.h"
#include "pending/pending_store.h"
#include "support/fake_sidecar.h"
#include "support/process.h"
#include "support/recording_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Quit, HeldBackOnceWhileRecordingThenStopsSavesAndExits) {
  test::RecordingRig rig;
  auto started = rig.start("VARDEL-RIGHT", std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  std::this_thread::sleep_for(1000ms);
  // A click just before the quit is delivered by the stop the quit makes.
  auto click = test::run_process({"/usr/bin/xdotool", "mousemove", "700", "200", "click", "1"}, "");
  ASSERT_EQ(click.exit_code, 0) << click.err;
  std::this_thread::sleep_for(500ms);
  rig.app().host().quit(0);
  auto exit_call = rig.app().wait_host_call("exit", 30s);
  ASSERT_TRUE(exit_call);
  EXPECT_EQ((*exit_call)["code"], 0);
  std::size_t clicks = 0;
  for (const auto& c : rig.backend().requests("POST", "/api/recording/sessions/*/events")) {
    const Json body = c.body_json();
    for (const auto& e : body["events"]) clicks += e["type"] == "click";
  }
  EXPECT_EQ(clicks, 1u) << rig.log_text();
  auto entries = rig.app().app().state<PendingStore>().list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].in_progress);
  EXPECT_TRUE(fs::exists(entries[0].file_path));
  // The quit task sends nothing to the page.
  for (const auto& e : rig.app().events()) EXPECT_NE(e["event"], "recording://stopped");
  EXPECT_TRUE(rig.app().app().state<QuitState>().quit_in_progress.load());
}

TEST(Quit, WhileStartingTheExitGoesAheadAndTheStartingRunIsKilled) {
  test::TempDir marks;
  // A capture run that never reports a frame: the start waits on it when the quit comes.
  test::FakeSidecar fake("case \" $* \" in *\" -encoders \"*) exit 0;; esac\necho $$ > " + (marks / "pid").string() +
                         "\nexec sleep 60");
  test::RecordingRig rig(fake.dir());
  std::optional<Result<StartedRecording>> result;
  std::thread t([&] { result = rig.start("VARDEL-LEFT", std::nullopt); });
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream(marks / "pid") >> pid;
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "starting");
  rig.app().host().quit(0);
  t.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, "busy");
  EXPECT_FALSE(rig.app().app().state<QuitState>().quit_in_progress.load());
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(Quit, RequestStopReportsTheStopAndBringsTheWindowForward) {
  test::RecordingRig rig;
  request_stop(rig.app().app());  // idle: nothing
  auto started = rig.start("VARDEL-RIGHT", std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  std::this_thread::sleep_for(1s);
  request_stop(rig.app().app());
  auto stopped = rig.app().wait_event("recording://stopped", 30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["session_id"], started->session_id);
  EXPECT_TRUE(rig.app().wait_host_call("window.focus", 10s));
}

}  // namespace
}  // namespace vardel
