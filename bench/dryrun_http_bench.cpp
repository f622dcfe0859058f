// Latency of the HTTP dry run: POST /pipelines/dryrun with a 3-step chain (filter, transform,
// batch) over a 1,000-record OTLP/JSON log sample, through the real HTTP server and the REST
// framework, on loopback keep-alive connections.
//
// The per-caller limit (30 runs a minute) would refuse a benchmark's stream of runs, so every
// request carries a principal of its own; the five run slots are in force. One client measures
// the latency of runs one after another; five parallel clients check that five concurrent
// callers are all served (no 503) and measure the same.
//
// Counters: p50 and p95 latency in milliseconds, runs per second, errors (answers other than
// 200 and transport failures).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "server/internal/api/handlers/dry_run.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/server.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRecords = 1000;

std::string RequestBody() {
  json records = json::array();
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(
        {{"timeUnixNano", std::to_string(1700000000000000000LL + i)},
         {"severityText", i % 7 == 0 ? "ERROR" : "INFO"},
         {"body",
          {{"stringValue", i % 10 == 0 ? "GET /health" : "GET /api/orders/" + std::to_string(i)}}},
         {"attributes",
          json::array(
              {json{{"key", "http.status"}, {"value", {{"intValue", "200"}}}},
               json{{"key", "user"}, {"value", {{"stringValue", "u" + std::to_string(i)}}}}})}});
  }
  json sample = {{"resourceLogs",
                  json::array({json{
                      {"resource",
                       {{"attributes", json::array({json{{"key", "service.name"},
                                                         {"value", {{"stringValue", "shop"}}}}})}}},
                      {"scopeLogs", json::array({json{{"logRecords", records}}})}}})}};
  json processors = json::array(
      {json{{"templateSlug", "filter"},
            {"order", 1},
            {"enabled", true},
            {"config", {{"logs", {{"log_record", json::array({"body == \"GET /health\""})}}}}}},
       json{{"templateSlug", "transform"},
            {"order", 2},
            {"enabled", true},
            {"config",
             {{"log_statements",
               json::array(
                   {json{{"context", "log"},
                         {"statements", json::array({"set(attributes[\"env\"], \"prod\")"})}}})}}}},
       json{{"templateSlug", "batch"},
            {"order", 3},
            {"enabled", true},
            {"config", json::object()}}});
  return json{{"processors", processors},
              {"sample", {{"signalType", "logs"}, {"format", "otlp-json"}, {"data", sample}}}}
      .dump();
}

// The dry-run operations on a real HTTP server, every request with a principal of its own.
class DryRunServer {
 public:
  DryRunServer()
      : dir_(std::filesystem::temp_directory_path() /
             ("dryrun_http_bench_" + std::to_string(::getpid()))),
        yaml_((std::filesystem::create_directories(dir_), dir_.string())),
        pipelines_(yaml_),
        handler_(pipelines_) {
    logging::Init("production", "error");
    auto router = std::make_shared<Router>();
    router->Use([this](Handler next) {
      return [this, next](Request& req, Response& res) {
        auto claims = std::make_shared<middleware::UserClaims>();
        claims->ID = "bench-" + std::to_string(callers_++);
        middleware::SetUser(req, claims);
        next(req, res);
      };
    });
    rest_ = NewRestConfig();
    handler_.RegisterOperations(*RegisterGroupAPI(router, rest_), "/pipelines");
    ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<Server>(
        [router](Request& req, Response& res) { router->Serve(req, res); }, options);
    server_->Start();
  }
  ~DryRunServer() {
    server_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t Port() const { return server_->Port(); }

 private:
  std::filesystem::path dir_;
  gitops::YAMLService yaml_;
  gitops::PipelineStore pipelines_;
  handlers::PipelineDryRunHandler handler_;
  RestConfig rest_;
  std::atomic<uint64_t> callers_{0};
  std::unique_ptr<Server> server_;
};

// One keep-alive client sending `runs` dry runs one after another; latencies in milliseconds.
void Client(uint16_t port, const std::string& body, int runs, std::vector<double>& latencies,
            std::atomic<int>& errors) {
  try {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    for (int i = 0; i < runs; ++i) {
      beast::http::request<beast::http::string_body> req(beast::http::verb::post,
                                                         "/pipelines/dryrun", 11);
      req.set(beast::http::field::host, "127.0.0.1");
      req.set(beast::http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
      const auto start = Steady::now();
      beast::http::write(socket, req);
      beast::http::response_parser<beast::http::string_body> parser;
      parser.body_limit(64 << 20);
      beast::http::read(socket, buffer, parser);
      latencies.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      if (parser.get().result_int() != 200) ++errors;
    }
  } catch (const std::exception&) {
    ++errors;
  }
}

void RunClients(benchmark::State& state, int clients, int runs_each) {
  DryRunServer server;
  const std::string body = RequestBody();
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<int> errors{0};
    const auto start = Steady::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back(
          [&, c] { Client(server.Port(), body, runs_each, latencies[c], errors); });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&all](double p) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    state.SetIterationTime(seconds);
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p95_ms"] = pct(0.95);
    state.counters["runs_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["errors"] = errors.load();
  }
}

void BM_DryRunOneClient(benchmark::State& state) { RunClients(state, 1, 100); }
BENCHMARK(BM_DryRunOneClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_DryRunFiveClients(benchmark::State& state) { RunClients(state, 5, 40); }
BENCHMARK(BM_DryRunFiveClients)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovretan::api

BENCHMARK_MAIN();
