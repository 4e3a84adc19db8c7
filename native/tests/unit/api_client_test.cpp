// The backend client against the test service on loopback: status mapping, time-outs,
// header refusal, request forming and strict reply reading.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <gtest/gtest.h>

#include "api/api_client.h"
#include "api/sessions.h"
#include "devservice/dev_service.h"
#include "support/raw_http_server.h"

namespace vardel {
namespace {

using devservice::DevService;
using devservice::Reply;
using namespace std::chrono_literals;

// The access token "rt-1" differs from the desktop tokens used below, so a request shows which of
// the two it carried.
const RecordingSession kSession{"s1", "recording", "2026-01-05T09:03:07Z", "rt-1"};

// Each test gets its own service, and with it an empty script and request log.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(service.listen(), 0); }

  // Without a token the client can still make session calls, which carry the session's own token;
  // creating a session needs one.
  ApiClient client(std::optional<std::string> token = std::nullopt, ApiTimeouts t = {}) {
    auto c = build_api_client(service.url(), std::move(token), t);
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  DevService service;
};

TEST_F(ApiClientTest, StatusesMapToCodesAndMessages) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  // Shared by the two rows that reach it, with and without blanks around the JSON.
  const std::string member = "You are no longer a member of this workspace. Sign in again.";
  // The body's code counts only for a 403: with a 404 or a 401 the status alone decides. The body
  // must also be valid JSON as a whole, so blanks around it are fine but a trailing "x" turns the
  // answer back into "rejected". The statuses 500, 502 and 599 stand for the whole 5xx range.
  const std::vector<Case> cases = {
      {404, "", "not_found", "Vardel could not find that."},
      {404, R"({"code":"not_a_member"})", "not_found", "Vardel could not find that."},
      {403, R"({"code":"not_a_member"})", "signed_out", member},
      {403, R"(  {"code":"not_a_member","message":"x"} )", "signed_out", member},
      {403, R"({"code":"forbidden"})", "rejected", "Vardel refused the request."},
      {403, "", "rejected", "Vardel refused the request."},
      {403, "not json", "rejected", "Vardel refused the request."},
      {403, R"({"code":"not_a_member"} x)", "rejected", "Vardel refused the request."},
      {401, R"({"code":"not_a_member"})", "signed_out", "Sign in to Vardel to continue."},
      {401, "", "signed_out", "Sign in to Vardel to continue."},
      {500, "", "server", "Vardel is having trouble right now. Try again shortly."},
      {502, "", "server", "Vardel is having trouble right now. Try again shortly."},
      {599, "", "server", "Vardel is having trouble right now. Try again shortly."},
      {400, "", "rejected", "Vardel refused the request."},
      {409, "", "rejected", "Vardel refused the request."},
      {429, "", "rejected", "Vardel refused the request."},
      {302, "", "rejected", "Vardel refused the request."},
      {418, "", "rejected", "Vardel refused the request."},
  };
  ApiClient c = client();
  for (const auto& tc : cases) {
    // The body is set afterwards because some rows need text that is not JSON, or none at all.
    Reply r = Reply::json(tc.status, nullptr);
    r.body = tc.body;
    // Without a Location there would be nothing to follow, and the check after the loop would pass
    // for the wrong reason.
    if (tc.status == 302) r.headers.push_back({"Location", service.url() + "/elsewhere"});
    service.script("POST", "/api/recording/sessions/*/stop", r);
    // post_stop stands in for the other calls here; what is tested is how a failed status is
    // turned into an error.
    auto out = post_stop(c, kSession);
    ASSERT_FALSE(out.ok()) << tc.status;
    EXPECT_EQ(out.error(), (AppError{tc.code, tc.message})) << tc.status << " " << tc.body;
  }
  // The redirect was not followed.
  EXPECT_TRUE(service.requests("GET", "/elsewhere").empty());
}

TEST_F(ApiClientTest, SuccessfulSessionCallsIgnoreTheirBody) {
  ApiClient c = client();
  service.script("POST", "/api/recording/sessions/*/pause", Reply::empty(204));
  EXPECT_TRUE(post_pause(c, kSession).ok());
  // A session call that needs nothing from the reply must not fail on a body it cannot read.
  Reply odd = Reply::json(200, nullptr);
  odd.body = "not json at all";
  service.script("POST", "/api/recording/sessions/*/resume", odd);
  EXPECT_TRUE(post_resume(c, kSession).ok());
  service.script("POST", "/api/recording/sessions/*/pause", Reply::empty(409));
  EXPECT_EQ(post_pause(c, kSession).error().code, "rejected");

  // A 2xx whose body stalls after its headers: the call is done with the headers, long before
  // the time-out that reading the body would run into.
  ApiClient patient = client(std::nullopt, {.connect = 1s, .request = 60s});
  Reply stalled = Reply::json(200, Json{{"ok", true}});
  stalled.hang_body = true;
  service.script("POST", "/api/recording/sessions/*/clock", stalled);
  // Runs on a second thread so that this one can time the call and release the stalled reply.
  auto call = std::async(std::launch::async, [&] { return post_clock(patient, kSession, Json::object()); });
  // 20 seconds is well below the client's 60, so a call that waits for the body shows up as not
  // ready.
  const bool done = call.wait_for(20s) == std::future_status::ready;
  // Released before the checks: if the call did wait for the body, get() would otherwise block
  // until the request time-out.
  service.release_hangs();
  EXPECT_TRUE(done);
  EXPECT_TRUE(call.get().ok());
  // A failed reply is still read for its code.
  service.script("POST", "/api/recording/sessions/*/stop", Reply::json(403, Json{{"code", "not_a_member"}}));
  EXPECT_EQ(post_stop(patient, kSession).error().message, "You are no longer a member of this workspace. Sign in again.");
}

// A listening socket whose accept queue is full: further connections are never accepted.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one; getsockname then writes it into the
    // same address, which the fillers connect to.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A backlog of 0 still leaves room for a connection on Linux, so several fillers are needed to
    // use it up.
    listen(fd_, 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because the fillers that find the queue full never finish connecting and
      // would hang the constructor.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // The result is ignored: a non-blocking connect normally reports that it is still in
      // progress.
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    // The fillers are held open until here, so the queue stays full for as long as the object
    // lives.
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Four ways of failing to get a reply, each at a later stage than the one before: connection
// refused, not accepted, no headers, no body. The user sees the same error for all of them.
TEST_F(ApiClientTest, NoListenerAndTimeOutsGiveNetwork) {
  const AppError network{"network", "Could not reach Vardel. Check your connection and try again."};

  // Nothing listens on the port of a stopped service.
  DevService gone;
  // Listening and stopping yields a port that was free a moment ago, so the connection is refused
  // at once instead of timing out.
  int port = gone.listen();
  gone.stop();
  auto closed = build_api_client("http://127.0.0.1:" + std::to_string(port), std::nullopt).value();
  EXPECT_EQ(post_stop(closed, kSession).error(), network);

  // The connection is never accepted.
  FullBacklog backlog;
  auto unaccepted = build_api_client("http://127.0.0.1:" + std::to_string(backlog.port()), std::nullopt,
                                     {.connect = 300ms, .request = 5s})
                        .value();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post_stop(unaccepted, kSession).error(), network);
  // The lower bound shows that the connect time-out really ran, with 50 ms of slack. The upper
  // bound shows that the 300 ms limit ended the call and not the 5 second request limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Accepted, but no reply headers in time.
  ApiClient quick = client("tok", {.connect = 1s, .request = 400ms});
  // The connection itself succeeds here, so the 400 ms request limit has to end the call.
  Reply hang = Reply::empty(204);
  hang.hang = true;
  service.script("POST", "/api/recording/sessions/*/stop", hang);
  EXPECT_EQ(post_stop(quick, kSession).error(), network);

  // Headers in time, the body not: a call that reads the body gives "network".
  Reply half = Reply::json(201, Json{{"id", "s"}, {"status", "x"}, {"started_at", "t"}, {"access_token", "a"}});
  // The same stall is harmless for the session calls, which are done with the headers.
  // create_session needs the fields in the body, so it has to wait and then fail.
  half.hang_body = true;
  service.script("POST", "/api/desktop/sessions", half);
  EXPECT_EQ(create_session(quick, 1.0).error(), network);
  service.release_hangs();
}

TEST_F(ApiClientTest, RefusedRequestsSendNothing) {
  const std::string network = "network";
  // A token that cannot be a header value.
  for (std::string bad : std::vector<std::string>{"to\nken", "tok\r", std::string("t\0k", 3), "tok\x7f"}) {
    // A line break would start a new header line and a NUL would cut the value short. Such a token
    // is refused before sending and reported as "network", although the service can be reached.
    auto r = create_session(client(bad), 1.0);
    EXPECT_EQ(r.error().code, network);
  }
  RecordingSession broken = kSession;
  // The session's token goes into a header as well and is held to the same rule.
  broken.access_token = "rt\n1";
  EXPECT_EQ(post_stop(client(), broken).error().code, network);
  // An id that would change the path even when encoded.
  for (std::string id : std::vector<std::string>{"", ".", ".."}) {
    RecordingSession s = kSession;
    // Percent-encoding leaves dots as they are, and URL handling folds dot segments: with "..",
    // the path would climb from the session to its parent. An empty id would address the whole
    // collection.
    s.id = id;
    EXPECT_EQ(discard_session(client(), s).error().code, network) << id;
  }
  // A base URL that is not absolute.
  std::string host_port = service.url().substr(std::string("http://").size());
  // The three are an address without a scheme, a bare path, and an absolute URL with a scheme that
  // is not HTTP.
  for (std::string base : {host_port, std::string("/api"), std::string("ftp://") + host_port}) {
    // Building the client succeeds even with a bad base URL; the error comes with the first call.
    auto c = build_api_client(base, "tok").value();
    EXPECT_EQ(create_session(c, 1.0).error().code, network) << base;
  }
  // No token: "signed_out" before anything is sent.
  EXPECT_EQ(create_session(client(), 1.0).error(),
            (AppError{"signed_out", "Sign in to Vardel to continue."}));
  // Checked once at the end, this covers every call above that was aimed at the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiClientTest, RequestsCarryTheirCredentialAndBody) {
  service.script("POST", "/api/desktop/sessions",
                 Reply::json(201, Json{{"id", "s1"}, {"status", "recording"}, {"started_at", "t"}, {"access_token", "a"}}),
                 2);
  // Trailing slashes are cut off when the client is built; otherwise each path, which starts with
  // its own slash, would get extra ones.
  ApiClient c = build_api_client(service.url() + "///", "desk-tok").value();
  EXPECT_EQ(c.base_url, service.url());
  ASSERT_TRUE(create_session(c, 2.0).ok());
  // JSON has no NaN, so the ratio is sent as null instead of stopping the recording from being
  // created.
  ASSERT_TRUE(create_session(c, std::nan("")).ok());
  ApiClient plain = client();  // session calls need no desktop token
  service.script("DELETE", "/api/recording/sessions/*", Reply::empty(204));
  service.script("POST", "/api/recording/sessions/*/stop", Reply::empty(204));
  service.script("POST", "/api/recording/sessions/*/clock", Reply::empty(204));
  ASSERT_TRUE(discard_session(plain, kSession).ok());
  ASSERT_TRUE(post_stop(c, kSession).ok());
  ASSERT_TRUE(post_clock(plain, kSession, Json{{"capture_started_at_ms", 1.5}}).ok());
  RecordingSession odd = kSession;
  // The slash and the question mark would split the path or start a query if they were sent as
  // they are.
  odd.id = "a/b c?%";
  service.script("POST", "/api/recording/sessions/*/stop", Reply::empty(204));
  ASSERT_TRUE(post_stop(plain, odd).ok());

  // The log keeps the order of the calls: two creations, the discard, the stop, the clock, and the
  // stop with the odd id.
  auto log = service.requests();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& call : log) {
    EXPECT_EQ(call.header("User-Agent"), "VardelRecorder/0.2.2 (linux)");
    // libcurl can add "Expect: 100-continue" to a request with a body and then wait for the
    // server's go-ahead; the client must not send it.
    EXPECT_FALSE(call.header("Expect"));
  }
  EXPECT_EQ(log[0].target, "/api/desktop/sessions");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer desk-tok");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body_json(), (Json{{"device_pixel_ratio", 2.0}}));
  EXPECT_EQ(log[1].body, R"({"device_pixel_ratio":null})");

  EXPECT_EQ(log[2].method, "DELETE");
  EXPECT_EQ(log[2].target, "/api/recording/sessions/s1");
  EXPECT_EQ(log[2].header("X-Recording-Token"), "rt-1");
  EXPECT_FALSE(log[2].header("Authorization"));
  // Even a client with a desktop token sends only the recording token on session calls.
  EXPECT_EQ(log[3].target, "/api/recording/sessions/s1/stop");
  EXPECT_FALSE(log[3].header("Authorization"));
  // A stop has no body, so it must not announce a content type either.
  EXPECT_FALSE(log[3].header("Content-Type"));
  EXPECT_EQ(log[3].body, "");
  EXPECT_EQ(log[4].target, "/api/recording/sessions/s1/clock");
  EXPECT_EQ(log[4].header("Content-Type"), "application/json");
  EXPECT_EQ(log[4].body, R"({"capture_started_at_ms":1.5})");
  // "a/b c?%" stays one path segment: the slash becomes %2F, the blank %20, the question mark %3F
  // and the percent sign %25.
  EXPECT_EQ(log[5].target, "/api/recording/sessions/a%2Fb%20c%3F%25/stop");
}

TEST_F(ApiClientTest, SessionRepliesAreReadStrictly) {
  struct Case {
    std::string body;
    bool ok;
    // Rows that are accepted with another token give it as the third value; for refused rows it is
    // not looked at.
    std::string token = "a";
  };
  // Unknown extra fields are fine, but a missing field, a wrong type, a repeated key, text after
  // the object or an array around it is not. The id must be usable in a path and the token in a
  // header, because later calls depend on both. The length limit lies between the 8192 bytes
  // accepted and the 8193 refused.
  const std::vector<Case> cases = {
      {R"({"id":"s","status":"r","started_at":"t","access_token":"a"})", true},
      // A tab and a long token are header values the HTTP client sends as they are.
      {R"({"id":"s","status":"r","started_at":"t","access_token":"a\tb"})", true, "a\tb"},
      {R"({"id":"s","status":"r","started_at":"t","access_token":")" + std::string(8192, 'a') + "\"}", true,
       std::string(8192, 'a')},
      {" \n{\"id\":\"s\",\"status\":\"r\",\"started_at\":\"t\",\"access_token\":\"a\",\"extra\":[1]}\t ", true},
      {R"({"id":"s","status":"r","started_at":"t"})", false},
      {R"({"id":"s","status":5,"started_at":"t","access_token":"a"})", false},
      {R"({"id":"s","status":"r","started_at":"t","access_token":null})", false},
      {R"({"id":"s","id":"s2","status":"r","started_at":"t","access_token":"a"})", false},
      {R"({"id":"s","status":"r","started_at":"t","access_token":"a"} {})", false},
      {R"({"id":"","status":"r","started_at":"t","access_token":"a"})", false},
      {R"({"id":".","status":"r","started_at":"t","access_token":"a"})", false},
      {R"({"id":"..","status":"r","started_at":"t","access_token":"a"})", false},
      // An access token that could not be sent as a header on the session's calls.
      {R"({"id":"s","status":"r","started_at":"t","access_token":""})", false},
      {R"({"id":"s","status":"r","started_at":"t","access_token":"a\nb"})", false},
      {R"({"id":"s","status":"r","started_at":"t","access_token":"a\u0000"})", false},
      {R"({"id":"s","status":"r","started_at":"t","access_token":"a\u007f"})", false},
      {R"({"id":"s","status":"r","started_at":"t","access_token":")" + std::string(8193, 'a') + "\"}", false},
      // Blanks around a header value are stripped by the server: the token would not arrive.
      {R"({"id":"s","status":"r","started_at":"t","access_token":" a"})", false},
      {R"({"id":"s","status":"r","started_at":"t","access_token":"a\t"})", false},
      {R"([{"id":"s","status":"r","started_at":"t","access_token":"a"}])", false},
      {"", false},
      {"<html>", false},
  };
  ApiClient c = client("tok");
  for (const auto& tc : cases) {
    // The status is 201 in each row, so only the body can make the call fail.
    Reply r = Reply::json(201, nullptr);
    r.body = tc.body;
    service.script("POST", "/api/desktop/sessions", r);
    auto out = create_session(c, 1.0);
    if (tc.ok) {
      // The fields are read next, so a refused reply has to end the test here.
      ASSERT_TRUE(out.ok()) << tc.body;
      EXPECT_EQ(out->id, "s");
      EXPECT_EQ(out->access_token, tc.token);
    } else {
      ASSERT_FALSE(out.ok()) << tc.body;
      EXPECT_EQ(out.error(), (AppError{"invalid_response", "Vardel sent a reply this app could not read."}))
          << tc.body;
    }
  }
}

// The test service does not read header lines this long: a listener that reads them all.
TEST(SessionCreation, ASessionRefusedForItsTokenIsDeletedWhereTheTokenCanBeSent) {
  // One byte over the limit: too long to be accepted, but still a valid header value.
  const std::string long_token(kMaxCredentialBytes + 1, 't');
  for (const std::string& token : {long_token, std::string("a\nb")}) {
    const Json created{{"id", "s9"}, {"status", "r"}, {"started_at", "t"}, {"access_token", token}};
    // The first request, the creation, gets the session; a later one can only be the clean-up and
    // gets an empty 204.
    test::RawHttpServer server([&](const test::RawRequest&, int index) {
      return index == 0 ? test::RawHttpServer::reply(201, created.dump()) : test::RawHttpServer::reply(204);
    });
    auto out = create_session(build_api_client(server.url(), "tok").value(), 1.0);
    // The clean-up never turns the failure into a success: the caller gets "invalid_response"
    // whether or not the session could be deleted.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "invalid_response");
    auto requests = server.requests();
    if (token == long_token) {
      // The too long token still travels as a header value: its session is deleted.
      ASSERT_EQ(requests.size(), 2u);
      // The head is cut at its first line end, which leaves the request line.
      EXPECT_EQ(requests[1].head.substr(0, requests[1].head.find("\r\n")), "DELETE /api/recording/sessions/s9 HTTP/1.1");
      EXPECT_EQ(requests[1].header("X-Recording-Token"), long_token);
    } else {
      EXPECT_EQ(requests.size(), 1u);  // a line feed cannot be sent at all
    }
  }
}

// A kept-alive connection that the server closes before any reply byte: libcurl sends the
// request once more at once, on a new connection; a second death is the call's failure.
TEST(HttpResend, ARequestIsSentOnceMoreWhenAReusedConnectionDiesBeforeItsReply) {
  struct Case {
    std::vector<bool> answered;  // per request received: reply, or close without one
    bool ok;
    std::size_t sends;
  };
  // The first entry answers the first call. The second call then finds its connection closed and
  // is sent again, so it uses the second and third entries: {true, false, true} ends well after 3
  // sends, {true, false, false} fails after 3.
  const std::vector<Case> cases = {
      {{true, false, true}, true, 3},
      {{true, false, false}, false, 3},
  };
  for (const auto& tc : cases) {
    test::RawHttpServer server([&](const test::RawRequest&, int index) {
      // An empty answer closes the connection without a reply. Requests beyond the list get the
      // same, so a further resend would be counted and break the size check below.
      return index < static_cast<int>(tc.answered.size()) && tc.answered[index] ? test::RawHttpServer::reply(204) : "";
    });
    ApiClient c = build_api_client(server.url(), std::nullopt).value();
    // This call opens the connection that the next one reuses. Without it there would be no reused
    // connection and no resend to test.
    ASSERT_TRUE(post_stop(c, kSession).ok());
    auto second = post_stop(c, kSession);
    EXPECT_EQ(second.ok(), tc.ok);
    if (!second.ok()) {
      // The server's silence is reported like any other lost connection.
      EXPECT_EQ(second.error().code, "network");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), tc.sends);
    EXPECT_EQ(requests[1].connection, 1);  // the reused connection
    EXPECT_EQ(requests[2].connection, 2);  // sent again at once on a new one
    // The repeated request has to keep its method; the resend applies to POST too.
    for (const auto& r : requests) EXPECT_EQ(r.head.substr(0, r.head.find(' ')), "POST");
  }
}

TEST_F(ApiClientTest, RevokeSendsTheGivenTokenAndSwallowsFailures) {
  service.script("DELETE", "/api/desktop/tokens/current", Reply::empty(500));
  // The client holds "other" to show that the token passed in is the one that is revoked, not the
  // client's own.
  revoke_token(client("other"), "old-token");
  auto log = service.requests("DELETE", "/api/desktop/tokens/current");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer old-token");

  DevService gone;
  int port = gone.listen();
  gone.stop();
  // Nothing to compare: the call returns no result, and the test passes if an unreachable backend
  // causes no exception or crash.
  revoke_token(build_api_client("http://127.0.0.1:" + std::to_string(port), std::nullopt).value(), "t");
}

TEST(SessionRetry, RetriesOnceOnlyForNetworkAndServer) {
  struct Case {
    // One entry for each attempt, in order.
    std::vector<std::string> codes;  // "" is success
    int calls;
    std::string result;
  };
  // The last attempt decides the result, so "server" followed by "rejected" gives "rejected".
  // Errors that a second try cannot change end after one call.
  const std::vector<Case> cases = {
      {{""}, 1, ""},
      {{"network", ""}, 2, ""},
      {{"server", "server"}, 2, "server"},
      {{"server", "rejected"}, 2, "rejected"},
      {{"rejected"}, 1, "rejected"},
      {{"signed_out"}, 1, "signed_out"},
      {{"not_found"}, 1, "not_found"},
  };
  for (const auto& tc : cases) {
    int calls = 0;
    auto out = with_session_retry(
        std::stop_token{},
        [&]() -> Result<void> {
          // at() throws when there are more calls than entries, so one retry too many fails the
          // test instead of reading past the end.
          const std::string& code = tc.codes.at(calls++);
          if (code.empty()) return ok();
          return AppError{code, "m"};
        },
        Millis(20));
    EXPECT_EQ(calls, tc.calls);
    // Success is written as an empty string here, as in the table.
    EXPECT_EQ(out.ok() ? "" : out.error().code, tc.result);
  }
  // The pause is 1 second unless told otherwise.
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  (void)with_session_retry(std::stop_token{}, [&]() -> Result<void> {
    ++calls;
    return AppError{"network", "m"};
  });
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(calls, 2);
  // The lower bound proves the pause, and the upper one that there was a single pause and not a
  // growing series.
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 3s);
}

}  // namespace
}  // namespace vardel
