/*
 * Checks the parts of the OpenID Connect code that need no live provider: mapping claims to a
 * role, provisioning users, early refusals of discovery and code exchange, and the token endpoint
 * rule. The mapping and provisioning tests share a fixture with a fake store, which they fill
 * first and then read back to see what was really written. The remaining tests call free functions
 * directly and look at the error thrown.
 */
#include "server/internal/auth/oidc.h"

#include <gtest/gtest.h>

#include "common/testing.h"
#include "server/internal/auth/test_records_for_test.h"
#include "server/internal/auth/token_endpoint.h"

namespace dovretan::auth {
namespace {

using jwt::Json;

class ClaimMapperTest : public ::testing::Test {
 protected:
  // Stores one mapping. The order of the calls matters, because mappings with equal priority are
  // decided by their order in the list.
  void Map(const std::string& path, const std::string& value, const std::string& role,
           int64_t prio) {
    models::ClaimMapping m;
    m.claimPath = path;
    m.value = value;
    m.role = role;
    m.priority = prio;
    store_.ClaimMappings().Create(ctx_, m);
  }
  store::testing::FakeStore store_;
  Context ctx_ = Context::Background();
};

TEST_F(ClaimMapperTest, ResolveRoleTable) {
  Map("groups", "ops", "operator", 5);
  Map("groups", "admins", "admin", 10);
  Map("org.team", "blue", "editor", 7);
  // Has the highest priority of all, so it would win wherever it matched; the row with the number
  // 1 shows that it does not match there.
  Map("level", "1", "viewer", 20);
  // This mapping and the next tie at priority 3, and the row holding both claims expects "first",
  // the one stored earlier.
  Map("dept", "x", "first", 3);
  Map("dept2", "x", "second", 3);
  ClaimMapper mapper(store_, "guest");
  // With ops and admins both in "groups", priorities 5 and 10 compete and admin wins. The row
  // where "org" is plain text covers a path that needs an object but meets a string, which ends in
  // the default role.
  struct Case {
    Json claims;
    std::string role;
  } cases[] = {
      {{{"groups", {"ops", "admins"}}}, "admin"},
      {{{"groups", {"ops"}}}, "operator"},
      {{{"groups", "ops"}}, "operator"},
      {{{"org", {{"team", {"red", "blue"}}}}}, "editor"},
      {{{"org", {{"team", "blue"}}}}, "editor"},
      {{{"org", "blue"}}, "guest"},
      {{{"level", 1}}, "guest"},
      {{{"level", "1"}}, "viewer"},
      {{{"groups", "OPS"}}, "guest"},
      {{{"dept", "x"}, {"dept2", "x"}}, "first"},
      {Json::object(), "guest"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mapper.ResolveRole(ctx_, c.claims), c.role) << c.claims.dump();
}

TEST_F(ClaimMapperTest, NoMappingsAndNoDefaultGiveNoRole) {
  // With no mapping stored, nothing can match and the default role comes back just as it was
  // given.
  EXPECT_EQ(ClaimMapper(store_, "").ResolveRole(ctx_, {{"groups", "ops"}}), "");
}

// The steps build on each other: the user created first is the known user of the later approval
// step, so their order must be kept.
TEST_F(ClaimMapperTest, ProvisioningTable) {
  const Time now = Time::FromUnix(1700000000);
  // New user without approval: created active with the mapped role.
  auto created =
      ProvisionExternalUser(ctx_, store_, "new@example.com", "New", false, "viewer", now);
  ASSERT_TRUE(created);
  auto stored = store_.Users().GetByEmail(ctx_, "new@example.com");
  EXPECT_TRUE(stored.isActive);
  EXPECT_EQ(stored.role, "viewer");
  EXPECT_TRUE(stored.passwordHash.empty());
  // With approval required a stranger is refused; a known user gets the mapped role.
  EXPECT_FALSE(
      ProvisionExternalUser(ctx_, store_, "stranger@example.com", "S", true, "viewer", now));
  // The refusal must also leave no record behind, not just return nothing.
  EXPECT_EQ(
      dovretan::testing::CodeOf([&] { store_.Users().GetByEmail(ctx_, "stranger@example.com"); }),
      Code::kNotFound);
  // Approval is required here too, but that flag is consulted only when the lookup finds no user,
  // so this existing one passes and takes the new role.
  auto again = ProvisionExternalUser(ctx_, store_, "new@example.com", "", true, "editor", now);
  ASSERT_TRUE(again);
  EXPECT_EQ(store_.Users().GetByEmail(ctx_, "new@example.com").role, "editor");
  EXPECT_EQ(store_.Users().GetByEmail(ctx_, "new@example.com").name, "New");
  // A deactivated user is refused and stays deactivated.
  testing::AddUser(store_, "off@example.com", "", "viewer", /*active=*/false);
  // Even a mapping to admin does not get a deactivated user in.
  EXPECT_FALSE(ProvisionExternalUser(ctx_, store_, "off@example.com", "O", false, "admin", now));
  EXPECT_FALSE(store_.Users().GetByEmail(ctx_, "off@example.com").isActive);
  EXPECT_FALSE(ProvisionExternalUser(ctx_, store_, "", "E", false, "viewer", now));
}

TEST_F(ClaimMapperTest, TheLastActiveAdministratorKeepsTheAdminRole) {
  testing::AddUser(store_, "root@example.com", "", "admin");
  // root is the only active administrator, so the mapped viewer role is not applied, yet the
  // sign-in itself still succeeds.
  auto u = ProvisionExternalUser(ctx_, store_, "root@example.com", "", false, "viewer",
                                 Time::FromUnix(1));
  ASSERT_TRUE(u);
  EXPECT_EQ(store_.Users().GetByEmail(ctx_, "root@example.com").role, "admin");
  // With a second active administrator the protection no longer applies, and the same call now
  // lowers root to viewer.
  testing::AddUser(store_, "second@example.com", "", "admin");
  ProvisionExternalUser(ctx_, store_, "root@example.com", "", false, "viewer", Time::FromUnix(1));
  EXPECT_EQ(store_.Users().GetByEmail(ctx_, "root@example.com").role, "viewer");
}

TEST(DiscoverOIDC, RefusesAnEmptyIssuerAndAnUnreachableOne) {
  EXPECT_EQ(dovretan::testing::CodeOf([] { DiscoverOIDC(""); }), Code::kInvalidArgument);
  try {
    // Relies on nothing listening on port 1 of the local host, so the transfer fails at once. The
    // trailing slash also checks the trimming: the URL in the message has a single slash before
    // ".well-known".
    DiscoverOIDC("http://127.0.0.1:1/realm/");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "OIDC discovery failed for http://127.0.0.1:1/realm/.well-known/openid-configuration: "))
        << e.what();
  }
}

TEST(ExchangeCode, RefusesAMissingEndpoint) {
  // The endpoint is tested before the form is built or sent, so this needs no network.
  EXPECT_EQ(dovretan::testing::CodeOf(
                [] { ExchangeCode(Context::Background(), "", "c", "", "code", "v", "r"); }),
            Code::kFailedPrecondition);
}

}  // namespace
}  // namespace dovretan::auth

namespace dovretan::auth {
namespace {

// The client secret travels in the exchange's body: https, or http that never leaves the host.
TEST(CheckTokenEndpointTest, HTTPSOrLoopback) {
  // The refused http rows include a private address, an IPv4-mapped one, and names that only begin
  // like a loopback host. The ftp row shows that a loopback host does not excuse another scheme.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://idp.example.com/oauth2/token", true},
      {"HTTPS://idp.example.com/token", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://127.9.9.9/token", true},
      {"http://localhost:9000/token", true},
      {"http://LOCALHOST/token", true},
      {"http://[::1]:8443/token", true},
      {"http://idp.example.com/token", false},
      {"http://192.0.2.10/token", false},
      {"http://10.0.0.1/token", false},
      {"http://[::ffff:10.0.0.1]/token", false},
      {"http://localhost.example.com/token", false},
      {"http://127.0.0.1.example.com/token", false},
      {"ftp://127.0.0.1/token", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(CheckTokenEndpoint(c.url)) << c.url;
    } else {
      // Accepts whichever code the Error carries, since text that is no URL and a forbidden scheme
      // are refused at different steps.
      EXPECT_THROW(CheckTokenEndpoint(c.url), Error) << c.url;
    }
  }
}

}  // namespace
}  // namespace dovretan::auth
