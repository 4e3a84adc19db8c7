// A sign-in's hand-over of its new token to a keyring that answers late, never, or only once
// the person unlocks it, through the driver: against a stand-in Secret Service on a bus of the
// test's own, and against gnome-keyring whose login keyring is locked, with gcr-prompter on an
// X display of the test's. Whatever the keyring does, it ends holding a token that works (the
// earlier one, or the new one, which is then the account), and every token replaced is revoked.
#include <gtest/gtest.h>

#include "core/json.h"
#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "support/child_process.h"
#include "support/driver_session.h"
#include "support/keyring_bus.h"
#include "support/process.h"
#include "support/secret_stand_in.h"
#include "support/temp_dir.h"
#include "support/x_display.h"
#include "support/xvfb_server.h"

namespace vardel {
namespace {

using test::ChildProcess;
using test::reply_to;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kAccount = "hand-over";

std::function<bool(const std::string&)> event_is(const std::string& name) {
  return [name](const std::string& line) {
    Json j = Json::parse(line, nullptr, false);
    return j.is_object() && j.value("event", "") == name;
  };
}

std::vector<Json> events(const ChildProcess& driver, const std::string& name) {
  std::vector<Json> out;
  for (const auto& line : driver.lines())
    if (event_is(name)(line)) out.push_back(Json::parse(line)["payload"]);
  return out;
}

// The test service in this process, and the driver against it with the keyring of `env`.
struct SignIn {
  devservice::DevService service;
  int port = service.listen();
  devservice::FakeBackend backend{service};
  test::TempDir home;
  std::unique_ptr<ChildProcess> driver;
  Clock::time_point approved;

  void start_driver(std::map<std::string, std::string> env, std::vector<std::string> extra = {}) {
    env.merge(std::map<std::string, std::string>{
        {"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}});
    std::vector<std::string> argv{test::build_path("vardel-driver"), "--backend", service.url(), "--frontend",
                                  service.url(), "--token-account", kAccount};
    argv.insert(argv.end(), extra.begin(), extra.end());
    driver = std::make_unique<ChildProcess>(argv, env);
  }

  // Starts a sign-in and approves it as the person in the browser.
  ::testing::AssertionResult sign_in_and_approve() {
    driver->write_line(R"({"id":1,"cmd":"sign_in_start"})");
    auto started = driver->wait_line(reply_to(1), 20s);
    if (!started || Json::parse(*started)["ok"] != true)
      return ::testing::AssertionFailure() << "no link: " << started.value_or(driver->err());
    approved = Clock::now();
    if (!backend.approve(*backend.latest_link_id())) return ::testing::AssertionFailure() << "not approved";
    return ::testing::AssertionSuccess();
  }

  long ms_since_approval() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - approved).count();
  }

  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    auto line = driver->wait_line(event_is(name), timeout);
    if (!line) return std::nullopt;
    return Json::parse(*line)["payload"];
  }
};

TEST(KeyringHandOver, AWriteTheKeyringAnswersLateIsTheAccountAndTheTokenItReplacedIsRevoked) {
  SignIn s;
  const std::string earlier = s.backend.issue_token();
  // The keyring completes the write 7 s after it was asked, past the 5 s bound.
  test::SecretStandIn keyring({{kAccount, earlier}}, {{"CreateItem", 7}});
  ASSERT_TRUE(keyring.ok()) << keyring.why();
  s.start_driver(keyring.env());
  ASSERT_TRUE(s.sign_in_and_approve());

  EXPECT_EQ(s.wait_event("auth://saving", 10s), Json(nullptr));
  // At the bound the window hears that the keyring did not answer...
  EXPECT_EQ(s.wait_event("auth://failed", 15s), (Json{{"code", "keychain_unavailable"}}));
  // ...and once the write lands, that the sign-in holds after all.
  auto signed_in = s.wait_event("auth://signed-in", 40s);
  ASSERT_TRUE(signed_in) << keyring.log();
  EXPECT_EQ(*signed_in, (Json{{"workspace_name", "Test Workspace"}}));

  auto held = keyring.items();
  ASSERT_TRUE(held);
  const std::string now = held->at(kAccount);
  EXPECT_NE(now, earlier);
  EXPECT_TRUE(s.backend.token_valid(now)) << "the keyring holds a revoked token";
  EXPECT_EQ(s.backend.revoked_tokens(), std::vector<std::string>{earlier});

  s.driver->write_line(R"({"id":2,"cmd":"current_account"})");
  auto account = s.driver->wait_line(reply_to(2), 20s);
  ASSERT_TRUE(account);
  EXPECT_EQ(Json::parse(*account)["value"]["workspace_name"], "Test Workspace") << *account;
}

TEST(KeyringHandOver, ASignInCancelledWhileItsWriteIsUnderWayPutsBackWhatTheKeyringHeld) {
  SignIn s;
  const std::string earlier = s.backend.issue_token();
  test::SecretStandIn keyring({{kAccount, earlier}}, {{"CreateItem", 3}});
  ASSERT_TRUE(keyring.ok()) << keyring.why();
  s.start_driver(keyring.env());
  ASSERT_TRUE(s.sign_in_and_approve());
  ASSERT_TRUE(test::eventually([&] { return keyring.called("CreateItem"); }, 20s)) << keyring.log();

  // Cancel while the keyring has the write: it lands, and is taken back.
  s.driver->write_line(R"({"id":2,"cmd":"sign_in_cancel"})");
  ASSERT_TRUE(s.driver->wait_line(reply_to(2), 30s));
  ASSERT_TRUE(test::eventually([&] { return s.backend.revoked_tokens().size() == 1; }, 20s));
  EXPECT_NE(s.backend.revoked_tokens()[0], earlier);
  EXPECT_EQ(keyring.items(), (std::map<std::string, std::string>{{kAccount, earlier}}));
  EXPECT_TRUE(s.backend.token_valid(earlier));
  s.driver->close_stdin();
  EXPECT_EQ(s.driver->wait_exit(20s), 0);
  EXPECT_TRUE(events(*s.driver, "auth://signed-in").empty());
  EXPECT_TRUE(events(*s.driver, "auth://failed").empty());
}

// A keyring that does not answer what the hand-over needs before it writes: the earlier token
// stays as it was and works, the new one is revoked, and the sign-in fails within one bound.
TEST(KeyringHandOver, AKeyringThatDoesNotAnswerBeforeTheWriteKeepsTheEarlierTokenAndFailsWithinOneBound) {
  const std::pair<const char*, std::map<std::string, double>> cases[] = {
      {"the earlier token's read never answered", {{"GetSecret", -1}}},
      {"no call answered", {{"OpenSession", -1}}},
  };
  for (const auto& [name, delays] : cases) {
    SCOPED_TRACE(name);
    SignIn s;
    const std::string earlier = s.backend.issue_token();
    test::SecretStandIn keyring({{kAccount, earlier}}, delays);
    ASSERT_TRUE(keyring.ok()) << keyring.why();
    s.start_driver(keyring.env());
    ASSERT_TRUE(s.sign_in_and_approve());

    EXPECT_EQ(s.wait_event("auth://failed", 30s), (Json{{"code", "keychain_unavailable"}}));
    // One keyring bound (5 s) after the redeem, which comes within a poll interval (1 s).
    EXPECT_LT(s.ms_since_approval(), 8'500);
    EXPECT_EQ(keyring.items(), (std::map<std::string, std::string>{{kAccount, earlier}}));
    EXPECT_TRUE(s.backend.token_valid(earlier));
    auto revoked = s.backend.revoked_tokens();
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_NE(revoked[0], earlier);
    EXPECT_TRUE(events(*s.driver, "auth://signed-in").empty());
  }
}

// gnome-keyring with its login keyring locked, and gcr-prompter showing the unlock dialog on a
// display of the test's.
struct LockedKeyring {
  test::XvfbServer display;
  std::unique_ptr<test::KeyringBus> bus;

  explicit LockedKeyring(const std::string& earlier) {
    if (display.running())
      bus = std::make_unique<test::KeyringBus>(test::KeyringBusOptions{
          test::KeyringPrompter::OnDisplay, display.name(), false, {{kAccount, earlier}}});
  }
  ::testing::AssertionResult ready() const {
    if (!display.running()) return ::testing::AssertionFailure() << "no display";
    if (!bus->ok()) return ::testing::AssertionFailure() << bus->why();
    return ::testing::AssertionSuccess();
  }
  std::optional<std::string> stored() const {
    auto r = test::run_process({"/usr/bin/secret-tool", "lookup", "service", "io.vardel.recorder", "account", kAccount},
                               "", bus->env(), 20s);
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
  }
};

TEST(KeyringHandOver, ALockedKeyringAsksOnceAndTheSignInEndsWithinOnePersonsBoundAndOneKeyringBound) {
  SignIn s;
  const std::string earlier = s.backend.issue_token();
  LockedKeyring keyring(earlier);
  ASSERT_TRUE(keyring.ready());
  // Nobody answers the dialog, which waits 12 s for the person.
  s.start_driver(keyring.bus->env(), {"--keyring-person-ms", "12000"});
  ASSERT_TRUE(s.sign_in_and_approve());

  EXPECT_EQ(s.wait_event("auth://keyring-prompt", 30s), (Json{{"open", true}}));
  EXPECT_TRUE(test::eventually([&] { return test::keyring_prompt_shown(keyring.display.name()); }, 20s));
  EXPECT_EQ(s.wait_event("auth://failed", 60s), (Json{{"code", "keychain_unavailable"}}));
  // 12 s for the person, 5 s for the keyring, a poll interval for the redeem, and some slack.
  EXPECT_LT(s.ms_since_approval(), 20'000);
  EXPECT_EQ(events(*s.driver, "auth://keyring-prompt"), (std::vector<Json>{Json{{"open", true}}, Json{{"open", false}}}))
      << "the person was asked more than once";
  // Neither replaced nor removed; the new token is withdrawn.
  EXPECT_EQ(keyring.bus->token_items(kAccount), std::make_pair(0, 1)) << keyring.bus->log();
  ASSERT_EQ(s.backend.revoked_tokens().size(), 1u);
  EXPECT_NE(s.backend.revoked_tokens()[0], earlier);
}

TEST(KeyringHandOver, ACancelWhileTheKeyringAsksStoresNothingEvenWhenThePasswordComesLater) {
  SignIn s;
  const std::string earlier = s.backend.issue_token();
  LockedKeyring keyring(earlier);
  ASSERT_TRUE(keyring.ready());
  s.start_driver(keyring.bus->env());
  ASSERT_TRUE(s.sign_in_and_approve());
  EXPECT_EQ(s.wait_event("auth://keyring-prompt", 30s), (Json{{"open", true}}));

  // The person presses Cancel in the window while the unlock dialog is open.
  s.driver->write_line(R"({"id":2,"cmd":"sign_in_cancel"})");
  auto cancelled = s.driver->wait_line(reply_to(2), 20s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, R"({"id":2,"ok":true,"value":null})");
  ASSERT_TRUE(test::eventually([&] { return s.backend.revoked_tokens().size() == 1; }, 20s))
      << "the cancelled sign-in's token was not withdrawn";
  EXPECT_NE(s.backend.revoked_tokens()[0], earlier);

  // Then types the password into the dialog, which was left open for them.
  ASSERT_TRUE(test::answer_keyring_prompt(keyring.display.name()));
  ASSERT_TRUE(test::eventually([&] { return keyring.bus->token_items(kAccount) == std::make_pair(1, 0); }, 20s))
      << keyring.bus->log();
  EXPECT_EQ(keyring.stored(), earlier);
  s.driver->close_stdin();
  EXPECT_EQ(s.driver->wait_exit(20s), 0);
  EXPECT_TRUE(events(*s.driver, "auth://signed-in").empty());
  EXPECT_TRUE(events(*s.driver, "auth://failed").empty());
}

}  // namespace
}  // namespace vardel
