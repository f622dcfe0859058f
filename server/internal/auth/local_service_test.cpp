/*
 * Exercises LocalService against a fake store and a fake clock: password login, token refresh and
 * password change, plus the free functions that validate session tokens and read the expiry
 * setting. Each fixture test adds its own users, calls the service or the validator and checks the
 * resulting claims or the error code of a refusal. Validity is judged against the fake clock
 * rather than real time, so the outcomes do not depend on when the tests run.
 */
#include "server/internal/auth/local_service.h"

#include <gtest/gtest.h>

#include "common/testing.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/auth/test_records_for_test.h"

namespace dovretan::auth {
namespace {

using dovretan::testing::CodeOf;

const std::string kSecret(32, 's');

// svc_ is built from store_ and clock_, and members initialise in declaration order, so both must
// stay above it.
class LocalServiceTest : public ::testing::Test {
 protected:
  store::testing::FakeStore store_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  LocalService svc_{store_, kSecret, std::chrono::hours(24), clock_};
  Context ctx_ = Context::Background();
};

TEST_F(LocalServiceTest, LoginIssuesATokenWithTheUsersClaims) {
  auto u = testing::AddUser(store_, "ann@example.com", "pw-ann", "editor");
  std::string token = svc_.Login(ctx_, "ann@example.com", "pw-ann");
  auto d = jwt::Decode(token);
  EXPECT_EQ(d.alg, "HS256");
  EXPECT_EQ(d.header["typ"], "JWT");
  EXPECT_EQ(d.claims["id"], u.id.Hex());
  EXPECT_EQ(d.claims["email"], "ann@example.com");
  EXPECT_EQ(d.claims["role"], "editor");
  // The fixture sets a lifetime of 24 hours: 24 * 3600 = 86400 seconds between iat and exp.
  EXPECT_EQ(d.claims["exp"].get<int64_t>() - d.claims["iat"].get<int64_t>(), 86400);
  SessionClaims c = ValidateSessionToken(token, kSecret, clock_->Now());
  EXPECT_EQ(c.id, u.id.Hex());
  EXPECT_EQ(c.role, "editor");
}

TEST_F(LocalServiceTest, LoginRefusals) {
  testing::AddUser(store_, "ann@example.com", "pw-ann", "editor");
  testing::AddUser(store_, "off@example.com", "pw-off", "editor", /*active=*/false);
  testing::AddUser(store_, "ext@example.com", "", "editor");
  struct Case {
    const char* email;
    const char* password;
    Code code;
  } cases[] = {
      {"ann@example.com", "wrong", Code::kUnauthenticated},
      {"nobody@example.com", "pw-ann", Code::kUnauthenticated},
      {"ANN@example.com", "pw-ann", Code::kUnauthenticated},  // exact e-mail
      {"ext@example.com", "", Code::kUnauthenticated},        // provisioned, no hash
      {"off@example.com", "wrong", Code::kUnauthenticated},   // disabled is not revealed
      {"off@example.com", "pw-off", Code::kPermissionDenied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { svc_.Login(ctx_, c.email, c.password); }), c.code) << c.email;
  }
}

TEST_F(LocalServiceTest, SessionTokenValidationTable) {
  auto u = testing::AddUser(store_, "ann@example.com", "pw", "editor");
  const Time now = clock_->Now();
  auto sign = [&](const std::string& alg, nlohmann::ordered_json claims,
                  const std::string& key = kSecret) { return jwt::SignHMAC(alg, claims, key); };
  const int64_t t = now.Unix();
  // The wrong secret is 32 characters long like kSecret, so only its content can cause the
  // refusal. The unsigned token has an exp far beyond t, so expiry cannot be what refuses it.
  struct Case {
    std::string name;
    std::string token;
    bool ok;
  } cases[] = {
      {"HS256", sign("HS256", {{"id", u.id.Hex()}, {"exp", t + 60}}), true},
      {"HS384", sign("HS384", {{"id", u.id.Hex()}, {"exp", t + 60}}), true},
      {"HS512", sign("HS512", {{"id", u.id.Hex()}, {"exp", t + 60}}), true},
      {"wrong secret", sign("HS256", {{"id", u.id.Hex()}, {"exp", t + 60}}, std::string(32, 'x')),
       false},
      {"expired", sign("HS256", {{"id", u.id.Hex()}, {"exp", t - 1}}), false},
      {"not yet valid", sign("HS256", {{"id", u.id.Hex()}, {"exp", t + 60}, {"nbf", t + 30}}),
       false},
      {"no exp", sign("HS256", {{"id", u.id.Hex()}}), false},
      {"no id", sign("HS256", {{"exp", t + 60}}), false},
      {"numeric id", sign("HS256", {{"id", 5}, {"exp", t + 60}}), false},
      {"alg none",
       jwt::Base64URLEncode("{\"alg\":\"none\"}") + "." +
           jwt::Base64URLEncode("{\"id\":\"" + u.id.Hex() + "\",\"exp\":9999999999}") + ".",
       false},
  };
  for (const auto& c : cases) {
    // An accepted token throws nothing, which CodeOf reports as kUnknown. Any other code counts as
    // a refusal, so the table does not pin down which one.
    bool ok = CodeOf([&] { ValidateSessionToken(c.token, kSecret, now); }) == Code::kUnknown;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
  // A non-text role claim leaves the role empty.
  auto claims = ValidateSessionToken(sign("HS256", {{"id", "x"}, {"role", 3}, {"exp", t + 60}}),
                                     kSecret, now);
  EXPECT_EQ(claims.role, "");
}

TEST_F(LocalServiceTest, RefreshCarriesTheCurrentRecord) {
  auto u = testing::AddUser(store_, "ann@example.com", "pw", "viewer");
  u.role = "editor";
  store_.Users().Update(ctx_, u);
  // RefreshToken is given only the user id, so the role must come from the store: the user was
  // created as viewer, then updated to editor, and editor is expected.
  auto c = ValidateSessionToken(svc_.RefreshToken(ctx_, u.id.Hex()), kSecret, clock_->Now());
  EXPECT_EQ(c.role, "editor");
  u.isActive = false;
  store_.Users().Update(ctx_, u);
  EXPECT_EQ(CodeOf([&] { svc_.RefreshToken(ctx_, u.id.Hex()); }), Code::kPermissionDenied);
  EXPECT_EQ(CodeOf([&] { svc_.RefreshToken(ctx_, ObjectID::New().Hex()); }), Code::kNotFound);
}

TEST_F(LocalServiceTest, ChangePassword) {
  auto u = testing::AddUser(store_, "ann@example.com", "old-pw", "viewer");
  EXPECT_EQ(CodeOf([&] { svc_.ChangePassword(ctx_, u.id.Hex(), "nope", "new-pw"); }),
            Code::kInvalidArgument);
  // The old password is right here, so the refusal can only come from the 73-character new one.
  EXPECT_EQ(CodeOf([&] { svc_.ChangePassword(ctx_, u.id.Hex(), "old-pw", std::string(73, 'a')); }),
            Code::kInvalidArgument);
  EXPECT_NO_THROW(svc_.Login(ctx_, "ann@example.com", "old-pw"));  // old hash kept
  svc_.ChangePassword(ctx_, u.id.Hex(), "old-pw", "new-pw");
  EXPECT_NO_THROW(svc_.Login(ctx_, "ann@example.com", "new-pw"));
  // This id names no stored user and does not look like an ObjectID either; the answer is still
  // kNotFound.
  EXPECT_EQ(CodeOf([&] { svc_.ChangePassword(ctx_, "sa:abc", "x", "y"); }), Code::kNotFound);
}

TEST(TokenExpiryFromSetting, DefaultsTo24Hours) {
  EXPECT_EQ(TokenExpiryFromSetting(""), std::chrono::hours(24));
  // Text that is no duration and a zero duration both fall back to 24 hours, while a usable one
  // such as 90m is kept.
  EXPECT_EQ(TokenExpiryFromSetting("bogus"), std::chrono::hours(24));
  EXPECT_EQ(TokenExpiryFromSetting("0s"), std::chrono::hours(24));
  EXPECT_EQ(TokenExpiryFromSetting("90m"), std::chrono::minutes(90));
}

}  // namespace
}  // namespace dovretan::auth
