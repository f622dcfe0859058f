#include <gtest/gtest.h>

#include <limits>

#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::store::bolt {
namespace {

class ThroughputBucketsTest : public BoltStoreTest {
 protected:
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
    store_->ComponentThroughput().InsertBatch(ctx_, batch);
  }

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

TEST_F(ThroughputBucketsTest, ByKeysEqualsOneReadPerKey) {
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
  store_->ComponentThroughput().InsertBatch(ctx_, batch);
  auto got = store_->ComponentThroughput().TimeBucketsByKeys(ctx_, "c1", {"n"}, Time(), 86400);
  ASSERT_EQ(got.at("n").size(), 1u);
  EXPECT_DOUBLE_EQ(got.at("n")[0].recordsPerSec, 1);
  EXPECT_DOUBLE_EQ(got.at("n")[0].bytesPerSec, 8);
}

}  // namespace
}  // namespace dovretan::store::bolt
