// The agent's metrics scrape over a collector endpoint of 5,000 series, against a plain line
// count of the same text fetched the same way in the same run: the scrape's cost above reading
// the body is its line splitting, classification, label look-up and per-component sums.
//
//   BM_Scrape/BM_LineCount      over HTTP from a loopback server (what the heartbeat does)
//   BM_ScrapeText/BM_CountText  over the text in memory (the parse alone)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "agent/internal/health/health.h"

namespace dovretan {
namespace {

// 5,000 series as a collector with 250 pipelines' components writes them: per receiver four
// accepted/refused series over two transports, per processor incoming/outgoing, per exporter
// sent/failed and its queue, plus the collector's process series, with HELP and TYPE lines.
std::string Series() {
  std::string out;
  int n = 0;
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
    ++n;
  };
  out += "# HELP otelcol_receiver_accepted_spans Number of spans successfully pushed.\n";
  out += "# TYPE otelcol_receiver_accepted_spans counter\n";
  // n counts series only, as the two header lines bypass it. It is tested once per pass, and a
  // pass writes 12 series (four receiver, two processor, four exporter, two process), so the loop
  // ends after 417 passes, ids 0 to 416, with 5,004 series.
  for (int c = 0; n < 5000; ++c) {
    const std::string id = std::to_string(c);
    const std::string attrs = R"(service_instance_id="0b1ac2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d",)"
                              R"(service_name="otelcol-contrib",service_version="0.153.0")";
    for (const char* t : {"grpc", "http"}) {
      line("otelcol_receiver_accepted_spans{receiver=\"otlp/" + id + "\"," + attrs +
           ",transport=\"" + t + "\"} " + std::to_string(c * 1000 + 17));
      line("otelcol_receiver_refused_spans{receiver=\"otlp/" + id + "\"," + attrs +
           ",transport=\"" + t + "\"} 3");
    }
    line("otelcol_processor_incoming_items_total{processor=\"batch/" + id + "\"," + attrs +
         ",otel_signal=\"traces\"} 12345");
    line("otelcol_processor_outgoing_items_total{processor=\"batch/" + id + "\"," + attrs +
         ",otel_signal=\"traces\"} 12340");
    line("otelcol_exporter_sent_spans{exporter=\"otlphttp/" + id + "\"," + attrs + "} 12000");
    line("otelcol_exporter_send_failed_spans{exporter=\"otlphttp/" + id + "\"," + attrs + "} 4");
    line("otelcol_exporter_queue_size{exporter=\"otlphttp/" + id + "\"," + attrs + "} 12");
    line("otelcol_exporter_queue_capacity{exporter=\"otlphttp/" + id + "\"," + attrs + "} 1000");
    line("otelcol_process_runtime_heap_alloc_bytes{" + attrs + "} 4.5e+07");
    line("otelcol_process_uptime{" + attrs + "} 12345.678");
  }
  return out;
}

// Built once, at the first call, then shared, so the server and the in-memory benchmarks work on
// the same bytes.
const std::string& Text() {
  static const std::string text = Series();
  return text;
}

// A loopback HTTP server answering every request with the series.
class MetricsServer {
 public:
  // The response, the listening socket and the URL are all set before the thread that uses them
  // starts. Requests are served one at a time, each on its own connection, which is closed after
  // the answer.
  MetricsServer() {
    const std::string& body = Text();
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, so the kernel picks a free port; getsockname reads it back for the URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/metrics";
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        std::string req;
        // A request may arrive in several reads, so they are joined until the blank line that ends
        // its headers. Its path is not looked at, and end of input or a read error ends the wait
        // too.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        size_t off = 0;
        while (off < response_.size()) {
          const ssize_t n = ::write(c, response_.data() + off, response_.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~MetricsServer() {
    // The order matters: stop_ is set first, then on Linux shutdown wakes a thread blocked in
    // accept, which close alone need not do. join comes last, because the thread uses the members
    // until it returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  std::string response_, url_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

MetricsServer& Server() {
  static MetricsServer s;
  return s;
}

// Has the shape of a libcurl write callback. A chunk is not NUL-terminated, hence the search
// bounded by end. Only newlines count, so a line split over two chunks is counted once, in the
// chunk holding its newline. Returning anything but size * n would make libcurl abort the
// transfer.
size_t CountLines(char* data, size_t size, size_t n, void* user) {
  const char* p = data;
  const char* end = data + size * n;
  size_t& lines = *static_cast<size_t*>(user);
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
    ++lines;
    ++p;
  }
  return size * n;
}

void BM_Scrape(benchmark::State& state) {
  agent::health::ComponentScraper scraper;
  size_t components = 0;
  for (auto _ : state) {
    auto got = scraper.Collect(Server().url());
    components = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["components"] = static_cast<double>(components);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}

void BM_LineCount(benchmark::State& state) {
  size_t lines = 0;
  for (auto _ : state) {
    // CountLines adds to the value it finds, so each fetch starts from zero; a full body gives
    // 5,006, the 5,004 series plus two header lines.
    lines = 0;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, Server().url().c_str());
    // An empty proxy string overrides the proxy environment variables, so the request goes
    // straight to the loopback server.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CountLines);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &lines);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}

void BM_ScrapeText(benchmark::State& state) {
  agent::health::ComponentScraper scraper;
  // A made-up clock: each pass is dated 15 seconds after the one before, however fast the loop
  // really runs.
  auto now = std::chrono::steady_clock::time_point{};
  for (auto _ : state) {
    now += std::chrono::seconds(15);
    auto got = scraper.CollectText(Text(), now);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}

void BM_CountText(benchmark::State& state) {
  for (auto _ : state) {
    size_t lines = 0;
    // The cast only fits the callback's char* parameter; CountLines does not write to the data.
    CountLines(const_cast<char*>(Text().data()), 1, Text().size(), &lines);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}

BENCHMARK(BM_LineCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrapeText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovretan

int main(int argc, char** argv) {
  // libcurl's global set-up runs before any benchmark starts the server thread or makes a handle,
  // and its clean-up after the last benchmark has finished.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
