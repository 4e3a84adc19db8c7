// A whole sign-in through the driver, against the test service as a process and the real
// keyring of the session bus: link, browser, approval, token in the keyring, account,
// sign-out. Also the same program without a keyring it can use.
#include <gtest/gtest.h>

#include "api/http/http_client.h"
#include "auth/auth.h"
#include "support/child_process.h"
#include "support/keyring_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

namespace vardel {
namespace {

using test::ChildProcess;
using namespace std::chrono_literals;

// Runs the service as its own process and speaks to it over HTTP alone, as the driver does, so a
// test sees the calls that really went over the wire. The members are initialised before the
// constructor's body runs, so the process is already started when its first line is awaited.
struct Service {
  // Port 0 lets the system pick free ports, so a port already in use cannot stop the test. The
  // real addresses are then known only from what the process prints.
  ChildProcess process{{test::build_path("vardel-devservice"), "--backend-port", "0", "--gateway-port", "0",
                        "--web-port", "0", "--poll-interval", "1"}};
  Json urls;
  std::shared_ptr<http::Client> http = http::Client::create({});

  Service() {
    // The predicate accepts whatever comes first, so the first line of output has to be the JSON
    // object with the addresses; Json::parse throws on anything else.
    auto line = process.wait_line([](const std::string&) { return true; }, 10s);
    if (line) urls = Json::parse(*line);
  }
  std::string backend() const { return urls.value("backend_url", ""); }
  std::string frontend() const { return urls.value("frontend_url", ""); }
  // Fetches the service's record of calls anew at each use, so a list taken earlier does not grow
  // with later requests.
  Json requests() const {
    http::Request r;
    r.url = backend() + "/_dev/requests";
    return Json::parse(http->perform(r).response.body);
  }
  // Method and path must match exactly. The matches are copied out, because the fetched list lives
  // only as long as the loop.
  std::vector<Json> requests(const std::string& method, const std::string& path) const {
    std::vector<Json> out;
    for (const auto& c : requests())
      if (c["method"] == method && c["path"] == path) out.push_back(c);
    return out;
  }
};

// Header names are compared without regard to case, as HTTP has it. The first match wins, and a
// missing header gives nullopt, which differs from a header with an empty value.
std::optional<std::string> header_of(const Json& call, const std::string& name) {
  for (const auto& h : call["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  return std::nullopt;
}

// Parsing with exceptions off turns a line that is not JSON into a discarded value, which is no
// object and so is passed over. Events, which have no id, fall back to -1 and match no command
// here.
std::function<bool(const std::string&)> reply_to(int id) {
  return [id](const std::string& line) {
    Json j = Json::parse(line, nullptr, false);
    return j.is_object() && j.value("id", -1) == id;
  };
}

std::function<bool(const std::string&)> key_is(const std::string& key, const std::string& value) {
  return [key, value](const std::string& line) {
    Json j = Json::parse(line, nullptr, false);
    return j.is_object() && j.contains(key) && j[key] == value;
  };
}

// Looks into the keyring with a separate program, so what the driver stored is not judged by the
// driver's own keyring code.
test::ProcessResult secret_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, "", {}, 20s);
}

// Joins the contents of the regular files below dir in no particular order, which is enough for
// searching them for a text. A missing folder gives an empty string, where the iterator would
// throw.
std::string read_all(const std::filesystem::path& dir) {
  std::string all;
  if (!std::filesystem::exists(dir)) return all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

TEST(SignInThroughDriver, LinkApprovalKeyringAccountAndSignOut) {
  Service service;
  ASSERT_FALSE(service.backend().empty()) << service.process.err();
  (void)secret_tool({"clear", "service", "io.vardel.recorder", "account", "desktop-token"});
  // Declared before the driver, so the folder is removed only after the driver object is gone.
  // With the XDG variables empty, the base folders fall back to places under HOME, and the search
  // for secrets at the end finds the files there.
  test::TempDir home;
  ChildProcess driver({test::build_path("vardel-driver"), "--backend", service.backend(), "--gateway",
                       service.urls["gateway_url"], "--frontend", service.frontend()},
                      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}});

  driver.write_line(R"({"id":1,"cmd":"sign_in_start"})");
  auto started = driver.wait_line(reply_to(1), 20s);
  ASSERT_TRUE(started) << driver.err();
  Json link = Json::parse(*started);
  ASSERT_EQ(link["ok"], true) << *started;
  const std::string connect_url = link["value"]["connect_url"];
  EXPECT_EQ(link["value"]["browser_opened"], true);
  auto opened = driver.wait_line(key_is("host", "open_url"), 5s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Json::parse(*opened)["url"], connect_url);

  // One request exactly: a repeated one would fail here. It carries no Authorization header, since
  // there is no token yet.
  auto created = service.requests("POST", "/api/desktop/links");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_FALSE(header_of(created[0], "Authorization"));
  EXPECT_EQ(Json::parse(created[0]["body"].get<std::string>()),
            (Json{{"device_name", device_name_from(computer_pretty_name())}}));

  // The person opens the page and presses the approve button.
  http::Request page;
  page.url = connect_url;
  auto shown = service.http->perform(page);
  ASSERT_EQ(shown.response.status, 200);
  EXPECT_NE(shown.response.body.find(link["value"]["user_code"].get<std::string>()), std::string::npos);
  EXPECT_NE(shown.response.body.find("id=\"approve\""), std::string::npos);
  // Cuts out what stands between "link=" and the first '&'. In "/c?link=abc&k=1" these are at 3
  // and 11, so it takes 11 - 3 - 5 = 3 characters from 8 on: "abc". This needs link to be the
  // first parameter; an earlier '&' would make the length wrap round and take the rest of the
  // address.
  const std::string link_id = connect_url.substr(connect_url.find("link=") + 5, connect_url.find('&') - connect_url.find("link=") - 5);
  http::Request approve;
  approve.method = "POST";
  approve.url = service.frontend() + "/desktop/connect/approve";
  approve.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  approve.body = "link=" + link_id;
  ASSERT_EQ(service.http->perform(approve).response.status, 200);

  // No command is written between the approval and this event: the driver has to find out about
  // the approval by itself.
  auto signed_in = driver.wait_line(key_is("event", "auth://signed-in"), 20s);
  ASSERT_TRUE(signed_in) << driver.err();
  EXPECT_EQ(Json::parse(*signed_in)["payload"], (Json{{"workspace_name", "Test Workspace"}}));

  // The token is kept for later: after the sign-out the keyring no longer has it, but the revoking
  // request and the logs are still checked against it.
  auto lookup = secret_tool({"lookup", "service", "io.vardel.recorder", "account", "desktop-token"});
  ASSERT_EQ(lookup.exit_code, 0) << lookup.err;
  const std::string token = lookup.out;
  ASSERT_TRUE(token.starts_with("dt_")) << token;
  // Both output streams are searched below, so it does not matter on which one the tool prints the
  // attributes.
  auto search = secret_tool({"search", "--all", "service", "io.vardel.recorder", "account", "desktop-token"});
  // The item carries the two attributes and nothing else (no schema name).
  const std::string item = search.out + search.err;
  EXPECT_NE(item.find("attribute.account = desktop-token"), std::string::npos);
  EXPECT_NE(item.find("attribute.service = io.vardel.recorder"), std::string::npos);

  driver.write_line(R"({"id":2,"cmd":"current_account"})");
  auto account = driver.wait_line(reply_to(2), 20s);
  ASSERT_TRUE(account);
  EXPECT_EQ(Json::parse(*account)["value"],
            (Json{{"workspace_name", "Test Workspace"}, {"device_name", device_name_from(computer_pretty_name())}}));

  driver.write_line(R"({"id":3,"cmd":"sign_out"})");
  auto out = driver.wait_line(reply_to(3), 20s);
  ASSERT_TRUE(out);
  // Compared as text, so an extra field or another order of the keys fails too.
  EXPECT_EQ(*out, R"({"id":3,"ok":true,"value":null})");
  auto revoked = service.requests("DELETE", "/api/desktop/tokens/current");
  ASSERT_EQ(revoked.size(), 1u);
  // A missing header is nullopt, which equals no string, so this also fails when the request came
  // without a token.
  EXPECT_EQ(header_of(revoked[0], "Authorization"), "Bearer " + token);
  auto gone = secret_tool({"lookup", "service", "io.vardel.recorder", "account", "desktop-token"});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_EQ(gone.out, "");

  // The end of its input ends the driver. Waiting for its exit before reading the logs means that
  // nothing is still being written to them.
  driver.close_stdin();
  EXPECT_EQ(driver.wait_exit(20s), 0);

  // No output or log of the program holds a secret.
  std::string poll_secret;
  // A poll may be repeated until the approval, so there can be several redeem calls; the secret of
  // the last one is kept. The check after the loop makes sure that there was one to search for.
  for (const auto& c : service.requests("POST", "/api/desktop/links/" + link_id + "/redeem"))
    poll_secret = Json::parse(c["body"].get<std::string>())["poll_secret"];
  ASSERT_FALSE(poll_secret.empty());
  // Three places are searched: the error output, the files under HOME and the lines of standard
  // output. The service's own error output is searched for the token alone.
  std::string everything = driver.err() + read_all(home.path());
  for (const auto& l : driver.lines()) everything += l + "\n";
  EXPECT_EQ(everything.find(token), std::string::npos);
  EXPECT_EQ(everything.find(poll_secret), std::string::npos);
  EXPECT_EQ(service.process.err().find(token), std::string::npos);
}

// No keyring the program can use: no session bus at all, or a keyring that the bus starts on
// demand and that finds its login keyring locked, with no way to ask for the password (no
// prompter, or a prompter whose display hangs). Each command answers within the keyring's
// bounds; none is taken for "no token stored".
TEST(SignInThroughDriver, WithoutAKeyringThatCanAnswerTheKeychainIsUnavailable) {
  enum class Keyring { NoBus, LockedWithoutPrompter, LockedWithAHangingDisplay };
  const std::pair<const char*, Keyring> cases[] = {
      {"no session bus", Keyring::NoBus},
      {"a locked keyring without a prompter", Keyring::LockedWithoutPrompter},
      {"a locked keyring whose prompter's display hangs", Keyring::LockedWithAHangingDisplay},
  };
  // A new service, home and keyring for each case, so the counts of requests below start from
  // zero.
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    Service service;
    ASSERT_FALSE(service.backend().empty()) << service.process.err();
    test::TempDir home;
    std::map<std::string, std::string> env{
        {"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}, {"GNOME_KEYRING_CONTROL", ""}};
    // Both stay null without a bus. The order matters at the end of a case: the driver goes first,
    // then the keyring, and last the display that its prompter may be using.
    std::unique_ptr<test::XvfbServer> display;
    std::unique_ptr<test::KeyringBus> keyring;
    if (kind == Keyring::NoBus) {
      // Nothing listens at this path in the new folder, so connecting fails. The variable is set
      // and not emptied, because D-Bus libraries can look for a bus elsewhere when they are given
      // no address.
      env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    } else {
      display = std::make_unique<test::XvfbServer>();
      ASSERT_TRUE(display->running());
      // The display is first seen to run and is then stopped before the bus exists, so a prompter
      // cannot meet it while it still answers.
      if (kind == Keyring::LockedWithAHangingDisplay) display->stop_answering();
      // A token kept by an earlier run, in the keyring that is now locked.
      keyring = std::make_unique<test::KeyringBus>(test::KeyringBusOptions{
          kind == Keyring::LockedWithoutPrompter ? test::KeyringPrompter::None : test::KeyringPrompter::OnDisplay,
          display->name(), false, {{"no-keyring", "dt_earlier"}}});
      ASSERT_TRUE(keyring->ok()) << keyring->why();
      // merge adds only names that env does not hold yet; the values set above win. The bus
      // address is therefore not set earlier in this branch.
      env.merge(keyring->env());
    }
    // The account is the one under which the earlier token was planted, so there is a stored item
    // that the driver fails to reach.
    ChildProcess driver({test::build_path("vardel-driver"), "--backend", service.backend(), "--frontend",
                         service.frontend(), "--token-account", "no-keyring"},
                        env);
    // The end of the reply, shared by both commands. The last two braces close the error and the
    // reply itself, whose beginning with the id is put in front in the loop.
    const std::string expected =
        R"("error":{"code":"keychain_unavailable","message":"The system keychain is not available, so the sign-in cannot be saved."}})";
    driver.write_line(R"({"id":1,"cmd":"current_account"})");
    driver.write_line(R"({"id":2,"cmd":"sign_out"})");
    for (int id : {1, 2}) {
      auto r = driver.wait_line(reply_to(id), 20s);
      ASSERT_TRUE(r) << driver.err();
      EXPECT_EQ(*r, "{\"id\":" + std::to_string(id) + ",\"ok\":false," + expected);
    }

    // A sign-in that cannot keep its token reports so, and the token is withdrawn.
    driver.write_line(R"({"id":3,"cmd":"sign_in_start"})");
    // Asking for a link needs no keyring, so the start succeeds and the failure shows only once
    // the token has to be kept.
    auto started = driver.wait_line(reply_to(3), 20s);
    ASSERT_TRUE(started);
    std::string connect_url = Json::parse(*started)["value"]["connect_url"];
    std::string link_id = connect_url.substr(connect_url.find("link=") + 5, connect_url.find('&') - connect_url.find("link=") - 5);
    http::Request approve;
    approve.method = "POST";
    approve.url = service.frontend() + "/desktop/connect/approve";
    approve.body = "link=" + link_id;
    ASSERT_EQ(service.http->perform(approve).response.status, 200);
    // The hand-over reads the stored token and stores the new one in one keyring operation.
    auto failed = driver.wait_line(key_is("event", "auth://failed"), 30s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(Json::parse(*failed)["payload"], (Json{{"code", "keychain_unavailable"}}));
    // The count covers the whole case, so the sign-out that failed above sent no request of its
    // own. The withdrawal must have reached the service by the time the failure is reported.
    EXPECT_EQ(service.requests("DELETE", "/api/desktop/tokens/current").size(), 1u);
    driver.close_stdin();
    EXPECT_EQ(driver.wait_exit(20s), 0);
    // The earlier token is still there, neither replaced nor removed.
    if (keyring) {
      EXPECT_EQ(keyring->token_items("no-keyring"), std::make_pair(0, 1)) << keyring->log();
    }
  }
}

// Queues two answers for the same request through the service's script address, then lets one
// driver run start two sign-ins and checks how each answer is told to the person.
TEST(SignInThroughDriver, TheServiceProcessIsScriptedOverHttp) {
  Service service;
  ASSERT_FALSE(service.backend().empty()) << service.process.err();
  http::Request script;
  script.method = "POST";
  script.url = service.backend() + "/_dev/script";
  // Good for one request only, so the other start gets the 403 queued after it. Each script is
  // confirmed with 204 before the next is sent, which keeps their order.
  script.body = Json{{"method", "POST"}, {"path", "/api/desktop/links"}, {"status", 503}, {"times", 1}}.dump();
  ASSERT_EQ(service.http->perform(script).response.status, 204);
  script.body = Json{{"method", "POST"}, {"path", "/api/desktop/links"}, {"status", 403}, {"body", {{"code", "not_a_member"}}}}.dump();
  ASSERT_EQ(service.http->perform(script).response.status, 204);
  auto r = test::run_process({test::build_path("vardel-driver"), "--backend", service.backend(), "--frontend",
                              service.frontend(), "--token-account", "scripted"},
                             "{\"id\":1,\"cmd\":\"sign_in_start\"}\n{\"id\":2,\"cmd\":\"sign_in_start\"}\n", {}, 30s);
  // The two starts run at once: whichever reaches the service first gets the first script.
  std::multiset<std::string> errors;
  // The lines that are no replies are taken out first, since whatever is left is read as an error.
  // The multiset ignores the order of the replies but keeps their number, so a third one would
  // fail.
  for (const auto& line : test::lines_of(test::without_controls(test::without_event(r.out, "recording://recovered")))) errors.insert(Json::parse(line)["error"].dump());
  EXPECT_EQ(errors, (std::multiset<std::string>{
                        R"({"code":"server","message":"Vardel is having trouble right now. Try again shortly."})",
                        R"({"code":"signed_out","message":"You are no longer a member of this workspace. Sign in again."})"}))
      << r.out << r.err;
  // Two starts, two requests: the 503 was reported at once and not tried again.
  EXPECT_EQ(service.requests("POST", "/api/desktop/links").size(), 2u);
}

}  // namespace
}  // namespace vardel
