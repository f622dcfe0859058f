// Generation throughput: one pass generates the configuration of every collector of a
// realistic tree, as a publish does (per collector: 5 sources, 3 destinations, 10 routes whose
// pipelines have 3 steps each; collectors in groups of 100; files in the tree's own format).
// Reports collectors per second.
//
// Warm passes read files whose texts generation has decoded before (a publish after a small
// change); cold passes read texts never seen in the process (the first publish after start).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "bench/fleet_tree.h"
#include "common/hash.h"
#include "server/internal/configgen/generate.h"
#include "server/internal/configgen/testutil.h"
#include "server/internal/gitops/yaml_emit.h"
#include "server/internal/gitops/yaml_value.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::configgen {
namespace {

namespace fs = std::filesystem;

constexpr int kCollectors = bench::kFleetCollectors;

std::string CollectorID(int i) { return bench::FleetCollectorID(i); }

struct Fleet {
  fs::path root;
  int size;
  int pass = 0;  // written into every file as a comment, so each pass has texts of its own
  store::testing::FakeStore fake;
  store::CollectorStore& collectors = fake.Collectors();
  store::ProcessorTemplateStore& templates = fake.ProcessorTemplates();

  explicit Fleet(const std::string& type, int collectors_count = kCollectors)
      : size(collectors_count) {
    // In memory (/dev/shm) when there is one, so the figures are the generator's and not the
    // disk's; CONFIGGEN_BENCH_DIR chooses another place.
    const char* env = std::getenv("CONFIGGEN_BENCH_DIR");
    std::string dir = env != nullptr ? env : fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = dir + "/configgen_bench_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    Write(type);
  }
  // Writes the whole tree again for a new pass: the same records, texts never read before.
  void Rewrite() {
    ++pass;
    Write("");
  }

  void Write(const std::string& type) {
    if (fake.state().templates.empty()) fake.state().templates = bench::FleetTemplates();
    bench::WriteFleetTree(root, size, pass);
    if (type.empty()) return;
    for (int i = 0; i < size; ++i) {
      models::Collector rec;
      rec.collectorId = CollectorID(i);
      rec.collectorType = type;
      fake.state().collectors[rec.collectorId] = rec;
    }
  }
  ~Fleet() { fs::remove_all(root); }
};

// A publish: one batch per pass over the fleet, so the files the collectors share (groups,
// pipelines, the template catalog) are read once per pass.
void GenerateFleet(benchmark::State& state, const std::string& type, bool batch) {
  Fleet fleet(type);
  SelfTelemetryOpts opts;
  opts.ServerURL = "https://dovretan.example:8443";
  opts.HostMetrics = true;
  opts.ServiceTelemetry = true;
  size_t bytes = 0;
  for (auto _ : state) {
    std::optional<BatchGenerator> gen;
    if (batch)
      gen.emplace(Context::Background(), fleet.collectors, fleet.templates, fleet.root.string());
    for (int i = 0; i < kCollectors; ++i) {
      opts.CollectorID = CollectorID(i);
      GenerateResult r = batch ? gen->Generate(opts.CollectorID, opts)
                               : GenerateBroadcastConfigFrom(
                                     Context::Background(), fleet.collectors, fleet.templates,
                                     opts.CollectorID, fleet.root.string(), opts);
      for (const auto& [name, text] : r.Files) bytes += text.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCollectors);  // collectors per second
  state.counters["bytes_per_collector"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * kCollectors);
}

// The two halves of a generation: reading the inputs, and building the text from them.
void BM_ReadInputs(benchmark::State& state) {
  Fleet fleet("otelcol");
  for (auto _ : state) {
    BatchGenerator gen(Context::Background(), fleet.collectors, fleet.templates,
                       fleet.root.string());
    for (int i = 0; i < kCollectors; ++i) {
      Inputs in = gen.ReadInputs(CollectorID(i));
      benchmark::DoNotOptimize(in);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCollectors);
}

void BM_BuildOtelFromInputs(benchmark::State& state) {
  Fleet fleet("otelcol");
  Inputs in =
      ReadInputs(Context::Background(), fleet.templates, CollectorID(7), fleet.root.string());
  SelfTelemetryOpts opts;
  opts.ServerURL = "https://dovretan.example:8443";
  opts.CollectorID = CollectorID(7);
  opts.HostMetrics = opts.ServiceTelemetry = true;
  for (auto _ : state) {
    for (int i = 0; i < kCollectors; ++i) benchmark::DoNotOptimize(GenerateOtel(in, opts));
  }
  state.SetItemsProcessed(state.iterations() * kCollectors);
}
void BM_BuildAlloyFromInputs(benchmark::State& state) {
  Fleet fleet("alloy");
  Inputs in =
      ReadInputs(Context::Background(), fleet.templates, CollectorID(7), fleet.root.string());
  for (auto _ : state) {
    for (int i = 0; i < kCollectors; ++i) benchmark::DoNotOptimize(GenerateAlloy(in));
  }
  state.SetItemsProcessed(state.iterations() * kCollectors);
}
BENCHMARK(BM_ReadInputs)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BuildAlloyFromInputs)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BuildOtelFromInputs)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_GenerateOtelFleet(benchmark::State& state) { GenerateFleet(state, "otelcol", true); }
void BM_GenerateAlloyFleet(benchmark::State& state) { GenerateFleet(state, "alloy", true); }
// The same fleet generated by single calls, each reading every file it needs.
void BM_GenerateOtelSingleCalls(benchmark::State& state) { GenerateFleet(state, "otelcol", false); }
BENCHMARK(BM_GenerateOtelFleet)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GenerateAlloyFleet)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GenerateOtelSingleCalls)->Unit(benchmark::kMillisecond)->MinTime(3);

// One publish of a fleet of state.range(0) collectors by state.range(1) threads sharing one
// batch, each taking the next collector in turn. Cold: before each pass the whole tree is
// written again with texts never seen, so nothing is reused from earlier passes.
void GeneratePublish(benchmark::State& state, bool cold) {
  const int size = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Fleet fleet("otelcol", size);
  SelfTelemetryOpts base;
  base.ServerURL = "https://dovretan.example:8443";
  base.HostMetrics = true;
  base.ServiceTelemetry = true;
  std::atomic<size_t> bytes{0};
  if (!cold) {
    // One untimed pass, so the timed ones find every text decoded before.
    BatchGenerator gen(Context::Background(), fleet.collectors, fleet.templates,
                       fleet.root.string());
    for (int i = 0; i < size; ++i) gen.Generate(CollectorID(i), base);
  }
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      fleet.Rewrite();
      state.ResumeTiming();
    }
    BatchGenerator gen(Context::Background(), fleet.collectors, fleet.templates,
                       fleet.root.string());
    std::atomic<int> next{0};
    auto work = [&] {
      SelfTelemetryOpts opts = base;
      size_t mine = 0;
      for (int i; (i = next.fetch_add(1)) < size;) {
        opts.CollectorID = CollectorID(i);
        GenerateResult r = gen.Generate(opts.CollectorID, opts);
        mine += r.Config.size();
      }
      bytes += mine;
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }
  state.SetItemsProcessed(state.iterations() * size);  // collectors per second (wall time)
  state.counters["bytes_per_collector"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * size);
}

void BM_PublishWarm(benchmark::State& state) { GeneratePublish(state, false); }
void BM_PublishCold(benchmark::State& state) { GeneratePublish(state, true); }
// One core: the cold pass against the warm one.
BENCHMARK(BM_PublishCold)
    ->Args({kCollectors, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_PublishWarm)
    ->Args({kCollectors, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
// A publish of 10,000 collectors on several cores.
BENCHMARK(BM_PublishCold)
    ->ArgsProduct({{10000}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_PublishWarm)
    ->ArgsProduct({{10000}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The SHA-256 of every file generated for the fleet (otelcol and alloy), in collector order, so a
// change to the reader or the writers can be checked to leave the generated text unchanged.
std::string FleetDigest() {
  std::string all;
  for (const char* type : {"otelcol", "alloy"}) {
    Fleet fleet(type);
    SelfTelemetryOpts opts;
    opts.ServerURL = "https://dovretan.example:8443";
    opts.HostMetrics = true;
    opts.ServiceTelemetry = true;
    BatchGenerator gen(Context::Background(), fleet.collectors, fleet.templates,
                       fleet.root.string());
    for (int i = 0; i < kCollectors; ++i) {
      opts.CollectorID = CollectorID(i);
      GenerateResult r = gen.Generate(opts.CollectorID, opts);
      for (const auto& [name, text] : r.Files) all += name + "\n" + text + "\n";
    }
  }
  return Sha256Hex(all);
}

}  // namespace
}  // namespace dovretan::configgen

// `--digest` prints the digest of the generated fleet instead of running the benchmarks.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--digest") {
    std::printf("%s\n", dovretan::configgen::FleetDigest().c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
