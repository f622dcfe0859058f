// User creation throughput: POST /api/v1/users through the real router and HTTP server on
// loopback (an administrator's session token, one keep-alive connection per worker), against
// the yardstick of the same run: the raw cost-12 bcrypt of the same passwords on as many
// threads. Creation is bound by bcrypt, so the two should come close; the difference is what
// the request, the checks and the store write cost. Counters: per second in all and per core
// (threads used), and the share of the yardstick reached.
//
//   ninja -C build-rel dovretan_users_bench && build-rel/bench/dovretan_users_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/api_server.h"
#include "server/internal/auth/password.h"
#include "server/internal/logging/logging.h"
#include "server/internal/seeds/seeds.h"

namespace dovretan {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Threads on both sides: the server's workers and the yardstick's hashing threads.
size_t Threads() { return std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency())); }
constexpr int kPerThread = 6;  // users (and hashes) per thread and run: cost 12 is slow

struct Fixture {
  Fixture() {
    logging::SetSinkForTest([](std::string_view) {});
    server = std::make_unique<bench::APIServer>("users-bench");
    server->cfg.jwt.secret = std::string(48, 'b');
    server->cfg.auth.mode = "local";
    const Context ctx = Context::Background();
    seeds::RunAll(ctx, server->store());  // the roles
    models::User admin;
    admin.email = "admin@example.com";
    admin.role = "admin";
    admin.isActive = true;
    server->store().Users().Create(ctx, admin);
    token = server->Local().IssueToken(admin);
    server->Start({}, Threads());
  }
  ~Fixture() {
    server.reset();
    logging::SetSinkForTest(nullptr);
  }
  std::unique_ptr<bench::APIServer> server;
  std::string token;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

std::string Password(int run, size_t thread, int i) {
  return "bench-password-" + std::to_string(run) + "-" + std::to_string(thread) + "-" +
         std::to_string(i);
}

// Creates Threads() * kPerThread users; returns the wall time in seconds.
double CreateUsers(Fixture& f, int run) {
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < Threads(); ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context io;
      tcp::socket sock(io);
      sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), f.server->Port()));
      beast::flat_buffer buf;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string pw = Password(run, t, i);
        http::request<http::string_body> req(http::verb::post, "/api/v1/users", 11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, "Bearer " + f.token);
        req.set(http::field::content_type, "application/json");
        req.body() =
            nlohmann::json{{"email", pw + "@example.com"}, {"name", pw}, {"password", pw}}.dump();
        req.prepare_payload();
        http::write(sock, req);
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        if (res.result() != http::status::created) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures > 0) throw std::runtime_error("requests failed: " + std::to_string(failures.load()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Hashes the same passwords at cost 12 on as many threads; returns the wall time in seconds.
double HashPasswords(int run) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < Threads(); ++t) {
    threads.emplace_back([run, t] {
      for (int i = 0; i < kPerThread; ++i) {
        benchmark::DoNotOptimize(auth::HashPassword(Password(run, t, i), auth::kBcryptCost));
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(benchmark::State& state, double wall) {
  const double n = double(Threads() * kPerThread);
  state.counters["per_s"] = n / wall;
  state.counters["per_s_per_core"] = n / wall / double(Threads());
  state.counters["threads"] = double(Threads());
  state.SetIterationTime(wall);
}

// The two alternate within one benchmark, so both see the same machine load; the share of the
// yardstick is reported on the POST side.
void BM_PostUsers(benchmark::State& state) {
  Fixture& f = Shared();
  int run = 0;
  double post_total = 0, hash_total = 0;
  for (auto _ : state) {
    const double hash = HashPasswords(++run);
    const double post = CreateUsers(f, run);
    post_total += post;
    hash_total += hash;
    Report(state, post);
  }
  state.counters["bcrypt_per_s_per_core"] =
      double(Threads() * kPerThread) * run / hash_total / double(Threads());
  state.counters["share_of_bcrypt"] = hash_total / post_total;
}
void BM_RawBcryptCost12(benchmark::State& state) {
  int run = 1000;
  for (auto _ : state) Report(state, HashPasswords(++run));
}
BENCHMARK(BM_RawBcryptCost12)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostUsers)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
