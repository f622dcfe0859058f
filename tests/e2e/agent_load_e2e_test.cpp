// A short load through the real server: 300 simulated agents register at 500 per second, all
// drop and return within a second, then send heartbeats with 8 components every 15 s for a
// minute. Every heartbeat must be stored, every agent must be back, and the server's thread
// count stays bounded whatever the number of streams.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "tests/e2e/agent_e2e_util.h"
#include "tools/agentsim/load.h"

namespace dovretan::e2e {
namespace {

// The number of threads of a running process, from /proc (0 when it cannot be read).
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

TEST(AgentLoadE2E, ThreeHundredAgentsForAMinute) {
  TempDir dir;
  const int port = PrepareAgentServer(dir.path(), {.insecure_proxy = true});
  agentsim::LoadOptions load;
  load.target = "127.0.0.1:" + std::to_string(port + 1);
  load.agents = 300;
  load.heartbeatPhase = std::chrono::seconds(60);
  agentsim::LoadResult result;
  int max_threads = 0, idle_threads = 0;
  {
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    idle_threads = ThreadsOf(server.Pid());
    ASSERT_GT(idle_threads, 0);
    agentsim::ProcessSampler sampler(server.Pid());
    result = agentsim::RunLoad(load);
    max_threads = sampler.maxThreads();
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(), 0);
  }
  auto a = agentsim::AnalyzeStore((dir.path() / "data/state.db").string(), load, result);
  RecordProperty("p99_ms", std::to_string(a.p99Ms));
  RecordProperty("storm_recovery_s", std::to_string(a.stormRecoverySeconds));
  std::printf(
      "load: sent %lld stored %lld lost %lld p50 %.1f ms p99 %.1f ms storm %.2f s "
      "threads %d (idle %d)\n",
      static_cast<long long>(result.heartbeatsSent), static_cast<long long>(a.heartbeatsStored),
      static_cast<long long>(a.heartbeatsLost), a.p50Ms, a.p99Ms, a.stormRecoverySeconds,
      max_threads, idle_threads);
  EXPECT_EQ(result.streamsEndedEarly, 0);
  EXPECT_EQ(a.agentsRegistered, load.agents);
  EXPECT_EQ(a.agentsBackAfterStorm, load.agents) << "every agent re-registered after the storm";
  EXPECT_GE(result.heartbeatsSent, load.agents * 4);
  EXPECT_EQ(a.heartbeatsLost, 0) << "no heartbeat lost";
  EXPECT_EQ(a.rows, a.heartbeatsStored * load.components) << "one row per component";
  // The idle server's pools are sized by the machine's cores; 300 streams may add only a few
  // threads to them, never one per stream.
  EXPECT_LE(max_threads - idle_threads, 96) << "idle " << idle_threads << ", peak " << max_threads;
}

// A burst of 5,000 new agents leaves a backlog of first-connection follow-ups (each lays out a
// default configuration in the working tree); SIGTERM right after it must not wait for that
// backlog: the waiting follow-ups are dropped and the server exits within its shutdown limits.
// Streams of one new collector that register at the same moment all succeed.
TEST(AgentLoadE2E, ShutdownAfterABurstOfNewAgentsStaysWithinItsLimit) {
  TempDir dir;
  const int port = PrepareAgentServer(dir.path(), {.insecure_proxy = true});
  agentsim::LoadOptions load;
  load.target = "127.0.0.1:" + std::to_string(port + 1);
  load.agents = 5000;
  load.registrationsPerSecond = 1000;
  load.storm = false;
  load.heartbeatPhase = std::chrono::milliseconds(0);
  load.prefix = "burst-";
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // Twenty streams of one collector at once.
  std::vector<std::unique_ptr<agentsim::SimAgent>> twins;
  for (int i = 0; i < 20; ++i) twins.push_back(PlainAgent(port));
  for (auto& t : twins) t->Register("twin-agent");
  agentsim::LoadResult result = agentsim::RunLoad(load);
  EXPECT_EQ(result.streamsEndedEarly, 0);
  for (auto& t : twins) EXPECT_EQ(t->Close().error_code(), ::grpc::StatusCode::OK);
  ASSERT_TRUE(server.WaitForOutput("Auto-push: bootstrapped default config for new collector"))
      << "the follow-ups are running";
  const auto stop_start = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  // The closers share a 15 s deadline and the gRPC servers stop within 5 s each.
  ASSERT_EQ(server.Wait(std::chrono::seconds(30)), 0) << "still stopping after 30 s";
  const double stop_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_start).count();
  RecordProperty("shutdown_s", std::to_string(stop_s));
  const std::string out = server.Output();
  std::printf("burst shutdown: %.1f s; follow-ups: %zu bootstrapped, %zu skipped (queue full)\n",
              stop_s, CountOf(out, "Auto-push: bootstrapped default config"),
              CountOf(out, "Reconnect follow-up queue full"));
  const size_t dropped_at = out.find("dropped waiting registration follow-ups");
  if (dropped_at != std::string::npos) {
    std::printf("%s\n", out.substr(dropped_at, out.find('\n', dropped_at) - dropped_at).c_str());
  }
  EXPECT_NE(out.find("Dovretan Server stopped"), std::string::npos);
  EXPECT_EQ(out.find("creating collector"), std::string::npos) << "a lost create race failed";
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    EXPECT_EQ(st.Collectors().List(ctx, {}).size(), static_cast<size_t>(load.agents) + 1);
    auto events = st.CollectorEvents().FindByCollector(ctx, "twin-agent", 0);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.type == "registered"; }),
              1);
  });
}

}  // namespace
}  // namespace dovretan::e2e
