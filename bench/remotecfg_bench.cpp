// Alloy remote configuration under fleet load: the real server binary on loopback, N Alloy
// instances each polling GetConfig (POST application/proto, as current Alloy sends it) once per
// poll period, spread evenly over the period (N / 60 s requests per second for the default). Each
// instance sends back the hash it last received, so from its second poll on the answer is
// not_modified; a run of two periods is half full answers, half not_modified. Every published
// configuration has 20 files (6 sources, 7 destinations and base.alloy).
//
// Requests are scheduled open-loop (latency counts from the scheduled send time, so queueing
// shows) over a pool of keep-alive connections. Reported: requests, errors, not_modified share,
// latency p50/p99/max, the server's CPU (cores used over the run) and peak resident memory.
//
//   DOVRETAN_BENCH_ALLOY (default 10000) instances, DOVRETAN_BENCH_POLL_S (default 60) period,
//   DOVRETAN_BENCH_ROUNDS (default 2) polls per instance, DOVRETAN_BENCH_CONNS (default 64).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/http_client.h"

namespace dovretan {
namespace {

namespace fs = std::filesystem;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

// utime + stime of a process, in seconds.
double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream f(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string Hex24(int i, char kind) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%023x", kind, i);
  return buf;
}

// 6 sources and 7 destinations: with base.alloy, 20 generated files.
void Publish(const fs::path& tree, const std::string& id) {
  const fs::path c = tree / "collectors" / id;
  e2e::WriteFile(c / "collector.yaml", "collectorId: " + id + "\n");
  for (int s = 0; s < 6; ++s) {
    const std::string sid = Hex24(s + 1, 'c');
    e2e::WriteFile(c / "sources" / (sid + ".yaml"),
                   "sourceActivationId: " + sid + "\nsourceName: Source " + std::to_string(s) +
                       "\nsourceReceiverType: otlp"
                       "\nsignalTypes: [logs, metrics, traces]\nconfigOverrides: "
                       "{endpoint: \"0.0.0.0:" +
                       std::to_string(4317 + s) + "\"}\n");
  }
  for (int d = 0; d < 7; ++d) {
    const std::string did = Hex24(d + 1, 'd');
    e2e::WriteFile(c / "destinations" / (did + ".yaml"),
                   "destinationActivationId: " + did + "\ndestinationName: Backend " +
                       std::to_string(d) +
                       "\ndestinationExporterType: otlp\nconfigOverrides: {endpoint: "
                       "\"backend-" +
                       std::to_string(d) + ".example:4317\"}\n");
  }
}

// GetConfigRequest{id, hash} as protobuf bytes (both texts shorter than 128 bytes).
std::string Request(const std::string& id, const std::string& hash) {
  std::string out = "\x0a" + std::string(1, static_cast<char>(id.size())) + id;
  if (!hash.empty()) out += "\x1a" + std::string(1, static_cast<char>(hash.size())) + hash;
  return out;
}

// Reads GetConfigResponse fields 2 (hash) and 3 (not_modified) from protobuf bytes.
void ReadResponse(const std::string& b, std::string* hash, bool* not_modified) {
  size_t i = 0;
  auto varint = [&]() {
    uint64_t v = 0;
    for (int shift = 0; i < b.size(); shift += 7) {
      uint8_t c = static_cast<uint8_t>(b[i++]);
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) break;
    }
    return v;
  };
  while (i < b.size()) {
    uint64_t key = varint();
    if ((key & 7) == 2) {
      uint64_t n = varint();
      if ((key >> 3) == 2) *hash = b.substr(i, n);
      i += n;
    } else {
      uint64_t v = varint();
      if ((key >> 3) == 3) *not_modified = v != 0;
    }
  }
}

void BM_AlloyFleetPolling(benchmark::State& state) {
  const int instances = EnvInt("DOVRETAN_BENCH_ALLOY", 10000);
  const int period_s = EnvInt("DOVRETAN_BENCH_POLL_S", 60);
  const int rounds = EnvInt("DOVRETAN_BENCH_ROUNDS", 2);
  const int conns = EnvInt("DOVRETAN_BENCH_CONNS", 64);
  for (auto _ : state) {
    e2e::TempDir dir;
    const int port = e2e::FreePort();
    e2e::WriteTestCerts(dir.path());
    e2e::WriteFile(
        dir.path() / "config.yaml",
        e2e::ServerConfig(dir.path(), {.port = port, .extra = "logging:\n  level: warn\n"}));
    fs::create_directories(dir.path() / "data");
    std::vector<std::string> ids(instances), tokens(instances);
    e2e::WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
      for (int i = 0; i < instances; ++i) {
        ids[i] = "alloy-" + std::to_string(i);
        models::Collector c;
        c.collectorId = ids[i];
        c.name = ids[i];
        c.managementMode = "alloy-remotecfg";
        c.collectorType = "alloy";
        c.status = "healthy";
        st.Collectors().Create(ctx, c);
        tokens[i] = st.OTLPTokens().Mint(ctx, ids[i], Duration::zero());
      }
    });
    e2e::ServerProcess server(dir.path());
    if (!e2e::WaitListening(port)) {
      state.SkipWithError("server did not start");
      return;
    }
    for (const auto& id : ids) Publish(dir.path() / "repo/production", id);

    const size_t total = static_cast<size_t>(instances) * rounds;
    const auto step = std::chrono::duration<double>(double(period_s) / instances);
    std::mutex hashes_mu;
    std::vector<std::string> hashes(instances);  // guarded by hashes_mu
    std::vector<double> latency_ms(total, 0);
    std::atomic<size_t> next{0};
    std::atomic<int64_t> errors{0}, not_modified{0};
    const double cpu0 = CPUSeconds(server.Pid());
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::vector<std::thread> workers;
    for (int w = 0; w < conns; ++w) {
      workers.emplace_back([&] {
        std::unique_ptr<e2e::HttpClient> client;
        for (size_t k; (k = next.fetch_add(1)) < total;) {
          const auto when =
              t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * k);
          std::this_thread::sleep_until(when);
          const size_t i = k % instances;
          try {
            if (!client) client = std::make_unique<e2e::HttpClient>(port);
            std::string known;
            {
              std::lock_guard lock(hashes_mu);
              known = hashes[i];
            }
            auto res = client->Do(e2e::http::verb::post, "/collector.v1.CollectorService/GetConfig",
                                  Request(ids[i], known),
                                  {{"Authorization", "Bearer " + tokens[i]},
                                   {"Content-Type", "application/proto"},
                                   {"Connect-Protocol-Version", "1"}});
            latency_ms[k] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - when)
                    .count();
            if (res.result_int() != 200) {
              ++errors;
              continue;
            }
            std::string hash;
            bool nm = false;
            ReadResponse(res.body(), &hash, &nm);
            if (nm) ++not_modified;
            std::lock_guard lock(hashes_mu);
            hashes[i] = hash;
          } catch (const std::exception&) {
            ++errors;
            client.reset();
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CPUSeconds(server.Pid()) - cpu0;
    const long rss = e2e::PeakRSSKiB(server.Pid());
    server.Signal(SIGTERM);
    server.Wait();

    std::vector<double> sorted = latency_ms;
    std::sort(sorted.begin(), sorted.end());
    auto pct = [&](double p) {
      return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(p * sorted.size()))];
    };
    state.counters["instances"] = instances;
    state.counters["requests"] = static_cast<double>(total);
    state.counters["req_per_s"] = total / wall;
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["not_modified_share"] = double(not_modified.load()) / total;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = sorted.empty() ? 0 : sorted.back();
    state.counters["server_cpu_cores"] = cpu / wall;
    state.counters["server_cpu_ms_per_req"] = cpu * 1000 / total;
    state.counters["server_peak_rss_mib"] = rss / 1024.0;
  }
}
BENCHMARK(BM_AlloyFleetPolling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
