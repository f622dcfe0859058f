// Contract cases of the token sub-stores: OTLP tokens, API tokens, service accounts and
// invitations (see store_contract.h).
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/testing.h"
#include "server/internal/store/store_contract.h"

namespace dovretan::store::contract {
namespace {

using dovretan::testing::CodeOf;

// The raw token with its character at i replaced by another hex digit.
std::string Flip(std::string raw, size_t i) {
  // The result differs from raw at exactly this place: 'f' becomes '0' and '0' becomes '1'. The
  // parameter is a copy, so the caller's token stays intact, and i has to be below its length.
  raw[i] = raw[i] == '0' ? '1' : '0';
  return raw;
}

// ---- OTLP tokens
// ----------------------------------------------------------------------------------

TEST_P(StoreContractTest, OTLPTokenMintVerifyRotateAndRevoke) {
  auto& tokens = store().OTLPTokens();
  std::string raw = tokens.Mint(ctx_, "col-1", Duration::zero());
  // The length is asserted because the changed tokens further down index up to position 63.
  ASSERT_EQ(raw.size(), 64u);
  EXPECT_EQ(tokens.Verify(ctx_, raw), "col-1");

  // Only the digest is stored; lifetime 0 stores the zero time (no expiry).
  auto listed = tokens.ListByCollector(ctx_, "col-1");
  ASSERT_EQ(listed.size(), 1u);
  // Mint returns the raw text, and the listing shows its digest instead, so the returned string
  // has to be kept by the caller.
  EXPECT_EQ(listed[0].tokenHash, Sha256Hex(raw));
  EXPECT_TRUE(listed[0].expiresAt.IsZero());
  EXPECT_EQ(listed[0].issuedAt, clock_->Now());
  // In JSON the missing expiry is written out as the zero time, neither left out nor null, so
  // readers of the text have to recognize this value.
  EXPECT_EQ(nlohmann::json::parse(models::ToJsonText(listed[0]))["expiresAt"],
            "0001-01-01T00:00:00Z");

  // Tokens that must not verify: empty, one changed hex character (first, middle, last), the
  // stored digest itself, a prefix.
  for (const std::string& bad : {std::string(), Flip(raw, 0), Flip(raw, 31), Flip(raw, 63),
                                 Sha256Hex(raw), raw.substr(0, 63)}) {
    EXPECT_EQ(CodeOf([&] { tokens.Verify(ctx_, bad); }), Code::kNotFound) << bad;
  }

  // Rotation does two things in one call: it revokes the collector's earlier token and returns a
  // new one. The checks below confirm both halves.
  std::string rotated = tokens.RotateAndMint(ctx_, "col-1", std::chrono::hours(1));
  EXPECT_NE(rotated, raw);
  EXPECT_EQ(CodeOf([&] { tokens.Verify(ctx_, raw); }), Code::kNotFound);
  EXPECT_EQ(tokens.Verify(ctx_, rotated), "col-1");
  listed = tokens.ListByCollector(ctx_, "col-1");
  ASSERT_EQ(listed.size(), 2u);  // the revoked one is still listed

  // Expiry: exactly at expiresAt still valid, one nanosecond later not.
  clock_->Advance(std::chrono::hours(1));
  EXPECT_EQ(tokens.Verify(ctx_, rotated), "col-1");
  clock_->Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(CodeOf([&] { tokens.Verify(ctx_, rotated); }), Code::kNotFound);

  // Revoke affects only the named collector.
  std::string other = tokens.Mint(ctx_, "col-2", Duration::zero());
  // The rotated token has expired by now and would fail to verify anyway. A fresh one is needed to
  // show that the revocation is what stops it.
  std::string fresh = tokens.Mint(ctx_, "col-1", Duration::zero());
  tokens.Revoke(ctx_, "col-1");
  EXPECT_EQ(CodeOf([&] { tokens.Verify(ctx_, fresh); }), Code::kNotFound);
  EXPECT_EQ(tokens.Verify(ctx_, other), "col-2");
  tokens.Revoke(ctx_, "no-tokens");  // nothing to revoke is success

  EXPECT_EQ(CodeOf([&] { tokens.Mint(ctx_, "", Duration::zero()); }), Code::kInvalidArgument);
  EXPECT_EQ(CodeOf([&] { tokens.Revoke(ctx_, ""); }), Code::kInvalidArgument);
  EXPECT_TRUE(tokens.ListByCollector(ctx_, "unknown").empty());
}

// One call revokes both tokens of a collector, and both have to carry the same time. The clock is
// moved five seconds after minting, so a time of issue stored by mistake would not match.
TEST_P(StoreContractTest, OTLPTokenRevokeGivesOneCommonTime) {
  auto& tokens = store().OTLPTokens();
  tokens.Mint(ctx_, "c", Duration::zero());
  tokens.Mint(ctx_, "c", Duration::zero());
  clock_->Advance(std::chrono::seconds(5));
  tokens.Revoke(ctx_, "c");
  auto listed = tokens.ListByCollector(ctx_, "c");
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& t : listed) {
    EXPECT_TRUE(t.revoked);
    // The time is optional, so its presence is asserted before it is read on the next line.
    ASSERT_TRUE(t.revokedAt);
    EXPECT_EQ(*t.revokedAt, clock_->Now());
  }
}

// ---- API tokens
// -----------------------------------------------------------------------------------

models::APIToken NewAPIToken(const ObjectID& account, const std::string& raw) {
  models::APIToken t;
  t.serviceAccountId = account;
  t.label = "ci";
  // The record never holds the raw text. In contrast to enrollment tokens, the digest is made here
  // by the caller and not by Create.
  t.tokenHash = Sha256Hex(raw);
  // At most eight characters of the raw text go into the prefix: "aaaa1111" gives
  // "dvsat_aaaa1111", and the one-letter tokens used further down give, for example, "dvsat_a".
  t.prefix = "dvsat_" + raw.substr(0, 8);
  t.permissions = std::vector<std::string>{"collectors:read"};
  return t;
}

// Create first has to refuse records that lack a digest or an account, and then keep digests
// unique. Lookups by digest and by identifier follow, with unknown and malformed values.
TEST_P(StoreContractTest, APITokenCreateChecksAndDuplicates) {
  auto& tokens = store().APITokens();
  ObjectID account = ObjectID::New();
  models::APIToken tok = NewAPIToken(account, "aaaa1111");

  struct Case {
    const char* name;
    std::function<void(models::APIToken&)> change;
    Code want;
  };
  std::vector<Case> cases = {
      {"no digest", [](models::APIToken& t) { t.tokenHash.clear(); }, Code::kInvalidArgument},
      {"no account", [](models::APIToken& t) { t.serviceAccountId = ObjectID(); },
       Code::kInvalidArgument},
  };
  for (auto& c : cases) {
    // Each case spoils its own copy of a valid record, so just one field is wrong at a time and
    // tok itself stays usable.
    models::APIToken bad = tok;
    c.change(bad);
    EXPECT_EQ(CodeOf([&] { tokens.Create(ctx_, bad); }), c.want) << c.name;
  }

  tokens.Create(ctx_, tok);
  ASSERT_FALSE(tok.id.IsZero());
  tokens.Create(ctx_, tok);  // the same record again is no duplicate
  // The twin has the same digest but no identifier, so it counts as another record and is refused.
  // The call above passed because tok already carried the identifier of the stored record.
  models::APIToken twin = NewAPIToken(account, "aaaa1111");
  EXPECT_EQ(CodeOf([&] { tokens.Create(ctx_, twin); }), Code::kDuplicate);
  EXPECT_EQ(tokens.ListByServiceAccount(ctx_, account.Hex()).size(), 1u);

  EXPECT_EQ(tokens.FindByHash(ctx_, Sha256Hex("aaaa1111")).id, tok.id);
  std::string digest = Sha256Hex("aaaa1111");
  // A digest has to match in full: cut to 63 characters or with one digit changed, it finds
  // nothing.
  for (const std::string& bad : {std::string(), digest.substr(0, 63), Flip(digest, 10)}) {
    EXPECT_EQ(CodeOf([&] { tokens.FindByHash(ctx_, bad); }), Code::kNotFound) << bad;
  }
  // A malformed identifier and a well-formed unknown one get the same answer.
  EXPECT_EQ(CodeOf([&] { tokens.Get(ctx_, "not-an-id"); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { tokens.Get(ctx_, ObjectID::New().Hex()); }), Code::kNotFound);
}

// A revoked token keeps the time of its first revocation, whether it is revoked again on its own
// or together with its whole account. Token a is revoked first, b and c one minute later, and a
// token of another account has to stay valid throughout.
TEST_P(StoreContractTest, APITokenRevocationsKeepTheirFirstTime) {
  auto& tokens = store().APITokens();
  ObjectID account = ObjectID::New(), other_account = ObjectID::New();
  models::APIToken a = NewAPIToken(account, "a"), b = NewAPIToken(account, "b"),
                   c = NewAPIToken(account, "c"), other = NewAPIToken(other_account, "o");
  for (auto* t : {&a, &b, &c, &other}) tokens.Create(ctx_, *t);

  tokens.Revoke(ctx_, a.id.Hex());
  Time first = clock_->Now();
  // Without this step both revocations would carry the same time, and an overwritten one could not
  // be told from a kept one.
  clock_->Advance(std::chrono::minutes(1));
  tokens.Revoke(ctx_, a.id.Hex());  // already revoked: unchanged
  EXPECT_EQ(*tokens.Get(ctx_, a.id.Hex()).revokedAt, first);

  // This covers the tokens of the account that are still valid, here b and c. Token a is passed
  // over and keeps its earlier time.
  tokens.RevokeAllByServiceAccount(ctx_, account.Hex());
  Time second = clock_->Now();
  EXPECT_EQ(*tokens.Get(ctx_, a.id.Hex()).revokedAt, first);
  EXPECT_EQ(*tokens.Get(ctx_, b.id.Hex()).revokedAt, second);
  EXPECT_EQ(*tokens.Get(ctx_, c.id.Hex()).revokedAt, second);
  EXPECT_FALSE(tokens.Get(ctx_, other.id.Hex()).revoked);
  EXPECT_EQ(CodeOf([&] { tokens.RevokeAllByServiceAccount(ctx_, ""); }), Code::kInvalidArgument);
  EXPECT_EQ(CodeOf([&] { tokens.Revoke(ctx_, ObjectID::New().Hex()); }), Code::kNotFound);

  // The time of use comes from the caller and is stored even though b has been revoked by now. An
  // unknown token is an error, so the update does not create a record.
  tokens.UpdateLastUsed(ctx_, b.id.Hex(), second);
  EXPECT_EQ(*tokens.Get(ctx_, b.id.Hex()).lastUsedAt, second);
  EXPECT_EQ(CodeOf([&] { tokens.UpdateLastUsed(ctx_, ObjectID::New().Hex(), second); }),
            Code::kNotFound);
}

// ---- Service accounts
// ------------------------------------------------------------------------------

TEST_P(StoreContractTest, ServiceAccountNamesAreUnique) {
  auto& accounts = store().ServiceAccounts();
  EXPECT_EQ(accounts.Count(ctx_), 0);
  models::ServiceAccount ci{.name = "ci"}, deploy{.name = "deploy"};
  accounts.Create(ctx_, ci);
  accounts.Create(ctx_, deploy);
  EXPECT_EQ(accounts.Count(ctx_), 2);
  EXPECT_EQ(accounts.GetByName(ctx_, "ci").id, ci.id);
  // Names are compared with case, so "CI" does not find "ci".
  EXPECT_EQ(CodeOf([&] { accounts.GetByName(ctx_, "CI"); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { accounts.GetByName(ctx_, ""); }), Code::kNotFound);

  models::ServiceAccount again{.name = "ci"}, unnamed{};
  EXPECT_EQ(CodeOf([&] { accounts.Create(ctx_, again); }), Code::kDuplicate);
  EXPECT_EQ(CodeOf([&] { accounts.Create(ctx_, unnamed); }), Code::kInvalidArgument);

  // The copy has deploy's identifier. Taking the name "ci" is refused because another account
  // holds it, while "deployer" is free and goes through with the same object.
  models::ServiceAccount renamed = deploy;
  renamed.name = "ci";
  EXPECT_EQ(CodeOf([&] { accounts.Update(ctx_, renamed); }), Code::kDuplicate);
  renamed.name = "deployer";
  accounts.Update(ctx_, renamed);
  EXPECT_EQ(accounts.Get(ctx_, deploy.id.Hex()).name, "deployer");
  // Update does not create accounts: an unknown identifier is not found. The account after it has
  // no identifier at all, which is a bad argument instead.
  models::ServiceAccount ghost{.id = ObjectID::New(), .name = "ghost"};
  EXPECT_EQ(CodeOf([&] { accounts.Update(ctx_, ghost); }), Code::kNotFound);
  models::ServiceAccount zero{.name = "zero"};
  EXPECT_EQ(CodeOf([&] { accounts.Update(ctx_, zero); }), Code::kInvalidArgument);

  // Delete tells two kinds of unknown apart. Text that is no identifier is not found, while a
  // well-formed identifier without an account counts as already deleted.
  EXPECT_EQ(CodeOf([&] { accounts.Delete(ctx_, "not-an-id"); }), Code::kNotFound);
  accounts.Delete(ctx_, ObjectID::New().Hex());  // unknown identifier: success
  accounts.Delete(ctx_, ci.id.Hex());
  // Ci is gone and the renamed account is the one left. The refused creations and updates added
  // nothing.
  EXPECT_EQ(accounts.Count(ctx_), 1);
  EXPECT_EQ(accounts.List(ctx_).size(), 1u);
}

// ---- Invitations
// ------------------------------------------------------------------------------------

TEST_P(StoreContractTest, InvitationsByEmailHashAndRevocation) {
  auto& invites = store().UserInvites();
  Time t0 = clock_->Now();
  // All invitations made here share one e-mail, so the lookup by e-mail has to choose between
  // them. They differ in digest and creation time, and each expires seven days after its creation.
  auto make = [&](const std::string& raw, Time created) {
    models::UserInvite inv;
    inv.email = "new@example.com";
    inv.tokenHash = Sha256Hex(raw);
    inv.role = "viewer";
    inv.expiresAt = created + std::chrono::hours(24 * 7);
    inv.createdAt = created;
    return inv;
  };
  models::UserInvite older = make("dvin_old", t0);
  models::UserInvite newer = make("dvin_new", t0 + std::chrono::hours(1));
  invites.Create(ctx_, newer);  // created out of order on purpose
  invites.Create(ctx_, older);

  struct Case {
    const char* name;
    std::function<void(models::UserInvite&)> change;
    Code want;
  };
  // Each change is applied to a copy that repeats the digest of the older invitation. The cases
  // without an e-mail or an expiry still expect a bad argument, so missing fields have to be
  // checked before duplicates. The last case changes nothing and is left with the duplicate.
  std::vector<Case> cases = {
      {"no digest", [](auto& i) { i.tokenHash.clear(); }, Code::kInvalidArgument},
      {"no e-mail", [](auto& i) { i.email.clear(); }, Code::kInvalidArgument},
      {"no expiry", [](auto& i) { i.expiresAt = Time(); }, Code::kInvalidArgument},
      {"same digest", [](auto&) {}, Code::kDuplicate},
  };
  for (auto& c : cases) {
    models::UserInvite bad = make("dvin_old", t0);
    c.change(bad);
    EXPECT_EQ(CodeOf([&] { invites.Create(ctx_, bad); }), c.want) << c.name;
  }

  // The time of revocation is given by the caller and taken as it is, even though t0 lies an hour
  // before this invitation's own creation time.
  invites.Revoke(ctx_, newer.id.Hex(), t0);
  invites.Revoke(ctx_, newer.id.Hex(), t0 + std::chrono::hours(2));  // keeps the first
  EXPECT_EQ(*invites.Get(ctx_, newer.id.Hex()).revokedAt, t0);
  // The newest invitation for the e-mail, even though it is revoked.
  EXPECT_EQ(invites.FindByEmail(ctx_, "new@example.com").id, newer.id);
  EXPECT_EQ(CodeOf([&] { invites.FindByEmail(ctx_, "NEW@example.com"); }), Code::kNotFound);
  EXPECT_EQ(invites.FindByHash(ctx_, Sha256Hex("dvin_old")).id, older.id);
  EXPECT_EQ(CodeOf([&] { invites.FindByHash(ctx_, Sha256Hex("dvin_x")); }), Code::kNotFound);

  auto list = invites.List(ctx_);
  ASSERT_EQ(list.size(), 2u);
  // The list is sorted by creation time, newest first. Newer was stored before older, so listing
  // the last one stored first would give the opposite order.
  EXPECT_EQ(list[0].id, newer.id);
  EXPECT_EQ(list[1].id, older.id);

  invites.MarkAccepted(ctx_, older.id.Hex(), t0 + std::chrono::minutes(5));
  EXPECT_TRUE(invites.Get(ctx_, older.id.Hex()).IsAccepted());
  // Accepting an unknown invitation is an error, so a caller cannot take a missing one for
  // accepted.
  EXPECT_EQ(CodeOf([&] { invites.MarkAccepted(ctx_, ObjectID::New().Hex(), t0); }),
            Code::kNotFound);
  invites.Delete(ctx_, older.id.Hex());
  EXPECT_EQ(CodeOf([&] { invites.Get(ctx_, older.id.Hex()); }), Code::kNotFound);
}

}  // namespace
}  // namespace dovretan::store::contract
