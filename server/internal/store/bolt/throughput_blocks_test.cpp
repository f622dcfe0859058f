#include "server/internal/store/bolt/throughput_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "server/internal/store/bolt/store_fixture_test.h"
#include "server/internal/store/bolt/throughput_index.h"

namespace dovretan::store::bolt {
namespace {

ObjectID Id(uint32_t secs, uint64_t process, uint32_t counter) {
  std::array<uint8_t, 12> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  for (int i = 0; i < 5; ++i) b[4 + i] = static_cast<uint8_t>(process >> (32 - 8 * i));
  for (int i = 0; i < 3; ++i) b[9 + i] = static_cast<uint8_t>(counter >> (16 - 8 * i));
  return ObjectID(b);
}

// The stored form of a record, to compare records exactly.
std::string Text(const models::ComponentThroughput& r) { return models::ToJsonText(r); }

// Values that stress each member's encoding, decoded back bit for bit.
TEST(ThroughputBlockCodecTest, SamplesReadBackExactly) {
  const int64_t window = BlockWindowOf(Time::FromUnix(1'750'000'000));
  const Time start = Time::FromUnix(window * kBlockWindowSeconds);
  BlockAttrs a{"receiver", "agent", std::nullopt, std::nullopt};
  BlockAttrs b{"exporter", "otlp-push", ObjectID::New(), ObjectID()};  // a zero id is kept
  const double kMax = std::numeric_limits<double>::max();
  const double kTiny = std::numeric_limits<double>::denorm_min();
  const int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const int64_t kMax64 = std::numeric_limits<int64_t>::max();
  struct Row {
    ObjectID id;
    Duration at;  // after the window's start
    double rps, bps, eps, ips;
    int64_t qs, qc;
    const BlockAttrs* attrs;
  };
  const Row rows[] = {
      {Id(100, 1, 0xFFFFFE), Duration(0), 0, 0, 0, 0, 0, 0, &a},
      {Id(100, 1, 0xFFFFFF), Duration(1), 1.5, -0.0, kTiny, kMax, kMin64, kMax64, &a},
      {Id(99, 1, 2), std::chrono::seconds(10), 1.5, 1e-300, -kMax, 3, kMax64, kMin64, &b},
      {Id(0xFFFFFFFF, 2, 0), std::chrono::seconds(11), 12345.678, 0, 0, 7, 1, 1, &a},
      {Id(0, 2, 1), std::chrono::seconds(299) + Duration(999'999'999), 12345.679, 8, 0, 0, -1, 0,
       &b},
  };
  std::vector<BlockSample> samples;
  for (const Row& r : rows) {
    samples.push_back({r.id, start + r.at, r.rps, r.bps, r.eps, r.ips, r.qs, r.qc, r.attrs});
  }
  const std::string value = EncodeBlock(samples, window);
  EXPECT_EQ(BlockSampleCount(value), samples.size());
  DecodedBlock got;
  ASSERT_TRUE(DecodeBlock(value, window, got));
  ASSERT_EQ(got.samples.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto want = BlockRecord(samples[i], "c1", "k");
    const auto have = BlockRecord(got.samples[i], "c1", "k");
    EXPECT_EQ(Text(have), Text(want)) << "row " << i;
    EXPECT_EQ(std::signbit(have.bytesPerSec), std::signbit(want.bytesPerSec)) << "row " << i;
    EXPECT_EQ(have.id, want.id) << "row " << i;
    EXPECT_EQ(have.activationId, want.activationId) << "row " << i;
    EXPECT_EQ(have.entityId, want.entityId) << "row " << i;
    EXPECT_EQ(have.timestamp, want.timestamp) << "row " << i;
  }

  // A cut or damaged value never reads as a part, and never crashes the reader.
  for (size_t n = 0; n < value.size(); ++n) {
    EXPECT_FALSE(DecodeBlock(value.substr(0, n), window, got)) << "cut at " << n;
  }
  EXPECT_FALSE(DecodeBlock(value + "x", window, got));
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string bad = value;
    bad[rng() % bad.size()] = static_cast<char>(rng());
    DecodeBlock(bad, window, got);  // any answer, but no fault
  }
}

TEST(ThroughputBlockCodecTest, KeysReadBackAndKeepWindowsApart) {
  for (int64_t w : {int64_t{-3}, int64_t{0}, int64_t{5'833'333}}) {
    for (const auto& [collector, component] :
         std::vector<std::pair<std::string, std::string>>{{"c1", "a"}, {"", ""}, {"c|1", "x\0y"}}) {
      std::string key =
          BlockComponentPrefix(w, collector, component) + std::string(7, '\0') + "\x05";
      BlockKey bk;
      ASSERT_TRUE(ReadBlockKey(key, bk));
      EXPECT_EQ(bk.window, w);
      EXPECT_EQ(bk.collectorId, collector);
      EXPECT_EQ(bk.componentKey, component);
      EXPECT_EQ(bk.firstOffset, 5);
      EXPECT_LT(BlockWindowPrefix(w), BlockWindowPrefix(w + 1));
    }
  }
  EXPECT_EQ(BlockWindowOf(Time::FromUnix(-1)), -1);
  EXPECT_EQ(BlockWindowOf(Time::FromUnix(299)), 0);
  BlockKey bk;
  EXPECT_FALSE(ReadBlockKey("short", bk));
  EXPECT_FALSE(ReadBlockKey(BlockComponentPrefix(1, "c", "k"), bk));  // no offset
}

// One set of samples written as JSON rows (as earlier builds wrote them), as blocks, and half
// and half: every read-out answers the same, bit for bit, also after the files are opened again.
class ThroughputEncodingsTest : public BoltStoreTest {
 protected:
  std::vector<models::ComponentThroughput> Samples() {
    const Time now = clock_->Now();
    std::vector<models::ComponentThroughput> out;
    const ObjectID e1 = Id(1, 9, 1), e2 = Id(1, 9, 2), act = Id(1, 9, 3);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> rate(0, 5000);
    auto add = [&](const std::string& collector, const std::string& key, const std::string& type,
                   Time at) {
      models::ComponentThroughput s;
      s.id = ObjectID::New();
      s.collectorId = collector;
      s.componentKey = key;
      s.componentType = type;
      s.recordsPerSec = rate(rng);
      s.bytesPerSec = s.recordsPerSec * 312.25;
      s.errorsPerSec = rng() % 5 == 0 ? rate(rng) / 100 : 0;
      s.incomingPerSec = s.recordsPerSec + 1;
      s.queueSize = static_cast<int64_t>(rng() % 100);
      s.queueCapacity = 1000;
      s.timestamp = at;
      s.source = type == "receiver" ? "agent" : "otlp-push";
      if (key == "otlp/input_src_1") s.entityId = e1;
      if (key == "otlphttp/output_dst_2") {
        s.entityId = e2;
        s.activationId = act;
      }
      out.push_back(std::move(s));
    };
    // Three collectors (one id begins with another's) over 40 minutes every 15 s, with jitter.
    for (int i = 0; i < 160; ++i) {
      const Time at = now - std::chrono::seconds(15 * i) -
                      Duration(static_cast<int64_t>(rng() % 1'000'000'000));
      for (const char* c : {"c1", "c10", "c1|x"}) {
        add(c, "otlp/input_src_1", "receiver", at);
        add(c, "batch/route_1_pipe_proc_0", "processor", at);
        add(c, "otlphttp/output_dst_2", "exporter", at);
      }
    }
    // A dense component: one sample a second for ten minutes (several parts per window), plus
    // samples that share a time with another component, a type that changes, a non-finite
    // rate, a text that is not UTF-8 and a time before 1970.
    for (int i = 0; i < 600; ++i) add("c1", "dense", "receiver", now - std::chrono::seconds(i));
    add("c1", "batch/route_1_pipe_proc_0", "receiver", now - std::chrono::seconds(2));
    out.back().recordsPerSec = std::numeric_limits<double>::infinity();
    add("c1", "odd\xff", "receiver\xfe", now - std::chrono::hours(3));
    add("c1", "old", "receiver", Time::FromUnix(-1000));
    std::shuffle(out.begin(), out.end(), rng);  // written out of time order
    return out;
  }

  // Every read-out of the store, as text.
  std::vector<std::string> Answers() {
    auto& tp = store_->ComponentThroughput();
    const Time now = clock_->Now();
    std::vector<std::string> out;
    auto row_texts = [](const std::vector<models::ComponentThroughput>& rows) {
      std::string s;
      for (const auto& r : rows) s += Text(r) + "\n";
      return s;
    };
    auto buckets = [](const std::vector<ThroughputBucket>& list) {
      std::string s;
      for (const auto& b : list) s += models::codec::Encode<nlohmann::json>(b).dump() + "\n";
      return s;
    };
    for (const char* c : {"c1", "c10", "c1|x", "nobody"}) {
      for (Time since : {Time(), now - std::chrono::hours(1), now - std::chrono::minutes(5), now}) {
        for (const char* type : {"", "receiver"}) {
          out.push_back(row_texts(
              tp.FindByCollector(ctx_, {.collectorId = c, .componentType = type, .since = since})));
        }
        for (int64_t width : {0, 30, 300, 86400}) {
          for (const char* key : {"", "dense", "otlp/input_src_1"}) {
            out.push_back(buckets(tp.TimeBuckets(ctx_, c, key, since, width)));
          }
          for (const auto& [key, list] : tp.TimeBucketsByKeys(
                   ctx_, c, {"dense", "otlphttp/output_dst_2", "missing"}, since, width)) {
            out.push_back(key + "\n" + buckets(list));
          }
        }
      }
      auto latest = tp.LatestByCollector(ctx_, c);
      std::sort(latest.begin(), latest.end(),
                [](const auto& a, const auto& b) { return a.componentKey < b.componentKey; });
      for (const auto& s : latest) out.push_back(models::codec::Encode<nlohmann::json>(s).dump());
      for (const auto& [entity, s] : tp.LatestByEntity(ctx_, c)) {
        out.push_back(entity + models::codec::Encode<nlohmann::json>(s).dump());
      }
    }
    for (Time since : {Time(), now - std::chrono::minutes(5)}) {
      auto agg = tp.AggregateByEntityIDs(ctx_, {Id(1, 9, 1).Hex(), Id(1, 9, 2).Hex(), "x"}, since);
      std::sort(agg.begin(), agg.end(),
                [](const auto& a, const auto& b) { return a.entityId < b.entityId; });
      for (const auto& a : agg) out.push_back(models::codec::Encode<nlohmann::json>(a).dump());
      out.push_back(std::to_string(tp.FleetTotal(ctx_, since).totalRecordsPerSec));
    }
    return out;
  }
};

TEST_F(ThroughputEncodingsTest, JsonRowsBlocksAndBothAnswerAlike) {
  const auto samples = Samples();
  auto json = samples;
  InsertJsonThroughputRowsForTest(store_->db(), json);
  const auto want = Answers();
  Reopen();  // a store an earlier build wrote opens and reads its rows
  EXPECT_EQ(Answers(), want);

  Fresh();
  auto blocks = samples;
  store_->ComponentThroughput().InsertBatch(ctx_, blocks);
  EXPECT_EQ(Count(Bucket::kComponentThroughput), 0u);
  // The dense component's parts stay near the target size.
  store_->db().View([](const Txn& t) {
    t.Scan(Bucket::kComponentThroughputBlocks, [](std::string_view, std::string_view v) {
      EXPECT_LE(v.size(), kBlockTargetBytes + 64);
      return true;
    });
  });
  auto got = Answers();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "answer " << i;
  Reopen();
  EXPECT_EQ(Answers(), want);

  // Half of the samples as JSON rows, the rest (and some of the same samples again) as blocks.
  Fresh();
  std::vector<models::ComponentThroughput> first(samples.begin(),
                                                 samples.begin() + samples.size() / 2);
  std::vector<models::ComponentThroughput> second(samples.begin() + samples.size() / 3,
                                                  samples.end());
  InsertJsonThroughputRowsForTest(store_->db(), first);
  store_->ComponentThroughput().InsertBatch(ctx_, second);
  EXPECT_EQ(Count(Bucket::kComponentThroughput), samples.size() / 3);
  got = Answers();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "mixed answer " << i;
}

// The sweep removes exactly the samples older than the cutoff from blocks and JSON rows, in one
// pass however many there are, and nothing more at the next pass.
TEST_F(ThroughputEncodingsTest, ExpiryRemovesExactlyTheOldSamples) {
  const Time cutoff = clock_->Now() - std::chrono::hours(24);
  std::vector<models::ComponentThroughput> blocks, json;
  auto sample = [](const std::string& c, Time at) {
    models::ComponentThroughput s;
    s.collectorId = c;
    s.componentKey = "k";
    s.componentType = "receiver";
    s.recordsPerSec = 1;
    s.timestamp = at;
    return s;
  };
  // 3,000 expired samples a second apart (the newest one nanosecond before the cutoff), the
  // one at the cutoff and ten after it; JSON rows of another collector alike.
  for (int i = 0; i < 3000; ++i) {
    blocks.push_back(
        sample("b" + std::to_string(i % 3), cutoff - Duration(1) - std::chrono::seconds(i)));
  }
  for (int i = 0; i < 11; ++i) blocks.push_back(sample("b0", cutoff + std::chrono::seconds(i)));
  for (int i = 0; i < 1500; ++i) json.push_back(sample("j", cutoff - std::chrono::seconds(i + 1)));
  json.push_back(sample("j", cutoff));
  store_->ComponentThroughput().InsertBatch(ctx_, blocks);
  InsertJsonThroughputRowsForTest(store_->db(), json);

  EXPECT_EQ(store_->RunExpiryPass()["component_throughput"], 4500);
  EXPECT_EQ(store_->RunExpiryPass()["component_throughput"], 0);
  auto& tp = store_->ComponentThroughput();
  auto left = tp.FindByCollector(ctx_, {.collectorId = "b0"});
  ASSERT_EQ(left.size(), 11u);
  EXPECT_EQ(left.front().timestamp, cutoff);
  EXPECT_TRUE(tp.FindByCollector(ctx_, {.collectorId = "b1"}).empty());
  auto j = tp.FindByCollector(ctx_, {.collectorId = "j"});
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].timestamp, cutoff);
  EXPECT_EQ(Count(Bucket::kComponentThroughput), 1u);
  EXPECT_EQ(Count(Bucket::kComponentThroughputIndex), 1u);
  EXPECT_EQ(tp.LatestByCollector(ctx_, "b0").at(0).recordsPerSec, 1);
}

// A part that is not of this encoding is passed over by reads and by the sweep, and a new sample
// of its component replaces it.
TEST_F(ThroughputEncodingsTest, DamagedPartIsPassedOver) {
  const Time at = clock_->Now() - std::chrono::seconds(5);
  const int64_t w = BlockWindowOf(at);
  const std::string key = BlockComponentPrefix(w, "c1", "k") + std::string(8, '\0');
  store_->db().Update([&](WriteTxn& t) { t.Put(Bucket::kComponentThroughputBlocks, key, "junk"); });
  auto& tp = store_->ComponentThroughput();
  EXPECT_TRUE(tp.FindByCollector(ctx_, {.collectorId = "c1"}).empty());
  EXPECT_TRUE(tp.LatestByCollector(ctx_, "c1").empty());
  EXPECT_TRUE(tp.TimeBuckets(ctx_, "c1", "k", Time(), 60).empty());
  clock_->Advance(std::chrono::hours(48));
  EXPECT_EQ(store_->RunExpiryPass()["component_throughput"], 0);
  std::vector<models::ComponentThroughput> batch(1);
  batch[0].collectorId = "c1";
  batch[0].componentKey = "k";
  batch[0].recordsPerSec = 3;
  batch[0].timestamp = at;
  tp.InsertBatch(ctx_, batch);
  auto rows = tp.FindByCollector(ctx_, {.collectorId = "c1"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].recordsPerSec, 3);
}

}  // namespace
}  // namespace dovretan::store::bolt
