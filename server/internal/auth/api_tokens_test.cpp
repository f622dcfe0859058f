/*
 * Exercises minting, verification, permission narrowing, the sweeper and the last-use recorder
 * against an in-memory fake store. The fixture shares one fake clock between the service and the
 * sweepers, so expiry is set relative to that clock instead of by waiting. Tokens come from the
 * real Mint, and the tests then change store records to reach the refusals they need. Background
 * work is awaited through Stop or FlushForTest before the store is inspected.
 */
#include "server/internal/auth/api_tokens.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/testing.h"
#include "server/internal/auth/test_records_for_test.h"

namespace dovretan::auth {
namespace {

using dovretan::testing::CodeOf;

class APITokensTest : public ::testing::Test {
 protected:
  // Returns the reason for a refusal, or nullopt when the token is accepted. Other errors pass
  // through and fail the test.
  std::optional<APITokenFailure> FailureOf(const std::string& raw) {
    try {
      svc_.Verify(ctx_, raw);
    } catch (const APITokenError& e) {
      return e.reason();
    }
    return std::nullopt;
  }

  store::testing::FakeStore store_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  APITokenService svc_{store_, clock_};
  Context ctx_ = Context::Background();
};

// Follows one token from Mint through the stored record to Verify, and checks that the shown
// prefix and the digest both derive from the raw token.
TEST_F(APITokensTest, MintedTokenFormatAndRecord) {
  auto sa = testing::AddServiceAccount(store_, "ci");
  MintResult m = svc_.Mint(ctx_, sa.id.Hex(), "deploy", {"collectors:read"}, std::nullopt);
  ASSERT_EQ(m.RawToken.size(), 70u);
  EXPECT_TRUE(m.RawToken.starts_with("dvsat_"));
  EXPECT_EQ(m.Token.prefix, m.RawToken.substr(0, 14));
  EXPECT_EQ(m.Token.tokenHash, Sha256Hex(m.RawToken));
  auto stored = store_.APITokens().Get(ctx_, m.Token.id.Hex());
  EXPECT_EQ(stored.tokenHash, m.Token.tokenHash);
  EXPECT_EQ(stored.serviceAccountId, sa.id);
  VerifyResult v = svc_.Verify(ctx_, m.RawToken);
  EXPECT_EQ(v.ServiceAccount.name, "ci");
  EXPECT_EQ(*v.Token.permissions, std::vector<std::string>{"collectors:read"});
}

// Covers the empty id, label and permission list, then an unknown account and an inactive one.
TEST_F(APITokensTest, MintRefusals) {
  auto sa = testing::AddServiceAccount(store_, "ci");
  auto off = testing::AddServiceAccount(store_, "off", /*active=*/false);
  EXPECT_EQ(CodeOf([&] { svc_.Mint(ctx_, "", "l", {"a"}, std::nullopt); }), Code::kInvalidArgument);
  EXPECT_EQ(CodeOf([&] { svc_.Mint(ctx_, sa.id.Hex(), "", {"a"}, std::nullopt); }),
            Code::kInvalidArgument);
  EXPECT_EQ(CodeOf([&] { svc_.Mint(ctx_, sa.id.Hex(), "l", {}, std::nullopt); }),
            Code::kInvalidArgument);
  // The wrapped lookup error must keep the store's own code, so callers can still tell a missing
  // account from bad input.
  EXPECT_EQ(CodeOf([&] { svc_.Mint(ctx_, ObjectID::New().Hex(), "l", {"a"}, std::nullopt); }),
            Code::kNotFound);
  try {
    svc_.Mint(ctx_, off.id.Hex(), "l", {"a"}, std::nullopt);
    // Without this the test would pass if Mint did not throw at all.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Mint: service account \"off\" is inactive — re-activate before minting");
  }
}

// Builds one token per outcome and compares the reasons in a table, with one accepted token as the
// control.
TEST_F(APITokensTest, VerifyRefusalTable) {
  auto sa = testing::AddServiceAccount(store_, "ci");
  auto good = svc_.Mint(ctx_, sa.id.Hex(), "good", {"a"}, std::nullopt).RawToken;
  // Mint accepts an expiry in the past. This token is both expired and revoked, which pins the
  // order of the checks in Verify.
  auto revoked = svc_.Mint(ctx_, sa.id.Hex(), "rev", {"a"}, clock_->Now() - std::chrono::hours(1));
  store_.APITokens().Revoke(ctx_, revoked.Token.id.Hex());
  auto expired =
      svc_.Mint(ctx_, sa.id.Hex(), "exp", {"a"}, clock_->Now() - std::chrono::seconds(1));
  auto gone_sa = testing::AddServiceAccount(store_, "gone");
  auto orphan = svc_.Mint(ctx_, gone_sa.id.Hex(), "o", {"a"}, std::nullopt).RawToken;
  // The account is deleted after minting, since Mint itself refuses an unknown account; the
  // account disabled below follows the same order.
  store_.ServiceAccounts().Delete(ctx_, gone_sa.id.Hex());
  auto off_sa = testing::AddServiceAccount(store_, "off");
  auto off_tok = svc_.Mint(ctx_, off_sa.id.Hex(), "o", {"a"}, std::nullopt).RawToken;
  off_sa.isActive = false;
  store_.ServiceAccounts().Update(ctx_, off_sa);

  std::string upper = good;
  // Starts at 6 to pass over "dvsat_" and raises one hex letter, so length and prefix stay right
  // and only the case is wrong.
  for (size_t i = 6; i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'f') {
      upper[i] = char(upper[i] - 'a' + 'A');
      break;
    }
  }
  std::string changed = good;
  // Position 10 lies in the random part and the new character is still a hex digit, so the token
  // passes the format check and fails at the lookup.
  changed[10] = changed[10] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string raw;
    std::optional<APITokenFailure> want;
  } cases[] = {
      {"good", good, std::nullopt},
      {"upper-case hex", upper, APITokenFailure::kMalformed},
      {"69 characters", good.substr(0, 69), APITokenFailure::kMalformed},
      {"other prefix", "dvxat_" + good.substr(6), APITokenFailure::kMalformed},
      {"one character changed", changed, APITokenFailure::kNotRecognised},
      {"revoked and expired", revoked.RawToken, APITokenFailure::kRevoked},
      {"expired", expired.RawToken, APITokenFailure::kExpired},
      {"account deleted", orphan, APITokenFailure::kNotRecognised},
      {"account disabled", off_tok, APITokenFailure::kAccountInactive},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureOf(c.raw), c.want) << c.name;
}

// The expected lists are compared in order, so the cases also pin the order of the result and the
// removal of duplicates.
TEST(EffectivePermissionsTest, TokenWithinItsAccount) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    L token, account, want;
  };
  const std::vector<Case> cases = {
      {"account holds all",
       {"collectors:read", "users:read"},
       {"*"},
       {"collectors:read", "users:read"}},
      {"account narrowed",
       {"collectors:read", "users:read"},
       {"collectors:read"},
       {"collectors:read"}},
      {"account emptied", {"collectors:read"}, {}, {}},
      {"token * is the account's list",
       {"*", "collectors:read"},
       {"collectors:read", "roles:read"},
       {"collectors:read", "roles:read"}},
      {"both *", {"*"}, {"*"}, {"*"}},
  };
  for (const auto& c : cases) {
    models::APIToken t;
    t.permissions = c.token;
    models::ServiceAccount sa;
    sa.permissions = c.account;
    EXPECT_EQ(EffectivePermissions(t, sa), c.want) << c.name;
  }
  // Default-built records must grant nothing.
  EXPECT_TRUE(EffectivePermissions(models::APIToken{}, models::ServiceAccount{}).empty());
}

// One token has expired, one has no expiry and one expires in an hour, so exactly one may be
// revoked. The second sweep must return 0 and add no audit record.
TEST_F(APITokensTest, SweeperRevokesExpiredTokensOnceAndAuditsAsSystem) {
  auto sa = testing::AddServiceAccount(store_, "ci");
  auto expired = svc_.Mint(ctx_, sa.id.Hex(), "old", {"a"}, clock_->Now() - std::chrono::hours(1));
  auto forever = svc_.Mint(ctx_, sa.id.Hex(), "forever", {"a"}, std::nullopt);
  auto later = svc_.Mint(ctx_, sa.id.Hex(), "later", {"a"}, clock_->Now() + std::chrono::hours(1));
  TokenSweeper sweeper(store_, std::chrono::hours(1), clock_);
  EXPECT_EQ(sweeper.SweepOnce(ctx_), 1);
  EXPECT_TRUE(store_.APITokens().Get(ctx_, expired.Token.id.Hex()).revoked);
  EXPECT_FALSE(store_.APITokens().Get(ctx_, forever.Token.id.Hex()).revoked);
  EXPECT_FALSE(store_.APITokens().Get(ctx_, later.Token.id.Hex()).revoked);
  auto audits = testing::Audits(store_, "api_token_revoked");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].actorId, "system");
  EXPECT_EQ(audits[0].actorEmail, "system");
  EXPECT_EQ(audits[0].resource, "APIToken");
  EXPECT_EQ(audits[0].resourceId, expired.Token.id.Hex());
  EXPECT_EQ(audits[0].details["reason"], "expired");
  EXPECT_EQ(audits[0].details["serviceAccount"], "ci");
  EXPECT_EQ(audits[0].details["prefix"], expired.Token.prefix);
  EXPECT_EQ(audits[0].details["label"], "old");
  EXPECT_EQ(sweeper.SweepOnce(ctx_), 0);
  EXPECT_EQ(testing::Audits(store_, "api_token_revoked").size(), 1u);
  // A swept token is refused as revoked.
  EXPECT_EQ(CodeOf([&] { svc_.Verify(ctx_, expired.RawToken); }), Code::kUnauthenticated);
}

// The first sweep runs at once, and the one-hour interval leaves the task sleeping until Stop. The
// second run finds the token already revoked, so there is still one audit record.
TEST_F(APITokensTest, SweeperStartStop) {
  auto sa = testing::AddServiceAccount(store_, "ci");
  auto expired = svc_.Mint(ctx_, sa.id.Hex(), "old", {"a"}, clock_->Now() - std::chrono::hours(1));
  TokenSweeper sweeper(store_, std::chrono::hours(1), clock_);
  sweeper.Start(ctx_);
  sweeper.Start(ctx_);  // already running: no second task
  sweeper.Stop();       // joins: the initial sweep has run
  EXPECT_TRUE(store_.APITokens().Get(ctx_, expired.Token.id.Hex()).revoked);
  sweeper.Start(ctx_);
  sweeper.Stop();
  EXPECT_EQ(testing::Audits(store_, "api_token_revoked").size(), 1u);
}

// Times are passed to Touch directly, so the interval is tested without waiting.
TEST_F(APITokensTest, LastUseRecorderWritesAtMostOncePerInterval) {
  auto sa = testing::AddServiceAccount(store_, "ci");
  auto m = svc_.Mint(ctx_, sa.id.Hex(), "t", {"a"}, std::nullopt);
  const std::string id = m.Token.id.Hex();
  LastUseRecorder rec(store_, std::chrono::minutes(1));
  Time t0 = clock_->Now();
  EXPECT_FALSE(rec.Touch(id, t0).has_value());
  // The write happens on the recorder's own thread, so each look at the store needs a flush first.
  rec.FlushForTest();
  EXPECT_EQ(store_.APITokens().Get(ctx_, id).lastUsedAt, t0);
  // Twenty uses one second apart each return the one before, yet all fall within a minute of the
  // write at t0.
  for (int i = 1; i <= 20; ++i) {
    auto prev = rec.Touch(id, t0 + std::chrono::seconds(i));
    ASSERT_TRUE(prev.has_value());
    EXPECT_EQ(*prev, t0 + std::chrono::seconds(i - 1));
  }
  rec.FlushForTest();
  EXPECT_EQ(store_.APITokens().Get(ctx_, id).lastUsedAt, t0);  // no second write yet
  // 61 seconds after the write at t0 the interval of 60 has passed, so this use is written.
  rec.Touch(id, t0 + std::chrono::seconds(61));
  rec.FlushForTest();
  EXPECT_EQ(store_.APITokens().Get(ctx_, id).lastUsedAt, t0 + std::chrono::seconds(61));
}

}  // namespace
}  // namespace dovretan::auth
