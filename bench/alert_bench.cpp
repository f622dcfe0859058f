// One pass of the alert evaluator over a large fleet, on a real embedded store: 1,000 collectors
// with 20 components each and five minutes of 10-second throughput rows (600,000 rows), 20
// enabled rules on two pipelines that every collector routes, and 10,000 stored notifications
// (resolved ones, ten per collector, plus firing ones of one rule on 10 collectors, which each
// pass refreshes).
//
// Baseline measured in the same run: the raw range scan of the same rows, one FindByCollector
// of the window per collector, without evaluating anything.
//
// Target: one pass in under 2 s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "common/hash.h"
#include "server/internal/alerting/evaluator.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::alerting {
namespace {

constexpr int kCollectors = 1000;
constexpr int kComponents = 20;
constexpr int kRowsPerComponent = 30;  // five minutes of 10-second rows
constexpr int kRules = 20;
constexpr int kResolvedPerCollector = 10;
constexpr int kFiringCollectors = 10;

std::string CollectorID(int i) { return "collector-" + std::to_string(i); }

class Fleet {
 public:
  static Fleet& Get() {
    static Fleet fleet;  // removed with its directory when the program ends
    return fleet;
  }
  ~Fleet() {
    store_->Close(Context::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  store::DataStore& store() { return *store_; }
  const std::map<std::string, std::set<std::string>>& routes() const { return routes_; }

 private:
  Fleet() : dir_(std::filesystem::temp_directory_path() / ("alert-bench-" + RandomHex(6))) {
    logging::Init("production", "error");
    std::filesystem::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "data.db").string());
    const Context ctx = Context::Background();
    // Rows start a little inside the window so that they stay in it while the benchmark runs.
    const Time now = Time::Now();
    const Time first =
        now - std::chrono::seconds(10 * (kRowsPerComponent - 1)) + std::chrono::seconds(60);
    std::set<std::string> all;
    for (int c = 0; c < kCollectors; ++c) {
      models::Collector rec;
      rec.collectorId = CollectorID(c);
      rec.name = "edge-" + std::to_string(c);
      store_->Collectors().Create(ctx, rec);
      all.insert(rec.collectorId);
      std::vector<models::ComponentThroughput> rows;
      rows.reserve(kComponents * kRowsPerComponent);
      for (int r = 0; r < kRowsPerComponent; ++r) {
        for (int k = 0; k < kComponents; ++k) {
          models::ComponentThroughput row;
          row.collectorId = rec.collectorId;
          row.componentKey = "exporter/otlp_" + std::to_string(k);
          row.componentType = "exporter";
          row.recordsPerSec = 100 + k;
          row.errorsPerSec = c < kFiringCollectors ? 5 : 0;
          row.queueSize = k;
          row.timestamp = first + std::chrono::seconds(10 * r);
          rows.push_back(std::move(row));
        }
      }
      store_->ComponentThroughput().InsertBatch(ctx, rows);
    }
    // Twenty rules on two pipelines; only the first holds, and only on kFiringCollectors.
    std::vector<models::AlertRule> rules[2];
    for (int i = 0; i < kRules; ++i) {
      models::AlertRule r{.name = "rule-" + std::to_string(i),
                          .metric = i == 0 ? "errorsPerSec" : "recordsPerSec",
                          .operator_ = i == 0 ? ">" : "<",
                          .threshold = i == 0 ? 1.0 : 1.0,
                          .severity = "warning",
                          .enabled = true};
      rules[i % 2].push_back(r);
    }
    for (int p = 0; p < 2; ++p) {
      const std::string pipeline = ObjectID::New().Hex();
      store_->AlertRules().ReplaceForPipeline(ctx, pipeline, rules[p]);
      routes_[pipeline] = all;
    }
    // Ten resolved notifications per collector, of other rules, fired earlier.
    for (int c = 0; c < kCollectors; ++c) {
      for (int i = 0; i < kResolvedPerCollector; ++i) {
        models::AlertNotification n{.ruleId = ObjectID::New(),
                                    .ruleName = "old",
                                    .collectorId = CollectorID(c),
                                    .status = "resolved",
                                    .firedAt = now - std::chrono::hours(2 + i),
                                    .resolvedAt = now - std::chrono::hours(1 + i)};
        store_->AlertNotifications().Create(ctx, n);
      }
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::DataStore> store_;
  std::map<std::string, std::set<std::string>> routes_;
};

void BM_EvaluatorPass(benchmark::State& state) {
  Fleet& fleet = Fleet::Get();
  Evaluator evaluator(fleet.store(),
                      {.pipeline_collectors = [&](const Context&) { return fleet.routes(); }});
  const Context ctx = Context::Background();
  evaluator.Evaluate(ctx);  // the first pass fires; the measured ones refresh
  PassSummary last;
  for (auto _ : state) last = evaluator.Evaluate(ctx);
  state.counters["evaluated"] = static_cast<double>(last.evaluated);
  state.counters["refreshed"] = static_cast<double>(last.refreshed);
  state.counters["rows"] = kCollectors * kComponents * kRowsPerComponent;
}

void BM_RawRangeScan(benchmark::State& state) {
  Fleet& fleet = Fleet::Get();
  const Context ctx = Context::Background();
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    const Time since = Time::Now() - std::chrono::minutes(5);
    for (int c = 0; c < kCollectors; ++c) {
      rows += fleet.store()
                  .ComponentThroughput()
                  .FindByCollector(ctx, {.collectorId = CollectorID(c), .since = since})
                  .size();
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_RawRangeScan)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_EvaluatorPass)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
}  // namespace dovretan::alerting

BENCHMARK_MAIN();
