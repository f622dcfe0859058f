// Authenticated request throughput: GET /api/v1/system/version through the real router and HTTP
// server on loopback, authenticated once with a service-account API token and once with a
// session token, from 64 keep-alive connections. Counters: requests per second and the 99th
// percentile latency in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "bench/api_server.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/logging/logging.h"

namespace dovretan {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr int kConnections = 64;
// With 64 connections, one load makes 64 * 400 = 25,600 requests, so about 256 samples lie above
// the 99th percentile.
constexpr int kRequestsPerConnection = 400;

struct Fixture {
  explicit Fixture(Duration recheck_ttl) {
    logging::SetSinkForTest([](std::string_view) {});
    server = std::make_unique<bench::APIServer>("auth-bench");
    // The secret has to be in place before the first call of Local(), which signs with the value
    // it finds then.
    server->cfg.jwt.secret = std::string(48, 'b');
    server->cfg.auth.mode = "local";
    const Context ctx = Context::Background();
    models::ServiceAccount sa;
    sa.name = "bench";
    sa.isActive = true;
    sa.permissions = std::vector<std::string>{"*"};
    server->store().ServiceAccounts().Create(ctx, sa);
    api_token = auth::APITokenService(server->store())
                    .Mint(ctx, sa.id.Hex(), "bench", {"health:read"}, std::nullopt)
                    .RawToken;
    models::User u;
    u.email = "bench@example.com";
    u.role = "viewer";
    u.isActive = true;
    server->store().Users().Create(ctx, u);
    // This call also creates the local login. It must come before Start, which hands the router
    // whatever login exists at that moment, and null if there is none.
    session_token = server->Local().IssueToken(u);
    server->Start({.user_recheck_ttl = recheck_ttl});
  }
  ~Fixture() {
    server.reset();
    logging::SetSinkForTest(nullptr);
  }
  std::unique_ptr<bench::APIServer> server;
  std::string api_token, session_token;
};

// The server's default (session principals re-checked against the user record on every
// request), and a re-check cache of one second.
Fixture& Shared(bool cached) {
  // Both fixtures are built on the first call, whichever one is asked for, so two servers with
  // separate stores and tokens stay up through all the benchmarks.
  static Fixture with_cache(std::chrono::seconds(1));
  static Fixture without_cache(api::RouterOptions{}.user_recheck_ttl);
  return cached ? with_cache : without_cache;
}

// Runs the load; returns per-request latencies in microseconds and the wall time.
std::pair<std::vector<double>, double> Load(uint16_t port, const std::string& token) {
  // The outer vector gets its full size before any thread starts, and each thread appends only to
  // its own slot, so the latencies need no lock.
  std::vector<std::vector<double>> per(kConnections);
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      boost::asio::io_context io;
      tcp::socket sock(io);
      sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      // One buffer serves the whole connection, because a read may take in bytes beyond the
      // current response and the next read has to find them.
      beast::flat_buffer buf;
      per[c].reserve(kRequestsPerConnection);
      for (int i = 0; i < kRequestsPerConnection; ++i) {
        http::request<http::empty_body> req(http::verb::get, "/api/v1/system/version", 11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, "Bearer " + token);
        // The clock starts once the request is built, so a sample covers the write, the server's
        // work and reading the complete response.
        auto t0 = std::chrono::steady_clock::now();
        http::write(sock, req);
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        per[c].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
        if (res.result() != http::status::ok) failures++;
      }
    });
  }
  // The joins make the slots and the failure count complete before they are read. The wall time
  // therefore runs to the slowest connection and includes starting the threads and connecting.
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A single response other than 200 voids the run, since quick error replies would otherwise pass
  // as throughput.
  if (failures > 0) throw std::runtime_error("requests failed: " + std::to_string(failures.load()));
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return {all, wall};
}

void Run(benchmark::State& state, bool api_token, bool cached = false) {
  Fixture& f = Shared(cached);
  const std::string& token = api_token ? f.api_token : f.session_token;
  Load(f.server->Port(), token);  // warm-up
  for (auto _ : state) {
    auto [lat, wall] = Load(f.server->Port(), token);
    std::sort(lat.begin(), lat.end());
    state.counters["req_per_s"] = double(lat.size()) / wall;
    state.counters["p50_ms"] = lat[lat.size() / 2] / 1000.0;
    // Multiplying before the integer division keeps the index exact: 25,600 * 99 / 100 = 25,344 in
    // the sorted samples, counted from zero.
    state.counters["p99_ms"] = lat[lat.size() * 99 / 100] / 1000.0;
    // Only the load's wall time is reported, which leaves out merging and sorting the samples.
    state.SetIterationTime(wall);
  }
}

void BM_VersionWithAPIToken(benchmark::State& state) { Run(state, true); }
void BM_VersionWithSessionToken(benchmark::State& state) { Run(state, false); }
void BM_VersionWithSessionTokenRecheckCache(benchmark::State& state) { Run(state, false, true); }
// One iteration is already a full load of 25,600 requests, and the counters hold the values of the
// last iteration.
BENCHMARK(BM_VersionWithAPIToken)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionWithSessionToken)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionWithSessionTokenRecheckCache)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
