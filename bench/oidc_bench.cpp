// The OpenID Connect login callback at 20 concurrent logins: POST /api/v1/auth/oauth/callback
// through the real server binary in external mode, against a real provider (npm oidc-provider,
// tests/peers/oidc) on loopback, and as the yardstick of the same run the provider's token
// endpoint called directly with the same kind of codes. The callback does that exchange and
// then validates the ID token, maps its claims, updates the user and issues a session token; the
// difference between the two is what the server adds.
//
// Each iteration is one round: 20 fresh codes (obtained with timing paused), then 20 threads
// released together, each timing its own request on a new connection. Counters: p50, p99 and
// max latency over every login of the run, in milliseconds; the iteration time is the round's
// wall time.
//
//   ninja -C build-rel dovretan_oidc_bench && build-rel/bench/dovretan_oidc_bench
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/e2e/auth_support.h"
#include "tests/e2e/oidc_provider.h"
#include "tests/e2e/server_process.h"

namespace dovretan {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kConcurrent = 20;
const std::string kClientID = "dovretan-web";
const std::string kClientSecret = "bench-client-secret";
const std::string kRedirect = "http://127.0.0.1:9/auth/callback";

std::string Account(int i) { return "user" + std::to_string(i); }

// The provider and the server, started once for both benchmarks.
struct Fixture {
  Fixture() : idp(kClientID, kClientSecret, {kRedirect}), port(e2e::FreePort()) {
    for (int i = 0; i < kConcurrent; ++i) {
      idp.SetAccount(Account(i), {{"email", Account(i) + "@example.com"},
                                  {"email_verified", true},
                                  {"name", "User " + std::to_string(i)},
                                  {"groups", {"staff"}}});
    }
    e2e::WriteFile(
        dir.path() / "config.yaml",
        e2e::ServerConfig(dir.path(),
                          {.port = port,
                           .extra = "ca:\n  serverSecret: bench-ca-secret\n  keySize: 2048\n"
                                    "auth:\n  mode: external\n  external:\n    issuer: " +
                                    idp.issuer() + "\n    clientId: " + kClientID +
                                    "\n    clientSecret: " + kClientSecret + "\n    redirectUrl: " +
                                    kRedirect + "\n    defaultRole: viewer\n"}));
    auto [status, out] = e2e::RunServerCommand(dir.path(), {"cert", "init"});
    if (status != 0) throw std::runtime_error("cert init failed: " + out);
    server = std::make_unique<e2e::ServerProcess>(dir.path());
    if (!server->WaitForOutput("Dovretan Server started")) {
      throw std::runtime_error("server did not start: " + server->Output());
    }
  }
  ~Fixture() {
    server->Signal(SIGTERM);
    server->Wait();
  }

  // One code per account, fetched in parallel.
  std::vector<e2e::OIDCProvider::Authorization> Codes() {
    std::vector<e2e::OIDCProvider::Authorization> out(kConcurrent);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
      threads.emplace_back([&, i] { out[i] = idp.Authorize(Account(i), kRedirect); });
    }
    threads.clear();  // joins
    return out;
  }

  e2e::TempDir dir;
  e2e::OIDCProvider idp;
  int port;
  std::unique_ptr<e2e::ServerProcess> server;
};

Fixture& Shared() {
  static const bool source_dir_set = [] {
    if (std::getenv("DOVRETAN_TEST_SOURCE_DIR") == nullptr) {
      ::setenv("DOVRETAN_TEST_SOURCE_DIR", DOVRETAN_SOURCE_DIR, 1);
    }
    return true;
  }();
  (void)source_dir_set;
  static Fixture fixture;  // the server and the provider stop when the program ends
  return fixture;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs rounds of kConcurrent requests made by send(code) (true on success).
void Rounds(benchmark::State& state,
            const std::function<bool(const e2e::OIDCProvider::Authorization&)>& send) {
  Fixture& f = Shared();
  std::vector<double> latencies;
  std::mutex mu;
  int errors = 0;
  for (auto _ : state) {
    auto codes = f.Codes();
    std::latch go(1);
    const auto round_start = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kConcurrent; ++i) {
        threads.emplace_back([&, i] {
          go.wait();
          const auto start = Clock::now();
          const bool ok = send(codes[i]);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          std::lock_guard lock(mu);
          latencies.push_back(ms);
          if (!ok) ++errors;
        });
      }
      go.count_down();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - round_start).count());
  }
  state.counters["p50_ms"] = Percentile(latencies, 0.50);
  state.counters["p99_ms"] = Percentile(latencies, 0.99);
  state.counters["max_ms"] = Percentile(latencies, 1.0);
  state.counters["logins"] = static_cast<double>(latencies.size());
  state.counters["errors"] = errors;
}

void BM_Callback(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(f.port) + "/api/v1/auth/oauth/callback";
  Rounds(state, [&](const e2e::OIDCProvider::Authorization& a) {
    e2e::HttpAnswer r = e2e::Fetch(
        "POST", url, {"Content-Type: application/json"},
        json{{"code", a.code}, {"code_verifier", a.verifier}, {"redirect_uri", kRedirect}}.dump());
    return r.status == 200;
  });
}

void BM_TokenEndpointDirect(benchmark::State& state) {
  Fixture& f = Shared();
  Rounds(state, [&](const e2e::OIDCProvider::Authorization& a) {
    e2e::HttpAnswer r = e2e::Fetch(
        "POST", f.idp.token_endpoint(), {"Content-Type: application/x-www-form-urlencoded"},
        "grant_type=authorization_code&code=" + a.code + "&redirect_uri=" + kRedirect +
            "&client_id=" + kClientID + "&client_secret=" + kClientSecret +
            "&code_verifier=" + a.verifier);
    return r.status == 200;
  });
}

// Codes and verifiers are base64url: no form escaping needed; the redirect URI's characters
// are all allowed in a form value.
BENCHMARK(BM_TokenEndpointDirect)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Callback)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
