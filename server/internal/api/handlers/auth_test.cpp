/*
 * Calls the session handlers directly with hand-built requests, without a router, and compares
 * status, body and Retry-After. A local service and a throttler run over a fake store and share
 * one fake clock, so a block can expire without waiting. Since no route guard runs, tests attach
 * the user to the request themselves. The cases cover login bodies, throttling, the current user,
 * roles, password change, refresh and handlers without local login.
 */
#include "server/internal/api/handlers/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/internal/api/middleware/auth.h"
#include "server/internal/auth/test_records_for_test.h"

namespace dovretan::api::handlers {
namespace {

using middleware::UserClaims;
using nlohmann::json;

struct Answer {
  int status;
  json body;
  std::string retry_after;
  std::string raw;
};

class AuthHandlerTest : public ::testing::Test {
 protected:
  // Takes a pointer to member so that each endpoint is run the same way. A null user means an
  // anonymous request, and a null h means the fixture's handler_.
  Answer Call(void (AuthHandler::*op)(Request&, Response&), const std::string& body,
              std::shared_ptr<UserClaims> user = nullptr, AuthHandler* h = nullptr,
              const std::string& remote = "192.0.2.4:51000") {
    Request req;
    req.msg.body() = body;
    req.remote_addr = remote;
    if (user) middleware::SetUser(req, user);
    Response res;
    ((h ? *h : handler_).*op)(req, res);
    // The last argument of parse turns exceptions off, so an answer that is not JSON gives a
    // discarded value and can still be examined through raw.
    return {static_cast<int>(res.result_int()), json::parse(res.body(), nullptr, false),
            std::string(res[http::field::retry_after]), res.body()};
  }
  Answer Login(const std::string& body, const std::string& remote = "192.0.2.4:51000") {
    return Call(&AuthHandler::Login, body, nullptr, nullptr, remote);
  }

  // The order of these members matters: they are built from top to bottom, and the service, the
  // throttler and the handler each take earlier ones.
  store::testing::FakeStore store_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Now());
  auth::LocalService local_{store_, std::string(32, 's'), std::chrono::hours(24), clock_};
  auth::LoginThrottler throttler_{{.clock = clock_, .start_cleanup = false}};
  AuthHandler handler_{store_, "local", &local_, throttler_};
};

TEST_F(AuthHandlerTest, LoginBodiesTable) {
  auth::testing::AddUser(store_, "ann@example.com", "pw-ann", "viewer");
  // An account with the right password that is not active, for the last case of the table.
  auth::testing::AddUser(store_, "off@example.com", "pw-off", "viewer", /*active=*/false);
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {R"({"email":"ann@example.com","password":"pw-ann"})", 200, ""},
      {R"({"username":"ann@example.com","password":"pw-ann"})", 200, ""},
      {R"({"email":"ann@example.com","username":"x","password":"pw-ann"})", 200, ""},
      {R"({"email":"ann@example.com","password":"pw-ann"} trailing)", 200, ""},
      {"", 400, "Invalid request body"},
      {"{", 400, "Invalid request body"},
      {"[1]", 400, "Invalid request body"},
      {R"({"email":5,"password":"x"})", 400, "Invalid request body"},
      {"null", 400, "Email and password are required"},
      {R"({"email":"","password":"x"})", 400, "Email and password are required"},
      {R"({"email":"ann@example.com"})", 400, "Email and password are required"},
      {R"({"email":"ann@example.com","password":"wrong"})", 401, "Invalid credentials"},
      {R"({"email":"nobody@example.com","password":"pw-ann"})", 401, "Invalid credentials"},
      {R"({"email":"off@example.com","password":"pw-off"})", 401, "Invalid credentials"},
  };
  for (const auto& c : cases) {
    Answer a = Login(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_TRUE(a.body.contains("token")) << c.body;
      EXPECT_FALSE(a.body.contains("success")) << c.body;  // a bare object
    } else {
      EXPECT_EQ(a.body["error"], c.error) << c.body;
      // The 400 answers use the common envelope with its success member, while the 401 answers are
      // bare objects.
      EXPECT_EQ(a.body.contains("success"), c.status == 400) << c.body;
    }
    // Clears the failures counted for this account after each case, so that no case depends on
    // those before it.
    throttler_.RecordSuccess("192.0.2.4", "ann@example.com");
  }
  // The three 401 cases are audited. The 400 cases return before any audit call, so they leave no
  // record.
  EXPECT_EQ(auth::testing::Audits(store_, "login_failed").size(), 3u);
  EXPECT_EQ(auth::testing::Audits(store_, "login_success").size(), 4u);
}

TEST_F(AuthHandlerTest, ThrottledLoginAnswers429WithoutLengtheningTheBlock) {
  auth::testing::AddUser(store_, "ann@example.com", "pw-ann", "viewer");
  const std::string wrong = R"({"email":"ann@example.com","password":"wrong"})";
  // The fifth failure starts the block but is itself still answered 401, because the throttle is
  // checked before the failure is recorded.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login(wrong).status, 401);
  // The password is right this time, so a 429 shows that the throttle decides before the password
  // is looked at.
  Answer a = Login(R"({"email":"ann@example.com","password":"pw-ann"})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.retry_after, "1");
  EXPECT_EQ(a.raw, "{\"error\":\"Too many login attempts. Please try again later.\"}\n");
  // Five wrong passwords and the one refused attempt make six records.
  EXPECT_EQ(auth::testing::Audits(store_, "login_failed").size(), 6u);
  // The refused attempt did not count: after 1 s the right password works and clears it all.
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(Login(R"({"email":"ann@example.com","password":"pw-ann"})").status, 200);
  EXPECT_EQ(Login(wrong).status, 401);
  // Had the success above left the five old failures in place, the failure just before would have
  // started another block and this would be 429.
  EXPECT_EQ(Login(wrong).status, 401);  // a fresh run: no block after two failures
}

TEST(RetryAfter, Table) {
  using namespace std::chrono;
  // 299.9 s is cut to 299, not rounded to 300; 0.2 s and 0 s are both lifted to 1.
  EXPECT_EQ(RetryAfterSeconds(milliseconds(299900)), "299");
  EXPECT_EQ(RetryAfterSeconds(milliseconds(200)), "1");
  EXPECT_EQ(RetryAfterSeconds(seconds(0)), "1");
  EXPECT_EQ(RetryAfterSeconds(seconds(64)), "64");
}

TEST_F(AuthHandlerTest, MePermissionsChangePasswordRefresh) {
  auth::testing::AddRole(store_, "viewer", {"collectors:read", "health:read"});
  auto u = auth::testing::AddUser(store_, "ann@example.com", "pw-ann", "viewer");
  auto ann = std::make_shared<UserClaims>(UserClaims{u.id.Hex(), u.email, u.name, "viewer", {}});
  Answer me = Call(&AuthHandler::Me, "", ann);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["data"]["permissions"], json({"collectors:read", "health:read"}));
  // This role is not in the store, so the lookup fails and the answer has an empty permission
  // array instead of an error.
  auto ghost = std::make_shared<UserClaims>(UserClaims{"x", "", "", "gone-role", {}});
  EXPECT_EQ(Call(&AuthHandler::Me, "", ghost).body["data"]["permissions"], json::array());
  // This principal has an empty role, so its permissions can only come from the claims.
  auto sa = std::make_shared<UserClaims>(UserClaims{"sa:1", "sa:ci", "ci", "", {"routing:read"}});
  Answer sa_me = Call(&AuthHandler::Me, "", sa);
  EXPECT_EQ(sa_me.body["data"]["role"], "");
  EXPECT_EQ(sa_me.body["data"]["permissions"], json({"routing:read"}));
  EXPECT_EQ(Call(&AuthHandler::Me, "").body["error"], "Not authenticated");

  Answer perms = Call(&AuthHandler::Permissions, "", ann);
  ASSERT_EQ(perms.body["data"]["roles"].size(), 1u);
  EXPECT_EQ(perms.body["data"]["roles"][0]["key"], "viewer");
  EXPECT_EQ(perms.body["data"]["roles"][0]["permissionCount"], 2);

  // The missing newPassword stays an empty string and is refused before the service is called.
  EXPECT_EQ(Call(&AuthHandler::ChangePassword, R"({"oldPassword":"x"})", ann).body["error"],
            "Old and new password are required");
  // The id "sa:1" belongs to no stored user, so the service's own message comes back through the
  // handler.
  EXPECT_EQ(Call(&AuthHandler::ChangePassword, R"({"oldPassword":"x","newPassword":"y"})", sa)
                .body["error"],
            "user not found");
  EXPECT_EQ(Call(&AuthHandler::ChangePassword, R"({"oldPassword":"bad","newPassword":"y"})", ann)
                .body["error"],
            "current password is incorrect");
  Answer changed =
      Call(&AuthHandler::ChangePassword, R"({"oldPassword":"pw-ann","newPassword":"pw-2"})", ann);
  EXPECT_EQ(changed.body["data"]["message"], "Password changed");
  // Logging in with the new password shows that the change was stored and not merely acknowledged.
  EXPECT_EQ(Login(R"({"email":"ann@example.com","password":"pw-2"})").status, 200);

  Answer refreshed = Call(&AuthHandler::Refresh, "", ann);
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_FALSE(refreshed.body["data"]["token"].get<std::string>().empty());
  // The record is read again before it is updated, because the old copy in u predates the password
  // change and would write the former state back.
  u = store_.Users().Get(Context::Background(), u.id.Hex());
  u.isActive = false;
  store_.Users().Update(Context::Background(), u);
  // The claims in ann are unchanged, so the refusal shows that the service looks at the stored
  // account when it refreshes.
  Answer refused = Call(&AuthHandler::Refresh, "", ann);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["error"], "Failed to refresh token");

  // This handler has a local service, so its 404 answers come from the mode alone; the one below
  // has local mode and no service.
  AuthHandler external(store_, "external", &local_, throttler_);
  EXPECT_EQ(
      Call(&AuthHandler::ChangePassword, R"({"oldPassword":"a","newPassword":"b"})", ann, &external)
          .status,
      404);
  EXPECT_EQ(Call(&AuthHandler::Refresh, "", ann, &external).status, 404);
  AuthHandler no_local(store_, "local", nullptr, throttler_);
  // The body {} would otherwise give the message about required fields, so this also shows that
  // the service is checked before the body.
  EXPECT_EQ(Call(&AuthHandler::Login, "{}", nullptr, &no_local).body["error"],
            "Local login is not enabled");
}

}  // namespace
}  // namespace dovretan::api::handlers
