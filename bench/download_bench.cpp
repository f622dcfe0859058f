// Download throughput of the agent-program route: GET /api/v1/downloads/agent/linux-amd64 (a
// 64 MiB file in agent.binaryDir) through the global chain and the full route table (root
// router from NewRouter, real HTTP server, real store), with 1 and with 32 concurrent clients
// on loopback, each fetching the whole file again and again on one keep-alive connection for a
// few seconds. With NGINX_PORT set, the same clients fetch the same file from nginx in the same
// run, as the reference. Run through bench/download_bench.sh (it starts nginx).
//
// Counters: MiB per second over all clients, and completed downloads.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/api_server.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunFor = std::chrono::seconds(3);
constexpr size_t kFileSize = 64 << 20;

size_t Count(char*, size_t size, size_t n, void* bytes) {
  *static_cast<uint64_t*>(bytes) += size * n;
  return size * n;
}

void RunDownloads(benchmark::State& state, const std::string& url) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<uint64_t> total{0}, downloads{0}, errors{0};
    const auto start = Clock::now();
    const auto until = start + kRunFor;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        CURL* curl = curl_easy_init();
        uint64_t bytes = 0;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Count);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
        while (Clock::now() < until) {
          bytes = 0;
          long status = 0;
          if (curl_easy_perform(curl) != CURLE_OK ||
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
              status != 200 || bytes != kFileSize) {
            ++errors;
            break;
          }
          total += bytes;
          ++downloads;
        }
        curl_easy_cleanup(curl);
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = static_cast<double>(total) / (1 << 20) / seconds;
    state.counters["downloads"] = static_cast<double>(downloads);
    state.counters["errors"] = static_cast<double>(errors);
  }
}

// The directory with the file, shared by both measurements (NGINX_ROOT when the script made it).
std::filesystem::path FileDir() {
  if (const char* root = getenv("NGINX_ROOT")) return root;
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("download_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    const int fd = ::open((d / "pelistrand-agent-linux-amd64").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string chunk(1 << 20, 'x');
    for (size_t i = 0; i < kFileSize / chunk.size(); ++i) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
    }
    ::close(fd);
    return d;
  }();
  return dir;
}

void BM_AgentDownload(benchmark::State& state) {
  logging::Init("production", "error");
  bench::APIServer server("download_bench_db");
  server.cfg.auth.mode = "local";
  server.cfg.jwt.secret = std::string(64, 'k');
  server.cfg.agent.binaryDir = FileDir().string();
  server.Start({.build = {.version = "bench"}});
  RunDownloads(state, "http://127.0.0.1:" + std::to_string(server.Port()) +
                          "/api/v1/downloads/agent/linux-amd64");
}
BENCHMARK(BM_AgentDownload)
    ->Arg(1)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The reference: the same file from nginx (NGINX_PORT and NGINX_ROOT, set by the script).
void BM_NginxStaticFile(benchmark::State& state) {
  const char* port = getenv("NGINX_PORT");
  if (port == nullptr) {
    state.SkipWithError("NGINX_PORT not set (run bench/download_bench.sh)");
    return;
  }
  RunDownloads(state, std::string("http://127.0.0.1:") + port + "/pelistrand-agent-linux-amd64");
}
BENCHMARK(BM_NginxStaticFile)
    ->Arg(1)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovretan::api

BENCHMARK_MAIN();
