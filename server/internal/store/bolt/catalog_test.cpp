// Embedded-store specifics of the catalog, enrollment-token, identity, alerting, audit and
// settings sub-stores: key layout, legacy-key migration and behaviour on a failing file. The
// back-end-independent behaviour is covered by the store contract suite.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/testing.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::store::bolt {
namespace {

using dovretan::testing::CodeOf;

// Gives the tests raw access to buckets beneath the sub-stores, so they can check the exact stored
// keys and plant values the sub-stores would not write themselves. Each helper runs in its own
// transaction and needs the store to be open.
class BoltSubstoreTest : public BoltStoreTest {
 protected:
  // Every key of a bucket in ascending order.
  std::vector<std::string> Keys(Bucket b) {
    return store_->db().View([&](const Txn& t) {
      std::vector<std::string> keys;
      // The scan passes views into the transaction's data, so each key is copied before the
      // transaction ends. Returning true keeps the scan going; false would cut the list short.
      t.Scan(b, [&](std::string_view k, std::string_view) {
        keys.emplace_back(k);
        return true;
      });
      return keys;
    });
  }
  // A missing key reads as empty text, so a non-empty result proves that the record exists.
  std::string Raw(Bucket b, const std::string& key) {
    return store_->db().View([&](const Txn& t) { return std::string(t.Get(b, key).value_or("")); });
  }
  // Skips encoding and every sub-store check, which lets a test plant undecodable text or keys of
  // an older layout.
  void PutRaw(Bucket b, const std::string& key, const std::string& value) {
    store_->db().Update([&](WriteTxn& t) { t.Put(b, key, value); });
  }
};

TEST_F(BoltSubstoreTest, MigrateLegacyKeysDeletesOnlyNonIdentifierKeys) {
  auto& tmpls = store_->ProcessorTemplates();
  // The migration is not part of the ProcessorTemplateStore interface. The cast succeeds only
  // because the concrete class also implements LegacyKeyMigrator.
  auto* migrator = dynamic_cast<LegacyKeyMigrator*>(&tmpls);
  ASSERT_NE(migrator, nullptr);
  EXPECT_EQ(migrator->MigrateLegacyKeys(), 0);

  std::string value = models::ToJsonText(models::ProcessorTemplate{.name = "t", .slug = "t"});
  // All five records share one value, so only the key can decide what is deleted. The last key is
  // entirely hex but one character short, which checks the length rule apart from the character
  // rule.
  for (const std::string key : {"0123456789abcdef01234567",    // identifier, lower case
                                "0123456789ABCDEF01234567",    // identifier, upper case
                                "000000000000000000000000",    // the zero identifier
                                "cc-masking",                  // legacy: a slug
                                "0123456789abcdef0123456"}) {  // legacy: 23 characters
    PutRaw(Bucket::kProcessorTemplates, key, value);
  }
  // Of the five keys, the slug and the 23-character key go. The second pass returns 0, so the
  // migration can be repeated without losing further records.
  EXPECT_EQ(migrator->MigrateLegacyKeys(), 2);
  EXPECT_EQ(migrator->MigrateLegacyKeys(), 0);
  // Keys sort by byte value: the all-zero key differs at the second character, and 'A' (0x41)
  // precedes 'a' (0x61) at the eleventh.
  EXPECT_EQ(Keys(Bucket::kProcessorTemplates),
            (std::vector<std::string>{"000000000000000000000000", "0123456789ABCDEF01234567",
                                      "0123456789abcdef01234567"}));

  // Seeding then lands the built-in template under its derived key.
  models::ProcessorTemplate t{.name = "Masking", .slug = "cc-masking"};
  tmpls.UpsertBySlug(ctx_, t);
  // The literal key pins the identifier derived from the slug "cc-masking". If the derivation
  // changed, seeding would add a second record beside the one in an existing file.
  EXPECT_FALSE(Raw(Bucket::kProcessorTemplates, "094e384e1864319c66a898a5").empty());
}

TEST_F(BoltSubstoreTest, UpsertByNameReplacesTheSmallerKeyOfTwoNamesakes) {
  auto& sources = store_->Sources();
  models::Source a{.id = ObjectID::FromHex("00000000000000000000000a"), .name = "Dup"};
  models::Source b{.id = ObjectID::FromHex("00000000000000000000000b"), .name = "Dup"};
  // The larger key is created first, so picking the smaller one cannot be explained by insertion
  // order.
  sources.Create(ctx_, b);
  sources.Create(ctx_, a);
  models::Source upsert{.name = "Dup", .receiverType = "otlp"};
  sources.UpsertByName(ctx_, upsert);
  // The upsert started with a zero identifier and received that of the replaced entry. The other
  // namesake stays untouched and the count stays at 2.
  EXPECT_EQ(upsert.id, a.id);
  EXPECT_EQ(sources.Get(ctx_, a.id.Hex()).receiverType, "otlp");
  EXPECT_EQ(sources.Get(ctx_, b.id.Hex()).receiverType, "");
  EXPECT_EQ(sources.List(ctx_).size(), 2u);
}

// A failing file makes the upserts and lookups fail; they never answer success or add a record.
TEST_F(BoltSubstoreTest, OperationsOnAClosedStoreFail) {
  models::Source s{.name = "Syslog"};
  store_->Sources().UpsertByName(ctx_, s);
  store_->Close(ctx_);
  models::Source again{.name = "Syslog"};
  EXPECT_EQ(CodeOf([&] { store_->Sources().UpsertByName(ctx_, again); }),
            Code::kFailedPrecondition);
  // UpsertByName assigns the identifier only from the result of a finished transaction, so a throw
  // leaves the caller's entry as it was.
  EXPECT_TRUE(again.id.IsZero());
  EXPECT_EQ(CodeOf([&] { store_->Users().GetByEmail(ctx_, "a@b.c"); }), Code::kFailedPrecondition);
  EXPECT_EQ(CodeOf([&] { store_->AuditLogs().List(ctx_, {}); }), Code::kFailedPrecondition);
  EXPECT_EQ(CodeOf([&] { store_->OTLPTokens().Verify(ctx_, "x"); }), Code::kFailedPrecondition);
}

TEST_F(BoltSubstoreTest, DamagedValuesAreSkippedByScansAndFailReadsByKey) {
  auto& tokens = store_->EnrollmentTokens();
  models::EnrollmentToken good;
  good.token = "raw-token";
  good.expiresAt = clock_->Now() + std::chrono::hours(1);
  tokens.Create(ctx_, good);
  std::string bad_id = "000000000000000000000001";
  PutRaw(Bucket::kEnrollmentTokens, bad_id, "{not json");
  EXPECT_EQ(tokens.List(ctx_).size(), 1u);
  EXPECT_EQ(tokens.FindByToken(ctx_, "raw-token").id, good.id);
  // The key exists but its value cannot be decoded, so the read reports an internal error, not a
  // missing record.
  EXPECT_EQ(CodeOf([&] { tokens.Get(ctx_, bad_id); }), Code::kInternal);
  EXPECT_EQ(CodeOf([&] { tokens.MarkUsed(ctx_, bad_id, "c"); }), Code::kInternal);

  PutRaw(Bucket::kRevokedCertificates, "ff", "{not json");
  // An unreadable revocation must raise an error: answering false would present a revoked
  // certificate as valid.
  EXPECT_EQ(CodeOf([&] { store_->RevokedCertificates().IsRevoked(ctx_, "ff"); }), Code::kInternal);
}

TEST_F(BoltSubstoreTest, KeyLayout) {
  // Enrollment tokens: the stored value holds the digest, never the issued text.
  models::EnrollmentToken et;
  et.token = "issued-secret";
  store_->EnrollmentTokens().Create(ctx_, et);
  std::string stored = Raw(Bucket::kEnrollmentTokens, et.id.Hex());
  // Create digests a copy, so et.token still holds the issued text while the file has only its
  // digest.
  EXPECT_EQ(stored.find("issued-secret"), std::string::npos);
  EXPECT_NE(stored.find(Sha256Hex("issued-secret")), std::string::npos);

  // Roles under their slug.
  models::Role role{.slug = "viewer"};
  store_->Roles().Create(ctx_, role);
  EXPECT_EQ(Keys(Bucket::kRoles), std::vector<std::string>{"viewer"});

  // Audit entries under createdAt + "_" + id.
  models::AuditLog entry{.action = "login"};
  store_->AuditLogs().Create(ctx_, entry);
  // createdAt was left unset, so the time in the key comes from the fixture's clock.
  EXPECT_EQ(Keys(Bucket::kAuditLogs),
            std::vector<std::string>{"2025-06-01T12:00:00Z_" + entry.id.Hex()});

  // Git settings under "singleton"; the empty tenant's canvas under one fixed key.
  models::GitSettingsDoc gs{.branch = "main"};
  store_->GitSettings().Upsert(ctx_, gs);
  EXPECT_EQ(Keys(Bucket::kGitSettings), std::vector<std::string>{"singleton"});
  models::RoutingCanvasDoc canvas;
  store_->RoutingCanvases().Upsert(ctx_, canvas);
  // The repeated upsert must replace the first record, leaving one key.
  store_->RoutingCanvases().Upsert(ctx_, canvas);
  EXPECT_EQ(Keys(Bucket::kRoutingCanvases).size(), 1u);
  EXPECT_FALSE(canvas.id.IsZero());
  EXPECT_EQ(store_->RoutingCanvases().Get(ctx_, "").id, canvas.id);

  // Pipeline snapshots under pipeline + createdAt + id; alert rules under pipeline + id.
  ObjectID pipeline = ObjectID::FromHex("aaaaaaaaaaaaaaaaaaaaaaaa");
  models::PipelineVersion pv{.pipelineId = pipeline, .version = 1};
  store_->PipelineVersions().Create(ctx_, pv);
  EXPECT_EQ(Keys(Bucket::kPipelineVersions),
            std::vector<std::string>{pipeline.Hex() + "_2025-06-01T12:00:00Z_" + pv.id.Hex()});
  std::vector<models::AlertRule> rules = {{.name = "r"}};
  store_->AlertRules().ReplaceForPipeline(ctx_, pipeline.Hex(), rules);
  // ReplaceForPipeline writes the generated identifier back into the caller's vector; the expected
  // key depends on that.
  EXPECT_EQ(Keys(Bucket::kAlertRules),
            std::vector<std::string>{pipeline.Hex() + "/" + rules[0].id.Hex()});
}

TEST_F(BoltSubstoreTest, AlertRulesOfOnePipelineNeverLeakIntoAnother) {
  auto& rules = store_->AlertRules();
  std::vector<models::AlertRule> a = {{.name = "a", .enabled = true}};
  std::vector<models::AlertRule> ab = {{.name = "ab", .enabled = true}};
  // "p" is a prefix of "pp", but the separator ends the pipeline part of the key: "p/" does not
  // match "pp/".
  rules.ReplaceForPipeline(ctx_, "p", a);
  rules.ReplaceForPipeline(ctx_, "pp", ab);
  ASSERT_EQ(rules.FindByPipeline(ctx_, "p").size(), 1u);
  EXPECT_EQ(rules.FindByPipeline(ctx_, "p")[0].name, "a");
  std::vector<models::AlertRule> none;
  // An empty list removes the rules of "p" and must leave those of "pp" alone.
  rules.ReplaceForPipeline(ctx_, "p", none);
  EXPECT_EQ(rules.FindByPipeline(ctx_, "pp").size(), 1u);
  // With a slash in the pipeline, keys starting "p/q/" would also fall under the prefix "p/".
  // Writes therefore reject such a name, while lookups just find nothing.
  for (const std::string bad : {"", "p/q"}) {
    EXPECT_EQ(CodeOf([&] { rules.ReplaceForPipeline(ctx_, bad, none); }), Code::kInvalidArgument);
    EXPECT_TRUE(rules.FindByPipeline(ctx_, bad).empty());
  }
  // A rule written by an older file under any other key still counts for FindAllEnabled.
  PutRaw(Bucket::kAlertRules, "legacy",
         models::ToJsonText(models::AlertRule{.name = "old", .enabled = true}));
  // The two are "ab" and the planted "old"; rule "a" went with the empty replacement.
  EXPECT_EQ(rules.FindAllEnabled(ctx_).size(), 2u);
}

TEST_F(BoltSubstoreTest, CARootsActiveIsTheSmallerKey) {
  auto& cas = store_->CACertificates();
  models::CACertificate b{
      .id = ObjectID::FromHex("00000000000000000000000b"), .serialNumber = "b", .isActive = true};
  models::CACertificate a{
      .id = ObjectID::FromHex("00000000000000000000000a"), .serialNumber = "a", .isActive = true};
  cas.Create(ctx_, b);
  cas.Create(ctx_, a);
  EXPECT_EQ(cas.FindActive(ctx_).serialNumber, "a");
  // Equal creation times: FindLatest takes the smaller key.
  EXPECT_EQ(cas.FindLatest(ctx_).serialNumber, "a");
  // Moving the clock makes the deactivation time differ from the creation time, so the updatedAt
  // check below proves a new stamp.
  clock_->Advance(std::chrono::minutes(1));
  cas.DeactivateAll(ctx_);
  // Checks the root that FindActive did not return, which shows that deactivation goes beyond the
  // first active match.
  auto raw = nlohmann::json::parse(Raw(Bucket::kCACertificates, b.id.Hex()));
  EXPECT_EQ(raw["isActive"], false);
  EXPECT_EQ(raw["updatedAt"], "2025-06-01T12:01:00Z");
}

}  // namespace
}  // namespace dovretan::store::bolt
