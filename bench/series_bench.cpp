// The throughput series read-out of one collector (GET /collectors/{id}/throughput/series)
// through the collectors handler on a real embedded store holding 24 hours of 15-second samples
// for 100 component keys (576,000 rows). Run from a release build:
//   ninja -C build-rel dovretan_series_bench && build-rel/bench/dovretan_series_bench
// The file lives in $DOVRETAN_BENCH_DIR (default /var/tmp). p50_ms/p95_ms are per request.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "server/internal/api/handlers/collectors.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers {
namespace {

constexpr int kKeys = 100;
constexpr int kStepSeconds = 15;
constexpr int kSpanSeconds = 86400;

std::string KeyName(int i) { return "filter/route_" + std::to_string(i) + "_match"; }

// The filled store and the handler over it, made once for all benchmarks; removed at exit.
class Fixture {
 public:
  Fixture() {
    logging::Init("production", "error");
    const char* base = getenv("DOVRETAN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/series_bench_XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    store_ = store::bolt::NewBoltStore(dir_ + "/state.db",
                                       {store::bolt::WithExpiryInterval(Duration::zero())});
    const Time now = clock_->Now();
    const Context ctx = Context::Background();
    std::vector<models::ComponentThroughput> batch;
    for (int t = 0; t < kSpanSeconds; t += kStepSeconds) {
      for (int k = 0; k < kKeys; ++k) {
        models::ComponentThroughput s;
        s.collectorId = "bench-collector";
        s.componentKey = KeyName(k);
        s.componentType = "processor";
        s.recordsPerSec = k + t % 97;
        s.bytesPerSec = 100.0 * k;
        s.incomingPerSec = k;
        s.timestamp = now - std::chrono::seconds(t);
        batch.push_back(std::move(s));
      }
      if (batch.size() >= 20000) {
        store_->ComponentThroughput().InsertBatch(ctx, batch);
        batch.clear();
      }
    }
    if (!batch.empty()) store_->ComponentThroughput().InsertBatch(ctx, batch);
    handler_ =
        std::make_unique<CollectorsHandler>(CollectorsDeps{.store = *store_, .clock = clock_});
    router_ = std::make_shared<Router>();
    handler_->RegisterOperations(*RegisterGroupAPI(router_, NewRestConfig()));
    for (int k = 0; k < kKeys; ++k) keys_ += "&key=" + KeyName(k);
  }
  ~Fixture() {
    handler_.reset();
    store_->Close(Context::Background());
    std::filesystem::remove_all(dir_);
  }

  // One request; returns the answer's size (checked by the caller).
  size_t Series(const std::string& query) {
    Request req;
    req.msg.method(http::verb::get);
    req.path = req.route_path = "/collectors/bench-collector/throughput/series";
    req.raw_query = query + keys_;
    req.msg.target(req.path + "?" + req.raw_query);
    Response res;
    router_->Serve(req, res);
    if (res.result_int() != 200) throw std::runtime_error(res.body());
    return res.body().size();
  }

  // The store's part of a request: the buckets of every key; returns the number of buckets.
  size_t StoreRead(Duration range, int64_t bucketSeconds) {
    std::vector<std::string> keys;
    for (int k = 0; k < kKeys; ++k) keys.push_back(KeyName(k));
    auto got = store_->ComponentThroughput().TimeBucketsByKeys(
        Context::Background(), "bench-collector", keys, clock_->Now() - range, bucketSeconds);
    size_t n = 0;
    for (const auto& [key, buckets] : got) n += buckets.size();
    return n;
  }

 private:
  std::string dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Now());
  std::unique_ptr<store::DataStore> store_;
  std::unique_ptr<CollectorsHandler> handler_;
  std::shared_ptr<Router> router_;
  std::string keys_;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// Times read() per iteration; counter is the name of what its result counts.
template <class Read>
void Measure(benchmark::State& state, const char* counter, Read&& read) {
  std::vector<double> ms;
  size_t size = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    size = read();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters[counter] = static_cast<double>(size);
}

void Run(benchmark::State& state, const std::string& query) {
  Fixture& f = Shared();
  Measure(state, "answer_bytes", [&] { return f.Series(query); });
}

// 100 keys over the whole day in 300-second buckets (288 buckets per key).
void BM_Series100KeysDay300s(benchmark::State& state) {
  Run(state, "rangeSeconds=86400&bucketSeconds=300");
}
BENCHMARK(BM_Series100KeysDay300s)->Unit(benchmark::kMillisecond)->Iterations(5);

// 100 keys over the default window (900 s, 30-second buckets).
void BM_Series100KeysDefaultWindow(benchmark::State& state) { Run(state, "x=1"); }
BENCHMARK(BM_Series100KeysDefaultWindow)->Unit(benchmark::kMillisecond)->Iterations(20);

// The store's share of the day-wide request (the rest is the answer's encoding).
void BM_StoreRead100KeysDay300s(benchmark::State& state) {
  Fixture& f = Shared();
  Measure(state, "buckets", [&] { return f.StoreRead(std::chrono::hours(24), 300); });
}
BENCHMARK(BM_StoreRead100KeysDay300s)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace dovretan::api::handlers

BENCHMARK_MAIN();
