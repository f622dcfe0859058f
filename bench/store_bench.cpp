// Embedded store benchmarks on a real file (durable commits). Run from a release build:
//   ninja -C build-rel dovretan_store_bench && build-rel/bench/dovretan_store_bench
// The file lives in $DOVRETAN_BENCH_DIR (default /var/tmp). Multi-threaded variants show the
// writer queue sharing commits between callers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <map>
#include <mutex>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::store::bolt {
namespace {

// One store per benchmark, shared by its threads; removed when the benchmark ends.
class BenchStore {
 public:
  BenchStore() {
    const char* base = getenv("DOVRETAN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/store_bench_XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    store_ = NewBoltStore(dir_ + "/state.db", {WithExpiryInterval(Duration::zero())});
  }
  ~BenchStore() {
    store_->Close(Context::Background());
    std::filesystem::remove_all(dir_);
  }
  BoltStore& get() { return *store_; }

 private:
  std::string dir_;
  std::unique_ptr<BoltStore> store_;
};

// One store per benchmark function, opened (and filled) by the first thread of its first run and
// kept for the later runs Google Benchmark makes; removed at exit.
std::mutex g_mu;
std::map<std::string, std::unique_ptr<BenchStore>> g_stores;

BoltStore& Setup(const std::string& name, const std::function<void(BoltStore&)>& fill = {}) {
  std::lock_guard lock(g_mu);
  auto& slot = g_stores[name];
  if (!slot) {
    slot = std::make_unique<BenchStore>();
    if (fill) fill(slot->get());
  }
  return slot->get();
}

models::Collector MakeCollector(const std::string& id) {
  models::Collector c;
  c.collectorId = id;
  c.name = "collector " + id;
  c.hostname = "host-" + id;
  c.status = "healthy";
  c.managementMode = "agent";
  c.environment = "production";
  c.tags = std::vector<std::string>{"linux", "edge"};
  c.processors = std::vector<models::ProcessorRef>{};
  c.createdAt = Time::Now();
  c.updatedAt = c.createdAt;
  return c;
}

std::vector<models::ComponentThroughput> MakeBatch(const std::string& collector, int n, Time at) {
  std::vector<models::ComponentThroughput> rows;
  for (int i = 0; i < n; ++i) {
    models::ComponentThroughput s;
    s.collectorId = collector;
    s.componentKey = "receiver/otlp_" + std::to_string(i);
    s.componentType = i % 3 == 0 ? "receiver" : i % 3 == 1 ? "processor" : "exporter";
    s.recordsPerSec = 100 + i;
    s.bytesPerSec = 1000 + i;
    s.timestamp = at;
    rows.push_back(std::move(s));
  }
  return rows;
}

// Single-record put: one durable commit per call (shared between threads).
void BM_PutCollector(benchmark::State& state) {
  BoltStore& s = Setup(__func__);
  Context ctx = Context::Background();
  auto c = MakeCollector("c-" + std::to_string(state.thread_index()));
  for (auto _ : state) s.Collectors().Update(ctx, c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutCollector)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// Single-record get by key.
void BM_GetCollector(benchmark::State& state) {
  BoltStore& s = Setup(__func__, [](BoltStore& st) {
    auto c = MakeCollector("c-0");
    st.Collectors().Create(Context::Background(), c);
  });
  Context ctx = Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(s.Collectors().Get(ctx, "c-0"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCollector)->Threads(1)->Threads(8)->UseRealTime();

// A 20-row throughput batch (one transaction); items = rows.
void BM_ThroughputInsertBatch20(benchmark::State& state) {
  BoltStore& s = Setup(__func__);
  Context ctx = Context::Background();
  std::string collector = "c-" + std::to_string(state.thread_index());
  Time at = Time::Now();
  for (auto _ : state) {
    at = at + Duration(1000);
    auto rows = MakeBatch(collector, 20, at);
    s.ComponentThroughput().InsertBatch(ctx, rows);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_ThroughputInsertBatch20)->Threads(1)->Threads(8)->UseRealTime();

// Heartbeat of one collector: read-modify-write in one write transaction.
void BM_Heartbeat(benchmark::State& state) {
  BoltStore& s = Setup(__func__, [](BoltStore& st) {
    for (int i = 0; i < 32; ++i) {
      auto c = MakeCollector("c-" + std::to_string(i));
      st.Collectors().Create(Context::Background(), c);
    }
  });
  Context ctx = Context::Background();
  std::string id = "c-" + std::to_string(state.thread_index());
  HeartbeatData hb;
  hb.status = "healthy";
  hb.metrics.cpuPercent = 12.5;
  for (auto _ : state) {
    hb.lastSeenAt = Time::Now();
    s.Collectors().UpdateHeartbeat(ctx, id, hb);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Heartbeat)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// LatestByCollector over 1,000 collectors x 100 samples (20 components x 5 times).
void BM_LatestByCollector(benchmark::State& state) {
  BoltStore& s = Setup(__func__, [](BoltStore& st) {
    Context ctx = Context::Background();
    Time base = Time::Now();
    for (int c = 0; c < 1000; ++c) {
      std::vector<models::ComponentThroughput> rows;
      for (int t = 0; t < 5; ++t) {
        auto batch = MakeBatch("collector-" + std::to_string(c), 20, base + std::chrono::seconds(10 * t));
        rows.insert(rows.end(), batch.begin(), batch.end());
      }
      st.ComponentThroughput().InsertBatch(ctx, rows);
    }
  });
  Context ctx = Context::Background();
  int i = 0;
  for (auto _ : state) {
    auto out = s.ComponentThroughput().LatestByCollector(ctx, "collector-" + std::to_string(i++ % 1000));
    if (out.size() != 20) state.SkipWithError("wrong summary count");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatestByCollector)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace dovretan::store::bolt

int main(int argc, char** argv) {
  dovretan::logging::Init("production", "error");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dovretan::store::bolt::g_stores.clear();
  return 0;
}
