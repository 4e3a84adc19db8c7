// The account check and the sign-out against the test service and the real keyring.
#include <gtest/gtest.h>

#include <thread>

#include "api/sessions.h"
#include "support/auth_fixture.h"

namespace vardel {
namespace {

using devservice::Call;
using devservice::Reply;
using test::AuthFixture;
using namespace std::chrono_literals;

const std::string kMe = "/api/desktop/me";
const std::string kRevoke = "/api/desktop/tokens/current";
// Compared as a whole, so both the code and the text shown to the user are fixed by these tests.
const AppError kKeychain{"keychain_unavailable", "The system keychain is not available, so the sign-in cannot be saved."};

TEST(CurrentAccount, NoTokenAnswersNullWithoutARequest) {
  AuthFixture f;
  // Set to the wrong value on purpose: the task has to clear a stale flag, not merely leave it
  // alone.
  f.auth.shared->signed_in = true;
  auto r = current_account_task(f.app, f.auth);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(f.auth.shared->signed_in);
  EXPECT_TRUE(f.service.requests().empty());
}

TEST(CurrentAccount, ReadsTheAccountOfTheStoredToken) {
  AuthFixture f;
  std::string token = f.backend->issue_token("Ada's PC");
  // inner() is the store beneath the fixture's wrapper, so test data is written without passing
  // the wrapper's failure switches.
  ASSERT_TRUE(f.store->inner().store(token).ok());
  auto r = current_account_task(f.app, f.auth);
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(r->dump(), R"({"workspace_name":"Test Workspace","device_name":"Ada's PC"})");
  EXPECT_TRUE(f.auth.shared->signed_in);
  EXPECT_EQ(f.service.requests("GET", kMe).at(0).header("Authorization"), "Bearer " + token);

  // A scripted reply replaces the service's own answer for one request. A missing workspace name
  // is tolerated and passed on as null, but a missing device name makes the reply unreadable.
  f.service.script("GET", kMe, Reply::json(200, Json{{"user_id", "u"}, {"organization_id", "o"}, {"device_name", "Mac"}}));
  EXPECT_EQ(current_account_task(f.app, f.auth)->dump(), R"({"workspace_name":null,"device_name":"Mac"})");
  f.service.script("GET", kMe, Reply::json(200, Json{{"user_id", "u"}, {"organization_id", "o"}}));
  EXPECT_EQ(current_account_task(f.app, f.auth).error().code, "invalid_response");
  // A Json object cannot hold the same key twice, so the body is written by hand. The duplicate
  // must be refused rather than settled by taking one of the two values.
  Reply dup = Reply::json(200, nullptr);
  dup.body = R"({"user_id":"u","organization_id":"o","device_name":"a","device_name":"b"})";
  f.service.script("GET", kMe, dup);
  EXPECT_EQ(current_account_task(f.app, f.auth).error().code, "invalid_response");
  // An unreadable reply says nothing about the token, so it must survive all of them.
  EXPECT_EQ(f.stored_token(), token);
}

TEST(CurrentAccount, RefusedTokenIsDeletedOtherFailuresKeepIt) {
  struct Case {
    Reply reply;
    std::optional<std::string> code;  // none: answered null and the token is gone
  };
  // Only a 401, or a 403 whose code is not_a_member, proves the token useless. A 403 with another
  // code, a server error or a 404 must not sign the user out.
  const std::vector<Case> cases = {
      {Reply::json(401, nullptr), std::nullopt},
      {Reply::json(403, Json{{"code", "not_a_member"}}), std::nullopt},
      {Reply::json(403, Json{{"code", "forbidden"}}), "rejected"},
      {Reply::json(500, nullptr), "server"},
      {Reply::json(404, nullptr), "not_found"},
  };
  // A new fixture for each case, since some cases delete the token and clear the flag.
  for (const auto& tc : cases) {
    AuthFixture f;
    ASSERT_TRUE(f.store->inner().store("tok").ok());
    f.auth.shared->signed_in = true;
    f.service.script("GET", kMe, tc.reply);
    auto r = current_account_task(f.app, f.auth);
    if (tc.code) {
      EXPECT_EQ(r.error().code, *tc.code);
      EXPECT_EQ(f.stored_token(), "tok");
      EXPECT_TRUE(f.auth.shared->signed_in);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().code;
      EXPECT_TRUE(r->is_null());
      EXPECT_FALSE(f.stored_token());
      EXPECT_FALSE(f.auth.shared->signed_in);
    }
  }
}

// The task may delete only the token that was refused. If the store holds another one by then, it
// tries again with that one.
TEST(CurrentAccount, ATokenStoredMeanwhileIsKeptAndUsed) {
  AuthFixture f;
  std::string fresh = f.backend->issue_token("New PC");
  ASSERT_TRUE(f.store->inner().store("old").ok());
  // While the old token is refused, a sign-in stores a new one.
  f.service.script("GET", kMe, [&](const Call&) {
    (void)f.store->inner().store(fresh);
    // This reply is used up by the old token. The second request reaches the service's own
    // handler, which knows the fresh token and answers with "New PC".
    return Reply::json(401, nullptr);
  });
  auto r = current_account_task(f.app, f.auth);
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ((*r)["device_name"], "New PC");
  EXPECT_EQ(f.stored_token(), fresh);

  // Replaced on both attempts: "signed_out", nothing deleted.
  int n = 0;
  // Two replies, one for each attempt: the first is refused while "replacement-0" is stored, the
  // second while "replacement-1" is. The task then gives up instead of chasing a third token.
  f.service.script("GET", kMe, [&](const Call&) {
    (void)f.store->inner().store("replacement-" + std::to_string(n++));
    return Reply::json(401, nullptr);
  }, 2);
  EXPECT_EQ(current_account_task(f.app, f.auth).error(), (AppError{"signed_out", "Sign in to Vardel to continue."}));
  EXPECT_EQ(f.stored_token(), "replacement-1");
}

// A keychain that cannot be read is an error, not the null answer that means no token. A refused
// token that cannot be deleted is reported as well, because it is still stored.
TEST(CurrentAccount, KeychainFailuresAreAnswered) {
  AuthFixture f;
  f.store->fail_read = true;
  EXPECT_EQ(current_account_task(f.app, f.auth).error(), kKeychain);
  f.store->fail_read = false;
  ASSERT_TRUE(f.store->inner().store("tok").ok());
  f.store->fail_remove = true;
  f.service.script("GET", kMe, Reply::json(401, nullptr));
  EXPECT_EQ(current_account_task(f.app, f.auth).error(), kKeychain);
  EXPECT_EQ(f.stored_token(), "tok");
}

TEST(SignOut, RevokesAndDeletesEvenWhenTheBackendIsAway) {
  AuthFixture f;
  std::string token = f.backend->issue_token();
  ASSERT_TRUE(f.store->inner().store(token).ok());
  f.auth.shared->signed_in = true;
  auto r = sign_out_task(f.app, f.auth);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  // The revoke needs the token as its credential, so the task has to read it before deleting it.
  EXPECT_EQ(f.service.requests("DELETE", kRevoke).at(0).header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(f.backend->token_valid(token));
  EXPECT_FALSE(f.stored_token());
  EXPECT_FALSE(f.auth.shared->signed_in);

  // No token: no revoke request, still null.
  f.service.clear_log();
  EXPECT_TRUE(sign_out_task(f.app, f.auth)->is_null());
  EXPECT_TRUE(f.service.requests().empty());

  // Backend unreachable: the token is still removed.
  ASSERT_TRUE(f.store->inner().store("tok").ok());
  // From here the revoke request cannot succeed, and that failure must not show in the answer or
  // keep the token.
  f.service.stop();
  EXPECT_TRUE(sign_out_task(f.app, f.auth)->is_null());
  EXPECT_FALSE(f.stored_token());
}

TEST(SignOut, EndsAPendingSignInAndReportsKeychainFailures) {
  AuthFixture f;
  // A 202 to every redeem keeps the sign-in pending, so it is still asking when the sign-out
  // arrives.
  f.service.script("POST", "/api/desktop/links/*/redeem", Reply::json(202, nullptr), devservice::kForever);
  ASSERT_TRUE(sign_in_start_task(f.auth).ok());
  // Makes sure the sign-in is really under way; otherwise the sign-out could come first and the
  // test would prove nothing.
  ASSERT_TRUE(f.service.wait_for_requests("POST", "/api/desktop/links/*/redeem", 1, 5s));
  f.store->fail_remove = true;
  f.auth.shared->signed_in = true;
  // The failed removal is reported, yet the flag and the pending link are cleared all the same: a
  // keychain error must not leave the sign-in running.
  EXPECT_EQ(sign_out_task(f.app, f.auth).error(), kKeychain);
  EXPECT_FALSE(f.auth.shared->signed_in);
  EXPECT_FALSE(f.auth.shared->pending_url);
  // Counted after the sign-out has returned, so requests sent before it do not matter; none may
  // follow.
  auto seen = f.service.requests("POST", "/api/desktop/links/*/redeem").size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.service.requests("POST", "/api/desktop/links/*/redeem").size(), seen);
  // A sign-in ended by a sign-out finishes silently, without reporting success or failure.
  EXPECT_TRUE(f.auth_host->reports().empty());
  f.store->fail_read = true;
  EXPECT_EQ(sign_out_task(f.app, f.auth).error(), kKeychain);
}

// An account name of its own keeps this test away from other items in the real keyring.
TEST(TokenStore, KeepsOneItemInTheKeyring) {
  auto store = make_system_token_store(test::unique_token_account());
  // No token is a successful read with an empty value, not an error, and removing what is not
  // there succeeds too.
  EXPECT_FALSE(store->read().value());
  EXPECT_TRUE(store->remove().ok());
  ASSERT_TRUE(store->store("first").ok());
  // Storing again replaces the item, and the tab has to come back unchanged.
  ASSERT_TRUE(store->store("second\ttoken").ok());
  EXPECT_EQ(store->read().value(), "second\ttoken");
  ASSERT_TRUE(store->remove().ok());
  EXPECT_FALSE(store->read().value());
}

}  // namespace
}  // namespace vardel
