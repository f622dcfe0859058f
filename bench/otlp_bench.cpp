// The OTLP metrics intake under load: POST /v1/metrics through the global chain, the collector
// bearer authentication and the full mapping (counter memory, one collector update and one
// batch of throughput rows per export, real embedded store), 8 keep-alive connections on
// loopback, each for its own collector. The export is what a collector with 20 components
// reports about itself: ~250 data points of otelcol_* counters and host metrics per CPU and
// state, in protobuf; successive exports advance their times and counters.
//
// Baselines measured in the same run: decoding the same bytes with protobuf alone on 8 threads,
// and (with NGINX_PORT set by bench/otlp_bench.sh) nginx answering a POST of the same size.
//
// Counters: exports per second, microseconds per data point (one second over the data points
// taken in per second), p50 and p99 latency in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/api_server.h"
#include "bench/keep_alive_load.h"
#include "server/internal/logging/logging.h"
#include "server/internal/proto/otlp/metrics_service.pb.h"

namespace dovretan::api {
namespace {

namespace pb = opentelemetry::proto;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr int kBodies = 2048;  // successive exports of one collector
constexpr auto kRunFor = std::chrono::seconds(3);

// The k-th export of a collector with 7 receivers, 6 processors and 7 exporters.
std::string Export(int k, int* points_out = nullptr) {
  pb::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  auto* attr = rm->mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value("otelcol-contrib");
  auto* scope = rm->add_scope_metrics();
  scope->mutable_scope()->set_name("go.opentelemetry.io/collector/service");
  const uint64_t start = 1760000000ull * 1000000000ull;
  const uint64_t at = start + static_cast<uint64_t>(k + 1) * 10 * 1000000000ull;
  int points = 0;
  auto metric = [&](const std::string& name, bool gauge) {
    auto* m = scope->add_metrics();
    m->set_name(name);
    if (!gauge) {
      m->mutable_sum()->set_aggregation_temporality(
          pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
      m->mutable_sum()->set_is_monotonic(true);
    }
    return m;
  };
  auto point = [&](pb::metrics::v1::Metric* m, double v,
                   std::initializer_list<std::pair<const char*, std::string>> attrs) {
    auto* p = m->has_gauge() || !m->has_sum() ? m->mutable_gauge()->add_data_points()
                                              : m->mutable_sum()->add_data_points();
    p->set_start_time_unix_nano(m->has_sum() ? start : 0);
    p->set_time_unix_nano(at);
    p->set_as_double(v);
    for (const auto& [key, value] : attrs) {
      auto* kv = p->add_attributes();
      kv->set_key(key);
      kv->mutable_value()->set_string_value(value);
    }
    ++points;
  };
  const double n = 1000.0 * (k + 1);
  for (const char* signal : {"spans", "metric_points", "log_records"}) {
    for (const char* what : {"accepted", "refused"}) {
      auto* m = metric(std::string("otelcol_receiver_") + what + "_" + signal, false);
      for (int r = 0; r < 7; ++r) {
        for (const char* transport : {"http", "grpc"}) {
          point(m, what[0] == 'a' ? n * (r + 1) : n / 100,
                {{"receiver", "otlp/" + std::to_string(r)}, {"transport", transport}});
        }
      }
    }
  }
  for (const char* what : {"incoming", "outgoing"}) {
    auto* m = metric(std::string("otelcol_processor_") + what + "_items", false);
    for (int p = 0; p < 6; ++p) {
      for (const char* signal : {"traces", "metrics", "logs"}) {
        point(m, n * (p + 1),
              {{"processor", "batch/" + std::to_string(p)}, {"otel.signal", signal}});
      }
    }
  }
  for (const char* signal : {"spans", "metric_points", "log_records"}) {
    for (const char* what : {"sent", "send_failed", "enqueue_failed"}) {
      auto* m = metric(std::string("otelcol_exporter_") + what + "_" + signal, false);
      for (int e = 0; e < 7; ++e) {
        point(m, std::string_view(what) == "sent" ? n * (e + 1) : n / 1000,
              {{"exporter", "otlphttp/" + std::to_string(e)}});
      }
    }
  }
  for (const char* gauge : {"otelcol_exporter_queue_size", "otelcol_exporter_queue_capacity"}) {
    auto* m = metric(gauge, true);
    for (int e = 0; e < 7; ++e) point(m, 10 * e, {{"exporter", "otlphttp/" + std::to_string(e)}});
  }
  auto* cpu = metric("system.cpu.utilization", true);
  for (int c = 0; c < 4; ++c) {
    for (const char* state : {"user", "system", "idle", "wait", "nice", "steal"}) {
      point(cpu, 0.1, {{"cpu", "cpu" + std::to_string(c)}, {"state", state}});
    }
  }
  auto* mem = metric("system.memory.utilization", true);
  for (const char* state : {"used", "free", "buffered", "cached"})
    point(mem, 0.25, {{"state", state}});
  point(metric("process.memory.usage", true), 200.0 * 1048576, {});
  point(metric("process.uptime", true), 10.0 * (k + 1), {});
  point(metric("process.cpu.utilization", true), 0.02, {{"state", "user"}});
  if (points_out != nullptr) *points_out = points;
  return req.SerializeAsString();
}

const std::vector<std::string>& Bodies() {
  static const auto* bodies = [] {
    auto* v = new std::vector<std::string>();
    for (int k = 0; k < kBodies; ++k) v->push_back(Export(k));
    return v;
  }();
  return *bodies;
}

int PointsPerExport() {
  int n = 0;
  Export(0, &n);
  return n;
}

// The counters of a run of load.seconds that took in exports exports (latencies and errors from
// load).
void Report(benchmark::State& state, size_t exports, const bench::LoadResult& load) {
  const double per_s = static_cast<double>(exports) / load.seconds;
  state.SetIterationTime(load.seconds);
  state.counters["exports_per_s"] = per_s;
  state.counters["us_per_point"] = per_s > 0 ? 1e6 / per_s / PointsPerExport() : 0;
  state.counters["points"] = PointsPerExport();
  state.counters["bytes"] = static_cast<double>(Bodies()[0].size());
  state.counters["p50_us"] = load.Percentile(0.50);
  state.counters["p99_us"] = load.Percentile(0.99);
  state.counters["errors"] = static_cast<double>(load.errors);
}

// kConnections connections for kRunFor, connection i posting the successive exports with
// tokens[i].
void RunLoad(benchmark::State& state, uint16_t port, const std::vector<std::string>& tokens) {
  for (auto _ : state) {
    const bench::LoadResult load =
        bench::RunKeepAliveLoad(port, kConnections, kRunFor, [&tokens](int i) {
          return [token = tokens[i], next = size_t{0}](std::string& request) mutable {
            const std::string& body = Bodies()[next++ % kBodies];
            request =
                "POST /v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n"
                "Content-Type: application/x-protobuf\r\nAuthorization: Bearer " +
                token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          };
        });
    Report(state, load.latencies_us.size(), load);
  }
}

void BM_OTLPIntakeThroughTheChain(benchmark::State& state) {
  logging::Init("production", "error");
  Bodies();
  bench::APIServer server("otlp_bench");
  std::vector<std::string> tokens;
  const Context ctx = Context::Background();
  for (int i = 0; i < kConnections; ++i) {
    models::Collector c;
    c.collectorId = "bench-" + std::to_string(i);
    c.managementMode = "opamp";
    server.store().Collectors().Create(ctx, c);
    tokens.push_back(server.store().OTLPTokens().Mint(ctx, c.collectorId, Duration::zero()));
  }
  server.cfg.auth.mode = "local";
  server.cfg.jwt.secret = std::string(64, 'k');
  server.Start({.build = {.version = "bench"}});
  RunLoad(state, server.Port(), tokens);
}
BENCHMARK(BM_OTLPIntakeThroughTheChain)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Baseline: the same bytes decoded by protobuf alone, on as many threads as there are
// connections.
void BM_ProtobufDecodeAlone(benchmark::State& state) {
  const auto& bodies = Bodies();
  for (auto _ : state) {
    std::atomic<size_t> decoded{0};
    const auto start = Clock::now();
    const auto until = start + kRunFor;
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
      threads.emplace_back([&, t] {
        size_t n = 0;
        for (size_t k = static_cast<size_t>(t); Clock::now() < until; ++k) {
          pb::collector::metrics::v1::ExportMetricsServiceRequest req;
          if (!req.ParseFromString(bodies[k % bodies.size()])) std::abort();
          benchmark::DoNotOptimize(req.resource_metrics_size());
          ++n;
        }
        decoded += n;
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Report(state, decoded.load(), {.seconds = seconds});
  }
}
BENCHMARK(BM_ProtobufDecodeAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Baseline: nginx answering a POST of the same size (NGINX_PORT, started by the script).
void BM_NginxPostOfTheSameSize(benchmark::State& state) {
  const char* port = getenv("NGINX_PORT");
  if (port == nullptr) {
    state.SkipWithError("NGINX_PORT not set (run bench/otlp_bench.sh)");
    return;
  }
  RunLoad(state, static_cast<uint16_t>(std::atoi(port)),
          std::vector<std::string>(kConnections, "nginx"));
}
BENCHMARK(BM_NginxPostOfTheSameSize)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovretan::api

BENCHMARK_MAIN();
