// HTTP throughput and latency of the whole request path: GET /api/v1/public-config through the
// global chain and the full route table (root router from NewRouter, real HTTP server, real
// store), 128 keep-alive connections on loopback. With NGINX_PORT set, the same client also
// measures a static file of the same size served by nginx in the same run, as the reference.
// Run through bench/http_bench.sh (it builds a release binary and starts nginx).
//
// Counters: requests per second, p50 and p99 latency in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "bench/api_server.h"
#include "bench/keep_alive_load.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api {
namespace {

constexpr int kConnections = 128;
constexpr auto kRunFor = std::chrono::seconds(3);

// Drives kConnections connections for kRunFor, all sending the same GET; fills the counters.
void RunLoad(benchmark::State& state, uint16_t port, const std::string& target) {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  for (auto _ : state) {
    const bench::LoadResult load = bench::RunKeepAliveLoad(
        port, kConnections, kRunFor,
        [&request](int) { return [&request](std::string& out) { out = request; }; });
    state.SetIterationTime(load.seconds);
    state.counters["req_per_s"] = static_cast<double>(load.latencies_us.size()) / load.seconds;
    state.counters["p50_us"] = load.Percentile(0.50);
    state.counters["p99_us"] = load.Percentile(0.99);
    state.counters["errors"] = static_cast<double>(load.errors);
  }
}

void BM_PublicConfigThroughTheChain(benchmark::State& state) {
  logging::Init("production", "error");
  bench::APIServer server("http_bench");
  server.cfg.auth.mode = "local";
  server.cfg.jwt.secret = std::string(64, 'k');
  server.cfg.security.cors.methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
  server.cfg.security.cors.allowedHeaders = {"Content-Type", "Authorization", "X-Requested-With",
                                             "Accept", "Origin"};
  server.cfg.security.cors.credentials = true;
  server.Start({.build = {.version = "bench"}});
  RunLoad(state, server.Port(), "/api/v1/public-config");
}
BENCHMARK(BM_PublicConfigThroughTheChain)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The reference: a static file of the same size from nginx (NGINX_PORT, started by the script).
void BM_NginxStaticFile(benchmark::State& state) {
  const char* port = getenv("NGINX_PORT");
  if (port == nullptr) {
    state.SkipWithError("NGINX_PORT not set (run bench/http_bench.sh)");
    return;
  }
  RunLoad(state, static_cast<uint16_t>(std::atoi(port)), "/public-config");
}
BENCHMARK(BM_NginxStaticFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovretan::api

BENCHMARK_MAIN();
