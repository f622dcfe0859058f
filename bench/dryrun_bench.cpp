// Dry run of a 3-step processor chain (filter, transform, batch) over a 1,000-record log batch.
// Reports records per second: BM_DryRunChain through the whole Run and the answer's JSON text
// (sample decoding, per-step snapshots before/after), BM_DryRunStepsOnly for the filter and
// transform work alone. BM_JsonParseDumpBaseline parses and dumps the same sample with the JSON
// library: the chain's throughput over the baseline's is the figure to watch.
#include <benchmark/benchmark.h>

#include "server/internal/dryrun/dryrun.h"

namespace {

using dovretan::Context;
using namespace dovretan::dryrun;

// Both the size of the generated sample and the item count per pass in the three benchmarks, so
// records per second stays right when it changes.
constexpr int kRecords = 1000;

// Builds the sample as text from the index alone, so each benchmark gets identical input.
std::string LogBatch() {
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < kRecords; ++i) {
    // The health test comes first, so record 70 is a health check although 7 divides it too. Of
    // 1,000 records, 100 get "/health", 128 the orders path and 772 the users path.
    const char* path =
        i % 10 == 0 ? "/health" : (i % 7 == 0 ? "/api/v1/orders/42" : "/api/v1/users/7");
    // OTLP/JSON carries 64-bit integers as decimal strings, hence the quoted time and intValue.
    // Severity is 5 when 4 divides i, otherwise 9, 13 or 17 by i % 3: record 1 gets 13, record 3
    // gets 9.
    records.push_back({
        {"timeUnixNano", std::to_string(1700000000000000000LL + i)},
        {"severityNumber", i % 4 == 0 ? 5 : 9 + (i % 3) * 4},
        {"severityText", i % 4 == 0 ? "DEBUG" : "INFO"},
        {"body",
         {{"stringValue", std::string("GET ") + path + " 200 " + std::to_string(i) + "ms"}}},
        {"attributes",
         {{{"key", "http.method"}, {"value", {{"stringValue", "GET"}}}},
          {{"key", "http.target"}, {"value", {{"stringValue", path}}}},
          {{"key", "http.status_code"}, {"value", {{"intValue", "200"}}}}}},
        {"traceId", "0102030405060708090a0b0c0d0e0f10"},
        {"spanId", "0102030405060708"},
    });
  }
  nlohmann::json doc = {
      {"resourceLogs",
       {{{"resource",
          {{"attributes", {{{"key", "service.name"}, {"value", {{"stringValue", "checkout"}}}}}}}},
         {"scopeLogs", {{{"scope", {{"name", "app"}}}, {"logRecords", records}}}}}}}};
  return doc.dump();
}

// BM_DryRunStepsOnly picks the steps by position, so filter must stay first and transform second.
std::vector<ProcessorSpec> Chain() {
  ProcessorSpec filter;
  filter.templateSlug = "custom-filter";
  // Either condition drops a record: 250 have severity 5 and 100 are health checks, 50 of them
  // both, so 700 remain.
  filter.config = nlohmann::json::parse(R"j({"error_mode":"ignore","logs":{"log_record":[
      "IsMatch(body, \".*/health.*\")", "severity_number < 9"]}})j");
  ProcessorSpec transform;
  transform.templateSlug = "custom-transform";
  // The pattern is unescaped twice, by JSON and then as a statement string, leaving /\d+. It turns
  // "/api/v1/orders/42" into "/api/v1/orders/{id}" and leaves "/v1" alone.
  transform.config = nlohmann::json::parse(R"j({"error_mode":"ignore","log_statements":[
      {"context":"resource","statements":["set(attributes[\"deployment.environment\"], \"prod\") where attributes[\"deployment.environment\"] == nil"]},
      {"context":"log","statements":[
        "set(attributes[\"env\"], \"prod\")",
        "replace_pattern(attributes[\"http.target\"], \"/\\\\d+\", \"/{id}\")",
        "set(severity_text, \"WARN\") where severity_number >= SEVERITY_NUMBER_WARN"]}]})j");
  ProcessorSpec batch;
  batch.templateSlug = "batch";
  return {filter, transform, batch};
}

void BM_DryRunChain(benchmark::State& state) {
  // A JSON string value holding the document's text, not a parsed object, so its decoding falls
  // inside each timed pass.
  const nlohmann::json sample = LogBatch();
  const auto chain = Chain();
  for (auto _ : state) {
    Result r = Run(Context::Background(), chain, kSignalLogs, kFormatOTLPJSON, sample);
    std::string answer = ToJsonText(r);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DryRunChain)->Unit(benchmark::kMillisecond);

void BM_JsonParseDumpBaseline(benchmark::State& state) {
  const std::string sample = LogBatch();
  for (auto _ : state) {
    std::string text = nlohmann::json::parse(sample).dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_JsonParseDumpBaseline)->Unit(benchmark::kMillisecond);

void BM_DryRunStepsOnly(benchmark::State& state) {
  // Decoded once, before the loop, to keep parsing out of the figure.
  const Data input = SampleToData(kSignalLogs, kFormatOTLPJSON, nlohmann::json(LogBatch()));
  const auto chain = Chain();
  for (auto _ : state) {
    state.PauseTiming();
    // The steps work on this object in place, so each pass needs a fresh copy; otherwise later
    // passes would start from records already filtered and rewritten.
    Data data = input;
    state.ResumeTiming();
    FilterStep(Context::Background(), kSignalLogs, chain[0].config, data);
    TransformStep(Context::Background(), kSignalLogs, chain[1].config, data);
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DryRunStepsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
