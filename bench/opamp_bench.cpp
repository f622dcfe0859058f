// OpAMP under load: the real server binary on loopback with plain-HTTP agents polling every
// 30 s and WebSocket agents holding one connection each; after the first phase the server
// restarts and every WebSocket agent reconnects (retrying every second while it is down).
//
// Like a fleet rolled out over time, each HTTP agent makes its first poll (which registers it)
// at a random moment of the first 30 s and then polls every 30 s, each poll on a fresh connection
// closed after the answer; the WebSocket agents connect over the first 5 s. The restart makes
// the one real herd: every WebSocket agent comes back within about a second.
//
// Reported counters: poll latency (request written until answer read, p50/p99/max; apart also
// for each agent's first poll and the polls after it), polls answered and failed (those failing
// while the server restarts apart), the time from the restarted server's start until every
// WebSocket agent has received its configuration again, server threads and resident memory at
// their peak.
//
//   DOVRETAN_BENCH_HTTP_AGENTS (default 10000), DOVRETAN_BENCH_WS_AGENTS (default 1000) and
//   DOVRETAN_BENCH_PHASE_S (default 60) size the run; the server logs at "warn" (kept in
//   DOVRETAN_BENCH_SERVER_LOG.first / .restarted when that is set). Failed polls are counted by
//   cause on standard error; DOVRETAN_BENCH_SLOW lists polls over 50 ms by second of the run.
//   The store lives under TMPDIR (a tmpfs there leaves the disk's commit latency out).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "common/hash.h"
#include "server/internal/proto/opamp.pb.h"
#include "tests/e2e/agent_e2e_util.h"

namespace dovretan {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace pb = ::opamp::proto::v1;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

std::string Hello(const std::string& uid, uint64_t seq) {
  pb::AgentToServer m;
  m.set_instance_uid(uid);
  m.set_sequence_num(seq);
  m.set_capabilities(pb::AgentCapabilities_ReportsStatus |
                     pb::AgentCapabilities_AcceptsRemoteConfig);
  if (seq == 1) {
    auto* kv = m.mutable_agent_description()->add_identifying_attributes();
    kv->set_key("service.name");
    kv->mutable_value()->set_string_value("otelcol");
  }
  return m.SerializeAsString();
}

struct Stats {
  std::mutex mu;
  std::vector<double> latencies_ms;        // guarded by mu
  std::vector<double> first_latencies_ms;  // guarded by mu; an agent's first poll (it registers)
  std::vector<double> later_latencies_ms;  // guarded by mu; the polls after it
  std::map<int, int> slow_by_second;       // guarded by mu; polls over 50 ms by second of the run
  Clock::time_point start = Clock::now();
  std::atomic<int> failed{0};
  std::map<std::string, int> failures;  // guarded by mu; "step: cause" -> count
  std::atomic<int> ws_configs_after_restart{0};
  std::atomic<bool> restarted{false};
  // True from the restart's stop until the new server listens: polls failing then are counted
  // apart (an agent polling a stopped server cannot be answered).
  std::atomic<bool> down{false};
  std::atomic<int> failed_while_down{0};
};

// One plain-HTTP agent: a fresh connection per poll, every 30 s.
class HTTPAgent : public std::enable_shared_from_this<HTTPAgent> {
 public:
  HTTPAgent(asio::io_context& ioc, tcp::endpoint ep, std::string token, Stats& stats)
      : ioc_(ioc),
        ep_(ep),
        token_(std::move(token)),
        uid_(RandomBytes(16)),
        stats_(stats),
        timer_(ioc) {}
  void Start(std::chrono::milliseconds first) { Wait(first); }
  void Stop() { stopped_ = true; }

 private:
  void Wait(std::chrono::milliseconds d) {
    if (stopped_) return;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Poll();
    });
  }
  void Poll() {
    stream_ = std::make_unique<beast::tcp_stream>(ioc_);
    req_ = {bhttp::verb::post, "/v1/opamp", 11};
    req_.set(bhttp::field::host, "127.0.0.1");
    req_.set(bhttp::field::content_type, "application/x-protobuf");
    req_.set(bhttp::field::authorization, "Bearer " + token_);
    req_.body() = Hello(uid_, ++seq_);
    buf_.clear();
    req_.prepare_payload();
    stream_->expires_after(std::chrono::seconds(30));
    stream_->async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Done("connect: " + ec.message());
      self->sent_ = Clock::now();
      bhttp::async_write(*self->stream_, self->req_, [self](beast::error_code ec, size_t) {
        if (ec) return self->Done("write: " + ec.message());
        self->res_ = {};
        bhttp::async_read(
            *self->stream_, self->buf_, self->res_, [self](beast::error_code ec, size_t) {
              if (ec) return self->Done("read: " + ec.message());
              if (self->res_.result_int() != 200) {
                return self->Done("status " + std::to_string(self->res_.result_int()));
              }
              self->Done("");
            });
      });
    });
  }
  // failure is "" for an answered poll, else what went wrong.
  void Done(const std::string& failure) {
    if (failure.empty()) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent_).count();
      std::lock_guard lock(stats_.mu);
      stats_.latencies_ms.push_back(ms);
      (seq_ == 1 ? stats_.first_latencies_ms : stats_.later_latencies_ms).push_back(ms);
      if (ms > 50) {
        stats_.slow_by_second[static_cast<int>(
            std::chrono::duration<double>(sent_ - stats_.start).count())]++;
      }
    } else {
      seq_ = 0;
      if (stats_.down.load()) {
        stats_.failed_while_down++;
      } else {
        stats_.failed++;
        std::lock_guard lock(stats_.mu);
        stats_.failures[failure]++;
      }
    }
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->socket().close(ignored);
    Wait(std::chrono::seconds(30));
  }

  asio::io_context& ioc_;
  tcp::endpoint ep_;
  std::string token_, uid_;
  Stats& stats_;
  asio::steady_timer timer_;
  std::unique_ptr<beast::tcp_stream> stream_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
  beast::flat_buffer buf_;
  uint64_t seq_ = 0;
  Clock::time_point sent_;
  bool stopped_ = false;
};

// One WebSocket agent: connects, says hello and reads; reconnects a second after a failure.
class WSAgent : public std::enable_shared_from_this<WSAgent> {
 public:
  WSAgent(asio::io_context& ioc, tcp::endpoint ep, std::string token, Stats& stats)
      : ioc_(ioc),
        ep_(ep),
        token_(std::move(token)),
        uid_(RandomBytes(16)),
        stats_(stats),
        timer_(ioc) {}
  void Start(std::chrono::milliseconds first) { Retry(first); }
  void Stop() {
    stopped_ = true;
    asio::post(ioc_, [self = shared_from_this()] {
      if (self->ws_) self->ws_->next_layer().close();
    });
  }

 private:
  void Retry(std::chrono::milliseconds d) {
    if (stopped_) return;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Connect();
    });
  }
  void Connect() {
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
    counted_ = false;
    ws_->next_layer().async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Retry(std::chrono::seconds(1));
      self->ws_->set_option(
          websocket::stream_base::decorator([t = self->token_](websocket::request_type& r) {
            r.set("Authorization", "Bearer " + t);
          }));
      self->ws_->binary(true);
      self->ws_->async_handshake("127.0.0.1", "/v1/opamp", [self](beast::error_code ec) {
        if (ec) return self->Retry(std::chrono::seconds(1));
        self->out_ = std::string(1, '\0') + Hello(self->uid_, 1);
        self->ws_->async_write(asio::buffer(self->out_), [self](beast::error_code ec, size_t) {
          if (ec) return self->Retry(std::chrono::seconds(1));
          self->Read();
        });
      });
    });
  }
  void Read() {
    ws_->async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Retry(std::chrono::seconds(1));
      pb::ServerToAgent m;
      const std::string data = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (m.ParseFromString(data.substr(1)) && m.has_remote_config() && !self->counted_ &&
          self->stats_.restarted.load()) {
        self->counted_ = true;
        self->stats_.ws_configs_after_restart++;
      }
      self->Read();
    });
  }

  asio::io_context& ioc_;
  tcp::endpoint ep_;
  std::string token_, uid_;
  Stats& stats_;
  asio::steady_timer timer_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
  std::string out_;
  bool counted_ = false;
  bool stopped_ = false;
};

long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// The server logs at "warn", so readiness is the HTTP port accepting connections.
bool WaitListening(int port) {
  for (int i = 0; i < 1200; ++i) {
    try {
      asio::io_context ioc;
      tcp::socket s(ioc);
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

// With DOVRETAN_BENCH_SERVER_LOG set, the server's output goes to that path plus "." + which.
void SaveServerLog(e2e::ServerProcess& server, const std::string& which) {
  const char* path = std::getenv("DOVRETAN_BENCH_SERVER_LOG");
  if (path == nullptr) return;
  std::ofstream(std::string(path) + "." + which) << server.Output();
}

void BM_OpAMPLoad(benchmark::State& state) {
  const int n_http = EnvInt("DOVRETAN_BENCH_HTTP_AGENTS", 10000);
  const int n_ws = EnvInt("DOVRETAN_BENCH_WS_AGENTS", 1000);
  const auto phase = std::chrono::seconds(EnvInt("DOVRETAN_BENCH_PHASE_S", 60));
  for (auto _ : state) {
    e2e::TempDir dir;
    e2e::PrepareAgentServer(dir.path(), {.extra = "logging:\n  level: warn\n"});
    const int port = e2e::HTTPPort(dir.path());
    std::vector<std::string> tokens;
    std::filesystem::create_directories(dir.path() / "data");
    e2e::WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
      for (int i = 0; i < n_http + n_ws; ++i) {
        models::EnrollmentToken t;
        t.token = "bench-" + std::to_string(i) + "-" + RandomHex(8);
        t.collectorId = RandomHex(12);
        t.expiresAt = Time::Now() + std::chrono::hours(24);
        st.EnrollmentTokens().Create(ctx, t);
        tokens.push_back(t.token);
      }
    });
    auto server = std::make_unique<e2e::ServerProcess>(dir.path());
    if (!WaitListening(port)) {
      state.SkipWithError("server did not start");
      return;
    }
    Stats stats;
    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> spread(0, 29999);
    std::vector<std::shared_ptr<HTTPAgent>> http_agents;
    std::vector<std::shared_ptr<WSAgent>> ws_agents;
    for (int i = 0; i < n_http; ++i) {
      http_agents.push_back(std::make_shared<HTTPAgent>(ioc, ep, tokens[i], stats));
      http_agents.back()->Start(std::chrono::milliseconds(spread(rng)));
    }
    for (int i = 0; i < n_ws; ++i) {
      ws_agents.push_back(std::make_shared<WSAgent>(ioc, ep, tokens[n_http + i], stats));
      ws_agents.back()->Start(std::chrono::milliseconds(i * 5000 / n_ws));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    long peak_rss = 0, peak_threads = 0;
    auto sample = [&](std::chrono::seconds d) {
      const auto until = Clock::now() + d;
      while (Clock::now() < until) {
        peak_rss = std::max(peak_rss, ProcStatus(server->Pid(), "VmRSS:"));
        peak_threads = std::max(peak_threads, ProcStatus(server->Pid(), "Threads:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    };
    sample(phase);
    // Restart: every WebSocket agent reconnects and gets its configuration again.
    stats.down = true;
    server->Signal(SIGTERM);
    server->Wait();
    SaveServerLog(*server, "first");
    stats.restarted = true;
    const auto restart_at = Clock::now();
    if (std::getenv("DOVRETAN_BENCH_SLOW") != nullptr) {
      std::fprintf(
          stderr, "restart in second %d\n",
          static_cast<int>(std::chrono::duration<double>(restart_at - stats.start).count()));
    }
    server = std::make_unique<e2e::ServerProcess>(dir.path());
    WaitListening(port);
    stats.down = false;
    double recovered_s = -1;
    while (Clock::now() - restart_at < std::chrono::seconds(300)) {
      if (stats.ws_configs_after_restart.load() >= n_ws) {
        recovered_s = std::chrono::duration<double>(Clock::now() - restart_at).count();
        break;
      }
      peak_rss = std::max(peak_rss, ProcStatus(server->Pid(), "VmRSS:"));
      peak_threads = std::max(peak_threads, ProcStatus(server->Pid(), "Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& a : http_agents) asio::post(ioc, [a] { a->Stop(); });
    for (auto& a : ws_agents) a->Stop();
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    server->Signal(SIGTERM);
    server->Wait();
    SaveServerLog(*server, "restarted");

    std::vector<double> lat, first, later;
    {
      std::lock_guard lock(stats.mu);
      lat = stats.latencies_ms;
      first = stats.first_latencies_ms;
      later = stats.later_latencies_ms;
      if (std::getenv("DOVRETAN_BENCH_SLOW") != nullptr) {
        for (const auto& [sec, n] : stats.slow_by_second) {
          std::fprintf(stderr, "polls over 50 ms in second %d: %d\n", sec, n);
        }
      }
      for (const auto& [why, n] : stats.failures) {
        std::fprintf(stderr, "failed polls: %d x %s\n", n, why.c_str());
      }
    }
    std::sort(lat.begin(), lat.end());
    std::sort(first.begin(), first.end());
    std::sort(later.begin(), later.end());
    auto pct_of = [](const std::vector<double>& v, double p) {
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    auto pct = [&](double p) { return pct_of(lat, p); };
    state.counters["http_agents"] = n_http;
    state.counters["ws_agents"] = n_ws;
    state.counters["polls_ok"] = static_cast<double>(lat.size());
    state.counters["polls_failed"] = stats.failed.load();
    state.counters["polls_failed_while_down"] = stats.failed_while_down.load();
    state.counters["poll_p50_ms"] = pct(0.50);
    state.counters["poll_p99_ms"] = pct(0.99);
    state.counters["poll_max_ms"] = lat.empty() ? 0 : lat.back();
    state.counters["first_poll_p50_ms"] = pct_of(first, 0.50);
    state.counters["first_poll_p99_ms"] = pct_of(first, 0.99);
    state.counters["later_poll_p50_ms"] = pct_of(later, 0.50);
    state.counters["later_poll_p99_ms"] = pct_of(later, 0.99);
    state.counters["ws_config_after_restart_s"] = recovered_s;
    state.counters["ws_configured_after_restart"] = stats.ws_configs_after_restart.load();
    state.counters["server_threads_peak"] = static_cast<double>(peak_threads);
    state.counters["server_rss_peak_mib"] = static_cast<double>(peak_rss) / 1024.0;
  }
}
BENCHMARK(BM_OpAMPLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
