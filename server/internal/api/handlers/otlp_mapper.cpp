/*
 * Splits each resource-metrics entry into host figures, gathered in one field map, and component
 * points, gathered in the throughput rows of a ComponentBatch. Queue levels go into their row at
 * once, while counter points wait in a list that ApplyRates works through in one pass, so the
 * mutex is not held while metrics are sorted or the store is called. ApplyRates marks rows dirty,
 * so it has to run before DirtyRows picks the rows to store and moves them away. Pending points
 * hold raw pointers into the batch, which relies on unordered_map leaving its elements in place
 * when it grows. Previous samples in the counter memory are what turn running totals into rates
 * from one request to the next.
 */
#include "server/internal/api/handlers/otlp_mapper.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "common/objectid.h"
#include "server/internal/logging/logging.h"
#include "server/internal/proto/otlp/metrics_service.pb.h"

namespace dovretan::api::handlers {

namespace pb = opentelemetry::proto;
using pb::common::v1::AnyValue;
using pb::common::v1::KeyValue;
using pb::metrics::v1::Metric;
using pb::metrics::v1::NumberDataPoint;
using KeyValues = google::protobuf::RepeatedPtrField<KeyValue>;

namespace {

constexpr const char* kSource = "otlp-push";

// What a component metric feeds in its row.
enum class Field { kRecords, kErrors, kIncoming, kQueueSize, kQueueCapacity };

struct ComponentTarget {
  const char* kind;  // "receiver", "exporter", "processor": also the attribute naming the component
  Field field;
};

using ComponentTable = std::unordered_map<std::string, ComponentTarget>;

// Built once on first use and deliberately not freed, so lookups stay valid until the process
// exits. Five prefixes times four signals plus the four single names give 24 entries. Several
// names feed one field of a row, so an exporter sending 100 spans and 50 log records per second
// ends up with recordsPerSec 150.
const ComponentTable& ComponentMetrics() {
  static const ComponentTable* table = [] {
    auto* t = new ComponentTable();
    const std::pair<const char*, ComponentTarget> per_signal[] = {
        {"otelcol_receiver_accepted_", {"receiver", Field::kRecords}},
        {"otelcol_receiver_refused_", {"receiver", Field::kErrors}},
        {"otelcol_exporter_sent_", {"exporter", Field::kRecords}},
        {"otelcol_exporter_send_failed_", {"exporter", Field::kErrors}},
        {"otelcol_exporter_enqueue_failed_", {"exporter", Field::kErrors}},
    };
    // Collectors name the log counters "_logs" or "_log_records", depending on their release.
    for (const auto& [prefix, target] : per_signal) {
      for (const char* signal : {"spans", "metric_points", "logs", "log_records"}) {
        t->emplace(std::string(prefix) + signal, target);
      }
    }
    t->emplace("otelcol_exporter_queue_size", ComponentTarget{"exporter", Field::kQueueSize});
    t->emplace("otelcol_exporter_queue_capacity",
               ComponentTarget{"exporter", Field::kQueueCapacity});
    t->emplace("otelcol_processor_incoming_items", ComponentTarget{"processor", Field::kIncoming});
    t->emplace("otelcol_processor_outgoing_items", ComponentTarget{"processor", Field::kRecords});
    return t;
  }();
  return *table;
}

enum class HostMetric { kUptime, kMemory, kProcessCPU, kHostCPU, kHostMemory };

// Names match whole and case counts. No result means the metric is tried as a component metric
// next.
std::optional<HostMetric> HostMetricOf(std::string_view name) {
  if (name == "process.uptime") return HostMetric::kUptime;
  if (name == "process.memory.usage") return HostMetric::kMemory;
  if (name == "process.cpu.utilization") return HostMetric::kProcessCPU;
  if (name == "system.cpu.utilization") return HostMetric::kHostCPU;
  if (name == "system.memory.utilization") return HostMetric::kHostMemory;
  return std::nullopt;
}

// Used for counting rejected points, so it covers the histogram and summary types that the mapper
// cannot turn into figures. A metric with no data set counts 0.
int64_t CountMetricDataPoints(const Metric& m) {
  switch (m.data_case()) {
    case Metric::kGauge:
      return m.gauge().data_points_size();
    case Metric::kSum:
      return m.sum().data_points_size();
    case Metric::kHistogram:
      return m.histogram().data_points_size();
    case Metric::kExponentialHistogram:
      return m.exponential_histogram().data_points_size();
    case Metric::kSummary:
      return m.summary().data_points_size();
    default:
      return 0;
  }
}

int64_t CountDataPoints(const pb::metrics::v1::ResourceMetrics& rm) {
  int64_t n = 0;
  for (const auto& sm : rm.scope_metrics()) {
    for (const auto& m : sm.metrics()) n += CountMetricDataPoints(m);
  }
  return n;
}

// Null means the metric is of a type without plain number points, which callers treat as unusable.
// The pointer borrows from m.
const google::protobuf::RepeatedPtrField<NumberDataPoint>* NumberPoints(const Metric& m) {
  if (m.data_case() == Metric::kGauge) return &m.gauge().data_points();
  if (m.data_case() == Metric::kSum) return &m.sum().data_points();
  return nullptr;
}

// The point's value when it holds a finite number.
std::optional<double> FiniteValue(const NumberDataPoint& p) {
  double v;
  if (p.value_case() == NumberDataPoint::kAsDouble) {
    v = p.as_double();
  } else if (p.value_case() == NumberDataPoint::kAsInt) {
    v = static_cast<double>(p.as_int());
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// v truncated toward zero, within the 64-bit integer range.
int64_t ClampToInt64(double v) {
  // The comparison is >= because a double equal to 2^63 is already one past the largest int64_t,
  // and casting it would be undefined. NaN would pass both tests, so callers must filter with
  // FiniteValue first. Examples: 12.9 gives 12, -3.7 gives -3, 1e19 gives the maximum.
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

// Calls itself for nested arrays and lists. It falls back on AttrValueString only for non-finite
// doubles, which JSON cannot express as numbers, so the two functions do not call each other
// endlessly. An unset value becomes null.
nlohmann::json PlainJSON(const AnyValue& v) {
  switch (v.value_case()) {
    case AnyValue::kStringValue:
      return v.string_value();
    case AnyValue::kBoolValue:
      return v.bool_value();
    case AnyValue::kIntValue:
      return v.int_value();
    case AnyValue::kDoubleValue:
      return std::isfinite(v.double_value()) ? nlohmann::json(v.double_value())
                                             : nlohmann::json(AttrValueString(v));
    case AnyValue::kBytesValue:
      return Base64Encode(v.bytes_value());
    case AnyValue::kArrayValue: {
      auto out = nlohmann::json::array();
      for (const auto& e : v.array_value().values()) out.push_back(PlainJSON(e));
      return out;
    }
    case AnyValue::kKvlistValue: {
      auto out = nlohmann::json::object();
      // A repeated key keeps its last value. The JSON object sorts its keys, so two lists that
      // differ only in order give the same text and therefore the same series key.
      for (const auto& kv : v.kvlist_value().values()) out[kv.key()] = PlainJSON(kv.value());
      return out;
    }
    default:
      return nullptr;
  }
}

// Returns the first match when a key is repeated, or null when it is absent. A key present without
// a value still gives a non-null pointer, to an empty AnyValue. The pointer borrows from attrs.
const AnyValue* FindAttr(const KeyValues& attrs, std::string_view key) {
  for (const auto& kv : attrs) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// Points lacking the attribute share one component called "unknown" per kind; an attribute present
// without a value gives the empty key instead.
std::string ComponentKeyFromAttrs(const KeyValues& attrs, std::string_view kind) {
  const AnyValue* v = FindAttr(attrs, kind);
  return v == nullptr ? "unknown" : AttrValueString(*v);
}

// Every attribute of a point, in key order, as one text (values tagged with their kind).
void AppendSeriesAttrs(std::string& out, const KeyValues& attrs) {
  std::vector<const KeyValue*> sorted;
  sorted.reserve(attrs.size());
  for (const auto& kv : attrs) sorted.push_back(&kv);
  // Senders may list the same attributes in a different order from one export to the next; sorting
  // keeps them on one series, without which a counter would lose its previous sample.
  std::sort(sorted.begin(), sorted.end(),
            [](const KeyValue* a, const KeyValue* b) { return a->key() < b->key(); });
  for (const KeyValue* kv : sorted) {
    out += '\x1e';
    out += kv->key();
    out += '\x1f';
    // The kind digit keeps values with equal text apart: the string "1" is written as "11" and the
    // integer 1 as "31". The control characters around it mark where a key and its value begin.
    out += static_cast<char>('0' + kv->value().value_case());
    out += AttrValueString(kv->value());
  }
}

std::string AttrsText(const KeyValues& attrs) {
  std::string out;
  AppendSeriesAttrs(out, attrs);
  return out;
}

// The host figure of a metric from its usable points, or nothing when none is usable. `bad`
// receives the number of points that carry no finite value.
std::optional<double> HostFigure(HostMetric which, const Metric& m, int64_t& bad) {
  const auto* points = NumberPoints(m);
  if (points == nullptr) return std::nullopt;
  // The newest point of every series (on equal times the earlier point in the list).
  struct Latest {
    double value;
    uint64_t at;
    const KeyValues* attrs;
  };
  // Keyed by the full attribute text, so a metric that carries several timestamps per series
  // contributes one value for each series to the sums below.
  std::unordered_map<std::string, Latest> series;
  const Latest* newest = nullptr;
  std::vector<std::string> order;
  for (const auto& p : *points) {
    auto v = FiniteValue(p);
    if (!v) {
      ++bad;
      continue;
    }
    std::string key = AttrsText(p.attributes());
    auto [it, inserted] = series.try_emplace(key, Latest{*v, p.time_unix_nano(), &p.attributes()});
    if (!inserted && p.time_unix_nano() > it->second.at) {
      it->second = Latest{*v, p.time_unix_nano(), &p.attributes()};
    }
    // The pointer stays valid as the map grows, and when the same series is later replaced by a
    // newer point it sees the new value. Points without a time compare as 0, so among those the
    // first usable one wins.
    if (newest == nullptr || it->second.at > newest->at) newest = &it->second;
  }
  // Reached when the metric has no points or none is finite. It also guarantees that newest is set
  // for the cases below.
  if (series.empty()) return std::nullopt;
  auto state_of = [](const Latest& l) -> std::optional<std::string> {
    const AnyValue* s = FindAttr(*l.attrs, "state");
    if (s == nullptr) return std::nullopt;
    return AttrValueString(*s);
  };
  switch (which) {
    case HostMetric::kUptime:
    case HostMetric::kMemory:
      return newest->value;
    case HostMetric::kProcessCPU:
    case HostMetric::kHostCPU: {
      // Busy share: the non-idle states of every CPU, averaged over the CPUs.
      double busy = 0;
      std::set<std::string> cpus;
      for (const auto& [key, l] : series) {
        if (const AnyValue* cpu = FindAttr(*l.attrs, "cpu")) cpus.insert(AttrValueString(*cpu));
        // A series without a state compares unequal to "idle" and counts as busy. With two CPUs
        // each reporting user 0.2, system 0.1 and idle 0.7, busy is 0.6 and the result 0.3.
        // Without any cpu attribute the divisor is 1, so the sum is returned as it is.
        if (state_of(l) != "idle") busy += l.value;
      }
      return busy / static_cast<double>(std::max<size_t>(1, cpus.size()));
    }
    case HostMetric::kHostMemory: {
      bool has_states = false;
      std::optional<double> used;
      for (const auto& [key, l] : series) {
        auto state = state_of(l);
        if (!state) continue;
        has_states = true;
        if (*state == "used") used = used.value_or(0) + l.value;
      }
      // Without states the newest point is taken as the utilization itself. With states only
      // "used" counts: used 0.4, cached 0.3 and free 0.3 give 0.4. If states are present but none
      // is "used", the result is empty and the caller rejects the entire metric.
      if (!has_states) return newest->value;
      return used;
    }
  }
  return std::nullopt;
}

struct HostField {
  const char* key;
  double scale;
};

// Pairs each host metric with its field in the collector record and the factor applied before
// storing: 536870912 bytes of memory become 512, and a utilization of 0.3 becomes 30.
HostField HostFieldOf(HostMetric which) {
  switch (which) {
    case HostMetric::kUptime:
      return {"metrics.uptimeSeconds", 1};
    case HostMetric::kMemory:
      return {"metrics.memoryMb", 1.0 / 1048576.0};
    case HostMetric::kProcessCPU:
      return {"metrics.cpuPercent", 100};
    case HostMetric::kHostCPU:
      return {"metrics.hostCpuPercent", 100};
    case HostMetric::kHostMemory:
      return {"metrics.hostMemoryPercent", 100};
  }
  return {"", 0};
}

// A row starts out clean and turns dirty when a queue level or a rate is written to it. A
// component whose counters were merely seen for the first time stays clean and is not stored.
struct ComponentBatchRow {
  models::ComponentThroughput doc;
  bool dirty = false;
};

// The throughput rows of one resource-metrics entry, one per component kind and key.
class ComponentBatch {
 public:
  ComponentBatch(std::string collectorId, Time now)
      : collector_id_(std::move(collectorId)), now_(now) {}

  // The row of the component of that kind and key.
  ComponentBatchRow& Row(const std::string& key, const char* kind) {
    std::string id = kind;
    // No kind contains a NUL, so kind and key can be told apart whatever characters the key holds.
    id += '\0';
    id += key;
    auto [it, inserted] = rows_.try_emplace(std::move(id));
    if (inserted) {
      models::ComponentThroughput& d = it->second.doc;
      d.id = ObjectID::New();
      d.collectorId = collector_id_;
      d.componentKey = key;
      d.componentType = kind;
      d.timestamp = now_;
      d.source = kSource;
    }
    // The reference remains valid for the life of the batch, even after more rows are added;
    // PendingRate depends on this.
    return it->second;
  }

  // The rows that received a value. The store keeps one row per collector, component key and
  // time, so when one key names components of several kinds in this entry (a receiver and an
  // exporter both called "otlp"), each of their rows takes the key "<kind>/<key>", the form of
  // the agent's heartbeat rows, instead of sharing one row.
  std::vector<models::ComponentThroughput> DirtyRows() {
    std::unordered_map<std::string, int> kinds;  // component key -> kinds seen in this entry
    // Clean rows are counted too. If receiver "otlp" has a rate while exporter "otlp" has only
    // delivered its first report, the receiver is already stored as "receiver/otlp", so its key
    // does not change once the exporter gets rates.
    for (const auto& [id, row] : rows_) ++kinds[row.doc.componentKey];
    std::vector<models::ComponentThroughput> out;
    for (auto& [id, row] : rows_) {
      if (!row.dirty) continue;
      if (kinds[row.doc.componentKey] > 1) {
        row.doc.componentKey = row.doc.componentType + "/" + row.doc.componentKey;
      }
      // Moves the documents out of the batch, so this method is good for one call, made after the
      // last write to a row.
      out.push_back(std::move(row.doc));
    }
    return out;
  }

 private:
  std::string collector_id_;
  Time now_;
  std::unordered_map<std::string, ComponentBatchRow> rows_;  // kind, NUL, key -> row
};

}  // namespace

// One counter point with what ApplyRates needs, copied out of the request except for row, which
// points into the entry's ComponentBatch and must not outlive it. Times are Unix nanoseconds;
// start is 0 when unknown and for gauges.
struct OTLPMetricMapper::PendingRate {
  ComponentBatchRow* row;
  Field field;
  std::string key;  // the series: kind, metric name and every point attribute
  double value;
  uint64_t at;
  uint64_t start;
  bool delta;
};

std::string AttrValueString(const AnyValue& value) {
  switch (value.value_case()) {
    case AnyValue::kStringValue:
      return value.string_value();
    case AnyValue::kBoolValue:
      return value.bool_value() ? "true" : "false";
    case AnyValue::kIntValue:
      return std::to_string(value.int_value());
    case AnyValue::kDoubleValue: {
      const double d = value.double_value();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      // The longest fixed form of a double, a tiny negative number with 17 significant digits,
      // needs fewer than 330 characters, so the conversion cannot run out of room.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case AnyValue::kArrayValue:
    case AnyValue::kKvlistValue:
    case AnyValue::kBytesValue:
      // The replace handler puts a substitute character in place of invalid UTF-8, where the
      // default handler would throw out of Dispatch. The output is compact, with no line breaks or
      // indentation.
      return PlainJSON(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    default:
      return "";
  }
}

std::string MappingReport::ErrorMessage() const {
  // Dispatch sets unresolvable only when it turns away the entire request before looking at names,
  // so the two causes do not mix in its reports. Seven points rejected under two unknown names
  // read "7 data points with unrecognized metric names (2 distinct)".
  if (unresolvable > 0 && unknown_names.empty()) {
    return std::to_string(unresolvable) + " data points without resolvable dovretan.collector.id";
  }
  if (unknown_names.empty()) return std::to_string(rejected) + " data points rejected";
  return std::to_string(rejected - unresolvable) + " data points with unrecognized metric names (" +
         std::to_string(unknown_names.size()) + " distinct)";
}

// Keeps a reference to ds, which must outlive the mapper. A null clock selects the system clock.
OTLPMetricMapper::OTLPMetricMapper(store::DataStore& ds, std::shared_ptr<const Clock> clock,
                                   CounterMemoryLimits limits)
    : ds_(ds), clock_(clock ? std::move(clock) : SystemClock::Default()), limits_(limits) {}

size_t OTLPMetricMapper::CounterKeysForTest(std::string_view collectorId) const {
  std::lock_guard lock(mu_);
  // Looks up with find, since operator[] would add an empty entry for a collector that has none.
  auto it = counters_.find(std::string(collectorId));
  return it == counters_.end() ? 0 : it->second.series.size();
}

MappingReport OTLPMetricMapper::Dispatch(
    const Context& ctx, std::string_view collectorId,
    const pb::collector::metrics::v1::ExportMetricsServiceRequest& request) {
  MappingReport report;
  // Counts the points in both rejected and unresolvable, which is what makes ErrorMessage choose
  // the missing-collector text.
  auto reject_all = [&](const char* why) {
    int64_t n = 0;
    for (const auto& rm : request.resource_metrics()) n += CountDataPoints(rm);
    report.rejected += n;
    report.unresolvable += n;
    logging::Debug(why, {{"collectorId", std::string(collectorId)}, {"datapoints", n}});
  };
  if (collectorId.empty()) {
    reject_all("otlp.dispatch: dropping resource metrics without a collector");
    return report;
  }
  try {
    // Any Error from the lookup is handled like a deregistered collector: the request is rejected
    // before it touches the counter memory or writes anything.
    if (ds_.Collectors().Get(ctx, collectorId).deregistered) {
      reject_all("otlp.dispatch: collector is deregistered");
      return report;
    }
  } catch (const Error&) {
    reject_all("otlp.dispatch: unknown collectorId");
    return report;
  }

  const auto& components = ComponentMetrics();
  for (const auto& rm : request.resource_metrics()) {
    // Read once per entry, so its rows, its record update and the last-seen times of its series
    // agree. Two entries naming the same component produce two separate rows.
    const Time now = clock_->Now();
    ComponentBatch batch{std::string(collectorId), now};
    std::vector<PendingRate> pending;
    store::FieldMap host;
    int64_t host_points = 0;

    for (const auto& sm : rm.scope_metrics()) {
      for (const Metric& m : sm.metrics()) {
        const std::string& name = m.name();
        if (auto which = HostMetricOf(name)) {
          int64_t bad = 0;
          auto figure = HostFigure(*which, m, bad);
          if (!figure) {
            // Counts the full metric, including the points already tallied in bad, so bad must not
            // be added on this path.
            report.rejected += CountMetricDataPoints(m);
            continue;
          }
          report.rejected += bad;
          const HostField f = HostFieldOf(*which);
          host[f.key] = *figure * f.scale;
          // Remembers the usable points in case the record update fails. With four points, one of
          // them not finite, rejected grows by 1 here and by the other 3 only if the store refuses
          // the update.
          host_points += CountMetricDataPoints(m) - bad;
          continue;
        }
        auto target = components.end();
        if (name.starts_with("otelcol_")) target = components.find(name);
        if (target == components.end()) {
          // Counts metrics, not points; the points go into rejected. A metric without points still
          // has its name recorded.
          ++report.unknown_names[name];
          report.rejected += CountMetricDataPoints(m);
          continue;
        }
        const auto* points = NumberPoints(m);
        if (points == nullptr || points->empty()) {
          report.rejected += CountMetricDataPoints(m);
          continue;
        }
        const ComponentTarget& t = target->second;
        // Only a sum can be delta; a sum with unspecified temporality is treated as cumulative.
        const bool delta =
            m.data_case() == Metric::kSum &&
            m.sum().aggregation_temporality() == pb::metrics::v1::AGGREGATION_TEMPORALITY_DELTA;
        // A gauge under a counter name is compared like a cumulative counter. Its start time is
        // passed as 0, so only a falling value counts as a reset.
        const bool gauge = m.data_case() == Metric::kGauge;
        for (const NumberDataPoint& p : *points) {
          auto v = FiniteValue(p);
          if (!v) {
            ++report.rejected;
            continue;
          }
          // Creates the row even if the point later yields no rate, which lets DirtyRows see every
          // kind that uses this key.
          ComponentBatchRow& row = batch.Row(ComponentKeyFromAttrs(p.attributes(), t.kind), t.kind);
          // Queue levels are current values and need no previous sample. When several points name
          // the same exporter, the last one in the list wins, whatever its time.
          if (t.field == Field::kQueueSize || t.field == Field::kQueueCapacity) {
            (t.field == Field::kQueueSize ? row.doc.queueSize : row.doc.queueCapacity) =
                ClampToInt64(*v);
            row.dirty = true;
            continue;
          }
          // The collector is not part of the key because each collector has its own series map.
          // The metric name is, so accepted spans and accepted logs of one receiver are compared
          // separately and then added together in its row.
          std::string key = t.kind;
          key += '\x1d';
          key += name;
          AppendSeriesAttrs(key, p.attributes());
          // A point without a time gets the server's, so successive reports still move forward and
          // a rate can be computed.
          const uint64_t at =
              p.time_unix_nano() != 0 ? p.time_unix_nano() : static_cast<uint64_t>(now.UnixNano());
          pending.push_back(
              {&row, t.field, std::move(key), *v, at, gauge ? 0 : p.start_time_unix_nano(), delta});
        }
      }
    }

    if (!pending.empty()) ApplyRates(collectorId, pending, report, now);

    if (!host.empty()) {
      // Added only after the emptiness check, so an entry without host figures does not touch the
      // record.
      host["updatedAt"] = now;
      try {
        ds_.Collectors().UpdateFields(ctx, collectorId, host);
      } catch (const Error& e) {
        logging::Warn("otlp.mapHostMetric: store update failed",
                      {{"collectorId", std::string(collectorId)}, {"err", e.what()}});
        report.rejected += host_points;
      }
    }

    std::vector<models::ComponentThroughput> rows = batch.DirtyRows();
    if (!rows.empty()) {
      try {
        // The samples in the counter memory have already moved on. If this insert fails, the next
        // rate covers only the time since this report.
        ds_.ComponentThroughput().InsertBatch(ctx, rows);
      } catch (const Error& e) {
        logging::Warn("otlp.dispatch: ComponentThroughput insert failed",
                      {{"collectorId", std::string(collectorId)},
                       {"docs", static_cast<int64_t>(rows.size())},
                       {"err", e.what()}});
        report.rejected += static_cast<int64_t>(rows.size());
      }
    }
  }
  return report;
}

// Looks up each point's series, derives a rate where an interval is known, adds it to the row and
// stores the point as the next baseline. Points are handled in list order, so several reports of
// one series in a single entry build on one another.
void OTLPMetricMapper::ApplyRates(std::string_view collectorId, std::vector<PendingRate>& pending,
                                  MappingReport& report, Time now) {
  std::lock_guard lock(mu_);
  // At most about once a minute, the first request to get here sweeps every collector, which frees
  // the memory of those that stopped exporting. This must come before the reference below is
  // taken, because the sweep erases collectors left without series.
  if (last_global_sweep_.IsZero() || now - last_global_sweep_ > std::chrono::minutes(1)) {
    SweepAllLocked(now);
    last_global_sweep_ = now;
  }
  CollectorCounters& counters = counters_[std::string(collectorId)];
  for (PendingRate& p : pending) {
    auto it = counters.series.find(p.key);
    if (it == counters.series.end()) {
      // The limit is checked only for a series not yet held, so known series go on producing rates
      // when the memory is full.
      if (counters.series.size() >= limits_.max_keys_per_collector) {
        // Idle series make room first; a full memory rejects the points of new series.
        if (now - counters.last_sweep > std::chrono::minutes(1)) SweepLocked(counters, now);
        if (counters.series.size() >= limits_.max_keys_per_collector) {
          ++report.rejected;
          continue;
        }
      }
      counters.series.emplace(std::move(p.key), CounterSample{p.value, p.at, p.start, now});
      // A delta point carries its own interval; a cumulative one needs a previous report.
      if (p.delta && p.start != 0 && p.at > p.start && p.value >= 0) {
        // Nanoseconds to seconds: a delta of 500 over a 10 second interval gives 50 per second,
        // even on the first report. A first delta without a start time only becomes the baseline.
        const double dt = static_cast<double>(p.at - p.start) / 1e9;
        double& target = p.field == Field::kErrors     ? p.row->doc.errorsPerSec
                         : p.field == Field::kIncoming ? p.row->doc.incomingPerSec
                                                       : p.row->doc.recordsPerSec;
        target += p.value / dt;
        p.row->dirty = true;
      }
      continue;
    }
    CounterSample& prev = it->second;
    // Refreshed before the point is judged, so a series that keeps repeating an old report is not
    // dropped as idle.
    prev.seen = now;
    std::optional<double> rate;
    if (p.delta) {
      // Without a start time the interval is taken to begin at the previous point: a delta of 300
      // arriving 30 seconds after it gives 10 per second.
      uint64_t from = p.start != 0 ? p.start : prev.at;
      if (p.at > from && p.value >= 0) {
        rate = p.value / (static_cast<double>(p.at - from) / 1e9);
      }
      // A late delta point can still give a rate from its own interval, but it must not move the
      // baseline back in time.
      if (p.at >= prev.at) prev = CounterSample{p.value, p.at, p.start, now};
    } else {
      // An older or repeated report changes nothing.
      if (p.at <= prev.at) continue;
      // A start time of 0 means unknown and is not compared. If the total falls from 1000 to 40,
      // no rate is given and 40 becomes the baseline; 100 ten seconds later then gives 6 per
      // second.
      const bool reset =
          p.value < prev.value || (p.start != 0 && prev.start != 0 && p.start != prev.start);
      if (!reset) {
        // The check above ensures p.at is later than prev.at, so the unsigned difference neither
        // wraps nor is zero. Going from 1000 to 1600 in 60 seconds gives 10 per second.
        rate = (p.value - prev.value) / (static_cast<double>(p.at - prev.at) / 1e9);
      }
      prev = CounterSample{p.value, p.at, p.start, now};
    }
    // An absent rate differs from a rate of 0: an unchanged counter still marks its row dirty, so
    // a quiet component is stored with zero throughput.
    if (!rate) continue;
    // Everything other than errors and incoming items lands in recordsPerSec. Queue fields do not
    // reach this point, as Dispatch writes them directly.
    double& target = p.field == Field::kErrors     ? p.row->doc.errorsPerSec
                     : p.field == Field::kIncoming ? p.row->doc.incomingPerSec
                                                   : p.row->doc.recordsPerSec;
    target += *rate;
    p.row->dirty = true;
  }
}

// Idleness goes by when the server last saw the series, not by the times in its points, so a
// sender's wrong clock cannot expire it early. A series idle for exactly idle_after is kept.
void OTLPMetricMapper::SweepLocked(CollectorCounters& counters, Time now) {
  counters.last_sweep = now;
  std::erase_if(counters.series,
                [&](const auto& entry) { return now - entry.second.seen > limits_.idle_after; });
}

void OTLPMetricMapper::SweepAllLocked(Time now) {
  for (auto it = counters_.begin(); it != counters_.end();) {
    SweepLocked(it->second, now);
    // Erasing a collector left without series keeps the outer map from growing with collectors
    // that are gone; erase returns the next iterator, which keeps the loop valid.
    it = it->second.series.empty() ? counters_.erase(it) : std::next(it);
  }
}

}  // namespace dovretan::api::handlers
