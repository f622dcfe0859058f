// The OTLP metrics mapper: turns a collector's own telemetry (the OpenTelemetry Collector's
// internal "otelcol_*" metrics and a few host and process metrics) into the collector record's
// host figures and per-component throughput rows (source "otlp-push").
//
// Everything in one export request counts for the collector whose token authenticated it;
// resource attributes never choose a collector. A missing or deregistered collector rejects
// every data point. Per resource-metrics entry the mapper writes at most one update of the
// collector record (all host figures of the entry together) and one batch of throughput rows.
//
// Rates come from the counter memory: one sample per series, keyed by collector, component
// kind, metric name and every attribute of the data point, so each series is compared only
// with itself and the rates of several series of one component add up in its row. A cumulative
// sum whose start time changed or whose value went down is a reset and yields no rate for that
// report; a delta sum's rate is its value over its own interval. A row is known by its
// component kind and key (the value of the point's "receiver", "exporter" or "processor"
// attribute); when one key names components of several kinds in an entry (a receiver and an
// exporter both called "otlp"), their rows are stored under "<kind>/<key>" so they stay apart.
// The memory holds at most `max_keys_per_collector` series per collector (points of further
// series are rejected) and drops series idle for `idle_after`.
//
// Thread-safe: requests are mapped concurrently; the counter memory is shared under one mutex,
// held once per resource-metrics entry for its rate computations only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/store/store.h"

namespace opentelemetry::proto {
namespace collector::metrics::v1 {
class ExportMetricsServiceRequest;
}
namespace common::v1 {
class AnyValue;
}
}  // namespace opentelemetry::proto

namespace dovretan::api::handlers {

// What became of the data points of one request. Only these counts drive the answer.
struct MappingReport {
  int64_t rejected = 0;      // data points (and throughput rows that failed to store) not used
  int64_t unresolvable = 0;  // of those: no live collector to attribute them to
  std::map<std::string, int64_t> unknown_names;  // metric name -> metrics with that name

  // The partial-success message: "%d data points without resolvable dovretan.collector.id",
  // "%d data points rejected" or "%d data points with unrecognized metric names (%d distinct)".
  std::string ErrorMessage() const;
};

// Bounds of the counter memory.
struct CounterMemoryLimits {
  size_t max_keys_per_collector = 10000;
  Duration idle_after = std::chrono::hours(1);
};

class OTLPMetricMapper {
 public:
  explicit OTLPMetricMapper(store::DataStore& ds, std::shared_ptr<const Clock> clock = nullptr,
                            CounterMemoryLimits limits = {});
  OTLPMetricMapper(const OTLPMetricMapper&) = delete;
  OTLPMetricMapper& operator=(const OTLPMetricMapper&) = delete;

  // Maps every resource-metrics entry of request for the collector collectorId (the token's).
  // Store failures are logged and counted as rejected; never throws for the request's content.
  MappingReport Dispatch(
      const Context& ctx, std::string_view collectorId,
      const opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request);

  // Number of series the memory holds for a collector. For tests.
  size_t CounterKeysForTest(std::string_view collectorId) const;

  struct PendingRate;  // a rate-field point waiting for the counter memory

 private:
  struct CounterSample {
    double value = 0;
    uint64_t at = 0;     // the point's time, Unix nanoseconds
    uint64_t start = 0;  // the point's start time, 0 when not given
    Time seen;           // when the server last saw the series
  };
  struct CollectorCounters {
    std::unordered_map<std::string, CounterSample> series;
    Time last_sweep;
  };

  // Computes the rates of one entry's points under mu_, adding them to their rows.
  void ApplyRates(std::string_view collectorId, std::vector<PendingRate>& pending,
                  MappingReport& report, Time now);
  // Drops series idle for longer than idle_after (mu_ held).
  void SweepLocked(CollectorCounters& counters, Time now);
  void SweepAllLocked(Time now);

  store::DataStore& ds_;
  const std::shared_ptr<const Clock> clock_;
  const CounterMemoryLimits limits_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, CollectorCounters> counters_;  // guarded by mu_
  Time last_global_sweep_;                                       // guarded by mu_
};

// An attribute value as text: strings as they are, booleans "true"/"false", integers in
// decimal, doubles in the shortest plain decimal form that reads back the same, an absent
// value as "", arrays, key-value lists and bytes as JSON text (bytes as a base64 string).
std::string AttrValueString(const opentelemetry::proto::common::v1::AnyValue& value);

}  // namespace dovretan::api::handlers
