// The MongoDB store's frame on the MongoDB-wire test server: transactions on a standalone
// server, what the official Node driver reads back, time limits, the close gate and the
// driver's own log lines.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <mutex>
#include <set>

#include "common/testing.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/mongo/data_store.h"
#include "server/internal/store/mongo/operation.h"
#include "server/internal/store/mongo/testing/test_mongo.h"

namespace dovretan::store::mongo {
namespace {

using dovretan::testing::CodeOf;

// Log records written while it lives, as parsed JSON lines.
class LogCapture {
 public:
  LogCapture() {
    logging::Init("production", "debug");
    logging::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    });
  }
  ~LogCapture() { logging::SetSinkForTest(nullptr); }
  std::vector<nlohmann::json> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view msg) {
    int n = 0;
    for (const auto& l : Lines()) n += l.value("msg", "") == msg;
    return n;
  }
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l.dump() + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;  // guarded by mu_
};

class MongoStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DOVRETAN_REQUIRE_TEST_MONGO(uri_);
    db_ = testmongo::FreshDatabase("frame");
  }
  void TearDown() override {
    if (store_) store_->Close(ctx_);
    if (uri_.empty()) return;
    mongoc_client_t* client = mongoc_client_new(uri_.c_str());
    mongoc_database_t* db = mongoc_client_get_database(client, db_.c_str());
    mongoc_database_drop_with_opts(db, nullptr, nullptr);
    mongoc_database_destroy(db);
    mongoc_client_destroy(client);
  }
  void Open(std::vector<MongoOption> options = {}) {
    store_ = OpenMongoDataStore(ctx_, uri_ + db_, options);
  }
  nlohmann::json Read(const std::vector<std::string>& args) {
    return testmongo::Reader(DOVRETAN_SOURCE_DIR, uri_, db_, args);
  }

  Context ctx_ = Context::Background();
  std::string uri_;
  std::string db_;
  std::unique_ptr<MongoDataStore> store_;
};

models::Collector NewCollector(const std::string& id) {
  models::Collector c;
  c.collectorId = id;
  c.name = "n-" + id;
  return c;
}

// The test server is a standalone: the function runs once, outside a transaction, and the
// warning is logged once for the whole process; a nested call joins; errors come back as
// thrown.
TEST_F(MongoStoreTest, StandaloneTransactionsRunOnceAndWarnOnce) {
  LogCapture logs;
  Open();
  int runs = 0, inner = 0;
  for (const char* id : {"t1", "t2"}) {
    store_->RunInTransaction(ctx_, [&](const Context& c) {
      ++runs;
      auto collector = NewCollector(id);
      store_->Collectors().Create(c, collector);
      store_->RunInTransaction(c, [&](const Context&) { ++inner; });
    });
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(inner, 2);
  EXPECT_EQ(store_->Collectors().Count(ctx_, {}), 2);
  EXPECT_EQ(CodeOf([&] {
              store_->RunInTransaction(ctx_, [](const Context&) { throw Error::Conflict("x"); });
            }),
            Code::kConflict);
  EXPECT_EQ(logs.Count(kStandaloneWarning), 1) << logs.All();
}

// What the store wrote, as the official Node driver reads it: BSON types of the record's
// fields, the text _id of the git settings and their sealed secrets.
TEST_F(MongoStoreTest, TheNodeDriverReadsTheStoredTypesAndSealedSecrets) {
  Open({WithMongoSecretKey(std::string(32, 'k'))});
  models::Collector c = NewCollector("c1");
  c.lastSeenAt = Time::ParseRFC3339("2025-03-01T10:15:30.25Z");
  c.metrics.cpuPercent = 12.5;
  c.metrics.restartCount = 3;
  c.metrics.configVersion = 7;
  c.tags = std::vector<std::string>{"a"};
  store_->Collectors().Create(ctx_, c);
  models::GitSettingsDoc git{.repoUrl = "https://example.com/r.git", .authToken = "ghp_plain"};
  store_->GitSettings().Upsert(ctx_, git);

  auto docs = Read({"docs", "collectors"});
  ASSERT_EQ(docs.size(), 1u);
  const auto& d = docs[0];
  EXPECT_EQ(d["_id"]["type"], "objectId");
  EXPECT_EQ(d["_id"]["value"]["$oid"], c.id.Hex());
  EXPECT_EQ(d["collectorId"]["type"], "string");
  EXPECT_EQ(d["lastSeenAt"]["type"], "date");
  EXPECT_EQ(d["lastSeenAt"]["value"]["$date"], "2025-03-01T10:15:30.250Z");
  EXPECT_EQ(d["createdAt"]["type"], "date");  // the zero time, year 1
  EXPECT_EQ(d["tags"]["type"], "array");
  EXPECT_EQ(d["deregistered"]["type"], "bool");
  EXPECT_EQ(d["metrics"]["fields"]["cpuPercent"]["type"], "double");
  // The test server keeps numbers as JavaScript numbers: an int64 that fits comes back as an
  // int32 (mongod keeps the int64). The store reads numbers of any width.
  EXPECT_TRUE(d["metrics"]["fields"]["restartCount"]["type"] == "long" ||
              d["metrics"]["fields"]["restartCount"]["type"] == "int")
      << d["metrics"];
  EXPECT_EQ(store_->Collectors().Get(ctx_, "c1").metrics.restartCount, 3);
  EXPECT_EQ(d["metrics"]["fields"]["configVersion"]["type"], "int");
  EXPECT_FALSE(d.contains("certSerialNumber"));  // left out while empty
  EXPECT_TRUE(store_->Collectors().Get(ctx_, "c1").createdAt.IsZero());

  auto settings = Read({"docs", "gitsettings"});
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0]["_id"]["value"], "singleton");
  const std::string sealed = settings[0]["authToken"]["value"];
  EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u) << sealed;
  EXPECT_EQ(sealed.find("ghp_plain"), std::string::npos);
  EXPECT_FALSE(settings[0].contains("webhookSecret"));  // empty secrets stay out
  EXPECT_EQ(store_->GitSettings().Get(ctx_).authToken, "ghp_plain");
  EXPECT_TRUE(store_->GitSettings().Get(ctx_).id.IsZero());
}

// A start without index errors says so; the audit TTL follows the retention of the latest
// start, the other TTLs stay as they are.
TEST_F(MongoStoreTest, EveryStartRemakesTheAuditTTLFromTheRetention) {
  LogCapture logs;
  Open({WithMongoAuditLogRetention(std::chrono::hours(24 * 30))});
  EXPECT_EQ(logs.Count("MongoDB indexes ensured"), 1) << logs.All();
  EXPECT_EQ(logs.Count("Failed to create some indexes"), 0) << logs.All();
  store_->Close(ctx_);
  Open({WithMongoAuditLogRetention(std::chrono::hours(24 * 60)),
        WithMongoAuditLogRetention(Duration::zero())});  // zero keeps what was set
  auto ttl = [&](const std::string& collection) {
    const nlohmann::json indexes = Read({"indexes", collection});
    for (const auto& index : indexes[collection]) {
      if (index.contains("expireAfterSeconds")) return index["expireAfterSeconds"].get<int>();
    }
    return -1;
  };
  EXPECT_EQ(ttl("auditlogs"), 5184000);
  EXPECT_EQ(ttl("collectorevents"), 2592000);
  EXPECT_EQ(ttl("enrollmenttokens"), 0);
  EXPECT_EQ(logs.Count("MongoDB indexes ensured"), 2) << logs.All();
}

// A context past its deadline fails before any call, a deadline reaches the server as
// maxTimeMS, and a closed store refuses every call.
TEST_F(MongoStoreTest, DeadlinesAndTheCloseGate) {
  Open();
  const Context expired = ctx_.WithTimeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(CodeOf([&] { store_->Collectors().Get(expired, "c1"); }), Code::kDeadlineExceeded);
  EXPECT_EQ(
      CodeOf([&] { store_->Collectors().Get(ctx_.WithTimeout(std::chrono::seconds(5)), "c1"); }),
      Code::kNotFound);
  {
    // The time left becomes the command's maxTimeMS; without a deadline there is none.
    Op timed(store_->mongo(), ctx_.WithTimeout(std::chrono::seconds(5)), "collectors");
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, timed.opts(), "maxTimeMS"));
    EXPECT_GT(bson_iter_as_int64(&it), 4000);
    EXPECT_LE(bson_iter_as_int64(&it), 5000);
    Op untimed(store_->mongo(), ctx_, "collectors");
    EXPECT_FALSE(bson_iter_init_find(&it, untimed.opts(), "maxTimeMS"));
  }
  store_->Close(ctx_);
  EXPECT_EQ(CodeOf([&] { store_->Ping(ctx_); }), Code::kFailedPrecondition);
  EXPECT_EQ(CodeOf([&] { store_->Collectors().Get(ctx_, "c1"); }), Code::kFailedPrecondition);
  store_->Close(ctx_);  // a second Close does nothing
}

// libmongoc's warnings reach the server's logger, and neither they nor the error of a failed
// start show the URI's password.
TEST(MongoStartTest, DriverLinesAndErrorsNeverShowThePassword) {
  LogCapture logs;
  const std::string uri = "mongodb://fleet:s3cr3t%2Fpw@127.0.0.1:1/db?bogusOption=1";
  std::string error;
  try {
    NewMongo(Context::Background(), uri);
  } catch (const Error& e) {
    error = e.what();
    EXPECT_EQ(e.code(), Code::kUnavailable) << error;
  }
  EXPECT_EQ(error.rfind("pinging MongoDB: ", 0), 0u) << error;
  bool driver_warning = false;
  for (const auto& line : logs.Lines()) {
    driver_warning |= line.value("source", "") == "libmongoc" && line.value("level", "") == "WARN";
  }
  EXPECT_TRUE(driver_warning) << logs.All();
  for (const std::string& text : {error, logs.All()}) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }

  try {
    NewMongo(Context::Background(), "mongodb://fleet:s3cr3t@/");
    ADD_FAILURE() << "a malformed URI was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kInvalidArgument);
    EXPECT_EQ(std::string(e.what()).rfind("connecting to MongoDB: ", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace dovretan::store::mongo

namespace dovretan::store::mongo {
namespace {

// A throughput batch is one unordered insert: a sample that cannot be stored (its _id is taken)
// fails the call, and the samples after it are stored all the same.
TEST_F(MongoStoreTest, ThroughputBatchesAreUnorderedInserts) {
  Open();
  auto sample = [](const std::string& key) {
    models::ComponentThroughput s;
    s.collectorId = "c1";
    s.componentKey = key;
    s.componentType = "receiver";
    s.recordsPerSec = 1;
    return s;
  };
  std::vector<models::ComponentThroughput> first{sample("receiver/a")};
  store_->ComponentThroughput().InsertBatch(ctx_, first);
  std::vector<models::ComponentThroughput> batch{sample("receiver/b"), sample("receiver/c"),
                                                 sample("receiver/d")};
  batch[1].id = first[0].id;
  EXPECT_THROW(store_->ComponentThroughput().InsertBatch(ctx_, batch), Error);
  std::set<std::string> keys;
  for (const auto& s : store_->ComponentThroughput().FindByCollector(ctx_, {.collectorId = "c1"})) {
    keys.insert(s.componentKey);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"receiver/a", "receiver/b", "receiver/d"}));
}

}  // namespace
}  // namespace dovretan::store::mongo
