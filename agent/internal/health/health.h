// What the heartbeat measures: the collector's per-component rates from its own Prometheus
// metrics, the host's CPU, memory, disk and network figures, the agent's uptime, and the
// collector health probe.
//
// None of these functions fails: a failed request, reading or parse gives the neutral value
// (an empty list, 0, or unhealthy with a reason). Nothing is logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/internal/platform/platform.h"
#include "common/context.h"

namespace dovretan::agent::health {

// One collector component's rates over the time since its previous scrape.
struct ComponentThroughput {
  std::string ComponentKey;   // "<type word>/<name>", e.g. "receiver/otlp"
  std::string ComponentType;  // "receiver", "processor" or "exporter"
  double RecordsPerSec = 0;   // accepted (receivers), sent on (processors), sent (exporters)
  double BytesPerSec = 0;     // always 0: no metric feeds it
  double ErrorsPerSec = 0;    // refused, filtered out, or failed to send
  double IncomingPerSec = 0;  // items entering a processor
  int64_t QueueSize = 0;      // an exporter's sending-queue fill
  int64_t QueueCapacity = 0;
};

// The agent's process record handed to the heartbeat. The agent measures no collector process:
// CPUPercent, MemoryRSS, MemoryMB and RestartCount stay 0; the heartbeat loop fills the host
// fields and, for a managed collector, the health fields.
struct Metrics {
  double CPUPercent = 0;
  uint64_t MemoryRSS = 0;
  double MemoryMB = 0;
  double Uptime = 0;  // seconds since the agent started
  int RestartCount = 0;
  double DiskUsageMB = 0;
  double HostCPUPercent = 0;
  double HostMemoryPercent = 0;
  double NetworkRecvBytesPerSec = 0;
  double NetworkSendBytesPerSec = 0;
  bool CollectorHealthy = false;
  std::string CollectorHealthError;
  std::chrono::system_clock::time_point Timestamp;
};

// One line of the Prometheus text format, split as the scrape reads it.
struct PrometheusLine {
  std::string name;  // empty: the line has no name
  std::map<std::string, std::string> labels;
  double value = 0;
};
// Splits a line: with a "{" that is not the first byte and comes before the first "}", the name
// is the text before it, the labels the ","-separated key=value pieces between them (values
// without surrounding white space and double quotes; a later key wins) and the value text what
// follows the "}"; otherwise the first two white-space separated fields are name and value
// text (fewer than two: no name). The value is the number that starts the value text (decimal,
// NaN, [+-]Inf; a trailing timestamp is ignored), 0 when there is none.
PrometheusLine ParsePrometheusLine(std::string_view line);

// How the metrics endpoint answered the scrape.
struct EndpointAnswer {
  bool ok = false;    // status 200 and a body read to its end
  std::string error;  // why not, in the health probe's words; empty when ok
};

// The scrape of a collector's metrics endpoint with its previous-sample table: the first
// successful scrape that holds a component remembers its counter sums, each later one emits
// the component's rates since the remembered sample and remembers the new one. Counters that
// went down (a collector restart) give 0 for that interval and become the new base. Queue
// values count with their fraction cut off, NaN as 0, clamped to the 64-bit range. Components
// that are seen only through their queue gauges are emitted as exporters with zero rates.
//
// Thread-safe: the table has one mutex.
class ComponentScraper {
 public:
  explicit ComponentScraper(std::chrono::milliseconds timeout = std::chrono::seconds(3))
      : timeout_(timeout) {}

  // GETs url (Prometheus text) and returns the emitted components, in no particular order. A
  // failed request or a status other than 200 gives an empty list and leaves the table alone.
  // A line over 64 KiB ends the reading; the lines before it count. *answer, when given, tells
  // how the endpoint answered.
  std::vector<ComponentThroughput> Collect(const std::string& url,
                                           EndpointAnswer* answer = nullptr);

  // The same over a body already read, with now as the scrape time (tests, benchmarks).
  std::vector<ComponentThroughput> CollectText(std::string_view body,
                                               std::chrono::steady_clock::time_point now);

  struct Sums;  // one scrape's sums, built line by line (defined in health.cpp)

 private:
  std::vector<ComponentThroughput> Rate(const Sums& sums);

  const std::chrono::milliseconds timeout_;
  struct Counter {
    std::string type;
    double records = 0, incoming = 0, errors = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Counter> previous_;  // guarded by mu_; keys never removed
};

// The scrape of the process-wide table (the heartbeat's).
std::vector<ComponentThroughput> CollectComponentMetrics(const std::string& metrics_url,
                                                         EndpointAnswer* answer = nullptr);

// GETs url with a 5-second limit: healthy on status 200 (the body is not read); otherwise the
// reason "metrics endpoint unreachable: <error>" or "metrics endpoint returned HTTP <code>".
std::pair<bool, std::string> ProbeCollectorHealth(const std::string& metrics_url);

// Host figures over the platform's statistics, with the network counters remembered between
// calls. One caller at a time (the heartbeat loop); not thread-safe.
class HostSampler {
 public:
  explicit HostSampler(std::unique_ptr<platform::HostStats> stats = platform::NewHostStats())
      : stats_(std::move(stats)) {}

  // Total CPU use of all processors over `window` (the call blocks for it; it ends early with 0
  // when ctx ends), as a percentage; 0 when a reading fails or shows no elapsed ticks.
  double CPU(const Context& ctx,
             std::chrono::milliseconds window = std::chrono::milliseconds(1000));
  // Used physical memory as a percentage of the total; 0 on failure.
  double Memory();
  // Used space of the root volume in MiB; 0 on failure.
  double DiskMB();
  // Received and sent bytes per second since the previous successful reading; (0, 0) for the
  // first one, for a failed one (which changes nothing) and when no time has passed; a count
  // that went down gives 0 for that direction and becomes the new base.
  std::pair<double, double> Network();

 private:
  std::unique_ptr<platform::HostStats> stats_;
  platform::NetworkCounters last_net_;
  std::optional<std::chrono::steady_clock::time_point> last_net_at_;
};

// The agent's start, recorded once by start-up; the heartbeat's uptime counts from it.
class Monitor {
 public:
  Monitor() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point StartTime() const { return start_; }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Metrics with Uptime (seconds since start) and Timestamp set, everything else zero.
Metrics CollectProcessMetrics(std::chrono::steady_clock::time_point start);

}  // namespace dovretan::agent::health
