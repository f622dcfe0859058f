/*
 * Feeds heartbeats through HeartbeatHandler on top of an embedded store and checks what comes out:
 * the stored collector, throughput rows, metric samples, events, status callbacks and a log line.
 * Time moves when a test advances clock_, which makes windows such as the one-minute sampling
 * exact. The handler remembers earlier heartbeats of a collector, so the order of the Process
 * calls within a test is part of its meaning. The fixture gathers callbacks as text in changes_,
 * and EventTypes turns stored events into comparable strings.
 */
#include "server/internal/grpc/heartbeat.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::grpc {
namespace {

using agentpb::Heartbeat;

// Builds a fresh handler per test, so remembered heartbeats do not carry over from one test to the
// next.
class HeartbeatTest : public store::bolt::BoltStoreTest {
 protected:
  void SetUp() override {
    BoltStoreTest::SetUp();
    handler_ = std::make_unique<HeartbeatHandler>(*store_, clock_);
    // The callback appends without a lock. That holds as long as heartbeats sent from several
    // threads leave the status unchanged, as in the concurrency test.
    handler_->OnStatusChange = [this](const std::string& id, const std::string& name,
                                      const std::string& from, const std::string& to) {
      changes_.push_back(id + "/" + name + ":" + from + "->" + to);
    };
  }
  void TearDown() override {
    // A sink set by a test refers to that test's locals, which are gone by now, so it is taken out
    // before the base teardown can log into it.
    logging::SetSinkForTest(nullptr);
    BoltStoreTest::TearDown();
  }
  void AddCollector(const std::string& id, const std::string& status) {
    models::Collector c;
    c.collectorId = id;
    c.name = "name-" + id;
    c.status = status;
    // Recognisable values for hostname and version let a test tell a field the heartbeat replaced
    // from one it left alone.
    c.hostname = "stored-host";
    c.version = "0.9";
    store_->Collectors().Create(ctx_, c);
  }
  std::vector<std::string> EventTypes(const std::string& id) {
    std::vector<std::string> out;
    auto evs = store_->CollectorEvents().FindByCollector(ctx_, id, 0);
    // Walks the result from its end, reversing the order FindByCollector returned. Type and
    // message are joined so that one comparison checks both.
    for (auto it = evs.rbegin(); it != evs.rend(); ++it)
      out.push_back(it->type + ":" + it->message);
    return out;
  }

  std::unique_ptr<HeartbeatHandler> handler_;
  std::vector<std::string> changes_;
};

TEST(HeartbeatStatusTest, Thresholds) {
  // Both limits are exclusive: 80.0 CPU with 1024.0 MB is still healthy, while 80.01 or 1024.5
  // alone gives a warning. A crash loop or a health error gives an error even at a load of 1 and
  // 1.
  struct Case {
    double cpu, mem;
    bool crash;
    std::string error;
    bool healthy_flag;
    std::string want;
  } cases[] = {
      {80.0, 1024.0, false, "", true, "healthy"},
      {80.01, 10, false, "", true, "warning"},
      {10, 1024.5, false, "", true, "warning"},
      {1, 1, true, "", true, "error"},
      {1, 1, false, "exporter down", true, "error"},
      {90, 2048, false, "", false, "warning"},  // the agent's own verdict is not consulted
      {0, 0, false, "", false, "healthy"},
  };
  for (const auto& c : cases) {
    Heartbeat hb;
    hb.set_cpu_percent(c.cpu);
    hb.set_memory_mb(c.mem);
    hb.set_crash_loop(c.crash);
    hb.set_collector_health_error(c.error);
    hb.set_collector_healthy(c.healthy_flag);
    EXPECT_EQ(HeartbeatStatus(hb), c.want) << c.cpu << " " << c.mem << " " << c.error;
  }
}

TEST_F(HeartbeatTest, StoresFieldsRowsAndHistoryOncePerMinute) {
  AddCollector("c1", "healthy");
  Heartbeat hb;
  hb.set_cpu_percent(12.5);
  hb.set_memory_mb(300);
  hb.set_disk_usage_mb(7);
  hb.set_uptime_seconds(99);
  hb.set_restart_count(2);
  hb.set_host_cpu_percent(40);
  hb.set_host_memory_percent(50);
  hb.set_network_recv_bytes_per_sec(1000);
  hb.set_network_send_bytes_per_sec(2000);
  hb.set_config_version(4);
  hb.set_hostname("new-host");
  // Three components times three heartbeats give the nine throughput rows expected below.
  for (int i = 0; i < 3; ++i) {
    auto* cm = hb.add_component_metrics();
    cm->set_component_key("receiver/otlp" + std::to_string(i));
    cm->set_component_type("receiver");
    cm->set_records_per_sec(10 + i);
    cm->set_queue_size(5);
    cm->set_queue_capacity(100);
  }
  // Taken before the clock is advanced, as the rows and samples are checked against the time of
  // the first heartbeat.
  const Time t0 = clock_->Now();
  handler_->Process(ctx_, "c1", hb);
  clock_->Advance(std::chrono::seconds(30));
  handler_->Process(ctx_, "c1", hb);
  // The sampling minute runs from the last stored sample, not from the last heartbeat: this one
  // comes just 31 s after the second, yet it is sampled.
  clock_->Advance(std::chrono::seconds(31));  // 61 s after the first
  handler_->Process(ctx_, "c1", hb);

  auto c = store_->Collectors().Get(ctx_, "c1");
  EXPECT_EQ(c.status, "healthy");
  EXPECT_EQ(c.hostname, "new-host");
  EXPECT_EQ(c.version, "0.9") << "an empty version keeps the stored one";
  EXPECT_EQ(c.metrics.cpuPercent, 12.5);
  EXPECT_EQ(c.metrics.diskUsageMb, 7);
  EXPECT_EQ(c.metrics.restartCount, 2);
  // The test sends no collector_healthy, so the expected true does not come from a value in the
  // heartbeat.
  EXPECT_TRUE(c.metrics.collectorHealthy);
  EXPECT_FALSE(c.metrics.configVersion.has_value()) << "config version is not stored";
  EXPECT_EQ(c.lastSeenAt, clock_->Now());
  EXPECT_FALSE(c.configDrift);

  auto rows = store_->ComponentThroughput().FindByCollector(ctx_, {.collectorId = "c1"});
  ASSERT_EQ(rows.size(), 9u) << "one row per component per heartbeat";
  EXPECT_EQ(rows[0].source, "agent");
  EXPECT_EQ(rows[0].queueCapacity, 100);
  EXPECT_EQ(rows[0].timestamp, t0);

  auto samples = store_->CollectorMetrics().FindByCollector(ctx_, "c1", Time());
  ASSERT_EQ(samples.size(), 2u) << "30 s apart: one sample; 61 s after the first: a second";
  EXPECT_EQ(samples[0].timestamp, t0);
  EXPECT_EQ(samples[1].timestamp, t0 + std::chrono::seconds(61));
  EXPECT_EQ(samples[0].networkSendBytesPerSec, 2000);
  EXPECT_TRUE(EventTypes("c1").empty());
  EXPECT_TRUE(changes_.empty()) << "an unchanged status calls no callback";
}

TEST_F(HeartbeatTest, HealthRestartAndReconnectEvents) {
  AddCollector("c1", "offline");
  Heartbeat hb;
  // The first heartbeat sets the baseline: a count of 5 is remembered, not reported as restarts.
  // The status change is still reported, because it is measured against the stored record.
  hb.set_restart_count(5);
  hb.set_collector_health_error("exporter down");  // first heartbeat: no health/restart event
  handler_->Process(ctx_, "c1", hb);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(EventTypes("c1").empty());
  EXPECT_EQ(changes_, std::vector<std::string>{"c1/name-c1:offline->error"});

  // 6 after 5 is a restart and the cleared error a recovery, so this heartbeat yields two events.
  hb.set_restart_count(6);
  hb.set_collector_health_error("");
  handler_->Process(ctx_, "c1", hb);
  clock_->Advance(std::chrono::seconds(1));
  hb.set_restart_count(2);  // lower: nothing, remembered
  handler_->Process(ctx_, "c1", hb);
  clock_->Advance(std::chrono::seconds(1));
  // 3 exceeds the remembered 2, though not the earlier 6, so it counts as a restart; the new error
  // adds the fourth event.
  hb.set_restart_count(3);
  hb.set_collector_health_error("queue full");
  handler_->Process(ctx_, "c1", hb);
  clock_->Advance(std::chrono::seconds(1));
  auto got = EventTypes("c1");  // events of one heartbeat share their time: compare as a set
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "collector_healthy:OTel collector is healthy",
                     "collector_restarted:OTel collector restarted by agent",
                     "collector_restarted:OTel collector restarted by agent",
                     "collector_unhealthy:OTel collector unhealthy: queue full",
                 }));

  // Offline -> healthy reconnects; offline -> warning only reports the change.
  AddCollector("c2", "offline");
  AddCollector("c3", "offline");
  changes_.clear();
  handler_->Process(ctx_, "c2", Heartbeat());
  Heartbeat hot;
  // 95 is above the CPU limit of 80, so c3 leaves offline as a warning.
  hot.set_cpu_percent(95);
  handler_->Process(ctx_, "c3", hot);
  EXPECT_EQ(EventTypes("c2"),
            std::vector<std::string>{"reconnected:Agent reconnected after offline period"});
  EXPECT_TRUE(EventTypes("c3").empty());
  EXPECT_EQ(changes_, (std::vector<std::string>{"c2/name-c2:offline->healthy",
                                                "c3/name-c3:offline->warning"}));
}

TEST_F(HeartbeatTest, WithoutRecordNothingIsStored) {
  Heartbeat hb;
  // Carries component metrics, so the empty results below show that nothing is written when the
  // collector record is missing.
  hb.add_component_metrics()->set_component_key("x");
  hb.set_config_hash("abc");
  // Caught by hand because the kind of error matters, not just that one is thrown.
  try {
    handler_->Process(ctx_, "ghost", hb);
    FAIL() << "expected NotFound";
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsNotFound()) << e.what();
  }
  EXPECT_TRUE(
      store_->ComponentThroughput().FindByCollector(ctx_, {.collectorId = "ghost"}).empty());
  EXPECT_TRUE(store_->CollectorMetrics().FindByCollector(ctx_, "ghost", Time()).empty());
  EXPECT_TRUE(EventTypes("ghost").empty());
  EXPECT_TRUE(changes_.empty());
  EXPECT_THROW(store_->Collectors().Get(ctx_, "ghost"), Error);
}

TEST_F(HeartbeatTest, DriftAgainstLatestConfiguration) {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::Init("production", "info");
  logging::SetSinkForTest([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  AddCollector("c1", "healthy");
  const std::string stored(64, 'a');
  models::CollectorConfig old_row;
  old_row.collectorId = "c1";
  old_row.configHash = "deadbeef";
  old_row.createdAt = clock_->Now();
  store_->CollectorConfigs().Create(ctx_, old_row);
  // Makes the second row the later one, so agents are compared with its hash and not with
  // deadbeef.
  clock_->Advance(std::chrono::seconds(1));
  models::CollectorConfig row;
  row.collectorId = "c1";
  row.configHash = stored;
  row.createdAt = clock_->Now();
  store_->CollectorConfigs().Create(ctx_, row);

  struct Case {
    std::string hash;
    bool drift;
  } cases[] = {{"deadbeef", true}, {stored, false}, {"", false}};
  // The cases share one collector, so the second also shows that a raised drift flag is cleared
  // again by a matching hash.
  for (const auto& c : cases) {
    Heartbeat hb;
    hb.set_config_hash(c.hash);
    handler_->Process(ctx_, "c1", hb);
    EXPECT_EQ(store_->Collectors().Get(ctx_, "c1").configDrift, c.drift) << c.hash;
  }
  std::string drift_line;
  for (const auto& l : lines) {
    if (l.find("Config drift detected") != std::string::npos) drift_line = l;
  }
  // The log shortens the expected hash to twelve characters of the stored 64, while the eight of
  // deadbeef appear whole.
  EXPECT_NE(drift_line.find("\"agentHash\":\"deadbeef\",\"expectedHash\":\"aaaaaaaaaaaa\""),
            std::string::npos)
      << drift_line;
}

TEST_F(HeartbeatTest, ConcurrentAgentsKeepTheirOwnMemory) {
  constexpr int kAgents = 16;
  // The records must exist before the threads start, because Process throws NotFound without one.
  for (int i = 0; i < kAgents; ++i) AddCollector("c" + std::to_string(i), "healthy");
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([this, i] {
      for (int n = 0; n < 5; ++n) {
        Heartbeat hb;
        // Counts run from 0 to 4: 0 is the baseline and the steps to 1, 2, 3 and 4 give one event
        // each. Memory shared between collectors could yield another number.
        hb.set_restart_count(n);
        handler_->Process(ctx_, "c" + std::to_string(i), hb);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_EQ(EventTypes("c" + std::to_string(i)).size(), 4u) << "four restarts after the first";
  }
}

}  // namespace
}  // namespace dovretan::grpc
