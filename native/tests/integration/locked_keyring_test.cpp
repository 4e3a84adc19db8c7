// The token store against a real gnome-keyring that the bus starts on demand and that finds
// its login keyring locked: with no prompt that can appear, with a prompt nobody answers, with
// a person who types the password, and unlocked. Each test's keyring is on a bus of its own,
// reached through vardel-keyring-probe.
#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/keyring_bus.h"
#include "support/process.h"
#include "support/x_display.h"
#include "support/xvfb_server.h"

namespace vardel {
namespace {

using test::KeyringBus;
using test::KeyringBusOptions;
using test::KeyringPrompter;
using namespace std::chrono_literals;

const Json kUnavailable = {{"code", "keychain_unavailable"},
                           {"message", "The system keychain is not available, so the sign-in cannot be saved."}};
const std::string kAccount = "locked-test";

std::vector<std::string> probe_argv(std::vector<std::string> args) {
  std::vector<std::string> argv{test::build_path("vardel-keyring-probe"), "--account", kAccount};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<Json> outcome_lines(const std::string& out) {
  std::vector<Json> lines;
  for (const auto& l : test::lines_of(out)) lines.push_back(Json::parse(l));
  return lines;
}

TEST(LockedKeyring, WithoutAPromptEveryOperationIsUnavailableAndTheItemStays) {
  struct Case {
    const char* name;
    KeyringPrompter prompter;
    bool display_hangs;  // the prompter's display takes the connection and never answers
  };
  const Case cases[] = {
      {"no prompter", KeyringPrompter::None, false},
      {"a prompter without a display", KeyringPrompter::WithoutDisplay, false},
      {"a prompter whose display hangs", KeyringPrompter::OnDisplay, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::XvfbServer display;
    ASSERT_TRUE(display.running());
    if (c.display_hangs) display.stop_answering();
    KeyringBus bus({c.prompter, display.name(), false, {{kAccount, "stored-token"}}});
    ASSERT_TRUE(bus.ok()) << bus.why();
    ASSERT_FALSE(bus.has_owner("org.freedesktop.secrets"));

    // Each operation answers within its bound (5 s for the keyring, and as much for a
    // prompter to come up); gnome-keyring alone would hold a hanging prompter for 25 s.
    auto r = test::run_process(probe_argv({"read", "store:new-token", "remove"}), "", bus.env(), 60s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    auto lines = outcome_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
    for (const auto& line : lines) {
      SCOPED_TRACE(line.dump());
      EXPECT_EQ(line["error"], kUnavailable);
      EXPECT_LT(line["ms"].get<long>(), 15'000);
    }
    EXPECT_TRUE(bus.has_owner("org.freedesktop.secrets")) << "the keyring was not started by the bus";
    // Neither replaced nor removed: still the one locked item.
    EXPECT_EQ(bus.token_items(kAccount), std::make_pair(0, 1)) << bus.log();
  }
}

TEST(LockedKeyring, APromptNobodyAnswersInTimeEndsTheWaitAndStaysForThePerson) {
  test::XvfbServer display;
  ASSERT_TRUE(display.running());
  KeyringBus bus({KeyringPrompter::OnDisplay, display.name(), false, {{kAccount, "stored-token"}}});
  ASSERT_TRUE(bus.ok()) << bus.why();

  test::ChildProcess probe(probe_argv({"--person-ms", "3000", "read"}), bus.env());
  ASSERT_TRUE(test::eventually([&] { return test::keyring_prompt_shown(display.name()); }, 30s));
  auto line = probe.wait_line([](const std::string&) { return true; }, 60s);
  ASSERT_TRUE(line) << probe.err();
  Json outcome = Json::parse(*line);
  EXPECT_EQ(outcome["error"], kUnavailable);
  // The person had their time.
  EXPECT_GE(outcome["ms"].get<long>(), 3'000);
  EXPECT_EQ(probe.wait_exit(20s), 0);
  EXPECT_TRUE(bus.has_owner("org.freedesktop.secrets")) << bus.log();

  // The question is still there; answered late, it unlocks the keyring for the next read.
  ASSERT_TRUE(test::answer_keyring_prompt(display.name()));
  ASSERT_TRUE(test::eventually([&] { return bus.token_items(kAccount) == std::make_pair(1, 0); }, 20s)) << bus.log();
  auto r = test::run_process(probe_argv({"read"}), "", bus.env(), 60s);
  auto lines = outcome_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  EXPECT_EQ(lines[0]["value"], "stored-token");
}

TEST(LockedKeyring, APromptThePersonAnswersUnlocksTheKeyring) {
  test::XvfbServer display;
  ASSERT_TRUE(display.running());
  KeyringBus bus({KeyringPrompter::OnDisplay, display.name(), false, {{kAccount, "stored-token"}}});
  ASSERT_TRUE(bus.ok()) << bus.why();

  // The default bounds: the person has a minute.
  test::ChildProcess probe(probe_argv({"read", "store:second-token", "read", "remove", "read"}), bus.env());
  ASSERT_TRUE(test::answer_keyring_prompt(display.name())) << "no unlock prompt on " << display.name();
  std::vector<Json> lines;
  for (int i = 0; i < 5; ++i) {
    auto line = probe.wait_line([](const std::string&) { return true; }, 60s);
    ASSERT_TRUE(line) << probe.err();
    lines.push_back(Json::parse(*line));
  }
  EXPECT_EQ(lines[0]["value"], "stored-token") << lines[0];
  EXPECT_TRUE(lines[1]["value"].is_null()) << lines[1];
  EXPECT_EQ(lines[2]["value"], "second-token") << lines[2];
  EXPECT_TRUE(lines[3]["value"].is_null()) << lines[3];
  EXPECT_TRUE(lines[4].contains("value") && lines[4]["value"].is_null()) << lines[4];
  EXPECT_EQ(probe.wait_exit(20s), 0);
  // Once unlocked, nothing asks again.
  EXPECT_FALSE(test::keyring_prompt_shown(display.name()));
}

TEST(LockedKeyring, AKeyringThatUnlocksItselfReadsWritesAndRemovesWithoutAPrompt) {
  KeyringBus bus({KeyringPrompter::None, "", true, {{kAccount, "stored-token"}}});
  ASSERT_TRUE(bus.ok()) << bus.why();
  ASSERT_FALSE(bus.has_owner("org.freedesktop.secrets"));
  auto r = test::run_process(probe_argv({"read", "store:second-token", "read"}), "", bus.env(), 60s);
  auto lines = outcome_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
  EXPECT_EQ(lines[0]["value"], "stored-token");
  EXPECT_FALSE(lines[1].contains("error")) << lines[1];
  EXPECT_EQ(lines[2]["value"], "second-token");
  // Stored again means replaced: one item.
  EXPECT_EQ(bus.token_items(kAccount), std::make_pair(1, 0));

  r = test::run_process(probe_argv({"remove", "read", "remove"}), "", bus.env(), 60s);
  lines = outcome_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
  for (const auto& line : lines) EXPECT_TRUE(line.contains("value") && line["value"].is_null()) << line;
  EXPECT_EQ(bus.token_items(kAccount), std::make_pair(0, 0));
}

}  // namespace
}  // namespace vardel
