// Contract cases of the catalog, enrollment-token and certificate sub-stores (see
// store_contract.h).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "common/testing.h"
#include "server/internal/store/store_contract.h"

namespace dovretan::store::contract {
namespace {

using dovretan::testing::CodeOf;

// ---- Sources and destinations
// ---------------------------------------------------------------------

TEST_P(StoreContractTest, SourceUpsertByNameReplacesTheEntryOfThatName) {
  auto& sources = store().Sources();
  models::Source first{.name = "Syslog", .receiverType = "syslog"};
  // The upsert writes the identifier into the object passed in. For a new name that is a fresh
  // one.
  sources.UpsertByName(ctx_, first);
  ASSERT_FALSE(first.id.IsZero());

  models::Source second{.name = "Syslog", .receiverType = "udp"};
  sources.UpsertByName(ctx_, second);
  // Second had no identifier of its own, so it has to take over the one of the entry found by
  // name. References by identifier thus survive the replacement.
  EXPECT_EQ(second.id, first.id);
  auto all = sources.List(ctx_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].receiverType, "udp");  // replaced entirely

  models::Source other{.name = "syslog"};  // names are case-sensitive
  sources.UpsertByName(ctx_, other);
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(sources.List(ctx_).size(), 2u);

  // The old identifier now leads to the content of the second upsert.
  EXPECT_EQ(sources.Get(ctx_, first.id.Hex()).receiverType, "udp");
  EXPECT_EQ(CodeOf([&] { sources.Get(ctx_, "zzz"); }), Code::kNotFound);
  sources.Delete(ctx_, first.id.Hex());
  sources.Delete(ctx_, first.id.Hex());  // absent: no error
  EXPECT_EQ(sources.List(ctx_).size(), 1u);
}

// Create never overwrites, in contrast to the upserts. The second record has a different name and
// shares just the identifier, so that alone causes the refusal, for sources and destinations
// alike. Reading the first record back shows that it was not touched.
TEST_P(StoreContractTest, CatalogCreateRefusesATakenIdentifier) {
  models::Source first{.name = "Syslog", .receiverType = "syslog"};
  store().Sources().Create(ctx_, first);
  models::Source again{.id = first.id, .name = "Other"};
  EXPECT_EQ(CodeOf([&] { store().Sources().Create(ctx_, again); }), Code::kDuplicate);
  EXPECT_EQ(store().Sources().Get(ctx_, first.id.Hex()).name, "Syslog");
  models::Destination loki{.name = "Loki"};
  store().Destinations().Create(ctx_, loki);
  models::Destination copy{.id = loki.id, .name = "Copy"};
  EXPECT_EQ(CodeOf([&] { store().Destinations().Create(ctx_, copy); }), Code::kDuplicate);
  EXPECT_EQ(store().Destinations().Get(ctx_, loki.id.Hex()).name, "Loki");
}

// Update finds its record by identifier and UpsertByName by name. Both are applied to the same
// destination here, so the list has to hold one entry at the end.
TEST_P(StoreContractTest, DestinationsCreateUpdateAndUpsert) {
  auto& dests = store().Destinations();
  models::Destination loki{.name = "Loki", .exporterType = "loki"};
  dests.Create(ctx_, loki);
  ASSERT_FALSE(loki.id.IsZero());
  loki.description = "logs";
  dests.Update(ctx_, loki);
  EXPECT_EQ(dests.Get(ctx_, loki.id.Hex()).description, "logs");

  models::Destination again{.name = "Loki", .exporterType = "otlphttp"};
  dests.UpsertByName(ctx_, again);
  EXPECT_EQ(again.id, loki.id);
  EXPECT_EQ(dests.Get(ctx_, loki.id.Hex()).exporterType, "otlphttp");
  EXPECT_EQ(dests.List(ctx_).size(), 1u);
}

// ---- Processor templates -----------------------------------------------------------------------

TEST_P(StoreContractTest, ProcessorTemplateUpsertBySlugUsesTheStableId) {
  auto& tmpls = store().ProcessorTemplates();
  // The second round has the same slug and a new name, so it has to replace the template of the
  // first round.
  for (const char* name : {"Masking", "Masking v2"}) {
    models::ProcessorTemplate t{.name = name, .slug = "cc-masking", .processorType = "transform"};
    tmpls.UpsertBySlug(ctx_, t);
    // The expected value is written out instead of being computed with DeriveStableID. A change to
    // the derivation itself then fails here, before identifiers already stored would stop
    // matching.
    EXPECT_EQ(t.id.Hex(), "094e384e1864319c66a898a5");
  }
  auto all = tmpls.List(ctx_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id.Hex(), "094e384e1864319c66a898a5");
  EXPECT_EQ(all[0].name, "Masking v2");
  EXPECT_EQ(tmpls.GetBySlug(ctx_, "cc-masking").name, "Masking v2");
  // An identifier is accepted with capital hex digits and still names the same record.
  EXPECT_EQ(tmpls.Get(ctx_, "094E384E1864319C66A898A5").slug, "cc-masking");
  EXPECT_EQ(CodeOf([&] { tmpls.GetBySlug(ctx_, "other"); }), Code::kNotFound);

  models::ProcessorTemplate no_slug{.name = "x"};
  // The identifier comes from the slug, so an upsert without one has nothing to derive it from and
  // is refused as a bad argument.
  EXPECT_EQ(CodeOf([&] { tmpls.UpsertBySlug(ctx_, no_slug); }), Code::kInvalidArgument);
  EXPECT_EQ(tmpls.List(ctx_).size(), 1u);

  // Create draws a fresh identifier, not the derived one.
  models::ProcessorTemplate created{.name = "Batch", .slug = "batch"};
  tmpls.Create(ctx_, created);
  EXPECT_NE(created.id, models::DeriveStableID("batch"));
}

// ---- Enrollment tokens --------------------------------------------------------------------------

models::EnrollmentToken NewEnrollmentToken(const std::string& raw, Time expires) {
  // The token field holds the raw text at this point. The fields about its use keep their
  // defaults, which makes the token an unused one.
  models::EnrollmentToken t;
  t.token = raw;
  t.label = "rack-7";
  t.expiresAt = expires;
  t.createdBy = "admin";
  return t;
}

TEST_P(StoreContractTest, EnrollmentTokensAreStoredAsDigests) {
  auto& tokens = store().EnrollmentTokens();
  std::string raw = RandomHex(32);
  auto tok = NewEnrollmentToken(raw, clock_->Now() + std::chrono::hours(1));
  tokens.Create(ctx_, tok);
  ASSERT_FALSE(tok.id.IsZero());
  EXPECT_EQ(tok.token, raw);  // the caller keeps the issued text to show it once

  auto stored = tokens.Get(ctx_, tok.id.Hex());
  // The store holds the digest while tok still has the raw text, so Create has to digest a copy
  // and leave the token of its argument alone.
  EXPECT_EQ(stored.token, Sha256Hex(raw));
  for (const auto& listed : tokens.List(ctx_)) EXPECT_NE(listed.token, raw);

  // The lookup takes the raw text as the collector would present it, not the digest seen in the
  // stored record.
  EXPECT_EQ(tokens.FindByToken(ctx_, raw).id, tok.id);
  std::string changed = raw;
  // The replacement is sure to differ from the original: an 'a' becomes 'b', and anything else,
  // such as '7', becomes 'a'.
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  // The stored digest is no token: presenting it must not find the record.
  for (const std::string& bad : {std::string(), changed, Sha256Hex(raw)}) {
    EXPECT_EQ(CodeOf([&] { tokens.FindByToken(ctx_, bad); }), Code::kNotFound) << bad;
  }
  models::EnrollmentToken empty;
  EXPECT_EQ(CodeOf([&] { tokens.Create(ctx_, empty); }), Code::kInvalidArgument);

  tokens.Delete(ctx_, tok.id.Hex());
  tokens.Delete(ctx_, tok.id.Hex());
  EXPECT_TRUE(tokens.List(ctx_).empty());
}

// A token can be used once and not after its expiry. A second use and a late use are both
// conflicts, and an unknown identifier is not found. After each conflict the record is read again
// to show that the refused call changed nothing.
TEST_P(StoreContractTest, EnrollmentTokenMarkUsedOnlyOnceAndOnlyBeforeExpiry) {
  auto& tokens = store().EnrollmentTokens();
  auto tok = NewEnrollmentToken(RandomHex(32), clock_->Now() + std::chrono::hours(1));
  tokens.Create(ctx_, tok);

  tokens.MarkUsed(ctx_, tok.id.Hex(), "col-a");
  auto used = tokens.Get(ctx_, tok.id.Hex());
  EXPECT_TRUE(used.used);
  EXPECT_EQ(used.usedBy, "col-a");
  EXPECT_EQ(*used.usedAt, clock_->Now());
  EXPECT_EQ(CodeOf([&] { tokens.MarkUsed(ctx_, tok.id.Hex(), "col-b"); }), Code::kConflict);
  // The first collector stays on record; the failed attempt of "col-b" must not replace it.
  EXPECT_EQ(tokens.Get(ctx_, tok.id.Hex()).usedBy, "col-a");

  auto expiring = NewEnrollmentToken(RandomHex(32), clock_->Now() + std::chrono::minutes(1));
  tokens.Create(ctx_, expiring);
  // One nanosecond past the expiry is the smallest step at which the token has to be refused.
  clock_->Advance(std::chrono::minutes(1) + std::chrono::nanoseconds(1));
  EXPECT_EQ(CodeOf([&] { tokens.MarkUsed(ctx_, expiring.id.Hex(), "col-c"); }), Code::kConflict);
  EXPECT_FALSE(tokens.Get(ctx_, expiring.id.Hex()).used);
  EXPECT_EQ(CodeOf([&] { tokens.MarkUsed(ctx_, ObjectID::New().Hex(), "x"); }), Code::kNotFound);
}

// Eight threads use one token at once. If the store checked the used flag and set it in separate
// steps, two collectors could both enroll with it. One call has to succeed, the other seven get a
// conflict, and no other error may occur.
TEST_P(StoreContractTest, ConcurrentUsesOfOneEnrollmentTokenExactlyOneWins) {
  auto& tokens = store().EnrollmentTokens();
  auto tok = NewEnrollmentToken(RandomHex(32), clock_->Now() + std::chrono::hours(1));
  tokens.Create(ctx_, tok);

  constexpr int kUsers = 8;
  std::atomic<int> ok{0}, conflict{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      try {
        tokens.MarkUsed(ctx_, tok.id.Hex(), "col-" + std::to_string(i));
        ++ok;
      } catch (const Error& e) {
        // A refusal other than a conflict is counted apart, so that it cannot pass for a lost
        // race.
        ++(e.IsConflict() ? conflict : other);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), kUsers - 1);
  EXPECT_EQ(other.load(), 0);
}

// ---- Certificates -------------------------------------------------------------------------------

TEST_P(StoreContractTest, CACertificatesActiveAndLatest) {
  auto& cas = store().CACertificates();
  EXPECT_EQ(CodeOf([&] { cas.FindActive(ctx_); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { cas.FindLatest(ctx_); }), Code::kNotFound);

  Time t0 = clock_->Now();
  // The older root is active and the newer one is not, so the two lookups have to give different
  // answers: "1" for the active one and "2" for the latest. With a single certificate, a mix-up of
  // the two would go unnoticed.
  models::CACertificate old_root{.serialNumber = "1", .isActive = true, .createdAt = t0};
  models::CACertificate new_root{
      .serialNumber = "2", .isActive = false, .createdAt = t0 + std::chrono::hours(1)};
  cas.Create(ctx_, old_root);
  cas.Create(ctx_, new_root);
  EXPECT_EQ(cas.FindActive(ctx_).serialNumber, "1");
  EXPECT_EQ(cas.FindLatest(ctx_).serialNumber, "2");

  clock_->Advance(std::chrono::minutes(3));
  cas.DeactivateAll(ctx_);
  EXPECT_EQ(CodeOf([&] { cas.FindActive(ctx_); }), Code::kNotFound);
}

// Revocation is looked up by the exact text of the serial number. "0A1B" does not match the stored
// "0a1b", so callers have to use the same spelling for writing and asking. A serial that was never
// revoked gives false, not an error.
TEST_P(StoreContractTest, RevokedCertificatesBySerial) {
  auto& revoked = store().RevokedCertificates();
  EXPECT_FALSE(revoked.IsRevoked(ctx_, "0a1b"));
  models::RevokedCertificate r{.serialNumber = "0a1b", .collectorId = "c", .reason = "renewed"};
  revoked.Create(ctx_, r);
  EXPECT_TRUE(revoked.IsRevoked(ctx_, "0a1b"));
  EXPECT_FALSE(revoked.IsRevoked(ctx_, "0A1B"));
  auto all = revoked.List(ctx_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].reason, "renewed");
}

}  // namespace
}  // namespace dovretan::store::contract
