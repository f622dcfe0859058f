// Generation throughput: one pass generates the configuration of every collector of a
// realistic tree, as a publish does (per collector: 5 sources, 3 destinations, 10 routes whose
// pipelines have 3 steps each; collectors in groups of 100). Reports collectors per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/hash.h"
#include "server/internal/configgen/generate.h"
#include "server/internal/configgen/testutil.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::configgen {
namespace {

namespace fs = std::filesystem;
using testing::WriteTreeFile;

constexpr int kCollectors = 1000;
constexpr int kGroupSize = 100;

std::string Id(char kind, int a, int b = 0) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%c%07x%08x%08x", kind, a, b, a * 31 + b);
  return buf;
}

std::string CollectorID(int i) { return "edge-" + std::to_string(i); }

struct Fleet {
  fs::path root;
  store::testing::FakeStore fake;
  store::CollectorStore& collectors = fake.Collectors();
  store::ProcessorTemplateStore& templates = fake.ProcessorTemplates();

  Fleet(const std::string& type) {
    char tmpl[] = "/tmp/configgen_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    const char* slugs[] = {"tx", "flt", "batch"};
    const char* types[] = {"transform", "filter", "batch"};
    for (int i = 0; i < 3; ++i) {
      models::ProcessorTemplate t;
      t.slug = slugs[i];
      t.processorType = types[i];
      t.defaultConfig = {{"error_mode", "ignore"}};
      fake.state().templates.push_back(t);
    }
    for (int p = 0; p < 10; ++p) {
      Value procs = Value::array(
          {{{"templateSlug", "tx"},
            {"order", 1},
            {"enabled", true},
            {"condition", "resource.attributes[\"env\"] == \"prod\""},
            {"config",
             {{"log_statements",
               Value::array({{{"context", "log"},
                              {"statements",
                               Value::array({"set(attributes[\"team\"], \"{{team}}\")"})}}})}}}},
           {{"templateSlug", "flt"},
            {"order", 2},
            {"enabled", true},
            {"config", {{"logs", {{"log_record", Value::array({"severity_number < 5"})}}}}}},
           {{"templateSlug", "batch"},
            {"order", 3},
            {"enabled", true},
            {"config", {{"timeout", "5s"}, {"send_batch_size", 8192}}}}});
      WriteTreeFile(root, "pipelines/" + Id('f', p) + ".yaml",
                    {{"pipelineId", Id('f', p)},
                     {"name", "pipeline " + std::to_string(p)},
                     {"parameterSchema",
                      Value::array({{{"name", "team"}, {"type", "string"}, {"default", "core"}}})},
                     {"processors", procs}});
    }
    for (int g = 0; g < kCollectors / kGroupSize; ++g) {
      Value members = Value::array();
      for (int i = g * kGroupSize; i < (g + 1) * kGroupSize; ++i) members.push_back(CollectorID(i));
      WriteTreeFile(root, "groups/" + Id('9', g) + ".yaml",
                    {{"groupId", Id('9', g)},
                     {"name", "group " + std::to_string(g)},
                     {"collectorIds", members}});
    }
    const char* receivers[] = {"otlp", "filelog", "hostmetrics", "syslog", "prometheus"};
    const char* exporters[] = {"otlp", "otlphttp", "loki"};
    for (int i = 0; i < kCollectors; ++i) {
      const std::string c = "collectors/" + CollectorID(i);
      for (int s = 0; s < 5; ++s) {
        WriteTreeFile(root, c + "/sources/" + Id('c', i, s) + ".yaml",
                      {{"sourceActivationId", Id('c', i, s)},
                       {"sourceName", std::string("source ") + receivers[s]},
                       {"sourceReceiverType", receivers[s]},
                       {"signalTypes", Value::array({"logs", "metrics", "traces"})},
                       {"configOverrides", {{"include", Value::array({"/var/log/app.log"})}}},
                       {"filters", Value::array()},
                       {"processors", Value::array()}});
      }
      for (int d = 0; d < 3; ++d) {
        WriteTreeFile(root, c + "/destinations/" + Id('d', i, d) + ".yaml",
                      {{"destinationActivationId", Id('d', i, d)},
                       {"destinationName", std::string("dest ") + exporters[d]},
                       {"destinationExporterType", exporters[d]},
                       {"signalTypes", Value::array({"logs", "metrics", "traces"})},
                       {"tags", {{"role", d == 0 ? "default-egress" : "archive"}}},
                       {"configOverrides", {{"endpoint", "https://backend.example:4317"}}}});
      }
      for (int r = 0; r < 10; ++r) {
        WriteTreeFile(root, c + "/routes/" + Id('e', i, r) + ".yaml",
                      {{"routeId", Id('e', i, r)},
                       {"name", "route " + std::to_string(r)},
                       {"priority", r == 9 ? 1000000 : 10 * (r + 1)},
                       {"isFinal", r % 3 == 0},
                       {"enabled", true},
                       {"inputFilter",
                        r == 9 ? "true" : "attributes[\"kind\"] == \"k" + std::to_string(r) + "\""},
                       {"pipelineId", Id('f', r)},
                       {"pipelineParameterOverrides", {{"team", "team-" + std::to_string(r)}}},
                       {"destinationIds", Value::array({Id('d', i, r % 3)})},
                       {"destinationSelector", {{"role", r == 9 ? "default-egress" : "none"}}},
                       {"scope", {{"kind", "collector"}, {"id", CollectorID(i)}}}});
      }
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
BENCHMARK(BM_ReadInputs)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BuildOtelFromInputs)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_GenerateOtelFleet(benchmark::State& state) { GenerateFleet(state, "otelcol", true); }
void BM_GenerateAlloyFleet(benchmark::State& state) { GenerateFleet(state, "alloy", true); }
// The same fleet generated by single calls, each reading every file it needs.
void BM_GenerateOtelSingleCalls(benchmark::State& state) { GenerateFleet(state, "otelcol", false); }
BENCHMARK(BM_GenerateOtelFleet)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GenerateAlloyFleet)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GenerateOtelSingleCalls)->Unit(benchmark::kMillisecond)->MinTime(3);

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
