// Agent channel under load: the real server binary with many simulated agents on the loopback
// port: ramp-up at 500 registrations per second, a reconnect storm (every stream drops and
// returns within one second), then heartbeats with 8 components every 15 s.
//
// Reported counters: storm recovery (storm start until the last agent's first heartbeat after
// it was handled), heartbeat handling latency (send until handling, p50/p99/max), server
// threads and resident memory at their peak, heartbeats lost, and the store's growth per day
// extrapolated from the throughput rows written.
//
//   DOVRETAN_BENCH_AGENTS (default 10000) and DOVRETAN_BENCH_PHASE_S (default 600) size the run;
//   the server logs at "warn" so its output stays small.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/e2e/agent_e2e_util.h"
#include "tools/agentsim/load.h"

namespace dovretan {
namespace {

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

void BM_AgentLoad(benchmark::State& state) {
  for (auto _ : state) {
    e2e::TempDir dir;
    const int port = e2e::PrepareAgentServer(
        dir.path(), {.insecure_proxy = true, .extra = "logging:\n  level: warn\n"});
    agentsim::LoadOptions load;
    load.target = "127.0.0.1:" + std::to_string(port + 1);
    load.agents = EnvInt("DOVRETAN_BENCH_AGENTS", 10000);
    load.heartbeatPhase = std::chrono::seconds(EnvInt("DOVRETAN_BENCH_PHASE_S", 600));
    load.onPhase = [](const std::string& p) { std::fprintf(stderr, "phase: %s\n", p.c_str()); };
    agentsim::LoadResult result;
    int threads = 0;
    uint64_t rss = 0;
    {
      e2e::ServerProcess server(dir.path());
      if (!e2e::WaitListening(port + 1)) {
        std::fprintf(stderr, "%s\n", server.Output().c_str());
        state.SkipWithError("server did not start");
        return;
      }
      agentsim::ProcessSampler sampler(server.Pid());
      result = agentsim::RunLoad(load);
      threads = sampler.maxThreads();
      rss = sampler.maxRssBytes();
      server.Signal(SIGTERM);
      server.Wait(std::chrono::seconds(60));
    }
    auto a = agentsim::AnalyzeStore((dir.path() / "data/state.db").string(), load, result);
    const double rows_per_day = load.agents * load.components * 86400.0 /
                                std::chrono::duration<double>(load.heartbeatInterval).count();
    const double bytes_per_row =
        a.rows > 0 ? static_cast<double>(a.storeFileBytes) / static_cast<double>(a.rows) : 0;
    state.counters["agents"] = load.agents;
    state.counters["storm_recovery_s"] = a.stormRecoverySeconds;
    state.counters["storm_back"] = a.agentsBackAfterStorm;
    state.counters["hb_sent"] = static_cast<double>(result.heartbeatsSent);
    state.counters["hb_lost"] = static_cast<double>(a.heartbeatsLost);
    state.counters["hb_p50_ms"] = a.p50Ms;
    state.counters["hb_p99_ms"] = a.p99Ms;
    state.counters["hb_max_ms"] = a.maxMs;
    state.counters["server_threads_max"] = threads;
    state.counters["server_rss_mib_max"] = static_cast<double>(rss) / (1 << 20);
    state.counters["store_mib"] = static_cast<double>(a.storeFileBytes) / (1 << 20);
    state.counters["rows_per_day"] = rows_per_day;
    state.counters["store_gib_per_day"] = rows_per_day * bytes_per_row / (1 << 30);
    state.counters["streams_ended_early"] = result.streamsEndedEarly;
  }
}
BENCHMARK(BM_AgentLoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
