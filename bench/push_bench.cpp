// Push jobs under load: an embedded store and the agent server on loopback in this process, many
// simulated agents (connected and registered) in a child process; then one single-target job
// per agent with a 20 KiB configuration, all created back to back.
//
// Reported counters: seconds from the first CreatePushJob until every job is settled, the jobs
// "completed" and targets "applied", the pushes the agents received, the distinct (collector,
// latest version) pairs (one per agent: versions unique per collector), the dispatch pool's
// size (fixed by construction) and the server process's peak thread count.
//
//   DOVRETAN_BENCH_AGENTS (default 10000) sizes the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "server/internal/grpc/command_service.h"
#include "server/internal/grpc/push_service.h"
#include "server/internal/grpc/server.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "tools/agentsim/load.h"
#include "tools/agentsim/pki.h"
#include "tools/agentsim/sim.h"

namespace dovretan {
namespace {

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

// The agents' side, in a child process (each process may hold only so many descriptors):
// connects and registers every agent, says "R" on out, then waits for one configuration push
// per agent and writes how many arrived.
[[noreturn]] void RunAgents(int agents, int in, int out) {
  int port = 0;
  if (::read(in, &port, sizeof port) != sizeof port) ::_exit(1);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<agentsim::SimAgent>> sims;
  sims.reserve(agents);
  for (int i = 0; i < agents; ++i) {
    sims.push_back(
        std::make_unique<agentsim::SimAgent>(agentsim::MakeChannel(target, std::nullopt)));
    sims.back()->Register("push-" + std::to_string(i));
  }
  for (auto& s : sims) s->Flush();
  if (::write(out, "R", 1) != 1) ::_exit(1);
  int received = 0;
  for (auto& sim : sims) {
    while (auto m = sim->Next(std::chrono::seconds(60))) {
      if (m->has_config_push()) {
        ++received;
        break;
      }
    }
  }
  if (::write(out, &received, sizeof received) != sizeof received) ::_exit(1);
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  std::fflush(nullptr);
  ::_exit(0);
}

void BM_PushJobs(benchmark::State& state) {
  const int agents = EnvInt("DOVRETAN_BENCH_AGENTS", 10000);
  logging::Init("production", "warn");
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  for (auto _ : state) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      RunAgents(agents, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);

    char tmpl[] = "/tmp/push_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) {
      state.SkipWithError("mkdtemp");
      return;
    }
    const std::string dir = tmpl;
    auto& pki = agentsim::TestPKI::Shared();
    auto cert = pki.Server();
    std::ofstream(dir + "/server.crt") << cert.certPEM;
    std::ofstream(dir + "/server.key") << cert.keyPEM;
    std::ofstream(dir + "/ca.crt") << pki.caPEM();
    {
      auto store = store::bolt::NewBoltStore(dir + "/state.db", {});
      auto server = grpc::Server::New({.certFile = dir + "/server.crt",
                                       .keyFile = dir + "/server.key",
                                       .caFile = dir + "/ca.crt",
                                       .store = store.get(),
                                       .plainListener = true});
      grpc::CommandService commands(*store, &server->registry());
      server->OnRegistration = [&](const Context& ctx, const std::string& id,
                                   const std::string& host, const std::string& version,
                                   const std::string& type, const std::string& env) {
        commands.ProcessRegistration(ctx, id, host, version, type, env);
      };
      grpc::PushServiceOptions options;
      grpc::PushService pushes(*store, server->registry(), options);
      server->Start(0);
      const int port = server->plainPort();
      char ready = 0;
      if (::write(to_child[1], &port, sizeof port) != sizeof port ||
          ::read(from_child[0], &ready, 1) != 1) {
        state.SkipWithError("agent process failed");
        return;
      }
      while (server->registry().Count() < static_cast<size_t>(agents)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }

      const std::string config(20 * 1024, 'x');
      agentsim::ProcessSampler sampler(::getpid());
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::string> job_ids;
      for (int i = 0; i < agents; ++i) {
        job_ids.push_back(pushes
                              .CreatePushJob(Context::Background(), {"push-" + std::to_string(i)},
                                             config, {}, "yaml", "bench")
                              .id.Hex());
      }
      pushes.WaitIdle();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      int received = 0;
      if (::read(from_child[0], &received, sizeof received) != sizeof received) received = -1;

      int completed = 0, applied = 0;
      std::set<std::pair<std::string, int64_t>> versions;
      for (int i = 0; i < agents; ++i) {
        auto job = store->ConfigPushJobs().Get(Context::Background(), job_ids[i]);
        completed += job.status == "completed";
        for (const auto& t : job.targets.value_or(std::vector<models::PushTarget>{})) {
          applied += t.status == grpc::kTargetApplied;
        }
        const std::string id = "push-" + std::to_string(i);
        versions.insert(
            {id, store->CollectorConfigs().FindLatest(Context::Background(), id).version});
      }
      state.counters["agents"] = agents;
      state.counters["settle_s"] = seconds;
      state.counters["jobs_completed"] = completed;
      state.counters["targets_applied"] = applied;
      state.counters["pushes_received"] = received;
      state.counters["distinct_versions"] = static_cast<double>(versions.size());
      state.counters["dispatch_threads"] = static_cast<double>(options.dispatch_threads);
      state.counters["server_threads_max"] = sampler.maxThreads();
      ::close(to_child[1]);
      int status = 0;
      ::waitpid(child, &status, 0);
      pushes.Shutdown();
      server->Close(Context::Background());
    }
    ::close(from_child[0]);
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_PushJobs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
