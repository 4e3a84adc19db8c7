// The page inside the real window, driven through WebKitWebDriver (the test-only
// vardel-recorder-webdriver build): commands over the bridge, the access check, events to the
// page and the content security policy.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/blueprint.h"
#include "support/browser_stand_in.h"
#include "support/script_hash.h"
#include "support/child.h"
#include "support/webdriver.h"
#include "support/x_display.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

using test::children_of;
using test::free_port;
using test::kInvoke;
using test::WebDriver;

class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/WebKitWebDriver", X_OK) != 0 || access("/usr/bin/Xvfb", X_OK) != 0)
      GTEST_SKIP() << "no WebKitWebDriver/Xvfb";
    if (access(test::build_path("vardel-recorder-webdriver").c_str(), X_OK) != 0)
      GTEST_SKIP() << "built without the WebDriver variant";
    x_ = std::make_unique<test::XDisplay>(false);
    ASSERT_TRUE(x_->ok()) << x_->why();
    mkdir((home_ / "run").c_str(), 0700);
    test::install_browser_stand_in(home_.path());
    int port = free_port();
    driver_process_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)},
        std::map<std::string, std::string>{{"DISPLAY", x_->name()},
                                           {"HOME", home_.path().string()},
                                           {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                                           {"XDG_DATA_HOME", (home_ / "share").string()},
                                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                           {"XDG_STATE_HOME", ""}},
        (home_ / "webdriver.log").string());
    wd_ = std::make_unique<WebDriver>(port);
    ASSERT_TRUE(test::eventually([&] { return wd_->ready(); }, 15s));
    ASSERT_TRUE(wd_->start(test::build_path("vardel-recorder-webdriver"))) << wd_->failure();
    auto kids = children_of(driver_process_->pid());
    ASSERT_EQ(kids.size(), 1u);
    app_pid_ = kids[0];
    wd_->navigate("vardel://localhost/");
    ASSERT_EQ(wd_->url(), "vardel://localhost/");
  }

  void TearDown() override {
    if (wd_) wd_->stop();
    if (app_pid_ > 0) {
      ::kill(app_pid_, SIGTERM);
      // The driver's child: it is reaped when the driver goes; wait for it to be gone.
      test::eventually([&] { return ::kill(app_pid_, 0) != 0 || children_of(driver_process_->pid()).empty(); }, 20s);
    }
    if (driver_process_) {
      driver_process_->signal(SIGTERM);
      driver_process_->wait_exit(10s);
    }
  }

  // The default handler of http addresses: a script that writes down the address it was given.
  // The addresses handed to the browser, one per line.
  std::string opened() {
    std::string all;
    for (const auto& a : test::opened_addresses(home_.path())) all += a + "\n";
    return all;
  }

  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return wd_->run_async(kInvoke, Json::array({command, args.dump()}));
  }

  std::unique_ptr<test::XDisplay> x_;
  test::TempDir home_;
  std::unique_ptr<test::Child> driver_process_;
  std::unique_ptr<WebDriver> wd_;
  pid_t app_pid_ = -1;
};

TEST_F(PageBridge, CommandsEventsAndPolicyInTheRealWindow) {
  // A program command answers its JSON.
  Json config = invoke("get_config");
  EXPECT_EQ(config["status"], 200) << config;
  EXPECT_EQ(config["type"], "application/json");
  EXPECT_EQ(Json::parse(config["text"].get<std::string>()),
            Json::parse(R"({"backend_url":"http://localhost:28400","gateway_url":"http://localhost:28401",)"
                        R"("frontend_url":"http://localhost:25410"})"));

  // Refusals are plain text: the access check, then the dispatcher.
  Json refused = invoke("plugin:opener|open_url", {{"url", "https://example.com/"}});
  EXPECT_EQ(refused["status"], 400);
  EXPECT_EQ(refused["type"], "text/plain");
  EXPECT_EQ(refused["text"], "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(invoke("plugin:window|show")["text"], "Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(invoke("Get_Config")["text"], "Command Get_Config not found");
  Json busy = invoke("set_ui_busy", {{"busy", "yes"}});
  EXPECT_EQ(busy["type"], "text/plain");

  // An AppError is JSON with exactly code and message.
  Json rejected = invoke("open_project", {{"projectUrl", "https://example.com/"}});
  EXPECT_EQ(rejected["status"], 400);
  EXPECT_EQ(rejected["type"], "application/json");
  EXPECT_EQ(rejected["text"], R"({"code":"rejected","message":"Vardel refused the request."})");

  // An accepted project address goes to the default browser as one argument, unchanged.
  const std::string project = "http://localhost:25410/projects/p-1?tab=a&b=$(id)'x'";
  Json opened_reply = invoke("open_project", {{"projectUrl", project}});
  EXPECT_EQ(opened_reply["text"], "null") << opened_reply;
  EXPECT_TRUE(test::eventually([&] { return opened() == project + "\n"; }, 10s)) << opened();
  // The program's own web view runs without the JIT; the browser is started as it would be.
  EXPECT_EQ(test::browser_engine_variables(home_.path()), "");

  // Events reach the page's dispatcher function while it listens, and stop after unlisten.
  wd_->run(R"(
    window.__seen = [];
    const before = window.__vardelEvent;
    window.__vardelEvent = (name, payload) => {
      window.__seen.push([name, JSON.parse(payload).n]);
      if (typeof before === 'function') before(name, payload);
    };)");
  Json id = invoke("plugin:event|listen", {{"event", "app://automation-probe"}});
  ASSERT_EQ(id["status"], 200) << id;
  Json after_id = invoke("plugin:event|listen", {{"event", "app://automation-probe-after"}});
  ASSERT_EQ(after_id["status"], 200);
  auto seen = [&] { return wd_->run("return window.__seen;"); };
  ::kill(app_pid_, SIGHUP);
  ASSERT_TRUE(test::eventually([&] { return seen().size() == 2; }, 10s)) << seen();
  EXPECT_EQ(seen(), Json::parse(R"([["app://automation-probe",1],["app://automation-probe-after",1]])"));

  Json unlisten = invoke("plugin:event|unlisten",
                         {{"event", "app://automation-probe"}, {"eventId", std::stoll(id["text"].get<std::string>())}});
  EXPECT_EQ(unlisten["text"], "null");
  ::kill(app_pid_, SIGHUP);
  ASSERT_TRUE(test::eventually([&] { return seen().size() >= 3; }, 10s)) << seen();
  EXPECT_EQ(seen(), Json::parse(R"([["app://automation-probe",1],["app://automation-probe-after",1],)"
                                R"(["app://automation-probe-after",2]])"));

  // The policy blocks an inline script; the served script-src is 'self' and each script's hash.
  Json csp = wd_->run_async(R"(
    const done = arguments[0];
    let violation = null;
    document.addEventListener('securitypolicyviolation', (e) => { violation = e.originalPolicy; });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
    setTimeout(() => done({ran: window.__inlineRan === true, policy: violation}), 500);)");
  EXPECT_EQ(csp["ran"], false);
  ASSERT_TRUE(csp["policy"].is_string()) << csp;
  std::string policy = csp["policy"];
  std::map<std::string, std::string> scripts;
  AssetStore store(embedded_asset_table());
  for (const auto& e : store.table().entries)
    if (e.path.ends_with(".js")) scripts[std::string(e.path)] = *store.get(e.path);
  std::string script_src = "script-src 'self'";
  for (const auto& [path, body] : scripts) script_src += " " + test::sha256_source(body);
  EXPECT_NE(policy.find(script_src + ";"), std::string::npos) << policy;
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 9) << policy;

  // The page cannot leave its origin or open windows.
  EXPECT_EQ(wd_->run("return window.open('vardel://localhost/') === null;"), true);
  wd_->run("location.href = 'http://127.0.0.1:9/';");
  EXPECT_EQ(wd_->run_async("const done = arguments[0]; setTimeout(() => done(location.href), 500);"),
            "vardel://localhost/");
}

TEST_F(PageBridge, ASandboxedFrameInThePageRunsNoCommand) {
  // The page's own document in a frame that the sandbox gives an origin of its own ("null").
  Json loaded = wd_->run_async(R"(
    const done = arguments[0];
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.onload = () => done(true);
    f.src = 'vardel://localhost/';
    document.body.appendChild(f);)");
  ASSERT_EQ(loaded, true) << loaded;
  ASSERT_FALSE(wd_->frame(0).contains("error"));
  const std::string from_frame = "http://localhost:25410/projects/from-frame";
  // Both a request the engine sends without asking first and one it checks beforehand.
  Json tried = wd_->run_async(R"(
    const [url, done] = arguments;
    const body = JSON.stringify({projectUrl: url});
    const send = (type) => fetch('ipc://localhost/open_project', {method: 'POST', headers: {'Content-Type': type}, body})
      .then((r) => r.status, (e) => 'failed');
    Promise.all([send('text/plain'), send('application/json')]).then((r) => done({origin: self.origin, replies: r}));)",
                              Json::array({from_frame}));
  EXPECT_EQ(tried["origin"], "null") << tried;
  ASSERT_FALSE(wd_->frame(nullptr).contains("error"));

  // The page itself still runs commands; the frame's asks never reached the browser.
  const std::string from_page = "http://localhost:25410/projects/from-page";
  EXPECT_EQ(invoke("open_project", {{"projectUrl", from_page}})["text"], "null");
  ASSERT_TRUE(test::eventually([&] { return opened().find(from_page) != std::string::npos; }, 10s)) << opened();
  EXPECT_EQ(opened(), from_page + "\n");
}

}  // namespace
}  // namespace vardel
