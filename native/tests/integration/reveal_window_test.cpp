// "Show file" in the real window (support/window_rig.h) when a program owns the file manager's
// name on the session bus and never answers: the window's thread goes on serving the page while
// the reveal waits for the file manager, and once the bus gives up on it the folder opens in
// the application for folders (the rig's stand-in, which writes down what it opens).
#include "support/fake_desktop.h"
#include "support/window_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class RevealWindow : public test::WindowRig {
 protected:
  std::string shots_folder() const override { return "reveal-window"; }
};

// Starts the reveal the way the page's bridge calls it; its answer lands in window.__reveal.
constexpr const char* kStartReveal = R"(
  window.__reveal = null;
  fetch('ipc://localhost/reveal_recording',
        {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({id: arguments[0]})})
    .then(async (r) => { window.__reveal = {status: r.status, text: await r.text()}; })
    .catch((e) => { window.__reveal = {error: String(e)}; });
  return true;
)";

// Another command of the window's thread, and what the reveal had answered by the time it came.
constexpr const char* kStatusBesideTheReveal = R"(
  const done = arguments[arguments.length - 1];
  fetch('ipc://localhost/recording_status', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})
    .then(async (r) => done({status: r.status, text: await r.text(), reveal: window.__reveal}))
    .catch((e) => done({error: String(e)}));
)";

TEST_F(RevealWindow, AFileManagerThatNeverAnswersDoesNotHoldTheWindowAndTheFolderOpensAfterAll) {
  // A recording the pending list offers: a file the store does not know, old enough to count.
  fs::create_directories(recordings());
  const std::string name = "vardel-20260105-090307.webm";
  std::ofstream(recordings() / name) << "a recording";
  fs::last_write_time(recordings() / name, fs::file_time_type::clock::now() - 1h);
  test::FakeDesktop hung(bus_->address(), {"org.freedesktop.FileManager1"},
                         test::FakeDesktop::FileManager::NeverAnswers);
  ASSERT_TRUE(hung.ok());
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wd_->wait_text("Record your screen and send it straight to Vardel.", 30s)) << wd_->text();

  wd_->run(kStartReveal, Json::array({"local:" + name}));
  ASSERT_TRUE(hung.wait_call("ShowItems ", 30s)) << app_log();
  // The file manager holds the call; the window answers the page all the same.
  const Json status = wd_->run_async(kStatusBesideTheReveal);
  EXPECT_EQ(status["status"], 200) << status.dump();
  EXPECT_NE(status.value("text", "").find("\"phase\":\"idle\""), std::string::npos) << status.dump();
  EXPECT_EQ(status["reveal"], nullptr) << "the window answered nothing while the file manager was asked";
  shot("while-the-file-manager-is-asked");

  // The bus gives up on the call: the folder opens instead, and the reveal answers null.
  Json reveal;
  ASSERT_TRUE(eventually([&] { return !(reveal = wd_->run("return window.__reveal;")).is_null(); }, 30s)) << app_log();
  EXPECT_EQ(reveal, (Json{{"status", 200}, {"text", "null"}}));
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 20s)) << app_log();
  EXPECT_EQ(opened(), std::vector<std::string>{fs::canonical(recordings()).string()});
  EXPECT_EQ(hung.calls().size(), 1u);
}

// The row's "Show file" while the file manager holds the call: it shows that it waits, and the
// person's further clicks ask nothing more; the folder opens once.
TEST_F(RevealWindow, ShowFileSaysItWaitsForTheFileManagerAndAsksItOnceHoweverOftenItIsClicked) {
  fs::create_directories(recordings());
  const std::string name = "vardel-20260105-090307.webm";
  std::ofstream(recordings() / name) << "a recording";
  fs::last_write_time(recordings() / name, fs::file_time_type::clock::now() - 1h);
  test::FakeDesktop hung(bus_->address(), {"org.freedesktop.FileManager1"},
                         test::FakeDesktop::FileManager::NeverAnswers);
  ASSERT_TRUE(hung.ok());
  ASSERT_TRUE(launch());
  ASSERT_NO_FATAL_FAILURE(sign_in("1 recording not uploaded"));

  const std::string button = "//button[starts-with(@aria-label, 'Show file for recording from')]";
  const std::size_t opened_before = opened().size();  // the sign-in's address
  auto centre = wd_->centre_of(button);
  auto window = window_id();
  ASSERT_TRUE(centre && window) << wd_->text();
  // Three clicks in a row, as an impatient person gives them.
  auto clicks = x_->run({"/usr/bin/xdotool", "mousemove", "--window", *window, std::to_string(centre->first),
                         std::to_string(centre->second), "click", "--repeat", "3", "--delay", "150", "1"});
  ASSERT_EQ(clicks.exit_code, 0) << clicks.err;
  ASSERT_TRUE(hung.wait_call("ShowItems ", 30s)) << app_log();
  const char* state = "const b = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
                      "return b && [b.getAttribute('aria-busy'), b.title];";
  EXPECT_EQ(wd_->run(state, Json::array({button})), Json::array({"true", "Opening…"}));
  shot("show-file-waiting");

  // The bus gives up on the file manager; the folder opens instead, once, and the button is back.
  ASSERT_TRUE(eventually([&] { return opened().size() > opened_before; }, 30s)) << app_log();
  ASSERT_TRUE(eventually([&] { return wd_->run(state, Json::array({button})) == Json::array({nullptr, "Show file"}); },
                         10s));
  shot("show-file-answered");
  EXPECT_EQ(hung.calls().size(), 1u);
  const auto all = opened();
  EXPECT_EQ(std::vector<std::string>(all.begin() + opened_before, all.end()),
            std::vector<std::string>{fs::canonical(recordings()).string()});
}

}  // namespace
}  // namespace vardel
