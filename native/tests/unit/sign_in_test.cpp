// Device-link sign-in against the test service and the real keyring (an account of its own).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/sessions.h"
#include "support/auth_fixture.h"
#include "support/temp_dir.h"

#include <fstream>

namespace vardel {
namespace {

using devservice::Call;
using devservice::Reply;
using test::AuthFixture;
using namespace std::chrono_literals;

// The three addresses are request patterns for the test service, used both to script replies and
// to look up what was received.
const std::string kLinks = "/api/desktop/links";
// The star stands for the link id. The service keeps what it matched in a request's captures,
// which the superseding test reads to tell whose link is being redeemed.
const std::string kRedeem = "/api/desktop/links/*/redeem";
const std::string kRevoke = "/api/desktop/tokens/current";

// Builds the body of a created link. The connect address extends the frontend by exactly the
// prefix that connect_url_allowed asks for, so a start accepts this body unless a test changes a
// field. The id also goes into the poll secret and the address, which keeps two links such as
// "first" and "second" apart.
Json link_reply(const std::string& frontend, const std::string& id = "L1", std::uint64_t interval = 1,
                std::uint64_t expires = 600) {
  return Json{{"link_id", id},        {"poll_secret", "ps-" + id},
              {"user_code", "AB-12"}, {"connect_url", frontend + "/desktop/connect?link=" + id},
              {"poll_interval_seconds", interval}, {"expires_in_seconds", expires}};
}

// Body of a successful redeem. Tests erase or vary single fields of it to see which ones a sign-in
// can do without.
Json redeemed(const std::string& token) {
  return Json{{"token", token}, {"user_id", "u"}, {"organization_id", "o"}, {"workspace_name", "Acme"}};
}

// Both numbers count units rather than real seconds: the fixture's unit decides how long one
// lasts, so 5 with a unit of 40 ms is a wait of 200 ms.
devservice::FakeBackendOptions link_options(std::uint64_t interval, std::uint64_t expires) {
  devservice::FakeBackendOptions o;
  o.poll_interval_seconds = interval;
  o.expires_in_seconds = expires;
  return o;
}

// The limit of 120 counts characters, not bytes: 119 x and one two-byte é make 121 bytes and are
// kept whole, while a second é is dropped. Blanks include Unicode ones such as U+00A0 and U+3000,
// and a name of nothing but blanks counts as no name. A byte that is not UTF-8 becomes U+FFFD, the
// bytes ef bf bd.
TEST(DeviceName, TrimsLimitsAndFallsBack) {
  const std::string a200(200, 'a');
  // Cutting to 120 characters leaves the space as the last one, so the result of 119 characters
  // shows that trimming also happens after the cut.
  std::string cut_at_space = std::string(119, 'b') + " " + std::string(80, 'c');
  struct Case {
    std::optional<std::string> raw;
    std::string name;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "This computer"},
      {std::string(""), "This computer"},
      {std::string(" \t\u00a0\u3000 "), "This computer"},
      {std::string("  Ada's laptop \n"), "Ada's laptop"},
      {a200, std::string(120, 'a')},
      {cut_at_space, std::string(119, 'b')},
      {std::string(130, 'x') + "\xc3\xa9", std::string(120, 'x')},
      {std::string(119, 'x') + "\xc3\xa9\xc3\xa9", std::string(119, 'x') + "\xc3\xa9"},
      {std::string("bad\xff" "byte"), "bad\xef\xbf\xbd" "byte"},
  };
  for (const auto& tc : cases) EXPECT_EQ(device_name_from(tc.raw), tc.name);
}

// The file has shell-style assignments, so double quotes with escapes, single quotes and bare
// values all have to be read. A blank value or a missing file leads to the host name instead.
TEST(DeviceName, PrettyHostnameElseHostName) {
  test::TempDir dir;
  auto write = [&](const std::string& text) {
    // The stream is a temporary that opens the file truncated and closes it at the end of this
    // statement, so the read below sees just this text.
    std::ofstream(dir / "machine-info") << text;
    return computer_pretty_name((dir / "machine-info").string());
  };
  EXPECT_EQ(write("ICON_NAME=computer\nPRETTY_HOSTNAME=\"Ada's \\\"Work\\\" PC\"\n"), "Ada's \"Work\" PC");
  EXPECT_EQ(write("PRETTY_HOSTNAME='Studio'\n"), "Studio");
  EXPECT_EQ(write("PRETTY_HOSTNAME=Bare\n"), "Bare");
  char host[256] = {};
  // One byte is held back because gethostname may leave a name it had to shorten without a
  // terminating zero. The array starts zeroed, so the last byte stays zero.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(write("PRETTY_HOSTNAME=\"  \"\n"), std::string(host));
  EXPECT_EQ(computer_pretty_name((dir / "missing").string()), std::string(host));
}

// The address must begin with the frontend, less its trailing slashes, followed by
// "/desktop/connect?" and at least one more character. The comparison is by exact case even for
// scheme and host, where URLs usually ignore it. Blanks and control characters are refused, U+00A0
// and U+0085 among them. An empty frontend allows nothing, although the bare path would match the
// prefix.
TEST(ConnectUrl, MustExtendThePrefixExactly) {
  const std::string f = "http://127.0.0.1:25410";
  struct Case {
    std::string frontend, url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {f, f + "/desktop/connect?", false},
      {f, f + "/desktop/connect?x", true},
      {f + "/", f + "/desktop/connect?code=AB-12&link=1", true},
      {f + "///", f + "/desktop/connect?x", true},
      {f, "HTTP://127.0.0.1:25410/desktop/connect?x", false},
      {"http://localhost:25410", "http://LOCALHOST:25410/desktop/connect?x", false},
      {f, f + "/desktop/connect?a b", false},
      {f, f + "/desktop/connect?a\nb", false},
      {f, f + "/desktop/connect?a\u00a0b", false},
      {f, f + "/desktop/connect?a\u0085b", false},
      {f, "http://evil.example/desktop/connect?x", false},
      {"", "/desktop/connect?x", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(connect_url_allowed(tc.frontend, tc.url), tc.ok) << tc.url;
}

// The interval is held between 1 and 30 units, so a service that answers 0 can't cause polling
// without a pause. The lifetime has only the upper bound of 3600 units: 0 stays 0 and means a link
// that is already over.
TEST(LinkDurations, AreClamped) {
  const auto unit = 1000ms;
  EXPECT_EQ(poll_interval_of(0, unit), 1s);
  EXPECT_EQ(poll_interval_of(5, unit), 5s);
  EXPECT_EQ(poll_interval_of(30, unit), 30s);
  EXPECT_EQ(poll_interval_of(31, unit), 30s);
  EXPECT_EQ(poll_interval_of(1000, unit), 30s);
  EXPECT_EQ(link_lifetime_of(7200, unit), 3600s);
  EXPECT_EQ(link_lifetime_of(600, unit), 600s);
  EXPECT_EQ(link_lifetime_of(0, unit), 0s);
}

// Fields that are missing, of the wrong type or out of range give "invalid_response", while a
// well-formed connect address outside the allowed prefix gives "rejected". The link id becomes
// part of the redeem path, so an empty one or ".." is refused as well.
TEST(SignInStart, RefusesUnreadableLinks) {
  AuthFixture f;
  const std::string url = f.service.url();
  struct Case {
    std::function<void(Json&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {[](Json& j) { j.erase("expires_in_seconds"); }, "invalid_response"},
      {[](Json& j) { j["poll_interval_seconds"] = -1; }, "invalid_response"},
      {[](Json& j) { j["poll_interval_seconds"] = 2.5; }, "invalid_response"},
      {[](Json& j) { j["user_code"] = 7; }, "invalid_response"},
      {[](Json& j) { j["link_id"] = ".."; }, "invalid_response"},
      {[](Json& j) { j["link_id"] = ""; }, "invalid_response"},
      {[&](Json& j) { j["connect_url"] = url + "/desktop/connect?"; }, "rejected"},
      {[&](Json& j) { j["connect_url"] = "http://elsewhere.example/desktop/connect?x"; }, "rejected"},
  };
  for (const auto& tc : cases) {
    // A fresh body for each case keeps one case's change from causing the refusal of the next.
    Json body = link_reply(url);
    tc.change(body);
    f.service.script("POST", kLinks, Reply::json(201, body));
    auto r = sign_in_start_task(f.auth);
    ASSERT_FALSE(r.ok()) << body.dump();
    EXPECT_EQ(r.error().code, tc.code) << body.dump();
    // A refused start must leave no address behind, or reopen_sign_in would have one to open.
    EXPECT_FALSE(f.auth.shared->pending_url);
  }
  f.service.script("POST", kLinks, Reply::json(503, nullptr));
  EXPECT_EQ(sign_in_start_task(f.auth).error().code, "server");
  // Checked once after all the cases: none of the refused starts may have opened a browser or
  // begun to poll.
  EXPECT_TRUE(f.auth_host->opened().empty());
  EXPECT_TRUE(f.service.requests("POST", kRedeem).empty());
}

// Follows one sign-in from start to stored token. The background task polls until the backend
// approves the link, then stores the token, updates the shared state and reports to the host.
TEST(SignIn, CompletesThroughApprovalAndStoresTheToken) {
  AuthFixture f;
  f.auth_host->open_fails = true;  // the start goes on without a browser
  Json extra = link_reply(f.service.url());
  auto r = sign_in_start_task(f.auth);
  ASSERT_TRUE(r.ok()) << r.error().code;
  // The number of fields is pinned, so anything added to what the caller gets back fails here.
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)["browser_opened"], false);
  const std::string connect = (*r)["connect_url"];
  // The host records the address even when opening fails, so this shows that the browser was tried
  // once with the address the caller received.
  EXPECT_EQ(f.auth_host->opened(), std::vector<std::string>{connect});

  auto created = f.service.requests("POST", kLinks);
  ASSERT_EQ(created.size(), 1u);
  // Creating and redeeming a link both come before there is a token, so neither request carries a
  // credential. The poll secret in the redeem body takes that role.
  EXPECT_FALSE(created[0].header("Authorization"));
  EXPECT_EQ(created[0].body_json(), (Json{{"device_name", device_name_from(computer_pretty_name())}}));

  // The address can be opened again while the link waits.
  f.auth_host->open_fails = false;
  EXPECT_TRUE(reopen_sign_in(f.auth).ok());
  EXPECT_EQ(f.auth_host->opened().back(), connect);
  f.auth_host->open_fails = true;
  EXPECT_EQ(reopen_sign_in(f.auth).error(), (AppError{"browser_failed", msg::kBrowserFailed}));

  // Waiting for the second redeem means that the first was answered while the link was still
  // unapproved, so the approval below reaches a task that has already polled in vain.
  ASSERT_TRUE(f.service.wait_for_requests("POST", kRedeem, 2, 5s));
  auto redeem = f.service.requests("POST", kRedeem)[0];
  EXPECT_FALSE(redeem.header("Authorization"));
  EXPECT_TRUE(redeem.body_json().contains("poll_secret"));
  ASSERT_TRUE(f.backend->approve(*f.backend->latest_link_id()));
  auto report = f.auth_host->wait_report(5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (Json{{"signed_in", "Test Workspace"}}));
  // The report comes after the token is stored and the shared state is updated, so everything
  // below can be read without further waiting.
  auto token = f.stored_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(f.backend->token_valid(*token));
  EXPECT_TRUE(f.auth.shared->signed_in);
  EXPECT_FALSE(f.auth.shared->pending_url);
  // Success clears the pending address, which leaves nothing to reopen.
  EXPECT_EQ(reopen_sign_in(f.auth).error().code, "not_found");
  EXPECT_EQ(load_token(f.auth)->token, token);
}

// Each case lets five transient answers pass and then gives the reply that ends the task. The
// report names either the workspace or the failure code.
TEST(SignIn, RedeemRepliesKeepPollingOrEnd) {
  struct Case {
    Reply last;
    Json report;
  };
  Reply member = Reply::json(403, Json{{"code", "not_a_member"}});
  Reply no_token = Reply::json(200, Json{{"user_id", "u"}, {"organization_id", "o"}});
  // The workspace name is optional: without it the report holds "signed_in" with null, which still
  // counts as a sign-in in the checks on the key below. The token has no such leeway.
  Json no_workspace = redeemed("t-nows");
  no_workspace.erase("workspace_name");
  // Tokens that could never be sent as a credential are no sign-in.
  auto unusable = [](std::string token) { return Reply::json(200, redeemed(token)); };
  // A usable token has 1 to 8192 bytes, no blank at either end and no line feed, zero byte or DEL.
  // 8192 k are stored and 8193 refused. The tokens with a zero byte or DEL are built with an
  // explicit length, as a plain literal would end at the zero.
  const std::vector<Case> cases = {
      {unusable("tok\nen"), {{"failed", "invalid_response"}}},
      {unusable(std::string("tok\x7f", 4)), {{"failed", "invalid_response"}}},
      {unusable(std::string("tok\0en", 6)), {{"failed", "invalid_response"}}},
      {unusable(""), {{"failed", "invalid_response"}}},
      {unusable(std::string(8193, 'k')), {{"failed", "invalid_response"}}},
      // A server strips blanks around a header value: such a token would arrive as another.
      {unusable(" token"), {{"failed", "invalid_response"}}},
      {unusable("token\t"), {{"failed", "invalid_response"}}},
      // A tab and a long token travel as header values as they are.
      {Reply::json(200, redeemed("tok\ten")), {{"signed_in", "Acme"}}},
      {Reply::json(200, redeemed(std::string(8192, 'k'))), {{"signed_in", "Acme"}}},
      {Reply::json(404, nullptr), {{"failed", "expired"}}},
      {Reply::json(409, nullptr), {{"failed", "already_used"}}},
      {Reply::json(401, nullptr), {{"failed", "signed_out"}}},
      {member, {{"failed", "signed_out"}}},
      {Reply::json(400, nullptr), {{"failed", "rejected"}}},
      {no_token, {{"failed", "invalid_response"}}},
      {Reply::json(200, no_workspace), {{"signed_in", nullptr}}},
  };
  for (const auto& tc : cases) {
    // A fixture of its own gives each case its own request log, which the exact count below relies
    // on.
    AuthFixture f;
    // Transient answers first: each keeps the task polling.
    for (int status : {202, 408, 429, 503, 500}) f.service.script("POST", kRedeem, Reply::json(status, nullptr));
    f.service.script("POST", kRedeem, tc.last);
    ASSERT_TRUE(sign_in_start_task(f.auth).ok());
    auto report = f.auth_host->wait_report(10s);
    ASSERT_TRUE(report) << tc.report;
    EXPECT_EQ(*report, tc.report);
    // Five transient answers and the last one make six. More would mean polling went on after a
    // final answer, fewer that a transient one ended it.
    EXPECT_EQ(f.service.requests("POST", kRedeem).size(), 6u) << tc.report;
    EXPECT_EQ(f.auth.shared->signed_in, tc.report.contains("signed_in"));
    EXPECT_EQ(f.stored_token().has_value(), tc.report.contains("signed_in")) << tc.report;
  }
}

// The status line says 200, but the body never completes within the request limit of 1 s. That
// counts as a transient failure, not as an unreadable reply, so the next poll is made and its 404
// ends the task.
TEST(SignIn, A2xxBodyThatDoesNotArriveKeepsPolling) {
  AuthFixture f({}, 20ms, {.connect = 2s, .request = 1s});
  Reply cut = Reply::json(200, redeemed("never"));
  cut.hang_body = true;
  f.service.script("POST", kRedeem, cut);
  f.service.script("POST", kRedeem, Reply::json(404, nullptr));
  ASSERT_TRUE(sign_in_start_task(f.auth).ok());
  EXPECT_EQ(f.auth_host->wait_report(10s), (Json{{"failed", "expired"}}));
  EXPECT_EQ(f.service.requests("POST", kRedeem).size(), 2u);
  f.service.release_hangs();
}

TEST(SignIn, LinkLifetimeEndsPolling) {
  {
    // With a lifetime of 0 the link is over before the first interval has passed, so the task
    // reports expiry without a single redeem.
    AuthFixture f(link_options(1, 0));
    ASSERT_TRUE(sign_in_start_task(f.auth).ok());
    EXPECT_EQ(f.auth_host->wait_report(5s), (Json{{"failed", "expired"}}));
    EXPECT_TRUE(f.service.requests("POST", kRedeem).empty());
    EXPECT_TRUE(f.auth.shared->pending_url);  // an expired link keeps its address
  }
  {
    // Interval 5 units, lifetime 12: requests after 5 and 10 units, then expiry at 12.
    AuthFixture f(link_options(5, 12), 100ms);
    // Taken before the start, so the measured time includes creating the link and can't fall below
    // the lifetime: 12 units of 100 ms are 1200 ms.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sign_in_start_task(f.auth).ok());
    EXPECT_EQ(f.auth_host->wait_report(5s), (Json{{"failed", "expired"}}));
    auto took = std::chrono::steady_clock::now() - start;
    auto redeems = f.service.requests("POST", kRedeem);
    ASSERT_EQ(redeems.size(), 2u);
    EXPECT_GE(took, 1200ms);
    // The requests are planned 500 ms apart. The bound is 100 ms lower because arrival times at
    // the service vary a little.
    EXPECT_GE(redeems[1].at - redeems[0].at, 400ms);
  }
}

// The interval runs from the end of a reply, not from the sending of the request. With a reply
// after 600 ms and a pause of 200 ms the second request is due at about 800 ms. Counted from
// sending, it would come right after the reply, at about 600 ms. The bound of 780 ms tells the two
// apart and leaves 20 ms for timing.
TEST(SignIn, SlowReplyIsFollowedByAFullInterval) {
  AuthFixture f(link_options(5, 600), 40ms);  // interval 200 ms
  Reply slow = Reply::json(202, nullptr);
  slow.delay = 600ms;
  f.service.script("POST", kRedeem, slow);
  ASSERT_TRUE(sign_in_start_task(f.auth).ok());
  ASSERT_TRUE(f.service.wait_for_requests("POST", kRedeem, 2, 5s));
  auto r = f.service.requests("POST", kRedeem);
  auto gap = r[1].at - r[0].at;
  EXPECT_GE(gap, 600ms + 180ms);
  sign_in_cancel_task(f.auth);
}

// A cancelled sign-in is silent: the caller asked for it, so no report is sent.
TEST(SignIn, CancelEndsTheTaskWithoutAnEvent) {
  AuthFixture f({}, 50ms);
  ASSERT_TRUE(sign_in_start_task(f.auth).ok());
  ASSERT_TRUE(f.service.wait_for_requests("POST", kRedeem, 1, 5s));
  sign_in_cancel_task(f.auth);
  EXPECT_FALSE(f.auth.shared->pending_url);
  // Counted as soon as the cancel returns. The pause of 300 ms, six units of 50 ms, gives a task
  // that was still polling time to show itself.
  std::size_t seen = f.service.requests("POST", kRedeem).size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.service.requests("POST", kRedeem).size(), seen);
  EXPECT_TRUE(f.auth_host->reports().empty());
  EXPECT_EQ(reopen_sign_in(f.auth).error().code, "not_found");
}

// The cancel arrives while the redeem is under way, so the service has already issued a token
// nobody will use. The task must give it back instead of dropping it, or it would stay valid.
TEST(SignIn, TokenRedeemedAfterCancelIsRevokedNotStored) {
  AuthFixture f;
  Reply late = Reply::json(200, redeemed("late-token"));
  late.delay = 400ms;
  f.service.script("POST", kRedeem, late);
  ASSERT_TRUE(sign_in_start_task(f.auth).ok());
  ASSERT_TRUE(f.service.wait_for_requests("POST", kRedeem, 1, 5s));
  sign_in_cancel_task(f.auth);
  // The revoke request shows that the late reply has been handled. Without this wait the negative
  // checks below could pass merely because they ran too early.
  ASSERT_TRUE(f.service.wait_for_requests("DELETE", kRevoke, 1, 5s));
  EXPECT_EQ(f.service.requests("DELETE", kRevoke)[0].header("Authorization"), "Bearer late-token");
  EXPECT_FALSE(f.stored_token());
  EXPECT_TRUE(f.auth_host->reports().empty());
  EXPECT_FALSE(f.auth.shared->signed_in);
}

// Two starts overlap: the first is still waiting for its link when the second completes. Only the
// newest may set the pending address, open the browser and poll.
TEST(SignIn, SecondQuickStartSupersedesTheFirst) {
  AuthFixture f;
  // A link that is never approved keeps the second task polling, so its pending address is still
  // there when it is checked.
  f.service.script("POST", kRedeem, Reply::json(202, nullptr), devservice::kForever);
  Reply slow = Reply::json(201, link_reply(f.service.url(), "first"));
  slow.delay = 400ms;
  f.service.script("POST", kLinks, slow);
  auto first = std::async(std::launch::async, [&] { return sign_in_start_task(f.auth); });
  // The first start must have taken the slow reply before the second asks for a link. Otherwise
  // the two could swap replies.
  ASSERT_TRUE(f.service.wait_for_requests("POST", kLinks, 1, 5s));
  f.service.script("POST", kLinks, Reply::json(201, link_reply(f.service.url(), "second")));
  auto second = sign_in_start_task(f.auth);
  ASSERT_TRUE(second.ok());
  auto r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), (AppError{"superseded", "A newer sign-in replaced this one."}));
  EXPECT_EQ(f.auth.shared->pending_url, (*second)["connect_url"].get<std::string>());
  ASSERT_TRUE(f.service.wait_for_requests("POST", kRedeem, 2, 5s));
  for (const auto& c : f.service.requests("POST", kRedeem)) EXPECT_EQ(c.captures.at(0), "second");
  // The first start learns that it was replaced before it gets to the browser, so there is one
  // opening and not two.
  EXPECT_EQ(f.auth_host->opened().size(), 1u);
}

// A cancel counts as newer than a start that is still waiting for its link, even though there is
// no polling task to stop yet. The late link is thrown away when it arrives.
TEST(SignIn, CancelWhileTheStartWaitsSupersedesIt) {
  AuthFixture f;
  Reply slow = Reply::json(201, link_reply(f.service.url()));
  slow.delay = 300ms;
  f.service.script("POST", kLinks, slow);
  auto start = std::async(std::launch::async, [&] { return sign_in_start_task(f.auth); });
  ASSERT_TRUE(f.service.wait_for_requests("POST", kLinks, 1, 5s));
  sign_in_cancel_task(f.auth);
  EXPECT_EQ(start.get().error().code, "superseded");
  EXPECT_FALSE(f.auth.shared->pending_url);
  // Leaves time for a redeem from a task that should not have been started.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(f.service.requests("POST", kRedeem).empty());
}

TEST(SignIn, NewTokenIsStoredBeforeTheOldOneIsRevoked) {
  AuthFixture f;
  std::string old_token = f.backend->issue_token();
  // Goes to the inner store directly, past the wrapper that can be told to fail.
  ASSERT_TRUE(f.store->inner().store(old_token).ok());
  ASSERT_TRUE(sign_in_start_task(f.auth).ok());
  f.backend->approve(*f.backend->latest_link_id());
  ASSERT_EQ(f.auth_host->wait_report(5s), (Json{{"signed_in", "Test Workspace"}}));
  auto now = f.stored_token();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, old_token);
  // Read without a wait after the report, so the old token must be revoked before the report goes
  // out. The exact list also shows that the new token was left alone.
  EXPECT_EQ(f.backend->revoked_tokens(), std::vector<std::string>{old_token});
}

// The backend hands out the token that is already stored. Revoking it as the old one would end the
// sign-in that was just completed.
TEST(SignIn, TheSameTokenAgainRevokesNothing) {
  AuthFixture f;
  std::string token = f.backend->issue_token();
  ASSERT_TRUE(f.store->inner().store(token).ok());
  f.backend->set_next_token(token);
  ASSERT_TRUE(sign_in_start_task(f.auth).ok());
  f.backend->approve(*f.backend->latest_link_id());
  ASSERT_EQ(f.auth_host->wait_report(5s), (Json{{"signed_in", "Test Workspace"}}));
  EXPECT_EQ(f.stored_token(), token);
  EXPECT_TRUE(f.service.requests("DELETE", kRevoke).empty());
}

// When the new token can't be stored, the old one stays stored and valid, and the new one is
// revoked because nothing would hold it.
TEST(SignIn, FailedStoreKeepsTheOldSignInAndRevokesTheNewToken) {
  AuthFixture f;
  std::string old_token = f.backend->issue_token();
  ASSERT_TRUE(f.store->inner().store(old_token).ok());
  f.store->fail_store = true;
  ASSERT_TRUE(sign_in_start_task(f.auth).ok());
  // Kept from before the approval, to show that this failure leaves the address in place, unlike a
  // success or a cancel.
  const auto pending = f.auth.shared->pending_url;
  f.backend->approve(*f.backend->latest_link_id());
  ASSERT_EQ(f.auth_host->wait_report(5s), (Json{{"failed", "keychain_unavailable"}}));
  EXPECT_EQ(f.stored_token(), old_token);
  EXPECT_TRUE(f.backend->token_valid(old_token));
  auto revoked = f.backend->revoked_tokens();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_NE(revoked[0], old_token);
  EXPECT_FALSE(f.auth.shared->signed_in);
  EXPECT_EQ(f.auth.shared->pending_url, pending);
}

// An empty store and a store that can't be read are different errors: the first asks the user to
// sign in, the second must not claim that they are signed out.
TEST(SignIn, LoadTokenNeedsAStoredToken) {
  AuthFixture f;
  EXPECT_EQ(load_token(f.auth).error(), (AppError{"signed_out", "Sign in to Vardel to continue."}));
  f.store->fail_read = true;
  EXPECT_EQ(load_token(f.auth).error(), (AppError{"keychain_unavailable", msg::kKeychainUnavailable}));
}

}  // namespace
}  // namespace vardel
