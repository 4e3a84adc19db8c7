// The tray, its menu and the two shortcuts through the JSON-lines driver: what the tray shows
// in each phase, what the menu, the icon and the shortcuts do, with the test backend on
// loopback, the real keyring and, for the recordings, the real X display, PulseAudio and FFmpeg.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "core/json.h"
#include "support/auth_fixture.h"
#include "support/child_process.h"
#include "support/driver_session.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Pred = std::function<bool(const Json&)>;

Pred host_is(const std::string& what) {
  return [what](const Json& j) { return j.value("host", "") == what; };
}
Pred event_is(const std::string& name) {
  return [name](const Json& j) { return j.value("event", "") == name; };
}
Pred tray_title(const std::string& title) {
  return [title](const Json& j) { return j.value("host", "") == "tray" && j["title"] == title; };
}
Pred tray_title_starts(const std::string& prefix) {
  return [prefix](const Json& j) {
    return j.value("host", "") == "tray" && j["title"].is_string() && j["title"].get<std::string>().starts_with(prefix);
  };
}
Pred pause_shortcut(bool registered) {
  return [registered](const Json& j) {
    return j.value("host", "") == "shortcut" && j["accelerator"] == "CmdOrCtrl+Shift+1" && j["registered"] == registered;
  };
}

// The seconds a recording title ("● mm:ss") shows, for a tray line with one.
std::optional<int> recording_seconds(const Json& j) {
  if (j.value("host", "") != "tray" || !j["title"].is_string()) return std::nullopt;
  const std::string t = j["title"];
  const std::string dot = "● ";
  if (!t.starts_with(dot) || t.size() != dot.size() + 5) return std::nullopt;
  return std::stoi(t.substr(dot.size(), 2)) * 60 + std::stoi(t.substr(dot.size() + 3, 2));
}
// A tray line of a refresh that has run to its end while recording: the title, the tooltip and
// the left-click choice agree (a refresh sets them one after another, each change a line).
Pred recorded_at_least(int seconds) {
  return [seconds](const Json& j) {
    auto s = recording_seconds(j);
    return s && *s >= seconds && j["menu_on_left_click"] == false &&
           j["tooltip"] == "Vardel Recorder: recording " + j["title"].get<std::string>().substr(4) + ". Middle-click to stop.";
  };
}
// What the program did: host calls and events, without the end of start-up recovery (which
// comes whenever its task gets there).
Pred reaction = [](const Json& j) {
  return j.contains("host") || (j.contains("event") && j["event"] != "recording://recovered");
};

// The tray's items as "id:text:enabled" ("-" for the separator).
std::vector<std::string> items_of(const Json& tray) {
  std::vector<std::string> out;
  for (const auto& i : tray["items"])
    out.push_back(i["id"].is_null() ? "-"
                                    : i["id"].get<std::string>() + ":" + i["text"].get<std::string>() + ":" +
                                          (i["enabled"].get<bool>() ? "on" : "off"));
  return out;
}

const std::vector<std::string> kIdleSignedOut = {
    "start:Start recording:off", "pause:Pause recording:off",         "stop:Stop recording:off", "-",
    "update:Check for updates…:on", "open:Open Vardel Recorder:on", "quit:Quit Vardel Recorder:on"};

class Driver {
 public:
  Driver(const std::string& backend_url, const std::string& token_account, std::vector<std::string> extra = {})
      : process_(argv(backend_url, token_account, std::move(extra)),
                 {{"HOME", home_.path().string()},
                  {"XDG_DATA_HOME", (home_ / "data").string()},
                  {"XDG_STATE_HOME", (home_ / "state").string()}}) {}

  static std::vector<std::string> argv(const std::string& url, const std::string& account, std::vector<std::string> extra) {
    std::vector<std::string> a{test::build_path("vardel-driver"), "--backend", url, "--token-account", account};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  void send(const Json& line) { process_.write_line(line.dump()); }

  // The command's reply line.
  Json call(const std::string& cmd, Json args = Json::object()) {
    const int id = ++next_id_;
    send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto line = process_.wait_line(
        [id](const std::string& l) {
          Json j = Json::parse(l, nullptr, false);
          return j.is_object() && j.contains("id") && j["id"] == id;
        },
        60s);
    return line ? Json::parse(*line) : Json{{"no_reply", cmd}, {"stderr", process_.err()}};
  }

  // The next output line (not yet taken by a wait) that pred holds for.
  std::optional<Json> wait(const Pred& pred, std::chrono::milliseconds timeout = 30s) {
    auto line = process_.wait_line(
        [&](const std::string& l) {
          Json j = Json::parse(l, nullptr, false);
          return j.is_object() && pred(j);
        },
        timeout);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }

  // The index of the first output line from index from on that pred holds for, once there is
  // one (taken by a wait or not).
  std::optional<std::size_t> wait_index(std::size_t from, const Pred& pred, std::chrono::milliseconds timeout = 30s) {
    return process_.wait_index(
        from,
        [&](const std::string& l) {
          Json j = Json::parse(l, nullptr, false);
          return j.is_object() && pred(j);
        },
        timeout);
  }

  std::vector<Json> lines() const {
    std::vector<Json> out;
    for (const auto& l : process_.lines()) {
      Json j = Json::parse(l, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  std::size_t count(const Pred& pred) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), pred));
  }
  // The lines from index from on that pred holds for.
  std::vector<Json> since(std::size_t from, const Pred& pred) const {
    auto all = lines();
    std::vector<Json> out;
    for (std::size_t i = from; i < all.size(); ++i)
      if (pred(all[i])) out.push_back(all[i]);
    return out;
  }

  std::string log() const {
    std::ifstream in(home_ / "state/io.vardel.recorder/recorder.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path data_dir() const { return home_ / "data/io.vardel.recorder"; }
  test::ChildProcess& process() { return process_; }

 private:
  test::TempDir home_;
  test::ChildProcess process_;
  int next_id_ = 0;
};

Pred window_call = [](const Json& j) { return j.value("host", "").starts_with("window."); };

const Json kStart = {{"displayId", "VARDEL-LEFT"}, {"micId", "vardel_sine"}, {"zoomOnTyping", false}};

// The test service, and a desktop token of its backend in the keyring for the driver.
struct SignedIn {
  devservice::DevService service;
  const int port = service.listen();
  devservice::FakeBackend backend{service};
  test::KeyringToken token{backend.issue_token()};
  bool ready() const { return port > 0 && token.stored(); }
};

TEST(ControlsDriver, IdleTrayShortcutsAndStatusWhileSignedOut) {
  devservice::DevService service;
  ASSERT_GT(service.listen(), 0);
  Driver d(service.url(), test::unique_token_account());

  auto tray = d.wait(host_is("tray"));
  ASSERT_TRUE(tray) << d.process().err();
  // A build without the updater's key has updates disabled, and then no update item.
  const Json status = d.call("update_status")["value"];
  std::vector<std::string> expected_items = kIdleSignedOut;
  if (status["state"] == "disabled") expected_items.erase(expected_items.begin() + 4);
  else EXPECT_EQ(status, Json::parse(R"({"current_version":"0.2.2","state":"idle"})"));
  EXPECT_EQ(items_of(*tray), expected_items);
  EXPECT_EQ((*tray)["title"], nullptr);
  EXPECT_EQ((*tray)["tooltip"], "Vardel Recorder");
  EXPECT_EQ((*tray)["icon"], nullptr);
  EXPECT_EQ((*tray)["menu_on_left_click"], true);
  EXPECT_EQ(d.wait(host_is("shortcut")),
            Json::parse(R"({"host":"shortcut","accelerator":"CmdOrCtrl+Shift+2","registered":true})"));

  EXPECT_EQ(d.call("shortcut_status")["value"].dump(),
            R"({"accelerator":"CmdOrCtrl+Shift+2","label":"Ctrl+Shift+2","registered":true,)"
            R"("pause_accelerator":"CmdOrCtrl+Shift+1","pause_label":"Ctrl+Shift+1","pause_registered":false,)"
            R"("tray_shown":true})");
  // A panel that goes away, and one that comes back: the answer follows.
  d.send({{"tray_host", false}});
  ASSERT_TRUE(d.wait([](const Json& j) { return j.value("host", "") == "tray_host" && j["present"] == false; }));
  EXPECT_EQ(d.call("shortcut_status")["value"]["tray_shown"], false);
  d.send({{"tray_host", true}});
  ASSERT_TRUE(d.wait([](const Json& j) { return j.value("host", "") == "tray_host" && j["present"] == true; }));
  EXPECT_EQ(d.call("shortcut_status")["value"]["tray_shown"], true);

  // Pressed while idle: the window comes forward, then the page is asked to start.
  std::size_t mark = d.lines().size();
  d.send({{"shortcut", "CmdOrCtrl+Shift+2"}, {"state", "pressed"}});
  ASSERT_TRUE(d.wait(event_is("app://start-requested")));
  auto after = d.since(mark, reaction);
  ASSERT_EQ(after.size(), 4u) << Json(after);
  EXPECT_EQ(after[2]["host"], "window.focus");
  EXPECT_EQ(after[3], Json::parse(R"({"event":"app://start-requested","payload":null})"));

  // The release does nothing; neither does a choice of the disabled start item.
  mark = d.lines().size();
  d.send({{"shortcut", "CmdOrCtrl+Shift+2"}, {"state", "released"}});
  d.send({{"menu", "start"}});
  d.call("recording_status");
  EXPECT_TRUE(d.since(mark, reaction).empty());

  // While the page is busy (a countdown runs) the request goes out without the window.
  d.call("set_ui_busy", {{"busy", true}});
  mark = d.lines().size();
  d.send({{"shortcut", "CmdOrCtrl+Shift+2"}, {"state", "pressed"}});
  ASSERT_TRUE(d.wait(event_is("app://start-requested")));
  EXPECT_TRUE(d.since(mark, window_call).empty());

  mark = d.lines().size();
  d.send({{"menu", "open"}});
  ASSERT_TRUE(d.wait(host_is("window.focus")));
  // Tray events other than a left click while recording do nothing.
  for (const char* button : {"left", "middle", "right"}) d.send({{"tray", {{"button", button}, {"state", "up"}}}});
  EXPECT_EQ(d.call("recording_status")["value"]["phase"], "idle");
  EXPECT_EQ(d.count(event_is("app://start-requested")), 2u);
  d.process().close_stdin();
  EXPECT_EQ(d.process().wait_exit(30s), 0);
}

TEST(ControlsDriver, SignedInTheStartItemFollowsTheBusyFlag) {
  SignedIn signed_in;
  ASSERT_TRUE(signed_in.ready());
  Driver d(signed_in.service.url(), signed_in.token.account());
  ASSERT_TRUE(d.wait(host_is("tray")));
  ASSERT_EQ(d.call("current_account")["ok"], true);
  auto enabled = d.wait([](const Json& j) { return j.value("host", "") == "tray" && j["items"][0]["enabled"] == true; });
  ASSERT_TRUE(enabled);

  // set_ui_busy refreshes the tray before it replies.
  for (bool busy : {true, false}) {
    std::size_t mark = d.lines().size();
    d.call("set_ui_busy", {{"busy", busy}});
    auto trays = d.since(mark, host_is("tray"));
    ASSERT_EQ(trays.size(), 1u) << busy;
    EXPECT_EQ(trays[0]["items"][0]["enabled"], !busy);
  }
  d.process().close_stdin();
  EXPECT_EQ(d.process().wait_exit(30s), 0);
}

TEST(ControlsDriver, ARecordingDrivenFromTheTrayAndTheShortcuts) {
  SignedIn signed_in;
  ASSERT_TRUE(signed_in.ready());
  Driver d(signed_in.service.url(), signed_in.token.account());
  ASSERT_EQ(d.call("current_account")["ok"], true);
  auto start = d.call("start_recording", kStart);
  ASSERT_EQ(start["ok"], true) << start << d.process().err();

  // The pause shortcut is held from the start on; the title follows the ticks.
  EXPECT_TRUE(d.wait(pause_shortcut(true)));
  auto first = d.wait(recorded_at_least(0), 30s);
  ASSERT_TRUE(first);
  auto tick = d.wait(recorded_at_least(*recording_seconds(*first) + 2), 30s);
  ASSERT_TRUE(tick);
  std::vector<int> seconds;
  for (const auto& t : d.since(0, host_is("tray")))
    if (auto s = recording_seconds(t); s && (seconds.empty() || seconds.back() != *s)) seconds.push_back(*s);
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end())) << Json(seconds);
  EXPECT_GE(seconds.size(), 2u) << Json(seconds);
  EXPECT_EQ((*tick)["tooltip"], "Vardel Recorder: recording " + (*tick)["title"].get<std::string>().substr(4) +
                                    ". Middle-click to stop.");
  EXPECT_EQ((*tick)["menu_on_left_click"], false);
  EXPECT_EQ((*tick)["icon"], "recording");
  const auto tick_items = items_of(*tick);
  EXPECT_EQ(std::vector<std::string>(tick_items.begin(), tick_items.begin() + 4),
            (std::vector<std::string>{"start:Start recording:off", "pause:Pause recording:on", "stop:Stop recording:on",
                                      "-"}));
  // Neither a right click nor the press of the left button stops.
  d.send({{"tray", {{"button", "right"}, {"state", "up"}}}});
  d.send({{"tray", {{"button", "left"}, {"state", "down"}}}});

  // The menu's pause, then its resume.
  d.send({{"menu", "pause"}});
  auto paused = d.wait([](const Json& j) {
    return tray_title_starts("❚❚ ")(j) && j["menu_on_left_click"] == true && j["items"][1]["text"] == "Resume recording" &&
           j["tooltip"] == "Vardel Recorder: paused at " + j["title"].get<std::string>().substr(7) + ".";
  }, 30s);
  ASSERT_TRUE(paused);
  EXPECT_EQ(items_of(*paused)[1], "pause:Resume recording:on");
  EXPECT_TRUE((*paused)["tooltip"].get<std::string>().starts_with("Vardel Recorder: paused at "));
  EXPECT_EQ((*paused)["menu_on_left_click"], true);
  EXPECT_EQ((*paused)["icon"], "paused");
  // While paused a left click opens the menu and the recording goes on.
  d.send({{"tray", {{"button", "left"}, {"state", "up"}}}});
  d.send({{"menu", "pause"}});
  auto resumed = d.wait([](const Json& j) {
    return j.value("host", "") == "tray" && j["title"].is_string() && j["title"].get<std::string>().starts_with("● ") &&
           j["items"][1]["text"] == "Pause recording";
  }, 30s);
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["icon"], "recording");

  // Two quick presses while recording: one stop, one "recording://stopped".
  d.send({{"shortcut", "CmdOrCtrl+Shift+2"}, {"state", "pressed"}});
  d.send({{"shortcut", "CmdOrCtrl+Shift+2"}, {"state", "pressed"}});
  const Pred stopping = [](const Json& j) {
    return tray_title("Stopping…")(j) && j["tooltip"] == "Vardel Recorder: stopping…" && j["items"][2]["enabled"] == false;
  };
  auto stopping_at = d.wait_index(0, stopping, 30s);
  ASSERT_TRUE(stopping_at);
  const Json stopping_tray = d.lines()[*stopping_at];
  EXPECT_EQ(items_of(stopping_tray)[1], "pause:Pause recording:off");
  EXPECT_EQ(stopping_tray["icon"], "recording");
  // Idle again once stopped: no title, the base icon, start enabled (signed in), and shown
  // before the page hears of the stop.
  const Pred idle = [](const Json& j) {
    return j.value("host", "") == "tray" && j["title"].is_null() && j["icon"].is_null() &&
           j["tooltip"] == "Vardel Recorder" && j["items"][0]["enabled"] == true && j["items"][2]["enabled"] == false &&
           j["menu_on_left_click"] == true;
  };
  auto idle_at = d.wait_index(*stopping_at, idle, 60s);
  ASSERT_TRUE(idle_at) << Json(d.since(*stopping_at, host_is("tray")));
  auto stopped_at = d.wait_index(0, event_is("recording://stopped"), 60s);
  ASSERT_TRUE(stopped_at);
  EXPECT_LT(*idle_at, *stopped_at);
  EXPECT_EQ(d.lines()[*stopped_at]["payload"]["session_id"], start["value"]["session_id"]);
  EXPECT_TRUE(d.wait(pause_shortcut(false), 30s));
  EXPECT_EQ(d.call("recording_status")["value"]["phase"], "idle");
  d.process().close_stdin();
  EXPECT_EQ(d.process().wait_exit(60s), 0);
  EXPECT_EQ(d.count(event_is("recording://stopped")), 1u);
  EXPECT_EQ(d.count(event_is("recording://stop-failed")), 0u);
  EXPECT_EQ(d.count(event_is("recording://resume-failed")), 0u);
  // Nothing showed the stopping state again afterwards (the second press's stop task refreshes too).
  for (const auto& tray : d.since(*idle_at, host_is("tray"))) EXPECT_TRUE(idle(tray)) << tray;
}

TEST(ControlsDriver, ATakenPauseShortcutIsReportedOnceAndQuitKeepsTheRecording) {
  SignedIn signed_in;
  ASSERT_TRUE(signed_in.ready());
  Driver d(signed_in.service.url(), signed_in.token.account(), {"--taken-shortcut", "CmdOrCtrl+Shift+1"});
  auto start = d.call("start_recording", kStart);
  ASSERT_EQ(start["ok"], true) << start << d.process().err();
  ASSERT_TRUE(d.wait(pause_shortcut(false)));
  ASSERT_TRUE(d.wait(event_is("recording://pause-shortcut-unavailable")));
  // Refreshes go on every second; no further attempt is made while the recording lasts.
  ASSERT_TRUE(d.wait(recorded_at_least(3), 30s));
  EXPECT_EQ(d.call("shortcut_status")["value"]["pause_registered"], false);
  EXPECT_EQ(d.count(event_is("recording://pause-shortcut-unavailable")), 1u);
  EXPECT_EQ(d.count(host_is("shortcut")), 2u);  // the start/stop shortcut, then the one refusal
  std::string log = d.log();
  const std::string line = "pause shortcut is taken by another app";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));

  // Quit from the menu: the recording is stopped and kept, then the program exits with 0.
  d.send({{"menu", "quit"}});
  EXPECT_EQ(d.process().wait_exit(60s), 0) << d.process().err();
  EXPECT_EQ(d.count(event_is("recording://stopped")), 0u);
  const fs::path file = start["value"]["file_path"].get<std::string>();
  EXPECT_TRUE(fs::exists(file));
  std::ifstream store(d.data_dir() / "pending-recordings.json");
  std::stringstream text;
  text << store.rdbuf();
  EXPECT_NE(text.str().find(file.filename().string()), std::string::npos) << text.str();
}

}  // namespace
}  // namespace vardel
