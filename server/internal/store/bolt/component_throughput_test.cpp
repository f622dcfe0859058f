#include <gtest/gtest.h>

#include <limits>

#include "server/internal/store/bolt/store_fixture_test.h"
#include "server/internal/store/bolt/throughput_index.h"

namespace dovretan::store::bolt {
namespace {

class ThroughputBucketsTest : public BoltStoreTest {
 protected:
  static models::ComponentThroughput Sample(const std::string& collector, const std::string& key,
                                            Time at, double rps) {
    models::ComponentThroughput s;
    s.collectorId = collector;
    s.componentKey = key;
    s.componentType = "processor";
    s.recordsPerSec = rps;
    s.bytesPerSec = rps * 2;
    s.incomingPerSec = rps + 1;
    s.errorsPerSec = rps / 4;
    s.timestamp = at;
    return s;
  }

  bool IndexUsable() {
    return store_->db().View([](const Txn& t) { return ThroughputIndexUsable(t); });
  }
  // Removes every index entry, leaving the rows as a store made before the index holds them.
  void DropIndex() {
    store_->db().Update([](WriteTxn& t) {
      std::vector<std::string> keys;
      t.Scan(Bucket::kComponentThroughputIndex, [&](std::string_view k, std::string_view) {
        keys.emplace_back(k);
        return true;
      });
      for (const auto& k : keys) t.Delete(Bucket::kComponentThroughputIndex, k);
    });
  }
  // The answers of a set of series reads of c1 (batched and per key, several windows).
  using Answers = std::vector<std::map<std::string, std::vector<ThroughputBucket>>>;
  Answers ReadAll() {
    auto& tp = store_->ComponentThroughput();
    const std::vector<std::string> keys = {"a", "b", "a/b|c", "missing"};
    const Time now = clock_->Now();
    Answers out;
    for (Time since : {Time(), now - std::chrono::seconds(300), now}) {
      for (int64_t width : {0, 60, 86400}) {
        out.push_back(tp.TimeBucketsByKeys(ctx_, "c1", keys, since, width));
        std::map<std::string, std::vector<ThroughputBucket>> one;
        for (const auto& key : keys) one[key] = tp.TimeBuckets(ctx_, "c1", key, since, width);
        out.push_back(std::move(one));
      }
    }
    return out;
  }
  static void ExpectSameAnswers(const Answers& got, const Answers& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].size(), want[i].size()) << what << " read " << i;
      for (const auto& [key, buckets] : want[i]) {
        ExpectSame(got[i].at(key), buckets, what + " read " + std::to_string(i) + " " + key);
      }
    }
  }

  // Samples of c1 for components a, b and "a/b|c" every 7 s over 10 minutes (values vary per
  // sample), plus samples of collectors whose ids share c1's beginning.
  void Fill() {
    const Time now = clock_->Now();
    std::vector<models::ComponentThroughput> batch;
    auto add = [&](const std::string& collector, const std::string& key, int i, double extra) {
      models::ComponentThroughput s;
      s.collectorId = collector;
      s.componentKey = key;
      s.componentType = "processor";
      s.recordsPerSec = i * 1.5 + static_cast<double>(key.size()) + extra;
      s.bytesPerSec = i * 10.0;
      s.incomingPerSec = i % 7;
      s.errorsPerSec = i % 3;
      s.timestamp = now - std::chrono::seconds(7 * i);
      batch.push_back(s);
    };
    for (int i = 0; i < 90; ++i) {
      for (const char* key : {"a", "b", "a/b|c"}) add("c1", key, i, 0);
      add("c10", "a", i, 1000);
      add("c1|00000000000000000001", "a", i, 1000);
    }
    Write(batch);
  }

  // Writes samples as JSON rows (json_, as earlier builds wrote them) or through InsertBatch.
  void Write(std::vector<models::ComponentThroughput>& batch) {
    if (json_) {
      InsertJsonThroughputRowsForTest(store_->db(), batch);
    } else {
      store_->ComponentThroughput().InsertBatch(ctx_, batch);
    }
  }
  bool json_ = true;
  void ByKeysEqualsOneReadPerKey();

  static void ExpectSame(const std::vector<ThroughputBucket>& got,
                         const std::vector<ThroughputBucket>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].timestamp, want[i].timestamp) << what << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].recordsPerSec, want[i].recordsPerSec) << what << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].bytesPerSec, want[i].bytesPerSec) << what << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].incomingPerSec, want[i].incomingPerSec) << what << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].errorsPerSec, want[i].errorsPerSec) << what << " #" << i;
    }
  }
};

// Every JSON row gets its index entry in the same transaction: the index is complete and a read
// of one component finds exactly its entries.
TEST_F(ThroughputBucketsTest, JsonRowsHaveTheirIndex) {
  Fill();
  EXPECT_EQ(Count(Bucket::kComponentThroughput), 450u);
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 450u);
  EXPECT_TRUE(IndexUsable());
  size_t a_entries = store_->db().View([](const Txn& t) {
    size_t n = 0;
    ThroughputPoint p;
    std::string prefix = ThroughputIndexPrefix("c1", "a");
    t.ScanPrefix(Bucket::kComponentThroughputIndex, prefix,
                 [&](std::string_view k, std::string_view v) {
                   EXPECT_TRUE(ReadIndexEntry(k, v, prefix.size(), p));
                   ++n;
                   return true;
                 });
    return n;
  });
  EXPECT_EQ(a_entries, 90u);

  // A sample stored again under the same key replaces its entry: the newer rates are read.
  const Time at = clock_->Now() - std::chrono::seconds(7);
  std::vector<models::ComponentThroughput> again = {Sample("c1", "a", at, 1e6)};
  Write(again);
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 450u);
  auto got = store_->ComponentThroughput().TimeBuckets(ctx_, "c1", "a", at, 1);
  ASSERT_EQ(got.size(), 2u);  // at and now
  EXPECT_DOUBLE_EQ(got[0].recordsPerSec, 1e6);

  // A sample of the same collector, component and time written now replaces the JSON row and
  // its entry.
  again = {Sample("c1", "a", at, 2e6)};
  store_->ComponentThroughput().InsertBatch(ctx_, again);
  EXPECT_EQ(Count(Bucket::kComponentThroughput), 449u);
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 449u);
  EXPECT_EQ(Count(Bucket::kComponentThroughputBlocks), 1u);
  got = store_->ComponentThroughput().TimeBuckets(ctx_, "c1", "a", at, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].timestamp, at);
  EXPECT_DOUBLE_EQ(got[0].recordsPerSec, 2e6);
  EXPECT_DOUBLE_EQ(got[0].errorsPerSec, 2e6 / 4);
  EXPECT_EQ(store_->ComponentThroughput().FindByCollector(ctx_, {.collectorId = "c1"}).size(),
            270u);
}

// Two samples of different collectors whose row keys coincide (ids holding "|" and digits): the
// second row replaces the first and takes the place of its entry, so the index never answers a
// row that is gone.
TEST_F(ThroughputBucketsTest, ReplacedRowOfAnotherSampleLeavesTheIndex) {
  const Time t1 = clock_->Now() - std::chrono::seconds(20);
  const Time t2 = clock_->Now() - std::chrono::seconds(10);
  auto first = Sample("c", ThroughputKeyNanos(t2) + "|k", t1, 5);
  auto second = Sample("c|" + ThroughputKeyNanos(t1), "k", t2, 9);
  ASSERT_EQ(ThroughputRowKey(first), ThroughputRowKey(second));
  auto& tp = store_->ComponentThroughput();
  std::vector<models::ComponentThroughput> batch = {first};
  Write(batch);
  ASSERT_EQ(tp.TimeBuckets(ctx_, "c", first.componentKey, Time(), 60).size(), 1u);
  batch = {second};
  Write(batch);
  EXPECT_EQ(Count(Bucket::kComponentThroughput), 1u);
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 1u);
  EXPECT_TRUE(tp.TimeBuckets(ctx_, "c", first.componentKey, Time(), 60).empty());
  auto got = tp.TimeBuckets(ctx_, second.collectorId, "k", Time(), 60);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].recordsPerSec, 9);
}

// Collector ids and component keys that begin with another one's: each read answers only its own
// samples, through the index and through the rows alike.
TEST_F(ThroughputBucketsTest, PrefixIdsDoNotLeak) {
  const Time at = clock_->Now() - std::chrono::seconds(30);
  std::vector<models::ComponentThroughput> batch = {
      Sample("c1", "a", at, 1),     Sample("c10", "a", at, 10),   Sample("c1|", "a", at, 100),
      Sample("c1", "ab", at, 1000), Sample("c1", "a|b", at, 1e4), Sample("c", "1a", at, 1e5),
  };
  struct Case {
    std::string collector, key;
    double rps;
  };
  const Case cases[] = {{"c1", "a", 1},     {"c10", "a", 10},   {"c1|", "a", 100},
                        {"c1", "ab", 1000}, {"c1", "a|b", 1e4}, {"c", "1a", 1e5}};
  for (const char* how : {"blocks", "index", "rows"}) {
    if (how == std::string("blocks")) {
      store_->ComponentThroughput().InsertBatch(ctx_, batch);
    } else if (how == std::string("index")) {
      Fresh();
      Write(batch);
    } else {
      DropIndex();
    }
    ASSERT_EQ(IndexUsable(), how != std::string("rows"));
    for (const Case& c : cases) {
      const std::string what = c.collector + " " + c.key + " (" + how + ")";
      auto rows = store_->ComponentThroughput().FindByCollector(ctx_, {.collectorId = c.collector});
      ASSERT_EQ(rows.size(), c.collector == "c1" ? 3u : 1u) << what;
      auto by_keys =
          store_->ComponentThroughput().TimeBucketsByKeys(ctx_, c.collector, {c.key}, Time(), 60);
      ASSERT_EQ(by_keys.at(c.key).size(), 1u) << what;
      EXPECT_DOUBLE_EQ(by_keys.at(c.key)[0].recordsPerSec, c.rps) << what;
      auto one = store_->ComponentThroughput().TimeBuckets(ctx_, c.collector, c.key, Time(), 60);
      ASSERT_EQ(one.size(), 1u) << what;
      EXPECT_DOUBLE_EQ(one[0].recordsPerSec, c.rps) << what;
    }
  }
}

// A store whose rows have no index entries (made before the index, or written to by an older
// build) is read from its rows with the same answers, and opening it rebuilds the index.
TEST_F(ThroughputBucketsTest, StoreWithoutIndexReadsRowsThenRebuilds) {
  Fill();
  const Answers want = ReadAll();
  DropIndex();
  EXPECT_FALSE(IndexUsable());
  ExpectSameAnswers(ReadAll(), want, "without index");

  Reopen();
  EXPECT_TRUE(IndexUsable());
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 450u);
  ExpectSameAnswers(ReadAll(), want, "rebuilt");

  // A row written without its entry (as an older build writes it) is not missed: the read goes
  // to the rows while the counts differ. Rows the store did not write (a value that is not a
  // sample, a key that is not its sample's) get placeholder entries at the rebuild.
  const Time at = clock_->Now() - std::chrono::seconds(1);
  auto extra = Sample("c1", "a", at, 5e5);
  store_->db().Update([&](WriteTxn& t) {
    PutRecord(t, Bucket::kComponentThroughput, ThroughputRowKey(extra), extra);
    t.Put(Bucket::kComponentThroughput, "c1|garbage", "not json");
    PutRecord(t, Bucket::kComponentThroughput, "c1|00000000000000000001|b", extra);
  });
  EXPECT_FALSE(IndexUsable());
  auto got = store_->ComponentThroughput().TimeBuckets(ctx_, "c1", "a", at, 1);
  ASSERT_EQ(got.size(), 2u);  // at and now
  EXPECT_EQ(got[0].timestamp, at);
  EXPECT_DOUBLE_EQ(got[0].recordsPerSec, 5e5);
  Reopen();
  EXPECT_TRUE(IndexUsable());
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 453u);
  EXPECT_EQ(store_->ComponentThroughput().TimeBuckets(ctx_, "c1", "a", at, 1)[0].recordsPerSec,
            5e5);
}

// The rebuild works in chunks: stale entries go, every row gets its entry once.
TEST_F(ThroughputBucketsTest, RebuildInChunks) {
  Fill();
  const Answers want = ReadAll();
  store_->db().Update([](WriteTxn& t) {
    for (int i = 0; i < 20; ++i) {
      t.Put(Bucket::kComponentThroughputIndex,
            ThroughputIndexPrefix("c1", "stale" + std::to_string(i)), "x");
    }
  });
  EXPECT_FALSE(IndexUsable());
  EXPECT_EQ(RebuildThroughputIndexIfNeeded(store_->db(), 7), 450u);
  EXPECT_TRUE(IndexUsable());
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 450u);
  ExpectSameAnswers(ReadAll(), want, "rebuilt in chunks");
  EXPECT_EQ(RebuildThroughputIndexIfNeeded(store_->db(), 7), 0u);
}

// The expiry sweep removes a row's index entry with the row; the index stays complete.
TEST_F(ThroughputBucketsTest, ExpiryRemovesIndexEntries) {
  const Time now = clock_->Now();
  std::vector<models::ComponentThroughput> batch;
  for (int i = 0; i < 10; ++i) {
    batch.push_back(Sample("c1", "a", now - std::chrono::hours(30) + std::chrono::minutes(i), 1));
    batch.push_back(Sample("c1", "a", now - std::chrono::minutes(i), 2));
  }
  Write(batch);
  // A row that is not a sample never expires and keeps its placeholder entry.
  store_->db().Update([](WriteTxn& t) { t.Put(Bucket::kComponentThroughput, "zz", "not json"); });
  Reopen();
  ASSERT_EQ(Count(Bucket::kComponentThroughputIndex), 21u);
  EXPECT_EQ(store_->RunExpiryPass()["component_throughput"], 10);
  EXPECT_EQ(Count(Bucket::kComponentThroughput), 11u);
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 11u);
  EXPECT_TRUE(IndexUsable());
  auto got = store_->ComponentThroughput().TimeBuckets(ctx_, "c1", "a", Time(), 86400 * 7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].recordsPerSec, 2);
}

TEST_F(ThroughputBucketsTest, ByKeysEqualsOneReadPerKey) {
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "JSON rows" : "blocks");
    Fresh();
    json_ = json;
    ByKeysEqualsOneReadPerKey();
  }
}

void ThroughputBucketsTest::ByKeysEqualsOneReadPerKey() {
  Fill();
  auto& tp = store_->ComponentThroughput();
  const std::vector<std::string> keys = {"a", "", "a/b|c", "a", "missing", "b"};
  struct Case {
    Time since;
    int64_t width;
  };
  const Time now = clock_->Now();
  for (const Case& c : {Case{Time(), 60}, Case{now - std::chrono::seconds(300), 30},
                        Case{now - std::chrono::seconds(95), 0}, Case{now, 5}}) {
    const std::string what = c.since.IsZero() ? "all" : c.since.RFC3339();
    auto by_keys = tp.TimeBucketsByKeys(ctx_, "c1", keys, c.since, c.width);
    ASSERT_EQ(by_keys.size(), 4u) << what;  // the empty key is left out, repeats answered once
    for (const auto& [key, buckets] : by_keys) {
      ExpectSame(buckets, tp.TimeBuckets(ctx_, "c1", key, c.since, c.width), what + " " + key);
    }
    EXPECT_TRUE(by_keys.at("missing").empty());
  }
  // One day-wide bucket: the mean of c1's samples of a only (other collectors' are 1000 more).
  auto day = tp.TimeBucketsByKeys(ctx_, "c1", keys, Time(), 86400);
  ASSERT_EQ(day.at("a").size(), 1u);
  EXPECT_DOUBLE_EQ(day.at("a")[0].recordsPerSec, 1.5 * 44.5 + 1);
  ASSERT_EQ(day.at("a/b|c").size(), 1u);
  EXPECT_DOUBLE_EQ(day.at("a/b|c")[0].recordsPerSec, 1.5 * 44.5 + 5);
  EXPECT_TRUE(tp.TimeBucketsByKeys(ctx_, "c1", {"", ""}, Time(), 60).empty());
  EXPECT_TRUE(tp.TimeBucketsByKeys(ctx_, "nobody", {"a"}, Time(), 60).at("a").empty());
}

// A rate that is not a finite number is stored as null and read back as 0, as a whole-record
// decode reads it.
TEST_F(ThroughputBucketsTest, NullRateCountsAsZero) {
  const Time now = clock_->Now();
  std::vector<models::ComponentThroughput> batch(2);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].collectorId = "c1";
    batch[i].componentKey = "n";
    batch[i].bytesPerSec = 8;
    batch[i].timestamp = now - std::chrono::seconds(i);
  }
  batch[0].recordsPerSec = std::numeric_limits<double>::quiet_NaN();
  batch[1].recordsPerSec = 2;
  for (bool json : {true, false}) {
    json_ = json;
    auto rows = batch;
    for (auto& r : rows) r.collectorId = json ? "c1" : "c2";
    Write(rows);
    const std::string id = rows[0].collectorId;
    auto got = store_->ComponentThroughput().TimeBucketsByKeys(ctx_, id, {"n"}, Time(), 86400);
    ASSERT_EQ(got.at("n").size(), 1u) << id;
    EXPECT_DOUBLE_EQ(got.at("n")[0].recordsPerSec, 1) << id;
    EXPECT_DOUBLE_EQ(got.at("n")[0].bytesPerSec, 8) << id;
    auto found = store_->ComponentThroughput().FindByCollector(ctx_, {.collectorId = id});
    ASSERT_EQ(found.size(), 2u) << id;
    EXPECT_EQ(found[1].recordsPerSec, 0) << id;  // the newer one
  }
}

}  // namespace
}  // namespace dovretan::store::bolt
