// HTTP throughput and latency of the whole request path: GET /api/v1/public-config through the
// global chain and the full route table (root router from NewRouter, real HTTP server, real
// store), 128 keep-alive connections on loopback. With NGINX_PORT set, the same client also
// measures a static file of the same size served by nginx in the same run, as the reference.
// Run through bench/http_bench.sh (it builds a release binary and starts nginx).
//
// Counters: requests per second, p50 and p99 latency in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/internal/api/root_router.h"
#include "server/internal/api/server.h"
#include "server/internal/config/config.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 128;
constexpr auto kRunFor = std::chrono::seconds(3);

// One keep-alive connection that sends the same GET again as soon as the answer is in.
class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
 public:
  LoadConnection(asio::io_context& ioc, std::string request, Clock::time_point until,
                 std::vector<double>* latencies_us)
      : socket_(ioc), request_(std::move(request)), until_(until), latencies_(latencies_us) {}

  void Start(const tcp::endpoint& endpoint) {
    socket_.connect(endpoint);
    socket_.set_option(tcp::no_delay(true));
    Send();
  }
  uint64_t errors() const { return errors_; }

 private:
  void Send() {
    if (Clock::now() >= until_) return;
    sent_at_ = Clock::now();
    asio::async_write(socket_, asio::buffer(request_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) {
                          ++self->errors_;
                          return;
                        }
                        self->Receive();
                      });
  }
  void Receive() {
    response_.emplace();
    beast::http::async_read(
        socket_, buffer_, *response_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec || self->response_->get().result_int() != 200) {
            ++self->errors_;
            return;
          }
          self->latencies_->push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - self->sent_at_).count());
          self->Send();
        });
  }

  tcp::socket socket_;
  std::string request_;
  Clock::time_point until_;
  std::vector<double>* latencies_;
  Clock::time_point sent_at_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::response_parser<beast::http::string_body>> response_;
  uint64_t errors_ = 0;
};

// Drives kConnections connections for kRunFor from two client threads; fills the counters.
void RunLoad(benchmark::State& state, uint16_t port, const std::string& target) {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  for (auto _ : state) {
    constexpr int kThreads = 2;
    std::vector<std::unique_ptr<asio::io_context>> iocs;
    std::vector<std::vector<std::vector<double>>> samples(kThreads);
    std::vector<std::shared_ptr<LoadConnection>> conns;
    const auto start = Clock::now();
    const auto until = start + kRunFor;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    for (int t = 0; t < kThreads; ++t) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      samples[t].resize(kConnections / kThreads);
      for (int i = 0; i < kConnections / kThreads; ++i) {
        auto c = std::make_shared<LoadConnection>(*iocs[t], request, until, &samples[t][i]);
        c->Start(endpoint);
        conns.push_back(c);
      }
    }
    std::vector<std::thread> threads;
    for (auto& ioc : iocs) threads.emplace_back([&ioc] { ioc->run(); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& per_thread : samples) {
      for (auto& per_conn : per_thread) all.insert(all.end(), per_conn.begin(), per_conn.end());
    }
    uint64_t errors = 0;
    for (auto& c : conns) errors += c->errors();
    std::sort(all.begin(), all.end());
    auto pct = [&all](double p) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    state.SetIterationTime(seconds);
    state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["errors"] = static_cast<double>(errors);
  }
}

void BM_PublicConfigThroughTheChain(benchmark::State& state) {
  logging::Init("production", "error");
  const auto dir =
      std::filesystem::temp_directory_path() / ("http_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto store = store::bolt::NewBoltStore((dir / "state.db").string(), {});
    config::Config cfg;
    cfg.auth.mode = "local";
    cfg.jwt.secret = std::string(64, 'k');
    cfg.security.cors.methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
    cfg.security.cors.allowedHeaders = {"Content-Type", "Authorization", "X-Requested-With",
                                        "Accept", "Origin"};
    cfg.security.cors.credentials = true;
    auto built = NewRouter({.config = &cfg, .store = store.get(), .build = {.version = "bench"}});
    ServerOptions options = ServerOptionsFor(built, cfg);
    options.port = 0;
    options.address = "127.0.0.1";
    Server server(ToHandler(built.root), options);
    server.Start();
    RunLoad(state, server.Port(), "/api/v1/public-config");
    server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    store->Close(Context::Background());
  }
  std::filesystem::remove_all(dir);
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
