// Pause and resume, click delivery, the size monitor, FFmpeg dying mid-recording and a display
// without RECORD: real FFmpeg on the real X display and PulseAudio, the test backend on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "pending/pending_store.h"
#include "recording/recording_tasks.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/xvfb_server.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without a display argument, DISPLAY is not among the variables handed over. The ASSERT leaves
// only this helper: the calling test is marked as failed but runs on.
void xdotool(std::vector<std::string> args, const std::string& display = "") {
  args.insert(args.begin(), "/usr/bin/xdotool");
  std::map<std::string, std::string> env;
  if (!display.empty()) env["DISPLAY"] = display;
  auto r = test::run_process(args, "", env, 10s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Keeps the order of arrival, so that positions in the result can be compared to tell which event
// came first.
std::vector<std::string> names_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"]);
  return out;
}

// Looks through what has arrived so far and does not wait; with several events of the name the
// latest payload wins, with none the result is empty. For an event still to come, use wait_event.
std::optional<Json> last_event(test::HeadlessApp& app, const std::string& name) {
  std::optional<Json> found;
  for (const auto& e : app.events())
    if (e["event"] == name) found = e["payload"];
  return found;
}

// Flattens the batches into one list in the order of the requests, so an event's index does not
// depend on how the deliveries were grouped.
std::vector<Json> delivered_events(test::RecordingRig& rig) {
  std::vector<Json> out;
  for (const auto& c : rig.backend().requests("POST", "/api/recording/sessions/*/events")) {
    const Json body = c.body_json();
    for (const auto& e : body["events"]) out.push_back(e);
  }
  return out;
}

// Waits until at least n events reached the backend (they go every 2 s, in any grouping).
std::vector<Json> wait_delivered(test::RecordingRig& rig, std::size_t n, std::chrono::milliseconds limit) {
  // When the time runs out, the events seen so far are returned even if they are fewer than n, so
  // callers have to check the size themselves.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto sent = delivered_events(rig);
  while (sent.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    sent = delivered_events(rig);
  }
  return sent;
}

// Calls the task directly instead of going through the app's command, which gives the tests a
// typed result with session_id and file_path to compare against.
Result<StartedRecording> start(test::RecordingRig& rig, bool zoom_on_typing, const std::string& display = "VARDEL-LEFT") {
  return start_recording_task(rig.app().app(), rig.client_source(), display, std::string("vardel_quiet"), zoom_on_typing);
}

// Recorded time is checked against wall time throughout: began is taken before the start, so the
// whole wall time includes start-up, both recorded parts and the pause between them.
TEST(RecordingEngine, PauseResumeClicksAndKeysOnTheRecordingsClock) {
  test::RecordingRig rig;
  const auto began = std::chrono::steady_clock::now();
  auto started = start(rig, true);
  ASSERT_TRUE(started) << started.error().message << "\n" << rig.log_text();
  std::this_thread::sleep_for(1s);
  // A left click on the recorded display, and what is not one.
  xdotool({"mousemove", "100", "200", "click", "1"});
  // Button 2 is the middle one, 4 and 5 are the wheel. None of them may become an event, which the
  // exact count of two below makes sure of.
  xdotool({"click", "2", "click", "4", "click", "5"});
  xdotool({"key", "a", "key", "b", "key", "c"});
  auto sent = wait_delivered(rig, 2, 8s);
  // The wait ends as soon as two events are there; a second look a little later gives a surplus
  // one the chance to show.
  std::this_thread::sleep_for(300ms);
  sent = delivered_events(rig);
  ASSERT_EQ(sent.size(), 2u) << Json(sent).dump();
  EXPECT_EQ(sent[0]["type"], "click");
  EXPECT_EQ(sent[0]["x"], 100);
  EXPECT_EQ(sent[0]["y"], 200);
  EXPECT_EQ(sent[0]["screen_x"], 100);
  EXPECT_EQ(sent[0]["device_pixel_ratio"], 1.0);
  // The click was made a second after the start returned, so its time on the recording's clock has
  // to be well above zero; 500 ms leaves room for a clock that begins late.
  EXPECT_GT(sent[0]["timestamp_ms"].get<double>(), 500);
  EXPECT_EQ(sent[1]["type"], "keypress");  // three presses within a second make one

  // Two pauses at once: one pauses, the other is busy.
  auto p1 = std::async(std::launch::async, [&] { return rig.app().call("pause_recording"); });
  auto p2 = std::async(std::launch::async, [&] { return rig.app().call("pause_recording"); });
  Reply r1 = p1.get(), r2 = p2.get();
  // Taken after both calls have returned, so the measured pause is rather too short than too long,
  // which makes the bound after the resume stricter.
  const auto paused_at = std::chrono::steady_clock::now();
  const std::string busy = R"({"code":"busy","message":"A recording is already starting, running or finishing. Wait a moment."})";
  // Either call may win the race, so both outcomes are accepted, but each needs one success
  // together with the exact busy error from the other.
  EXPECT_TRUE((r1.kind == Reply::Kind::Ok && r2.value.dump() == busy) || (r2.kind == Reply::Kind::Ok && r1.value.dump() == busy))
      << r1.value.dump() << " " << r2.value.dump();
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "paused");
  auto paused = last_event(rig.app(), "recording://paused");
  ASSERT_TRUE(paused);
  const auto paused_ms = (*paused)["elapsed_ms"].get<std::uint64_t>();
  EXPECT_GT(paused_ms, 1000u);
  // Brought forward: the window calls may come just after the event.
  ASSERT_TRUE(rig.app().wait_host_call("window.focus", 15s));
  EXPECT_EQ(rig.app().host_calls().back(), Json({{"host", "window.focus"}}));
  EXPECT_EQ(rig.app().call("pause_recording").value.dump(), busy);  // already paused

  xdotool({"mousemove", "300", "300", "click", "1"});  // while paused: nothing
  std::this_thread::sleep_for(2s);
  // Remembered so that the host calls made by the resume can be cut out of the full list; exactly
  // one window.hide must be among them and nothing else.
  const std::size_t calls_before_resume = rig.app().host_calls().size();
  Reply resumed = rig.app().call("resume_recording");
  const auto resumed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(resumed.kind, Reply::Kind::Ok) << resumed.value.dump() << rig.log_text();
  auto resumed_ev = last_event(rig.app(), "recording://resumed");
  ASSERT_TRUE(resumed_ev);
  const auto resumed_ms = (*resumed_ev)["elapsed_ms"].get<std::uint64_t>();
  EXPECT_GE(resumed_ms, paused_ms);
  // The 2 s spent paused are not counted (the new run's start-up may be).
  const auto paused_for = std::chrono::duration_cast<std::chrono::milliseconds>(resumed_at - paused_at).count();
  // For a measured pause of 2600 ms the recorded time may grow by less than 800 ms. Had the clock
  // run on through the pause, it would have grown by about 2600 and failed.
  EXPECT_LT(double(resumed_ms - paused_ms), double(paused_for) - 1800) << paused_for;
  const std::vector<Json> calls_now = rig.app().host_calls();
  std::vector<Json> since(calls_now.begin() + calls_before_resume, calls_now.end());
  EXPECT_EQ(since, (std::vector<Json>{Json({{"host", "window.hide"}})}));  // hidden, and stays hidden
  std::this_thread::sleep_for(1200ms);
  // Button 3, the right one, does count as a click, unlike the middle button and the wheel above.
  xdotool({"mousemove", "50", "60", "click", "3"});  // the last one goes with the stop
  std::this_thread::sleep_for(1500ms);  // well inside what FFmpeg records, also on a loaded machine

  Reply stop = rig.app().call("stop_recording");
  ASSERT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();
  const double duration_ms = stop.value["duration_ms"].get<double>();
  test::Probe probe = test::probe_file(stop.value["file_path"].get<std::string>());
  EXPECT_NEAR(probe.duration_s * 1000, duration_ms, 500);
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  // At least 2 s of the wall time were spent paused; 1800 leaves 200 ms of slack.
  EXPECT_LT(duration_ms, double(wall_ms) - 1800);  // the pause is left out

  std::vector<std::string> calls = rig.backend_calls();
  // Gives the index of the first call with that ending, or calls.size() when there is none. A
  // missing resume therefore fails the check against the stop, since calls.size() is below no
  // index.
  auto pos = [&](const std::string& suffix) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].ends_with(suffix)) return i;
    return calls.size();
  };
  ASSERT_LT(pos("/pause"), calls.size());
  EXPECT_LT(pos("/pause"), pos("/resume"));
  EXPECT_LT(pos("/resume"), pos("/stop"));
  sent = delivered_events(rig);
  // The two events from before the pause and the right click after it; the click made while paused
  // would be a fourth.
  ASSERT_EQ(sent.size(), 3u) << Json(sent).dump();
  EXPECT_EQ(sent[2]["x"], 50);
  EXPECT_EQ(sent[2]["y"], 60);
  // The clock goes on from where the pause left it, so a click in the second part can't have a
  // time from the first.
  EXPECT_GE(sent[2]["timestamp_ms"].get<double>(), double(paused_ms));
}

// The pause and resume are there to produce two parts, since a recording in one piece would give
// the stop nothing to join.
TEST(RecordingEngine, AJoinThatFailsAtStopKeepsTheFirstPart) {
  test::TempDir bin;
  {
    // The inner block closes the script before it is run: until then its text may sit in the
    // stream's buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream s(bin / "vardel-ffmpeg");
    // A call with an argument that is exactly "concat" fails with code 1; every other call becomes
    // the real FFmpeg. The exec keeps the process id, so signals sent to the child reach FFmpeg
    // and not a shell around it.
    s << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = concat ] && { echo 'concat: invalid data' >&2; exit 1; }; done\n"
         "exec /usr/bin/ffmpeg \"$@\"\n";
  }
  fs::permissions(bin / "vardel-ffmpeg", fs::perms::owner_all);
  test::RecordingRig rig(bin.path());
  auto started = start(rig, false);
  ASSERT_TRUE(started) << started.error().message << rig.log_text();
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(rig.app().call("pause_recording").kind, Reply::Kind::Ok);
  ASSERT_EQ(rig.app().call("resume_recording").kind, Reply::Kind::Ok) << rig.log_text();
  std::this_thread::sleep_for(1200ms);
  Reply stop = rig.app().call("stop_recording");
  EXPECT_EQ(stop.value.dump(),
            R"({"code":"concat_failed","message":"The parts of this recording could not be joined. The first part is ready to upload, and every part is kept on this computer."})");
  EXPECT_FALSE(last_event(rig.app(), "recording://stopped"));
  auto entry = rig.app().app().state<PendingStore>().find_entry(started->session_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->code, "concat_failed");
  ASSERT_TRUE(entry->parts_dir);
  EXPECT_TRUE(fs::exists(fs::path(*entry->parts_dir) / "segment-0.webm"));
  EXPECT_TRUE(fs::exists(fs::path(*entry->parts_dir) / "segment-1.webm"));
  // The first part has to be found at the path that was promised when the recording started,
  // although the stop failed.
  EXPECT_EQ(entry->file_path, started->file_path);
  EXPECT_GT(test::probe_file(entry->file_path).duration_s, 0.5);
}

// The size is driven up by hand in three steps: just below the warning, at the warning, and at the
// stop limit. No stop command is given, so the stopped event must come from the recorder itself.
TEST(RecordingEngine, SizeWarningThenAutomaticStopWithTicksEverySecond) {
  test::RecordingRig rig;
  auto started = start(rig, false);
  ASSERT_TRUE(started) << started.error().message;
  const fs::path dir = rig.work_dir() / started->session_id;
  // A sparse segment file stands in for a long recording; the stop joins only its own runs.
  const fs::path big = dir / "segment-9.webm";
  // resize_file needs an existing file, so an empty one is made first. With 1 MiB in segment-0 it
  // is stretched to 9 MiB below the warning size, which puts the sum of both 8 MiB below.
  std::ofstream(big).close();
  // FFmpeg's own segment reaches the disk every second and grows meanwhile: 8 MiB stay free.
  fs::resize_file(big, kSizeWarningBytes - 8 * 1024 * 1024 - fs::file_size(dir / "segment-0.webm"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(last_event(rig.app(), "recording://size-warning"));
  // The stretched file now reaches the warning size alone, whatever FFmpeg's segment adds to it.
  fs::resize_file(big, kSizeWarningBytes);
  auto warning = rig.app().wait_event("recording://size-warning", 3s);
  ASSERT_TRUE(warning);
  EXPECT_GE((*warning)["size_bytes"].get<std::uint64_t>(), kSizeWarningBytes);
  EXPECT_EQ((*warning)["limit_bytes"], 524288000);
  EXPECT_EQ(rig.app().call("recording_status").value["size_warning"], true);
  fs::resize_file(big, kSizeStopBytes);
  auto stopped = rig.app().wait_event("recording://stopped", 20s);
  ASSERT_TRUE(stopped) << rig.log_text();
  auto names = names_of(rig.app().events());
  // Gives the position of the first event of that name, or the length of the list if there is
  // none, so a missing auto-stopped can't pass as the earlier one.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("recording://auto-stopped"), at("recording://stopped"));
  // The size stays above the threshold from the first warning to the end, yet the warning must not
  // be repeated.
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording://size-warning"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording://auto-stopped"), 1);
  EXPECT_GE(std::count(names.begin(), names.end(), "recording://tick"), 3);
  EXPECT_NE(rig.log_text().find("recording reached the size limit; stopping"), std::string::npos);
}

TEST(RecordingEngine, FfmpegKilledMidRecordingFailsTheRecordingAndKeepsIt) {
  // A still screen compresses to almost nothing, which FFmpeg keeps in its buffers: give the
  // recording a changing picture (random tiles on the root window of a display of its own).
  test::XvfbServer x;
  ASSERT_TRUE(x.running());
  setenv("DISPLAY", x.name().c_str(), 1);
  test::TempDir tiles;
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    // The fixed seed gives the same sequence of tiles in each run.
    std::mt19937 rng(7);
    for (int n = 0; painting; ++n) {
      const fs::path xbm = tiles / ("t" + std::to_string(n % 2) + ".xbm");
      std::ofstream f(xbm);
      f << "#define t_width 128\n#define t_height 128\nstatic unsigned char t_bits[] = {";
      // The longest piece is a comma and four characters such as 0xff, six bytes with the
      // terminating zero.
      char byte[8];
      // One bit per pixel: 128 * 128 / 8 = 2048 bytes for a tile.
      for (int i = 0; i < 128 * 128 / 8; ++i) {
        std::snprintf(byte, sizeof byte, "%s0x%02x", i ? "," : "", unsigned(rng() & 0xff));
        f << byte;
      }
      f << "};\n";
      // Closed before xsetroot reads it, or the end of the tile could still be in the stream's
      // buffer.
      f.close();
      test::run_process({"/usr/bin/xsetroot", "-bitmap", xbm.string()}, "", {{"DISPLAY", x.name()}}, 5s);
      std::this_thread::sleep_for(100ms);
    }
  });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the process. This guard joins it on every way out, before the flag, the tiles and the
  // display it uses are gone.
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Stop() {
      flag = false;
      t.join();
    }
  } stop_painting{painting, painter};
  test::RecordingRig rig;
  Reply displays = rig.app().call("list_displays");
  ASSERT_FALSE(displays.value.empty()) << displays.value.dump();
  auto started = start(rig, false, displays.value[0]["id"]);
  ASSERT_TRUE(started) << started.error().message;
  const fs::path segment = rig.work_dir() / started->session_id / "segment-0.webm";
  // Copied out while there is an active recording, because the message of a later check still
  // reads the progress after the recording has failed.
  auto progress = rig.app().app().state<Recorder>().with_inner(
      [](RecorderInner& in) { return in.active->live_segment->process.progress; });
  auto reported_ms = [&] { return progress->with([](ProgressState& p) { return p.max_media_ms; }); };
  // FFmpeg writes a cluster (a second of media) at a time: kill it half a second of reported
  // media after one was written, so that what it reported runs well past what the file holds.
  std::uintmax_t written = 0;
  double written_at_ms = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The first size seen is only remembered; from the second change on, each growth counts as a
  // cluster written. If the file grows at 2000 ms of reported media and then stays the same, the
  // loop ends at 2500 ms; another growth in between starts the half second anew.
  for (std::uintmax_t seen = 0; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    // With the error code a segment that can't be read does not throw; the pass counts as one
    // without growth.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(segment, ec);
    if (!ec && size != seen) {
      if (seen > 0) written = size, written_at_ms = reported_ms();
      seen = size;
    } else if (written > 0 && reported_ms() >= written_at_ms + 500) {
      break;
    }
  }
  ASSERT_GT(written, 0u);
  // The child is taken out to read its pid and put back in a new slot, so that the recorder still
  // holds it when the process dies.
  int pid = rig.app().app().state<Recorder>().with_inner([](RecorderInner& in) {
    auto c = in.active->live_segment->process.child->take();
    int p = c ? c->pid() : -1;
    in.active->live_segment->process.child = std::make_shared<ChildSlot>(c);
    return p;
  });
  // This must stop the test before the kill: a pid of -1 would send SIGKILL to every process this
  // user may signal, and 0 to the test's own process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  auto failed = rig.app().wait_event("recording://failed", 15s);
  ASSERT_TRUE(failed) << rig.log_text();
  EXPECT_EQ((*failed)["code"], "capture_failed");
  EXPECT_EQ((*failed)["message"], "The recording stopped unexpectedly. What was captured so far has been kept.");
  ASSERT_TRUE((*failed)["recording"].is_object()) << failed->dump();
  EXPECT_EQ((*failed)["recording"]["session_id"], started->session_id);
  const fs::path kept = (*failed)["recording"]["file_path"].get<std::string>();
  EXPECT_TRUE(fs::exists(kept));
  // The part was rewritten into a finished file: its length is that file's, within a frame,
  // not the longer one FFmpeg reported before it died; the clock says the same.
  const double file_ms = test::probe_file(kept).duration_s * 1000;
  const double duration_ms = (*failed)["recording"]["duration_ms"].get<double>();
  EXPECT_NEAR(duration_ms, file_ms, 1000.0 / 30) << "FFmpeg reported " << reported_ms() << " ms";
  // The clock call may reach the backend after the failed event, so it is waited for before the
  // first request is read.
  ASSERT_TRUE(rig.backend().wait_for_requests("POST", "/api/recording/sessions/*/clock", 1, 15s));
  Json clock = rig.backend().requests("POST", "/api/recording/sessions/*/clock").at(0).body_json();
  EXPECT_NEAR(clock["wallclock_duration_ms"].get<double>(), duration_ms, 1.0);
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "idle");
  ASSERT_TRUE(rig.app().wait_host_call("window.focus", 15s));  // may come just after the event
  EXPECT_EQ(rig.app().host_calls().back(), Json({{"host", "window.focus"}}));
  EXPECT_NE(rig.log_text().find("ffmpeg exited mid-recording; stderr tail:"), std::string::npos);
  auto entry = rig.app().app().state<PendingStore>().find_entry(started->session_id);
  ASSERT_TRUE(entry);
  // The entry stays in the store so the file can be found again, but no longer counts as a running
  // recording.
  EXPECT_FALSE(entry->in_progress);
}

// The missing extension may cost the clicks but not the recording: the start succeeds, the phase
// is still "recording" a second later, and the stop ends normally.
TEST(RecordingEngine, ADisplayWithoutRecordRecordsWithoutClicks) {
  test::XvfbServer x({"-extension", "RECORD"});
  ASSERT_TRUE(x.running());
  setenv("DISPLAY", x.name().c_str(), 1);  // this test's process records that server
  test::RecordingRig rig;
  Reply displays = rig.app().call("list_displays");
  ASSERT_EQ(displays.kind, Reply::Kind::Ok) << displays.value.dump();
  ASSERT_FALSE(displays.value.empty());
  auto started = start(rig, true, displays.value[0]["id"]);
  ASSERT_TRUE(started) << started.error().message << rig.log_text();
  // last_event does not wait, so the notice has to be out by the time the start returns.
  EXPECT_TRUE(last_event(rig.app(), "recording://clicks-unavailable"));
  EXPECT_NE(rig.log_text().find("click hook unavailable: "), std::string::npos);
  EXPECT_EQ(rig.app().call("check_permissions").value["input_monitoring"], "denied");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rig.app().call("recording_status").value["phase"], "recording");
  Reply stop = rig.app().call("stop_recording");
  EXPECT_EQ(stop.kind, Reply::Kind::Ok) << stop.value.dump() << rig.log_text();
}

}  // namespace
}  // namespace vardel
