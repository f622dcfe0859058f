// The document codec and the connection-string helpers, without a server.
#include "server/internal/store/mongo/bson_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/testing.h"
#include "server/internal/models/models.h"
#include "server/internal/store/mongo/mongo_store.h"

// bson_t is an over-aligned type; its alignment does not matter for the pointers here.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace dovretan::store::mongo {
namespace {

using dovretan::testing::CodeOf;

// The BSON type of key in doc, as libbson names it (nested keys with ".").
bson_type_t TypeAt(const bson_t* doc, const char* dotted) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &found)) {
    return BSON_TYPE_EOD;
  }
  return bson_iter_type(&found);
}

TEST(BsonCodecTest, RecordsRoundTripWithTheirBsonTypes) {
  models::Collector c;
  c.id = ObjectID::New();
  c.collectorId = "c1";
  c.name = "n";
  c.lastSeenAt = Time::ParseRFC3339("2025-03-01T10:15:30.123456Z");
  c.metrics.cpuPercent = 12.5;
  c.metrics.restartCount = 3;
  c.metrics.configVersion = 7;
  c.deregistered = true;
  // createdAt stays the zero time; tags stay absent (null), processors empty but present.
  c.processors = std::vector<models::ProcessorRef>{};

  Bson doc;
  bsoncodec::Encode(c, doc.get());
  EXPECT_EQ(TypeAt(doc.get(), "_id"), BSON_TYPE_OID);
  EXPECT_EQ(TypeAt(doc.get(), "lastSeenAt"), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(TypeAt(doc.get(), "createdAt"), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(TypeAt(doc.get(), "tags"), BSON_TYPE_NULL);
  EXPECT_EQ(TypeAt(doc.get(), "processors"), BSON_TYPE_ARRAY);
  EXPECT_EQ(TypeAt(doc.get(), "metrics.restartCount"), BSON_TYPE_INT64);
  EXPECT_EQ(TypeAt(doc.get(), "metrics.configVersion"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeAt(doc.get(), "metrics.cpuPercent"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(TypeAt(doc.get(), "certSerialNumber"), BSON_TYPE_EOD);  // omitted while empty
  EXPECT_EQ(TypeAt(doc.get(), "metrics.diskUsageMb"), BSON_TYPE_EOD);

  auto back = bsoncodec::Decode<models::Collector>(doc.get());
  models::Collector want = c;
  want.lastSeenAt = Time::ParseRFC3339("2025-03-01T10:15:30.123Z");  // milliseconds
  EXPECT_EQ(models::ToJsonText(back), models::ToJsonText(want));
  EXPECT_TRUE(back.createdAt.IsZero());
  EXPECT_FALSE(back.tags.has_value());

  models::Collector zero_id = c;
  zero_id.id = ObjectID();
  Bson without;
  bsoncodec::Encode(zero_id, without.get());
  EXPECT_EQ(TypeAt(without.get(), "_id"), BSON_TYPE_EOD);
}

TEST(BsonCodecTest, NumbersOfAnyWidthAndTheirLimits) {
  struct Row {
    const char* what;
    std::function<void(bson_t*)> append;  // appends "restartCount" (int64 member) and
                                          // "cpuPercent" (double member)
    bool ok;
    int64_t restarts;
    double cpu;
  } rows[] = {
      {"int32 into both",
       [](bson_t* d) {
         BSON_APPEND_INT32(d, "restartCount", 4);
         BSON_APPEND_INT32(d, "cpuPercent", 5);
       },
       true, 4, 5},
      {"int64 and double",
       [](bson_t* d) {
         BSON_APPEND_INT64(d, "restartCount", int64_t{1} << 40);
         BSON_APPEND_DOUBLE(d, "cpuPercent", 1.5);
       },
       true, int64_t{1} << 40, 1.5},
      {"an integral double into an integer",
       [](bson_t* d) { BSON_APPEND_DOUBLE(d, "restartCount", 3.0); }, true, 3, 0},
      {"a fraction into an integer", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "restartCount", 3.5); },
       false, 0, 0},
      {"2^63 into an integer", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "restartCount", 9.3e18); },
       false, 0, 0},
      {"text into a number", [](bson_t* d) { BSON_APPEND_UTF8(d, "cpuPercent", "high"); }, false, 0,
       0},
      {"null leaves the value", [](bson_t* d) { BSON_APPEND_NULL(d, "cpuPercent"); }, true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bson doc;
    row.append(doc.get());
    models::CollectorMetrics m;
    if (!row.ok) {
      EXPECT_EQ(CodeOf([&] { bsoncodec::Decode(doc.get(), m); }), Code::kInternal);
      continue;
    }
    bsoncodec::Decode(doc.get(), m);
    EXPECT_EQ(m.restartCount, row.restarts);
    EXPECT_EQ(m.cpuPercent, row.cpu);
  }
  // An int64 beyond the 32-bit member's range is refused.
  Bson wide;
  BSON_APPEND_INT64(wide.get(), "configVersion", int64_t{1} << 33);
  models::CollectorMetrics m;
  EXPECT_EQ(CodeOf([&] { bsoncodec::Decode(wide.get(), m); }), Code::kInternal);
}

TEST(BsonCodecTest, FreeFormMapsNest) {
  models::CollectorEvent e;
  e.metadata = nlohmann::json{{"n", 1}, {"list", {1, "two", nullptr}}, {"obj", {{"f", 2.5}}}};
  Bson doc;
  bsoncodec::Encode(e, doc.get());
  EXPECT_EQ(TypeAt(doc.get(), "metadata.obj"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(TypeAt(doc.get(), "metadata.list"), BSON_TYPE_ARRAY);
  EXPECT_EQ(bsoncodec::Decode<models::CollectorEvent>(doc.get()).metadata, e.metadata);
}

TEST(ConnectionStringTest, DatabaseNameFromTheURI) {
  struct Row {
    const char* uri;
    const char* db;
  } rows[] = {
      {"mongodb://localhost:27017", "pelistrand"},
      {"mongodb://localhost:27017/", "pelistrand"},
      {"mongodb://localhost:27017/?replicaSet=rs0", "pelistrand"},
      {"mongodb://h1:1,h2:2/fleet?w=majority", "fleet"},
      {"h1:1/fleet", "fleet"},
      {"mongodb://user:pa/ss@word@host/db1", "db1"},
      {"mongodb+srv://u:p@cluster.example.net/prod?authSource=admin", "prod"},
      {"mongodb://u:p%2Fq@host", "pelistrand"},
  };
  for (const Row& row : rows) EXPECT_EQ(ExtractDBName(row.uri), row.db) << row.uri;

  EXPECT_EQ(URISecrets("mongodb://host/db"), std::vector<std::string>{});
  EXPECT_EQ(URISecrets("mongodb://user@host/db"), std::vector<std::string>{});
  EXPECT_EQ(URISecrets("mongodb://user:s%40cret@host/db"),
            (std::vector<std::string>{"s%40cret", "s@cret"}));
}

TEST(IndexTableTest, NamesAndTheAuditRetention) {
  EXPECT_EQ(IndexName({{"collectorId", 1}, {"createdAt", -1}}), "collectorId_1_createdAt_-1");
  auto ttl_of = [](Duration retention) {
    for (const IndexSpec& spec : IndexTable(retention)) {
      if (spec.label == "auditlogs TTL index") return spec.expireAfterSeconds.value_or(-1);
    }
    return -2;
  };
  EXPECT_EQ(ttl_of(std::chrono::hours(24 * 365)), 31536000);
  EXPECT_EQ(ttl_of(kDefaultAuditLogRetention), 7776000);
  EXPECT_EQ(ttl_of(std::chrono::hours(24) * 100000), 2147483647);
  // One index per name and collection.
  std::set<std::string> seen;
  for (const IndexSpec& spec : IndexTable(kDefaultAuditLogRetention)) {
    EXPECT_TRUE(seen.insert(std::string(spec.collection) + "." + IndexName(spec.keys)).second)
        << spec.label;
  }
}

}  // namespace
}  // namespace dovretan::store::mongo
