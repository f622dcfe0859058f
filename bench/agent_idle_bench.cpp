// The idle agent: one agent enrolled through the real server binary's REST road, connected and
// sending its heartbeats (no collector to scrape), measured over a window: its CPU use and its
// resident memory (now and at the peak). The server, idle beside it, is measured over the same
// window as the yardstick.
//
//   DOVRETAN_BENCH_IDLE_S (default 600) sets the window. Run by hand; one iteration.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/e2e/agent_enrol.h"

namespace dovretan {
namespace {

// User plus system CPU seconds of a process so far.
double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream f(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A /proc/<pid>/status figure in MiB ("VmRSS", "VmHWM").
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

void BM_IdleAgent(benchmark::State& state) {
  const char* env = std::getenv("DOVRETAN_BENCH_IDLE_S");
  const int window = env ? std::atoi(env) : 600;
  for (auto _ : state) {
    e2e::EnrolServer server;
    auto enrolled = e2e::Enrol(server, "http://127.0.0.1:1/metrics");
    auto agent = e2e::RunAgent(*enrolled);
    if (!agent->WaitForOutput("Stream connected, waiting for disconnect...")) {
      state.SkipWithError("agent did not connect");
      return;
    }
    const pid_t a = agent->Pid(), s = server.process->Pid();
    const double a0 = CPUSeconds(a), s0 = CPUSeconds(s);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["agent_cpu_pct"] = (CPUSeconds(a) - a0) / wall * 100;
    state.counters["agent_rss_mib"] = StatusMiB(a, "VmRSS");
    state.counters["agent_peak_rss_mib"] = StatusMiB(a, "VmHWM");
    state.counters["server_cpu_pct"] = (CPUSeconds(s) - s0) / wall * 100;
    state.counters["server_rss_mib"] = StatusMiB(s, "VmRSS");
    state.counters["heartbeats"] = static_cast<double>(
        e2e::CountOf(server.process->Output(), "\"msg\":\"Heartbeat processed\""));
    agent->Signal(SIGTERM);
    agent->Wait();
    server.Stop();
  }
}
BENCHMARK(BM_IdleAgent)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
