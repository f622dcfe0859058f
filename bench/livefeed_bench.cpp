// The live feed under load, on loopback: a real HTTP server with the hub at "/ws", N WebSocket
// clients in a child process (so the parent's CPU time is the server's alone), and a producer
// that broadcasts `rate` events per second of about 300 bytes for the run's duration. Each event
// carries its send time (CLOCK_MONOTONIC, shared by both processes); the clients measure the delay
// from Broadcast to receipt. A share of the clients never read (paused): the hub must drop them
// without slowing the others.
//
// Counters: p50/p99/max delay in milliseconds over every event received by a reading client, the
// server's CPU use in cores (user + system time of the server process over the run), events
// delivered per reading client, and the paused clients that were dropped.
//
// Run from a release build (see bench/CMakeLists.txt); LIVEFEED_BENCH_SECONDS sets the duration
// (default 60) and LIVEFEED_BENCH_CLIENTS the number of clients (default 1000).
//   build-rel/bench/dovretan_livefeed_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/router.h"
#include "server/internal/api/server.h"
#include "server/internal/livefeed/hub.h"
#include "server/internal/logging/logging.h"

namespace dovretan::livefeed {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

int64_t MonotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::atoi(v);
}

// What the client process reports back through a pipe.
struct ClientReport {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double received_per_reader = 0;
  int64_t paused_dropped = 0;
  int64_t readers_lost = 0;
};

// One client: reads every event and records its delay (a paused client only connects).
class FeedReader : public std::enable_shared_from_this<FeedReader> {
 public:
  FeedReader(asio::io_context& ioc, std::vector<uint32_t>* delays_us)
      : ws_(ioc), delays_(delays_us) {}
  void Connect(uint16_t port) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->ended_ = true;
        return;
      }
      const int64_t now = MonotonicNanos();
      std::string_view text(static_cast<const char*>(self->buffer_.data().data()),
                            self->buffer_.size());
      const size_t at = text.find("\"sent\":");
      if (at != std::string_view::npos) {
        const int64_t sent = std::strtoll(text.data() + at + 7, nullptr, 10);
        self->delays_->push_back(static_cast<uint32_t>((now - sent) / 1000));
        ++self->received_;
      }
      self->buffer_.clear();
      self->Read();
    });
  }
  // For a paused client: true once the server dropped it (a non-blocking peek sees the end).
  bool DroppedByServer() {
    auto& s = ws_.next_layer();
    s.non_blocking(true);
    char buf[65536];
    beast::error_code ec;
    for (;;) {
      s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) return false;
      if (ec) return true;
    }
  }
  bool ended() const { return ended_; }
  int64_t received() const { return received_; }

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::vector<uint32_t>* delays_;
  bool ended_ = false;
  int64_t received_ = 0;
};

// The client process: connects every client, signals readiness, reads until told to stop, then
// reports.
[[noreturn]] void RunClients(uint16_t port, int clients, int paused_percent, int ready_fd,
                             int stop_fd, int report_fd) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::vector<uint32_t>> delays(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    delays[i].reserve(4000000 / kThreads);
  }
  std::vector<std::shared_ptr<FeedReader>> readers, paused;
  const int paused_count = clients * paused_percent / 100;
  for (int i = 0; i < clients; ++i) {
    auto r = std::make_shared<FeedReader>(*contexts[i % kThreads], &delays[i % kThreads]);
    r->Connect(port);
    (i < paused_count ? paused : readers).push_back(r);
  }
  for (auto& r : readers) r->Read();
  char one = 1;
  if (::write(ready_fd, &one, 1) != 1) std::_Exit(2);
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& c : contexts) work.emplace_back(c->get_executor());
  for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  if (::read(stop_fd, &one, 1) != 1) std::_Exit(2);
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();

  ClientReport report;
  std::vector<uint32_t> all;
  for (auto& d : delays) all.insert(all.end(), d.begin(), d.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    report.p50_ms = all[all.size() / 2] / 1000.0;
    report.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    report.max_ms = all.back() / 1000.0;
  }
  int64_t received = 0;
  for (auto& r : readers) {
    received += r->received();
    if (r->ended()) ++report.readers_lost;
  }
  report.received_per_reader = readers.empty() ? 0 : double(received) / double(readers.size());
  for (auto& p : paused) report.paused_dropped += p->DroppedByServer() ? 1 : 0;
  if (::write(report_fd, &report, sizeof(report)) != sizeof(report)) std::_Exit(2);
  std::_Exit(0);
}

// A loopback HTTP server with the hub at "/ws".
struct FeedServer {
  explicit FeedServer(HubOptions options = {})
      : hub(std::move(options)),
        router(std::make_shared<api::Router>()),
        server(
            [this] {
              router->Get("/ws", [h = &hub](api::Request& req, api::Response& res) {
                h->HandleWS(req, res);
              });
              return router->AsHandler();
            }(),
            {.address = "127.0.0.1"}) {
    server.Start();
  }
  Hub hub;
  std::shared_ptr<api::Router> router;
  api::Server server;
};

double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_LiveFeedFanOut(benchmark::State& state) {
  const int clients = EnvInt("LIVEFEED_BENCH_CLIENTS", 1000);
  const int paused_percent = static_cast<int>(state.range(0));
  const int seconds = EnvInt("LIVEFEED_BENCH_SECONDS", 60);
  constexpr int kRate = 50;  // events per second
  logging::Init("production", "warn");
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  for (auto _ : state) {
    // The client process is forked before the server starts any thread (a forked child of a
    // threaded process may find the allocator's locks taken).
    int port_pipe[2], ready[2], stop[2], report[2];
    if (pipe(port_pipe) != 0 || pipe(ready) != 0 || pipe(stop) != 0 || pipe(report) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      uint16_t port = 0;
      if (::read(port_pipe[0], &port, sizeof(port)) != sizeof(port)) std::_Exit(2);
      RunClients(port, clients, paused_percent, ready[1], stop[0], report[1]);
    }
    FeedServer feed;
    Hub& hub = feed.hub;
    api::Server& server = feed.server;
    const uint16_t port = server.Port();
    char one;
    if (::write(port_pipe[1], &port, sizeof(port)) != sizeof(port) ||
        ::read(ready[0], &one, 1) != 1) {
      state.SkipWithError("client process failed");
      return;
    }

    // About 300 bytes per event.
    const std::string filler(160, 'f');
    const double cpu_before = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(1000000 / kRate);
    auto next = start;
    int64_t sent = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      hub.Broadcast("collector.status_changed", {{"collectorId", "0123456789abcdef01234567"},
                                                 {"name", "collector-" + std::to_string(sent)},
                                                 {"oldStatus", "healthy"},
                                                 {"newStatus", "warning"},
                                                 {"note", filler},
                                                 {"sent", MonotonicNanos()}});
      ++sent;
      next += period;
      std::this_thread::sleep_until(next);
    }
    // Let the last events arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu_before;
    if (::write(stop[1], &one, 1) != 1) state.SkipWithError("stop failed");
    ClientReport r;
    if (::read(report[0], &r, sizeof(r)) != sizeof(r)) state.SkipWithError("no report");
    waitpid(child, nullptr, 0);
    hub.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    for (int fd :
         {port_pipe[0], port_pipe[1], ready[0], ready[1], stop[0], stop[1], report[0], report[1]}) {
      ::close(fd);
    }

    state.counters["clients"] = clients;
    state.counters["events_sent"] = static_cast<double>(sent);
    state.counters["received_per_reader"] = r.received_per_reader;
    state.counters["readers_lost"] = static_cast<double>(r.readers_lost);
    state.counters["paused_dropped"] = static_cast<double>(r.paused_dropped);
    state.counters["p50_ms"] = r.p50_ms;
    state.counters["p99_ms"] = r.p99_ms;
    state.counters["max_ms"] = r.max_ms;
    state.counters["server_cpu_cores"] = cpu / wall;
  }
}
// The argument is the share of paused clients in percent.
BENCHMARK(BM_LiveFeedFanOut)->Arg(0)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);

// Broadcast latency with one paused and one reading client while four threads broadcast
// 20,000 2 KiB events as fast as they can, at most 2,000 ahead of the reader (so the reader stays
// within its bound of 16 MiB however fast the producers are; the paused client falls behind
// without limit and is closed): the hub never waits on a client.
//
// Counters: p99, p99.9 and max of one Broadcast call in microseconds (wall time), the most CPU
// time one call used (max_broadcast_cpu_us: the work the hub does, whatever the machine's load),
// the calls over 1 ms, and what happened to the calling thread during those slow calls (from
// getrusage of the thread): slow_preempted (the scheduler took the CPU away: an involuntary context
// switch, nothing the hub can prevent on a busy machine), slow_blocked (the thread slept: a
// voluntary switch, i.e. it waited on a lock or made a blocking call), slow_faulted (page faults)
// and slow_other (none of these: the thread ran all along, as far as the kernel knows; on a
// virtual machine, time the host gave to someone else, which shows as "steal" in /proc/stat).
// received is the events the reading client got (all of them when it kept up).
void BM_BroadcastWithASlowConsumer(benchmark::State& state) {
  logging::Init("production", "warn");
  FeedServer feed({.max_queued_messages = 1 << 15, .max_queued_bytes = 16 << 20});
  Hub& hub = feed.hub;
  api::Server& server = feed.server;
  asio::io_context ioc;
  websocket::stream<tcp::socket> paused(ioc), reading(ioc);
  paused.next_layer().open(tcp::v4());
  paused.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  for (auto* ws : {&paused, &reading}) {
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    ws->handshake("127.0.0.1", "/ws");
    // The greeting: the client has joined and gets every event from now on.
    beast::flat_buffer greeting;
    ws->read(greeting);
  }
  std::atomic<int64_t> received{0};  // events
  std::thread reader([&] {
    beast::flat_buffer b;
    beast::error_code ec;
    while (!ec) {
      reading.read(b, ec);
      if (!ec) received.fetch_add(1, std::memory_order_relaxed);
      b.clear();
    }
  });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  constexpr int64_t kWindow = 2000;
  std::atomic<int64_t> sent{0};
  const std::string filler(2048, 'x');
  struct Slow {
    int64_t preempted = 0, blocked = 0, faulted = 0, other = 0;
  };
  std::vector<std::vector<double>> took(kThreads);
  std::vector<Slow> slow(kThreads);
  std::vector<double> worst_cpu(kThreads, 0);
  for (auto _ : state) {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        took[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
          while (sent - received >= kWindow) std::this_thread::yield();
          nlohmann::json data = {{"thread", t}, {"seq", i}, {"fill", filler}};
          struct rusage before, after;
          struct timespec cpu_before, cpu_after;
          getrusage(RUSAGE_THREAD, &before);
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
          const auto s = std::chrono::steady_clock::now();
          hub.Broadcast("load", std::move(data));
          const double us =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s)
                  .count();
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
          getrusage(RUSAGE_THREAD, &after);
          ++sent;
          took[t].push_back(us);
          worst_cpu[t] =
              std::max(worst_cpu[t], double(cpu_after.tv_sec - cpu_before.tv_sec) * 1e6 +
                                         double(cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e3);
          if (us <= 1000) continue;
          if (after.ru_nivcsw > before.ru_nivcsw) {
            ++slow[t].preempted;
          } else if (after.ru_nvcsw > before.ru_nvcsw) {
            ++slow[t].blocked;
          } else if (after.ru_minflt + after.ru_majflt > before.ru_minflt + before.ru_majflt) {
            ++slow[t].faulted;
          } else {
            ++slow[t].other;
          }
        }
      });
    }
    for (auto& p : producers) p.join();
  }
  std::vector<double> all;
  for (const auto& v : took) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Slow total;
  for (const auto& s : slow) {
    total.preempted += s.preempted;
    total.blocked += s.blocked;
    total.faulted += s.faulted;
    total.other += s.other;
  }
  if (!all.empty()) {
    state.counters["p99_broadcast_us"] = all[all.size() * 99 / 100];
    state.counters["p999_broadcast_us"] = all[all.size() * 999 / 1000];
    state.counters["max_broadcast_us"] = all.back();
    state.counters["max_broadcast_cpu_us"] = *std::max_element(worst_cpu.begin(), worst_cpu.end());
    state.counters["over_1ms"] =
        static_cast<double>(all.end() - std::upper_bound(all.begin(), all.end(), 1000.0));
  }
  state.counters["slow_preempted"] = static_cast<double>(total.preempted);
  state.counters["slow_blocked"] = static_cast<double>(total.blocked);
  state.counters["slow_faulted"] = static_cast<double>(total.faulted);
  state.counters["slow_other"] = static_cast<double>(total.other);
  // The reader drains what is still queued for it before the shutdown drops it.
  const auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received < kThreads * kPerThread && std::chrono::steady_clock::now() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.counters["clients_left"] = static_cast<double>(hub.ClientCount());
  hub.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
  reader.join();
  state.counters["received"] = static_cast<double>(received.load());
  server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
}
BENCHMARK(BM_BroadcastWithASlowConsumer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovretan::livefeed

BENCHMARK_MAIN();
