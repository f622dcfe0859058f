// The agent's self-update of a 50 MB build on loopback: from the "self_update" command (injected
// by the relay of the agent stream) until the new build has registered again with the server,
// against the same road by hand in the same run: curl downloads the same file over the same
// https server, sha256sum checks it, it is moved into place, and the agent process is stopped
// and started again until it registers. Two stamped builds take turns, so that every update
// changes the version.
//
// Needs root (the agent's host is a mount namespace whose /etc trusts the test's certificate)
// and curl, sha256sum and node. DOVRETAN_BENCH_UPDATE_MB (default 50) sets the build's size.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/file_digest.h"
#include "tests/e2e/agent_host.h"

namespace dovretan {
namespace {

namespace fs = std::filesystem;

// The download server and relay scripts live in the source tree.
const bool kSourceDirKnown = ::setenv("DOVRETAN_TEST_SOURCE_DIR", DOVRETAN_SOURCE_DIR, 0) == 0;

// One agent on a fake host behind the relay, with its builds on the download server.
struct Setup {
  e2e::EnrolServer server;
  e2e::FakeHost host{""};
  e2e::Downloads downloads{host};
  fs::path bin;
  fs::path exe;
  std::string sums[2];
  e2e::RelayedAgent agent;

  Setup() {
    const char* mb = std::getenv("DOVRETAN_BENCH_UPDATE_MB");
    const uintmax_t size = static_cast<uintmax_t>(mb ? std::atoi(mb) : 50) << 20;
    bin = host.Dir() / "agent-bin";
    fs::create_directories(bin);
    exe = bin / "pelistrand-agent";
    for (int i = 0; i < 2; ++i) {
      const fs::path build = downloads.root / ("agent-" + std::to_string(i));
      e2e::StampedAgent(build, "bench-" + std::to_string(i), size);
      sums[i] = Sha256HexOfFile(build.string());
    }
    fs::copy_file(downloads.root / "agent-1", exe);
    agent = e2e::StartRelayed(server, host, {.binary = exe.string()});
    // The first registration counts before any benchmark reads the count.
    if (!Registered(1)) throw std::runtime_error("the agent did not register");
  }

  // Self-updates the running agent process has confirmed with its first heartbeat.
  size_t confirmed = 0;

  // Waits until the agent has registered n times in all; false after a minute.
  bool Registered(size_t n) {
    return agent.relay->WaitFromAgent("registration", n, std::chrono::seconds(60)).size() >= n;
  }
};

Setup& Shared() {
  // One server, host and agent for both benchmarks, stopped when the program ends.
  static Setup s;
  return s;
}

void BM_SelfUpdate(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  Setup& s = Shared();
  size_t registrations = s.agent.relay->FromAgent("registration").size();
  int next = 0;
  for (auto _ : state) {
    s.agent.relay->Command(
        "self_update",
        {{"url", s.downloads.URL("agent-" + std::to_string(next))}, {"checksum", s.sums[next]}});
    if (!s.Registered(++registrations)) {
      state.SkipWithError("the updated agent did not register");
      return;
    }
    // Untimed: the update is final with the new build's first heartbeat. A stop before it
    // would roll the build back at the next start.
    state.PauseTiming();
    if (!s.agent.agent->WaitForCount("Self-update confirmed: first heartbeat sent", ++s.confirmed,
                                     std::chrono::seconds(60))) {
      state.SkipWithError("the updated agent sent no heartbeat");
      return;
    }
    state.ResumeTiming();
    next = 1 - next;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(s.downloads.root / "agent-0")));
}

void BM_CurlSha256sumRestart(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  Setup& s = Shared();
  size_t registrations = s.agent.relay->FromAgent("registration").size();
  const fs::path download = s.bin / "download.tmp";
  const std::string cert = (s.downloads.dir.path() / "cert.pem").string();
  int next = 0;
  for (auto _ : state) {
    const std::string url = s.downloads.URL("agent-" + std::to_string(next));
    e2e::CommandRun curl = e2e::RunToEnd(
        s.bin, "/usr/bin/curl",
        {"-fsS", "--proto", "=https", "--cacert", cert, "-o", download.string(), url});
    e2e::CommandRun sum = e2e::RunToEnd(s.bin, "/usr/bin/sha256sum", {download.string()});
    if (curl.status != 0 || sum.out.substr(0, 64) != s.sums[next]) {
      state.SkipWithError("download or digest failed");
      return;
    }
    fs::permissions(download, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::rename(download, s.exe);
    s.agent.agent->Signal(SIGTERM);
    s.agent.agent->Wait(std::chrono::seconds(30));
    s.agent.agent = s.host.RunAgent(*s.agent.enrolled, {.binary = s.exe.string()});
    s.confirmed = 0;
    if (!s.Registered(++registrations)) {
      state.SkipWithError("the restarted agent did not register");
      return;
    }
    next = 1 - next;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(s.downloads.root / "agent-0")));
}

BENCHMARK(BM_SelfUpdate)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlSha256sumRestart)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
