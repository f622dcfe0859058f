/*
 * Checks how the audit helpers fill a record, by writing to a fake store and reading the record
 * back by its action name. The cases cover a service account using a token, a user taken from a
 * context, an explicit actor, an anonymous request and a failed login. The last test makes the
 * store refuse the write and expects one log line and no exception.
 */
#include "server/internal/api/handlers/audit.h"

#include <gtest/gtest.h>

#include "server/internal/api/middleware/auth.h"
#include "server/internal/auth/test_records_for_test.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

using middleware::TokenInfo;
using middleware::UserClaims;

class AuditTest : public ::testing::Test {
 protected:
  Request Req() {
    Request r;
    // The address carries a port, while the records are expected to hold the host part alone.
    r.remote_addr = "198.51.100.7:4444";
    return r;
  }
  store::testing::FakeStore store_;
};

TEST_F(AuditTest, ServiceAccountAttributionAndCallersOwnValues) {
  Request req = Req();
  req.ctx = middleware::WithUser(
      req.ctx, std::make_shared<UserClaims>(UserClaims{"sa:0123", "sa:ci", "ci", "", {"a"}}),
      TokenInfo{"tok-id", "deploy", "creator"});
  // The caller's own viaTokenLabel must win over "deploy" from the token, while the other
  // attribution members are still added beside it.
  Audit(store_, req, "collector_updated", "Collector", "c1", {{"viaTokenLabel", "mine"}});
  auto a = auth::testing::Audits(store_, "collector_updated");
  ASSERT_EQ(a.size(), 1u);
  // For a service account both actor fields hold "sa:ci"; the id "sa:0123" is not used. An
  // ordinary user, as in the next test, keeps id and e-mail apart.
  EXPECT_EQ(a[0].actorId, "sa:ci");
  EXPECT_EQ(a[0].actorEmail, "sa:ci");
  EXPECT_EQ(a[0].ip, "198.51.100.7");
  EXPECT_EQ(a[0].resourceId, "c1");
  EXPECT_EQ(a[0].details["viaTokenId"], "tok-id");
  EXPECT_EQ(a[0].details["viaTokenLabel"], "mine");
  EXPECT_EQ(a[0].details["creatorUserId"], "creator");
}

TEST_F(AuditTest, ContextActorAndLoginRecords) {
  Context ctx = middleware::WithUser(
      Context::Background(),
      std::make_shared<UserClaims>(UserClaims{"u1", "ann@x", "Ann", "admin", {}}));
  AuditCtx(store_, ctx, "route_changed", "Route", nullptr, "r1");
  AuditActor(store_, Context::Background(), "api_token_used", "sa:ci", {{"k", "v"}}, "APIToken",
             "");
  // No user is attached here, so the record is still written, with both actor fields empty.
  Request anon = Req();
  Audit(store_, anon, "public_thing", "X", "", nullptr);
  AuditLogin(store_, anon, false, "Typed@Example.com");
  auto ctx_rec = auth::testing::Audits(store_, "route_changed").at(0);
  EXPECT_EQ(ctx_rec.actorId, "u1");
  EXPECT_EQ(ctx_rec.actorEmail, "ann@x");
  EXPECT_EQ(ctx_rec.ip, "");
  auto actor_rec = auth::testing::Audits(store_, "api_token_used").at(0);
  EXPECT_EQ(actor_rec.actorId, "sa:ci");
  EXPECT_EQ(actor_rec.actorEmail, "sa:ci");
  EXPECT_EQ(actor_rec.resource, "APIToken");
  auto anon_rec = auth::testing::Audits(store_, "public_thing").at(0);
  EXPECT_EQ(anon_rec.actorId, "");
  EXPECT_EQ(anon_rec.actorEmail, "");
  auto login = auth::testing::Audits(store_, "login_failed").at(0);
  EXPECT_EQ(login.actorId, "");
  // The e-mail is kept as typed, capitals included.
  EXPECT_EQ(login.actorEmail, "Typed@Example.com");
  EXPECT_EQ(login.resource, "User");
  EXPECT_EQ(login.details["email"], "Typed@Example.com");
  EXPECT_EQ(login.ip, "198.51.100.7");
}

TEST(AuditFailure, AFailedWriteIsLoggedAndSwallowed) {
  store::testing::FakeStore store;
  store.state().fail_audit = true;
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  Request req;
  req.remote_addr = "192.0.2.1:1";
  EXPECT_NO_THROW(Audit(store, req, "collector_deleted", "Collector", "c", nullptr));
  // The sink refers to the local lines, so it is removed before the assertions, since a failing
  // ASSERT_EQ leaves the test at once.
  logging::SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to write audit log"), std::string::npos);
  EXPECT_NE(lines[0].find("collector_deleted"), std::string::npos);
}

}  // namespace
}  // namespace dovretan::api::handlers
