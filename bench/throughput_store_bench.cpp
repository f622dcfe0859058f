// Throughput storage of the embedded store at fleet scale: the same agent load written twice,
// as the JSON rows earlier builds wrote (with their series index) and as the binary blocks of
// this build, then every throughput read-out on both stores in one run.
//
// The load: DOVRETAN_BENCH_COLLECTORS collectors (default 1,000) heartbeating every 15 s with 8
// components for DOVRETAN_BENCH_MINUTES minutes (default 30), ending now, with rates that vary
// from sample to sample. Store counters (BM_Store/0 = JSON rows, /1 = blocks): bytes per sample
// in the throughput buckets' pages and in the whole file, and the growth per day those give for
// 10,000 agents heartbeating every 15 s with 8 components (460.8 million samples a day).
//
// Read-outs (arg 0 = JSON rows, 1 = blocks), as the server asks them: the latest per component
// (GET /collectors/{id}/throughput and the system health), the last hour
// (GET .../throughput/history), the 15-minute series of the 8 keys in 30-second buckets
// (GET .../throughput/series), the last five minutes of one collector (the routing topology)
// and of every collector (the alert evaluator's window), and the entity averages of the
// pipeline topology. Run from a release build:
//   ninja -C build-rel dovretan_throughput_store_bench &&
//   build-rel/bench/dovretan_throughput_store_bench
// The files live in $DOVRETAN_BENCH_DIR (default /var/tmp) and are removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/bolt/throughput_index.h"

namespace dovretan::store::bolt {
namespace {

constexpr int kComponents = 8;
constexpr int kIntervalSeconds = 15;
constexpr double kSamplesPerDay = 10000.0 * kComponents * 86400 / kIntervalSeconds;

int EnvInt(const char* name, int def) {
  const char* v = getenv(name);
  return v ? atoi(v) : def;
}

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The component keys of a generated configuration with one route to one destination.
std::vector<std::string> ComponentKeys(const std::string& id) {
  const std::string tail = id.substr(16);
  return {"otlp/input_src_" + tail,
          "hostmetrics/input_src_" + tail,
          "filter/route_" + tail + "_match",
          "batch/route_" + tail + "_pipe_proc_0",
          "attributes/route_" + tail + "_pipe_proc_1",
          "memory_limiter",
          "otlphttp/output_dst_" + tail,
          "debug"};
}
const char* TypeOf(int k) { return k < 2 ? "receiver" : k < 6 ? "processor" : "exporter"; }

class Fleet {
 public:
  static Fleet& Get() {
    static Fleet fleet;
    return fleet;
  }
  ~Fleet() {
    for (auto& s : stores_) s->Close(Ctx());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  BoltStore& store(int64_t blocks) { return *stores_[blocks]; }
  const std::string& path(int64_t blocks) const { return paths_[blocks]; }
  const std::vector<std::string>& collectors() const { return collectors_; }
  const std::vector<std::string>& entities() const { return entities_; }
  int64_t samples() const { return samples_; }

 private:
  Fleet() {
    logging::Init("production", "error");
    const char* base = getenv("DOVRETAN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/throughput_store_bench_XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    const int collectors = EnvInt("DOVRETAN_BENCH_COLLECTORS", 1000);
    const int beats = EnvInt("DOVRETAN_BENCH_MINUTES", 30) * 60 / kIntervalSeconds;
    for (int c = 0; c < collectors; ++c) collectors_.push_back(ObjectID::New().Hex());
    for (int c = 0; c < 50; ++c) entities_.push_back(ObjectID::New().Hex());
    for (int b = 0; b < 2; ++b) {
      paths_[b] = dir_ + (b ? "/blocks.db" : "/json.db");
      stores_[b] = NewBoltStore(paths_[b], {WithExpiryInterval(Duration::zero())});
    }
    // Heartbeats in time order, each collector at its own offset within the interval; the
    // writes of one interval go in transactions of 250 heartbeats (the server's group commit
    // shares commits alike).
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> base_rate(collectors);
    for (auto& r : base_rate) r = 50 + 2000 * unit(rng);
    const Time start = Time::Now() - std::chrono::seconds(beats * kIntervalSeconds);
    std::vector<models::ComponentThroughput> batch;
    auto flush = [&] {
      auto json = batch;
      InsertJsonThroughputRowsForTest(stores_[0]->db(), json);
      stores_[1]->ComponentThroughput().InsertBatch(Ctx(), batch);
      batch.clear();
    };
    for (int beat = 0; beat < beats; ++beat) {
      for (int c = 0; c < collectors; ++c) {
        const Time at = start + std::chrono::seconds(beat * kIntervalSeconds) +
                        Duration(static_cast<int64_t>(1e9 * kIntervalSeconds * c / collectors +
                                                      unit(rng) * 2e7));
        const auto keys = ComponentKeys(collectors_[c]);
        for (int k = 0; k < kComponents; ++k) {
          models::ComponentThroughput s;
          s.collectorId = collectors_[c];
          s.componentKey = keys[k];
          s.componentType = TypeOf(k);
          s.recordsPerSec = base_rate[c] * (0.9 + 0.2 * unit(rng));
          s.bytesPerSec = s.recordsPerSec * (180 + 40 * unit(rng));
          s.incomingPerSec = k >= 2 ? s.recordsPerSec * (1 + 0.01 * unit(rng)) : 0;
          s.errorsPerSec = unit(rng) < 0.05 ? unit(rng) * 3 : 0;
          if (k == 6) {
            s.queueSize = static_cast<int64_t>(unit(rng) * 40);
            s.queueCapacity = 1000;
          }
          if (k == 0 || k == 6) s.entityId = ObjectID::FromHex(entities_[c % entities_.size()]);
          s.timestamp = at;
          s.source = "agent";
          batch.push_back(std::move(s));
        }
        if (batch.size() >= 250 * kComponents) flush();
      }
    }
    if (!batch.empty()) flush();
    samples_ = static_cast<int64_t>(collectors) * beats * kComponents;
  }

  std::string dir_;
  std::string paths_[2];
  std::unique_ptr<BoltStore> stores_[2];
  std::vector<std::string> collectors_, entities_;
  int64_t samples_ = 0;
};

const char* Name(int64_t blocks) { return blocks ? "blocks" : "json"; }

void BM_Store(benchmark::State& state) {
  Fleet& fleet = Fleet::Get();
  const int64_t blocks = state.range(0);
  size_t pages = 0;
  for (auto _ : state) {
    pages = fleet.store(blocks).db().View([](const Txn& t) {
      return t.PageBytes(Bucket::kComponentThroughput) +
             t.PageBytes(Bucket::kComponentThroughputIndex) +
             t.PageBytes(Bucket::kComponentThroughputBlocks);
    });
  }
  const double n = static_cast<double>(fleet.samples());
  const double file = static_cast<double>(std::filesystem::file_size(fleet.path(blocks)));
  state.SetLabel(Name(blocks));
  state.counters["samples"] = n;
  state.counters["bytes_per_sample"] = static_cast<double>(pages) / n;
  state.counters["file_bytes_per_sample"] = file / n;
  state.counters["gib_per_day"] = static_cast<double>(pages) / n * kSamplesPerDay / (1 << 30);
  state.counters["file_gib_per_day"] = file / n * kSamplesPerDay / (1 << 30);
}

// One collector per iteration, round robin.
template <class Fn>
void PerCollector(benchmark::State& state, Fn&& fn) {
  Fleet& fleet = Fleet::Get();
  ComponentThroughputStore& tp = fleet.store(state.range(0)).ComponentThroughput();
  size_t i = 0, items = 0;
  for (auto _ : state) {
    items += fn(tp, fleet.collectors()[i++ % fleet.collectors().size()]);
  }
  state.SetLabel(Name(state.range(0)));
  state.counters["items_per_read"] =
      static_cast<double>(items) / static_cast<double>(state.iterations());
}

void BM_Latest(benchmark::State& state) {
  PerCollector(state, [](ComponentThroughputStore& tp, const std::string& id) {
    return tp.LatestByCollector(Ctx(), id).size();
  });
}

void BM_History(benchmark::State& state) {
  PerCollector(state, [](ComponentThroughputStore& tp, const std::string& id) {
    return tp
        .FindByCollector(Ctx(), {.collectorId = id, .since = Time::Now() - std::chrono::hours(1)})
        .size();
  });
}

void BM_Series(benchmark::State& state) {
  PerCollector(state, [](ComponentThroughputStore& tp, const std::string& id) {
    size_t n = 0;
    for (const auto& [key, buckets] : tp.TimeBucketsByKeys(
             Ctx(), id, ComponentKeys(id), Time::Now() - std::chrono::minutes(15), 30)) {
      n += buckets.size();
    }
    return n;
  });
}

void BM_Topology(benchmark::State& state) {
  PerCollector(state, [](ComponentThroughputStore& tp, const std::string& id) {
    return tp
        .FindByCollector(Ctx(), {.collectorId = id, .since = Time::Now() - std::chrono::minutes(5)})
        .size();
  });
}

void BM_AlertWindow(benchmark::State& state) {
  Fleet& fleet = Fleet::Get();
  ComponentThroughputStore& tp = fleet.store(state.range(0)).ComponentThroughput();
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    const Time since = Time::Now() - std::chrono::minutes(5);
    for (const auto& id : fleet.collectors()) {
      rows += tp.FindByCollector(Ctx(), {.collectorId = id, .since = since}).size();
    }
  }
  state.SetLabel(Name(state.range(0)));
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_PipelineTopology(benchmark::State& state) {
  Fleet& fleet = Fleet::Get();
  ComponentThroughputStore& tp = fleet.store(state.range(0)).ComponentThroughput();
  size_t n = 0;
  for (auto _ : state) {
    n = tp.AggregateByEntityIDs(Ctx(), fleet.entities(), Time::Now() - std::chrono::minutes(5))
            .size();
  }
  state.SetLabel(Name(state.range(0)));
  state.counters["entities"] = static_cast<double>(n);
}

BENCHMARK(BM_Store)->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK(BM_Latest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_History)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Series)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Topology)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AlertWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineTopology)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dovretan::store::bolt

BENCHMARK_MAIN();
