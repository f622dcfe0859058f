// The source coverage matrix over a fleet of 1,000 live collectors with 5 source activations
// each: GET "/sources/coverage" served through the router over a real embedded store and a real
// working tree, against its yardstick, reading the same 5,000 activation files with the tree
// reader alone (YAMLService::ListAllCollectorIDs and ListSourceActivations), in the same run.
//
// Counters: p50 and p95 latency of one pass in milliseconds. The ratio of the two p50 figures is
// what the coverage answer costs beyond the file reads (the store's collectors and sources, the
// answer's assembly and its JSON text).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/hash.h"
#include "server/internal/api/handlers/catalog.h"
#include "server/internal/api/router.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers {
namespace {

namespace fs = std::filesystem;
constexpr int kCollectors = 1000;
constexpr int kActivationsEach = 5;
constexpr int kSourceTypes = 5;

// The store and the tree, built once for both benchmarks.
struct Fleet {
  Fleet() : dir(fs::temp_directory_path() / ("catalog-bench-" + RandomHex(6))) {
    logging::Init("production", "error");
    fs::create_directories(dir / "tree");
    ds = store::bolt::NewBoltStore((dir / "state.db").string(), {});
    yaml = std::make_unique<gitops::YAMLService>((dir / "tree").string());
    const Context ctx = Context::Background();
    const char* types[kSourceTypes] = {"otlp", "filelog", "syslog", "hostmetrics", "prometheus"};
    for (const char* type : types) {
      models::Source s;
      s.name = std::string(type) + " input";
      s.receiverType = type;
      s.signalTypes = std::vector<std::string>{"logs", "metrics"};
      s.defaultConfig = {{"endpoint", "0.0.0.0:4317"}};
      ds->Sources().Create(ctx, s);
    }
    for (int i = 0; i < kCollectors; ++i) {
      models::Collector c;
      c.collectorId = "edge-" + std::to_string(i);
      c.name = c.collectorId;
      c.hostname = "host-" + std::to_string(i);
      c.status = "healthy";
      c.collectorType = "otelcol";
      ds->Collectors().Create(ctx, c);
      for (int a = 0; a < kActivationsEach; ++a) {
        gitops::Value::Map m{{"sourceName", std::string(types[a]) + " input"},
                             {"sourceReceiverType", types[a]},
                             {"signalTypes", gitops::Value::List{"logs", "metrics"}},
                             {"configOverrides", gitops::Value::Map{{"endpoint", "0.0.0.0:4317"}}},
                             {"status", a % 2 == 0 ? "applied" : "pending"}};
        yaml->CreateSourceActivation(c.collectorId, m);
      }
    }
    handler = std::make_unique<SourcesHandler>(*ds, *yaml);
    handler->RegisterOperations(*RegisterGroupAPI(root->Route("/sources"), rest));
  }
  ~Fleet() {
    ds->Close(Context::Background());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<store::DataStore> ds;
  std::unique_ptr<gitops::YAMLService> yaml;
  RestConfig rest = NewRestConfig();
  std::shared_ptr<Router> root = std::make_shared<Router>();
  std::unique_ptr<SourcesHandler> handler;
};

Fleet& TheFleet() {
  static Fleet fleet;
  return fleet;
}

void Report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
}

void BM_SourceCoverage(benchmark::State& state) {
  Fleet& fleet = TheFleet();
  std::vector<double> ms;
  for (auto _ : state) {
    Request req;
    req.msg.method(http::verb::get);
    req.path = req.route_path = "/sources/coverage";
    Response res;
    const auto start = std::chrono::steady_clock::now();
    fleet.root->Serve(req, res);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (res.result_int() != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
    state.PauseTiming();
    const auto summary = nlohmann::json::parse(res.body())["data"]["summary"];
    state.ResumeTiming();
    if (summary["totalActivations"] != kCollectors * kSourceTypes ||
        summary["applied"] != kCollectors * 3) {
      state.SkipWithError("unexpected coverage");
      break;
    }
  }
  Report(state, ms);
}

// The yardstick: the same files read with the tree reader, nothing else.
void BM_TreeReaderAlone(benchmark::State& state) {
  Fleet& fleet = TheFleet();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    size_t files = 0;
    for (const std::string& id : fleet.yaml->ListAllCollectorIDs()) {
      files += fleet.yaml->ListSourceActivations(id).size();
    }
    benchmark::DoNotOptimize(files);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (files != static_cast<size_t>(kCollectors * kActivationsEach)) {
      state.SkipWithError("unexpected file count");
      break;
    }
  }
  Report(state, ms);
}

// Interleaved, so both see the same page cache and machine load.
BENCHMARK(BM_TreeReaderAlone)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SourceCoverage)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TreeReaderAlone)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SourceCoverage)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace dovretan::api::handlers

BENCHMARK_MAIN();
