#pragma once
// The real window as a person uses it: the WebDriver build of the program under
// WebKitWebDriver, on a private X display with openbox and two monitors, a private session bus
// with an unlocked gnome-keyring, the PulseAudio server of the test run with its sine source,
// the test service as a process, on request a stand-in panel that reads the tray over D-Bus,
// and a stand-in for the browser that writes down every address the program opens. Tests play
// the person: clicks with the X pointer, keys with xdotool. Screenshots of the steps land in
// build/test-output/<shots_folder()>.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "devservice/fake_gateway.h"
#include "support/browser_stand_in.h"
#include "support/child.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/recording_rig.h"
#include "support/release_fixtures.h"
#include "support/session_bus.h"
#include "support/tray_panel.h"
#include "support/webdriver.h"
#include "support/x_display.h"

namespace vardel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test service on loopback ports of its own; its control routes tell what arrived.
struct Service {
  ChildProcess process;
  Json urls;

  Service()
      : process({build_path("vardel-devservice"), "--backend-port", "0", "--gateway-port", "0", "--web-port",
                 "0", "--poll-interval", "1", "--part-size", "16384", "--part-delay", "400"}) {
    auto line = process.wait_line([](const std::string&) { return true; }, 15s);
    if (line) urls = Json::parse(*line, nullptr, false);
  }
  bool ok() const { return urls.is_object(); }
  std::string backend() const { return urls.value("backend_url", ""); }
  std::string gateway() const { return urls.value("gateway_url", ""); }
  std::string frontend() const { return urls.value("frontend_url", ""); }

  static Json get(const std::string& base, const std::string& path) {
    httplib::Client c(base);
    c.set_read_timeout(20, 0);
    auto r = c.Get(path.c_str());
    if (!r) return Json();
    return Json::parse(r->body, nullptr, false);
  }
  // The logged requests whose method matches and whose path matches the pattern.
  std::vector<Json> requests(const std::string& method, const std::string& pattern) const {
    std::vector<Json> out;
    Json all = get(backend(), "/_dev/requests");
    if (!all.is_array()) return out;
    std::regex re(pattern);
    for (const auto& c : all)
      if (c["method"] == method && std::regex_match(c["path"].get<std::string>(), re)) out.push_back(c);
    return out;
  }
  Json uploads() const { return get(backend(), "/_dev/gateway"); }
};

class WindowRig : public ::testing::Test {
 protected:
  // The program's window: "Vardel Recorder", or led by the recording's time while no tray
  // shows it ("● 00:07 – Vardel Recorder").
  static constexpr const char* kWindowName = "^(.+ – )?Vardel Recorder$";

  void SetUp() override {
    for (const char* tool : {"/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool",
                             "/usr/bin/xrandr", "/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon",
                             "/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/bin/gdbus", "/usr/bin/python3"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
    if (run_process({"/usr/bin/python3", "-c", "import dbus, gi"}, "").exit_code != 0)
      GTEST_SKIP() << "no python3-dbus";
    if (access(build_path("vardel-recorder-webdriver").c_str(), X_OK) != 0)
      GTEST_SKIP() << "built without the WebDriver variant";
    const char* pulse = std::getenv("PULSE_SERVER");
    if (!pulse || !*pulse) GTEST_SKIP() << "no PulseAudio server (run under scripts/with-services)";

    shots_ = fs::path(VARDEL_BUILD_DIR) / "test-output" / shots_folder();
    fs::remove_all(shots_);
    fs::create_directories(shots_);

    x_ = std::make_unique<XDisplay>(openbox_, screen_width_, screen_height_);
    ASSERT_TRUE(x_->ok()) << x_->why();
    // The keyboard the tests type on (xdotool's, through XTest) becomes the display's current one
    // before the program starts: the first key from another keyboard than the last one used
    // changes the keymap every client sees, and the shortcut library then drops its grab and
    // takes it again; a key of the shortcut that comes in between goes to the focused window.
    ASSERT_EQ(x_->run({"/usr/bin/xdotool", "key", "shift"}).exit_code, 0);
    if (two_monitors_) {
      // Two monitors side by side on the one screen.
      ASSERT_EQ(x_->run({"/usr/bin/xrandr", "--setmonitor", "VARDEL-LEFT", "640/169x800/267+0+0", "none"}).exit_code, 0);
      ASSERT_EQ(x_->run({"/usr/bin/xrandr", "--setmonitor", "VARDEL-RIGHT", "640/169x800/267+640+0", "none"}).exit_code, 0);
    }
    bus_ = std::make_unique<SessionBus>(true);
    ASSERT_TRUE(bus_->ok()) << bus_->why();
    service_ = std::make_unique<Service>();
    ASSERT_TRUE(service_->ok()) << service_->process.err();

    mkdir((home_ / "run").c_str(), 0700);
    install_browser_stand_in(home_.path());
    env_ = {{"DISPLAY", x_->name()},
            {"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"XDG_DATA_HOME", (home_ / "share").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_STATE_HOME", ""},
            {"XDG_CURRENT_DESKTOP", ""},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
  }

  // The folder of this test's screenshots under build/test-output.
  virtual std::string shots_folder() const = 0;

  // A stand-in panel: it owns the watcher's name, so the program's tray item registers with it
  // when it starts afterwards. Without one the desktop has no tray, as stock GNOME has none.
  void start_panel() {
    panel_ = std::make_unique<TrayPanel>(env_, home_.path());
    ASSERT_TRUE(panel_->ready()) << panel_->why();
  }

  void TearDown() override {
    quit_app();
    if (driver_) {
      driver_->signal(SIGTERM);
      driver_->wait_exit(10s);
    }
  }

  std::vector<std::string> opened() { return opened_addresses(home_.path()); }

  // Starts WebKitWebDriver (once) and through it the program; false with the reason.
  ::testing::AssertionResult launch() {
    if (!driver_) {
      port_ = free_port();
      driver_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env_,
          (home_ / "webdriver.log").string());
    }
    wd_ = std::make_unique<WebDriver>(port_);
    if (!eventually([&] { return wd_->ready(); }, 20s)) return ::testing::AssertionFailure() << "no WebKitWebDriver";
    Json args = Json::array({"--automation", "--backend", service_->backend(), "--gateway", service_->gateway(),
                             "--frontend", service_->frontend()});
    if (!wd_->start(build_path("vardel-recorder-webdriver"), args))
      return ::testing::AssertionFailure() << wd_->failure();
    if (!eventually([&] { return window_visible(); }, 30s))
      return ::testing::AssertionFailure() << "the window did not show; " << app_log();
    return ::testing::AssertionSuccess();
  }

  void quit_app() {
    if (wd_) wd_->stop();
    wd_.reset();
  }

  // The program's window exists at all (shown or hidden).
  bool app_window_exists() {
    return !x_->windows(kWindowName, false).empty();
  }

  // The program's own window "Vardel Recorder", shown.
  bool window_visible() {
    return !x_->windows(kWindowName).empty();
  }

  std::string app_log() {
    return read_file(home_ / ".local/state/io.vardel.recorder/recorder.log") + read_file(home_ / "webdriver.log");
  }

  // A screenshot of the whole X screen as the next step's PNG.
  void shot(const std::string& name) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d-", ++shot_count_);
    const fs::path file = shots_ / (std::string(number) + name + ".png");
    auto r = run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-video_size",
                                std::to_string(screen_width_) + "x" + std::to_string(screen_height_), "-i", x_->name(), "-frames:v", "1", "-y", file.string()},
                               "", {}, 30s);
    EXPECT_EQ(r.exit_code, 0) << "screenshot " << name << ": " << r.err;
  }

  // Waits while the recording goes on for that many more seconds.
  void record_on(int seconds) {
    const int from = shown_seconds();
    ASSERT_GE(from, 0) << wd_->text();
    ASSERT_TRUE(eventually([&] { return shown_seconds() >= from + seconds; }, 60s)) << wd_->text();
  }

  // Presses keys on the X display as a person at the keyboard would.
  void keys(const std::string& combo) {
    auto r = x_->run({"/usr/bin/xdotool", "key", "--clearmodifiers", combo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  void click_at(int x, int y) {
    // Without --sync: xdotool waits for a move that never comes when the pointer is there already.
    auto r = x_->run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // The X id of the program's window while it shows, or nothing.
  std::optional<std::string> window_id() {
    auto ids = x_->windows(kWindowName);
    if (ids.size() != 1) return std::nullopt;
    return ids[0];
  }

  // Clicks, with the X pointer, the middle of what xpath finds in the page, once the window
  // shows it enabled.
  ::testing::AssertionResult press_at(const std::string& xpath, std::chrono::milliseconds timeout = 10s) {
    bool done = eventually(
        [&] {
          auto w = window_id();
          if (!w) return false;
          auto c = wd_->centre_of(xpath);
          if (!c) return false;
          return x_->run({"/usr/bin/xdotool", "mousemove", "--window", *w, std::to_string(c->first),
                          std::to_string(c->second), "click", "1"})
                     .exit_code == 0;
        },
        timeout, 200ms);
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "nothing to click at " << xpath << " in: " << wd_->text();
  }
  // A button by its text or accessible label.
  ::testing::AssertionResult press(const std::string& name) {
    return press_at(WebDriver::button_xpath(name));
  }

  // A Select of the page (labelled by label_id): opens it and picks the option whose text
  // begins with text.
  ::testing::AssertionResult choose(const std::string& label_id, const std::string& text) {
    if (auto r = press_at("//*[@aria-labelledby='" + label_id + "']"); !r) return r;
    return press_at("//*[@role='option'][starts-with(normalize-space(.), '" + text + "')]");
  }

  // The text of the Select labelled by label_id.
  std::string chosen(const std::string& label_id) {
    Json t = wd_->run("const e = document.querySelector('[aria-labelledby=\"' + arguments[0] + '\"]');"
                      "return e ? e.textContent.trim() : '';",
                      Json::array({label_id}));
    return t.is_string() ? t.get<std::string>() : std::string();
  }

  // The elapsed time that the page shows (the timer), in seconds; -1 when none shows.
  int shown_seconds() {
    Json t = wd_->run("const e = document.querySelector('[role=timer]'); return e ? e.textContent : null;");
    if (!t.is_string()) return -1;
    std::smatch m;
    std::string s = t;
    if (!std::regex_search(s, m, std::regex(R"((\d+):(\d\d)$)"))) return -1;
    return std::stoi(m[1]) * 60 + std::stoi(m[2]);
  }

  // The person in the browser: opens the connect page the program handed over, checks the code
  // it shows, and presses Approve.
  void approve_in_browser(const std::string& connect_url, const std::string& code_in_window) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(connect_url, m, std::regex(R"((http://127\.0\.0\.1:\d+)(/desktop/connect\?.*))")))
        << connect_url;
    httplib::Client web(m[1].str());
    auto page = web.Get(m[2].str().c_str());
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(">" + code_in_window + "<"), std::string::npos) << page->body;
    std::smatch link;
    ASSERT_TRUE(std::regex_search(page->body, link, std::regex(R"re(name="link" value="([^"]+)")re")));
    auto approved = web.Post("/desktop/connect/approve", "link=" + link[1].str(), "application/x-www-form-urlencoded");
    ASSERT_TRUE(approved);
    EXPECT_NE(approved->body.find("id=\"approved\""), std::string::npos) << approved->body;
  }

  // Signs in as a person does: "Sign in" hands the connect page to the browser, the person
  // compares the code the window shows and approves; the home screen then names the workspace.
  void sign_in(const std::string& then = "Recording to Test Workspace") {
    ASSERT_TRUE(wd_->wait_text("Record your screen and send it straight to Vardel.", 30s)) << wd_->text();
    shot("sign-in");
    ASSERT_TRUE(press("Sign in"));
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 20s)) << app_log();
    ASSERT_TRUE(wd_->wait_text("Check the browser shows this code", 10s)) << wd_->text();
    const std::string connect_url = opened().at(0);
    std::smatch code;
    ASSERT_TRUE(std::regex_search(connect_url, code, std::regex("[?&]code=([^&]+)"))) << connect_url;
    ASSERT_TRUE(wd_->wait_text(code[1].str(), 5s)) << wd_->text();
    shot("waiting-for-approval");
    approve_in_browser(connect_url, code[1].str());
    ASSERT_TRUE(wd_->wait_text(then, 30s)) << wd_->text();
    shot("home");
  }

  fs::path recordings() const { return home_ / "share/io.vardel.recorder/recordings"; }

  std::vector<fs::path> recording_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings(), ec))
      if (e.is_regular_file() && e.path().filename().string().starts_with("vardel-") &&
          e.path().extension() == ".webm")
        out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // What the test service holds for the upload of one recording file: it arrived whole, and
  // the session it belongs to got its clicks, its clock data and its stop.
  void expect_delivered(const fs::path& file, const Json& upload, std::size_t clicks_made) {
    const std::string bytes = read_file(file);
    ASSERT_FALSE(bytes.empty()) << file;
    EXPECT_EQ(upload["completed"], true) << upload;
    EXPECT_EQ(upload["file_size"], bytes.size()) << upload;
    EXPECT_EQ(upload["sha256"], devservice::sha256_hex(bytes)) << upload;
    EXPECT_EQ(upload["content_type"], "video/webm") << upload;

    Probe probe = probe_file(file);
    EXPECT_EQ(probe.codecs, (std::vector<std::string>{"vp9", "opus"})) << file;

    const std::string session = upload["session_id"];
    const std::string base = "/api/recording/sessions/" + session;
    auto clocks = service_->requests("POST", base + "/clock");
    ASSERT_FALSE(clocks.empty()) << "no clock data for " << session;
    Json clock = Json::parse(clocks.back()["body"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(clock.is_object()) << clocks.back();
    ASSERT_TRUE(clock.contains("clock_samples") && clock["clock_samples"].is_array() && !clock["clock_samples"].empty())
        << clock;
    EXPECT_EQ(clock["capture_width"], 640) << clock;
    EXPECT_EQ(clock["capture_height"], 800) << clock;
    // The media lasts as long as was recorded, pauses left out: up to its last clock sample and
    // not beyond the wall-clock time of its spans.
    const double last_media = clock["clock_samples"].back()["media"].get<double>();
    const double recorded_ms = clock["wallclock_duration_ms"].get<double>();
    EXPECT_GE(probe.duration_s, last_media - 0.5) << clock;
    EXPECT_LE(probe.duration_s, recorded_ms / 1000 + 0.5) << clock;
    EXPECT_FALSE(service_->requests("POST", base + "/stop").empty());

    std::vector<Json> clicks;
    for (const auto& call : service_->requests("POST", base + "/events")) {
      Json body = Json::parse(call["body"].get<std::string>(), nullptr, false);
      if (!body.is_object()) continue;
      for (const auto& e : body["events"])
        if (e["type"] == "click") clicks.push_back(e);
    }
    EXPECT_EQ(clicks.size(), clicks_made) << app_log();
    for (const auto& c : clicks) {
      // The person clicked on the right-hand monitor only: coordinates are relative to it.
      EXPECT_EQ(c["x"], 260) << c;
      EXPECT_EQ(c["y"], 300) << c;
      // Click times are wall-clock; the recorded length is read from FFmpeg's progress reports,
      // which trail the picture by up to a few reports: the same half second as the duration's.
      EXPECT_LE(c["timestamp_ms"].get<double>(), recorded_ms + 500) << c;
    }
  }

  // A fixture for another desktop sets these before SetUp: the screen's size, whether openbox
  // manages it (else the test starts its own window manager) and whether two monitors split it.
  int screen_width_ = 1280;
  int screen_height_ = 800;
  bool openbox_ = true;
  bool two_monitors_ = true;

  TempDir home_;
  fs::path shots_;
  int shot_count_ = 0;
  std::unique_ptr<XDisplay> x_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Service> service_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<TrayPanel> panel_;
  std::unique_ptr<Child> driver_;
  int port_ = 0;
  std::unique_ptr<WebDriver> wd_;
};

}  // namespace vardel::test
