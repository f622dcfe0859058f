// The routing canvas topology on a large fleet: 200 collectors, each with 3 source and 3
// destination activations in the working tree and 24 hours of 30-second throughput rows for
// 10 components (5,760,000 rows in the embedded store). The topology reads only the latest rows
// of each collector. Run from a release build:
//   ninja -C build-rel dovretan_canvas_bench && build-rel/bench/dovretan_canvas_bench
// The store and the tree live in $DOVRETAN_BENCH_DIR (default /var/tmp) and are removed at exit.
// Filling the store takes a while; p50_ms/p95_ms are per-request latencies.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "server/internal/api/handlers/topology.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers {
namespace {

constexpr int kCollectors = 200;
constexpr int kActivations = 3;
constexpr int kComponents = 10;        // 3 receivers, 3 exporters, 4 processors
constexpr int kSamples = 24 * 60 * 2;  // one per 30 seconds over 24 hours

class Fleet {
 public:
  Fleet() : now_(Time::Now()) {
    const char* base = getenv("DOVRETAN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/canvas_bench_XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ + "/working/collectors");
    store_ = store::bolt::NewBoltStore(dir_ + "/state.db",
                                       {store::bolt::WithExpiryInterval(Duration::zero())});
    tree_ = std::make_unique<gitops::YAMLService>(dir_ + "/working");
    const Context ctx = Context::Background();
    for (int c = 0; c < kCollectors; ++c) {
      models::Collector rec;
      rec.collectorId = "collector-" + std::to_string(c);
      rec.name = rec.collectorId;
      rec.hostname = "host-" + std::to_string(c);
      rec.status = "healthy";
      store_->Collectors().Create(ctx, rec);
      std::vector<std::string> keys;
      for (int a = 0; a < kActivations; ++a) {
        gitops::Value::Map src{{"sourceName", gitops::Value("OTLP " + std::to_string(a))},
                               {"sourceReceiverType", gitops::Value("otlp")}};
        keys.push_back("otlp/input_src_" +
                       tree_->CreateSourceActivation(rec.collectorId, src).substr(16));
        // Every collector forwards to the next one, the rest go to back-ends.
        gitops::Value::Map dst{{"destinationName", gitops::Value("Back-end " + std::to_string(a))},
                               {"destinationExporterType", gitops::Value("otlp")}};
        if (a == 0) {
          dst["configOverrides"] = gitops::Value(gitops::Value::Map{
              {"endpoint",
               gitops::Value("host-" + std::to_string((c + 1) % kCollectors) + ":4317")}});
        }
        keys.push_back("otlp/output_dst_" +
                       tree_->CreateDestinationActivation(rec.collectorId, dst).substr(16));
      }
      for (int p = 0; keys.size() < kComponents; ++p) {
        keys.push_back("batch/route_0000000" + std::to_string(p) + "_pipe_proc_1");
      }
      std::vector<models::ComponentThroughput> rows;
      rows.reserve(kSamples * kComponents);
      for (int s = 0; s < kSamples; ++s) {
        const Time at = now_ - std::chrono::seconds(30) * (kSamples - 1 - s);
        for (size_t k = 0; k < keys.size(); ++k) {
          models::ComponentThroughput row;
          row.collectorId = rec.collectorId;
          row.componentKey = keys[k];
          row.componentType = k % 2 == 0 && k < 6 ? "receiver" : k < 6 ? "exporter" : "processor";
          row.recordsPerSec = 100 + s % 7;
          row.bytesPerSec = 20000;
          row.timestamp = at;
          rows.push_back(std::move(row));
        }
      }
      store_->ComponentThroughput().InsertBatch(ctx, rows);
    }
  }
  ~Fleet() {
    store_->Close(Context::Background());
    std::filesystem::remove_all(dir_);
  }

  store::DataStore& store() { return *store_; }
  const gitops::YAMLService& tree() const { return *tree_; }
  Time now() const { return now_; }

 private:
  Time now_;
  std::string dir_;
  std::unique_ptr<store::DataStore> store_;
  std::unique_ptr<gitops::YAMLService> tree_;
};

Fleet& SharedFleet() {
  static Fleet* fleet = new Fleet();  // kept until exit, built once for every run
  return *fleet;
}

void BM_CanvasTopology(benchmark::State& state) {
  logging::Init("production", "warn");  // the topology's info lines would dominate
  Fleet& fleet = SharedFleet();
  std::vector<double> ms;
  size_t connections = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto data = BuildTopology(Context::Background(), fleet.store(), fleet.tree(), fleet.now());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    connections = data["connections"].size();
    benchmark::DoNotOptimize(data);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_CanvasTopology)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace dovretan::api::handlers

BENCHMARK_MAIN();
