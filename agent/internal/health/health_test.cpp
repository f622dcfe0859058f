/*
 * Checks the metric parsing, the rate arithmetic and the host figures against inputs whose results
 * can be worked out by hand. Scrape bodies go to CollectText with a made-up scrape time, so
 * intervals of 15 seconds need no waiting. Collect and the health probe run against FixedServer, a
 * real loopback socket, to cover HTTP statuses and a refused connection. HostSampler mostly reads
 * from FakeStats, which replays a script whose entries must match the order of the calls; one test
 * reads the real host and checks only ranges there.
 */
#include "agent/internal/health/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace dovretan::agent::health {
namespace {

using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

TEST(ParsePrometheusLine, Table) {
  struct Case {
    std::string line;
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
  };
  // NaN differs from itself, so the loop below tests for it with isnan, while the other values use
  // plain equality.
  const double nan = std::nan("");
  // In the entry with spaces among its labels, the piece b has no "=" and gives no label, the
  // later a replaces the earlier one, -1.5e3 reads as -1500 and the trailing 123 is ignored. In "m
  // 0x10" only the leading 0 counts as a decimal number.
  const std::vector<Case> cases = {
      {R"(otelcol_receiver_accepted_spans{receiver="otlp",transport="grpc"} 100)",
       "otelcol_receiver_accepted_spans",
       {{"receiver", "otlp"}, {"transport", "grpc"}},
       100},
      {"otelcol_process_uptime 12.5 1700000000000", "otelcol_process_uptime", {}, 12.5},
      {"lonely", "", {}, 0},
      {R"(m{ a = " x " , b, a="y"} -1.5e3 123)", "m", {{"a", "y"}}, -1500},
      {R"(m{a="1,2"} 3)", "m", {{"a", "1"}}, 3},  // a "," inside quotes splits there
      {R"({a="1"} 7)", "{a=\"1\"}", {}, 7},       // "{" first: white-space fields
      {"m} 3 {x", "m}", {}, 3},
      {"m{a=\"1\"} +Inf", "m", {{"a", "1"}}, INFINITY},
      {"m{a=\"1\"} -Inf", "m", {{"a", "1"}}, -INFINITY},
      {"m{a=\"1\"} NaN", "m", {{"a", "1"}}, nan},
      {"m{a=\"1\"} junk", "m", {{"a", "1"}}, 0},
      {"m 0x10", "m", {}, 0},
      {"m +4", "m", {}, 4},
      {"m\t\t5", "m", {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const PrometheusLine got = ParsePrometheusLine(c.line);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.labels, c.labels);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got.value));
    } else {
      EXPECT_EQ(got.value, c.value);
    }
  }
}

// Indexes the result by key, because the scraper promises no order. Two entries with the same key
// would collapse into the last one, so the size checks below count distinct keys.
std::map<std::string, ComponentThroughput> ByKey(const std::vector<ComponentThroughput>& v) {
  std::map<std::string, ComponentThroughput> m;
  for (const auto& t : v) m[t.ComponentKey] = t;
  return m;
}

TEST(ComponentScraper, RatesBetweenScrapes) {
  ComponentScraper s;
  // The clock's epoch serves as the first scrape time; only the differences between scrape times
  // matter.
  const SteadyTime t0{};
  // The two transports of otlp add up to a base of 150. The lines whose receiver label is absent
  // or empty must not count towards it: with both 999s the base would be 2148 and the next rate 0.
  const std::string first = R"(# HELP otelcol_receiver_accepted_spans spans
# TYPE otelcol_receiver_accepted_spans counter
otelcol_receiver_accepted_spans{receiver="otlp",transport="grpc"} 100
otelcol_receiver_accepted_spans{receiver="otlp",transport="http"} 50
otelcol_receiver_refused_spans_total{receiver="otlp"} 10
otelcol_processor_incoming_items_total{processor="batch"} 40
otelcol_processor_outgoing_items_total{processor="batch"} 30
otelcol_processor_filter_logs_filtered_total{filter="drop_verbose"} 30
otelcol_exporter_sent_spans{exporter="otlphttp"} 0
otelcol_exporter_send_failed_spans{exporter="otlphttp"} 0
otelcol_exporter_queue_size{exporter="otlphttp"} 12.9
otelcol_exporter_queue_capacity{exporter="otlphttp"} 1000
otelcol_exporter_queue_size{exporter="debug"} NaN
otelcol_receiver_accepted_spans{transport="grpc"} 999
otelcol_receiver_accepted_spans{receiver="",transport="grpc"} 999
otelcol_process_uptime 12.5

)";
  // First scrape: counters are only remembered; exporters seen by their queue alone appear.
  auto one = ByKey(s.CollectText(first, t0));
  // The exporter otlphttp has queue gauges too, but its counters make it wait for a second sample;
  // debug has a gauge and nothing else, so it appears at once.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one["exporter/debug"].ComponentType, "exporter");
  // The NaN gauge counts as 0.
  EXPECT_EQ(one["exporter/debug"].QueueSize, 0);

  const std::string second =
      R"(otelcol_receiver_accepted_spans{receiver="otlp",transport="grpc"} 300
otelcol_receiver_accepted_spans{receiver="otlp",transport="http"} 150
otelcol_receiver_refused_spans_total{receiver="otlp"} 25
otelcol_processor_incoming_items_total{processor="batch"} 340
otelcol_processor_outgoing_items_total{processor="batch"} 330
otelcol_processor_filter_logs_filtered_total{filter="drop_verbose"} 60
otelcol_exporter_sent_spans{exporter="otlphttp"} 150
otelcol_exporter_send_failed_spans{exporter="otlphttp"} 15
otelcol_exporter_queue_size{exporter="otlphttp"} 12.9
otelcol_exporter_queue_capacity{exporter="otlphttp"} 1000
)";
  // Each rate is the counter's rise divided by 15 seconds: refused (25 - 10) / 15 = 1, incoming
  // (340 - 40) / 15 = 20, filtered (60 - 30) / 15 = 2, sent 150 / 15 = 10.
  auto two = ByKey(s.CollectText(second, t0 + seconds(15)));
  // The exporter debug is not in this body, so it is not emitted, although the first scrape showed
  // it.
  EXPECT_EQ(two.size(), 4u);
  EXPECT_DOUBLE_EQ(two["receiver/otlp"].RecordsPerSec, 20);  // 150 -> 450
  EXPECT_DOUBLE_EQ(two["receiver/otlp"].ErrorsPerSec, 1);
  EXPECT_EQ(two["receiver/otlp"].ComponentType, "receiver");
  EXPECT_DOUBLE_EQ(two["processor/batch"].IncomingPerSec, 20);
  EXPECT_DOUBLE_EQ(two["processor/batch"].RecordsPerSec, 20);
  EXPECT_DOUBLE_EQ(two["processor/drop_verbose"].ErrorsPerSec, 2);
  EXPECT_EQ(two["processor/drop_verbose"].ComponentType, "processor");
  EXPECT_DOUBLE_EQ(two["exporter/otlphttp"].RecordsPerSec, 10);
  EXPECT_DOUBLE_EQ(two["exporter/otlphttp"].ErrorsPerSec, 1);
  // 12.9 loses its fraction; it is not rounded to 13.
  EXPECT_EQ(two["exporter/otlphttp"].QueueSize, 12);
  EXPECT_EQ(two["exporter/otlphttp"].QueueCapacity, 1000);
  EXPECT_EQ(two["exporter/otlphttp"].BytesPerSec, 0);

  // A collector restart: counters that went down give 0 and become the new base.
  auto three = ByKey(s.CollectText(
      R"(otelcol_receiver_accepted_spans{receiver="otlp"} 30
otelcol_receiver_refused_spans_total{receiver="otlp"} 40)",
      t0 + seconds(30)));
  // Each counter is judged alone: accepted fell from 450 to 30 and gives 0, while refused rose
  // from 25 to 40 in the same scrape and still gives 15 / 15 = 1.
  EXPECT_EQ(three["receiver/otlp"].RecordsPerSec, 0);
  EXPECT_DOUBLE_EQ(three["receiver/otlp"].ErrorsPerSec, 1);
  auto four = ByKey(
      s.CollectText(R"(otelcol_receiver_accepted_spans{receiver="otlp"} 60)", t0 + seconds(45)));
  // (60 - 30) / 15 = 2 shows that 30 became the base; measured against the old 450 the count would
  // still be lower and give 0.
  EXPECT_DOUBLE_EQ(four["receiver/otlp"].RecordsPerSec, 2);

  // No time passed: nothing emitted, the remembered sample stays.
  EXPECT_TRUE(
      s.CollectText(R"(otelcol_receiver_accepted_spans{receiver="otlp"} 90)", t0 + seconds(45))
          .empty());
}

TEST(ComponentScraper, QueueValuesAreClampedAndLongLinesEndTheReading) {
  ComponentScraper s;
  // The repeated 1e300 for a must stay at the upper limit and not wrap around. The line for b ends
  // in CR LF and must still parse. The 70000-byte line is over the 64 KiB limit, so c before it
  // counts and d after it is never read.
  auto got = ByKey(s.CollectText(
      "otelcol_exporter_queue_size{exporter=\"a\"} 1e300\n"
      "otelcol_exporter_queue_size{exporter=\"a\"} 1e300\n"
      "otelcol_exporter_queue_capacity{exporter=\"a\"} -1e300\n"
      "otelcol_exporter_queue_size{exporter=\"b\"} -Inf\r\n"
      "otelcol_exporter_queue_size{exporter=\"c\"} 5\n" +
          std::string(70000, 'x') + "\n" + "otelcol_exporter_queue_size{exporter=\"d\"} 5\n",
      SteadyTime{}));
  EXPECT_EQ(got["exporter/a"].QueueSize, INT64_MAX);
  EXPECT_EQ(got["exporter/a"].QueueCapacity, INT64_MIN);
  EXPECT_EQ(got["exporter/b"].QueueSize, INT64_MIN);
  EXPECT_EQ(got["exporter/c"].QueueSize, 5);
  EXPECT_EQ(got.count("exporter/d"), 0u);
}

// A loopback HTTP server answering every request with one fixed response.
class FixedServer {
 public:
  explicit FixedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The address was bound with port 0, which lets the kernel pick a free port, so several
    // servers can run side by side; getsockname reads the chosen port back for URL.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // The loop ends when accept fails, or when a connection arrives after the destructor has
        // set stop_.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the request headers. Closing a socket with unread
        // input can reset the connection, and the client could then lose the answer.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        (void)!::write(c, response_.data(), response_.size());
        ::close(c);
      }
    });
  }
  // stop_ is set first, so the thread sees it however accept returns; the shutdown wakes a blocked
  // accept on Linux. The join comes before the members go away, since the thread uses response_
  // and fd_.
  ~FixedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/metrics"; }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a complete response; the length is taken from the body, and "Connection: close" matches
// FixedServer, which closes after one answer.
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

TEST(ComponentScraper, EndpointAnswers) {
  const std::string body = "otelcol_exporter_queue_size{exporter=\"a\"} 3\n";
  FixedServer ok(Answer(200, body));
  FixedServer missing(Answer(404, body));
  // The explicit length keeps the NUL bytes, at which a plain C string would end.
  FixedServer garbage(Answer(200, std::string("\x00\xff{}{{}\n=,=\"\n", 14) + "}{ 1 2 3\n"));
  ComponentScraper s;
  EndpointAnswer a;
  EXPECT_EQ(s.Collect(ok.URL(), &a).size(), 1u);
  EXPECT_TRUE(a.ok);
  // The 404 carries the same valid metric line as the good answer, so the empty result comes from
  // the status and not from the body.
  EXPECT_TRUE(s.Collect(missing.URL(), &a).empty());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "metrics endpoint returned HTTP 404");
  EXPECT_TRUE(s.Collect(garbage.URL(), &a).empty());
  // ok speaks only of the status and the reading of the body: unusable text with status 200 is
  // still a good answer, with no components in it.
  EXPECT_TRUE(a.ok);
  // Relies on nothing listening on port 1 of the loopback address.
  EXPECT_TRUE(s.Collect("http://127.0.0.1:1/metrics", &a).empty());
  EXPECT_TRUE(
      a.error.starts_with("metrics endpoint unreachable: Get \"http://127.0.0.1:1/metrics\": "))
      << a.error;

  EXPECT_EQ(ProbeCollectorHealth(ok.URL()), std::make_pair(true, std::string()));
  EXPECT_EQ(ProbeCollectorHealth(missing.URL()),
            std::make_pair(false, std::string("metrics endpoint returned HTTP 404")));
  auto [healthy, why] = ProbeCollectorHealth("http://127.0.0.1:1/metrics");
  EXPECT_FALSE(healthy);
  EXPECT_TRUE(why.starts_with("metrics endpoint unreachable: ")) << why;
}

// Host statistics read from a script.
class FakeStats final : public platform::HostStats {
 public:
  // Scripts for the CPU and network readings: each reading takes the front entry, nullopt standing
  // for a failed one. A script must hold an entry for each reading made, as Pop does not check for
  // an empty vector.
  std::vector<std::optional<platform::CPUTimes>> cpu;
  std::vector<std::optional<platform::NetworkCounters>> net;
  std::optional<platform::MemoryInfo> mem;
  std::optional<platform::CPUTimes> CPU() override { return Pop(cpu); }
  std::optional<platform::MemoryInfo> Memory() override { return mem; }
  std::optional<uint64_t> UsedDiskBytes(const std::string&) override { return 3u << 20; }
  std::optional<platform::NetworkCounters> Network() override { return Pop(net); }

 private:
  template <typename T>
  T Pop(std::vector<T>& v) {
    T t = v.front();
    v.erase(v.begin());
    return t;
  }
};

TEST(HostSampler, FiguresFromTheStatistics) {
  auto owned = std::make_unique<FakeStats>();
  // The sampler takes ownership below; this pointer stays valid only as long as the sampler lives.
  FakeStats* f = owned.get();
  // A CPU call takes two readings, so the first gives (130 - 100) / (1100 - 1000) = 30% and the
  // second sees no change. The third must stop at its failed first reading, since the script ends
  // there.
  f->cpu = {platform::CPUTimes{100, 1000}, platform::CPUTimes{130, 1100}, platform::CPUTimes{1, 1},
            platform::CPUTimes{1, 1}, std::nullopt};
  // 250 of 1000 is the part not in use, hence 75%.
  f->mem = platform::MemoryInfo{1000, 250};
  f->net = {std::nullopt, platform::NetworkCounters{1000, 2000},
            platform::NetworkCounters{5000, 1000}, std::nullopt,
            platform::NetworkCounters{9000, 3000}};
  HostSampler h(std::move(owned));
  const Context bg = Context::Background();
  EXPECT_DOUBLE_EQ(h.CPU(bg, std::chrono::milliseconds(1)), 30);
  EXPECT_EQ(h.CPU(bg, std::chrono::milliseconds(1)), 0);  // no ticks passed
  EXPECT_EQ(h.CPU(bg, std::chrono::milliseconds(1)), 0);  // failed reading
  EXPECT_DOUBLE_EQ(h.Memory(), 75);
  EXPECT_DOUBLE_EQ(h.DiskMB(), 3);
  EXPECT_EQ(h.Network(), std::make_pair(0.0, 0.0));  // failed: nothing remembered
  EXPECT_EQ(h.Network(), std::make_pair(0.0, 0.0));  // first reading
  // Network measures with the real clock, so some time must pass; the exact rate depends on
  // scheduling, and only its sign is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto [recv, sent] = h.Network();
  EXPECT_GT(recv, 0);
  EXPECT_EQ(sent, 0);                                // went down: re-based
  EXPECT_EQ(h.Network(), std::make_pair(0.0, 0.0));  // failed again
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::tie(recv, sent) = h.Network();
  EXPECT_GT(recv, 0);
  EXPECT_GT(sent, 0);
  // The failed reading in between kept the base of 5000, so 9000 - 5000 = 4000 bytes came in over
  // more than 20 ms, which bounds the rate at 200000 per second.
  EXPECT_LT(recv, 4000 / 0.02);
}

TEST(HostSampler, CPUSampleEndsWithTheContext) {
  HostSampler h;
  CancelSource cancel;
  // Cancelled before the call: with the default window of 1000 ms, returning within 500 ms shows
  // that the wait was cut short.
  cancel.Cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.CPU(cancel.context()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  const double pct = h.CPU(Context::Background(), std::chrono::milliseconds(200));
  EXPECT_GE(pct, 0);
  EXPECT_LE(pct, 100);
}

TEST(ProcessMetrics, UptimeCountsFromTheStart) {
  const Monitor m;
  // Moving the start back 90 seconds gives a known lower bound without waiting; the upper one
  // leaves 30 seconds for a slow machine.
  const Metrics got = CollectProcessMetrics(m.StartTime() - seconds(90));
  EXPECT_GE(got.Uptime, 90);
  EXPECT_LT(got.Uptime, 120);
  EXPECT_EQ(got.CPUPercent, 0);
  EXPECT_FALSE(got.CollectorHealthy);
}

}  // namespace
}  // namespace dovretan::agent::health
