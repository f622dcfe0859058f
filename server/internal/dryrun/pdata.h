// The telemetry data model the dry run works on: logs, metrics and traces as OTLP defines them,
// and their OTLP/JSON codec.
//
// The structs mirror the OTLP messages field by field. Trace and span ids hold their raw bytes
// (16 and 8, or empty when unset). Attribute lists (`Map`) keep their order. All types are
// plain values: copyable, not thread-safe for concurrent mutation.
//
// JSON reading accepts lowerCamelCase and snake_case keys, 64-bit integers as numbers or decimal
// strings, enums as integers or names, ids as hex of either case, bytes as standard or URL-safe
// base64, and ignores unknown keys. JSON writing emits lowerCamelCase keys in field order,
// 64-bit integers as decimal strings, ids as lowercase hex, bytes as padded base64, and leaves
// out fields that hold their default value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovretan::dryrun::pdata {

using Json = nlohmann::ordered_json;

struct Value;
struct KeyValue;

// Raw bytes of a bytes value (kept apart from text).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

using Array = std::vector<Value>;

// An attribute list: keys in insertion order, unique by convention.
class Map {
 public:
  Map() = default;

  // The value under key, or nullptr.
  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  // Inserts an empty value under key when missing; returns the (existing or new) value.
  Value& PutEmpty(std::string_view key);
  // Sets key to value (replacing an existing value in place, else appending).
  void Put(std::string_view key, Value value);
  // Removes key; true when it was present.
  bool Remove(std::string_view key);
  // Removes every entry for which pred(key, value) is true.
  template <typename Pred>
  void RemoveIf(Pred pred);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  std::vector<KeyValue>& items() { return items_; }
  const std::vector<KeyValue>& items() const { return items_; }

  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<KeyValue> items_;
};

// AnyValue: empty, text, bool, int, double, bytes, array or key-value list.
struct Value {
  enum class Type { kEmpty = 0, kStr, kBool, kInt, kDouble, kBytes, kSlice, kMap };
  std::variant<std::monostate, std::string, bool, int64_t, double, Bytes, Array, Map> v;

  Value() = default;
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Map m) : v(std::move(m)) {}

  Type type() const { return static_cast<Type>(v.index()); }
  bool IsEmpty() const { return v.index() == 0; }
  const std::string* Str() const { return std::get_if<std::string>(&v); }
  Map* MapPtr() { return std::get_if<Map>(&v); }
  const Map* MapPtr() const { return std::get_if<Map>(&v); }
  Array* SlicePtr() { return std::get_if<Array>(&v); }
  const Array* SlicePtr() const { return std::get_if<Array>(&v); }
  // The value as the collector's AsString would print it (maps and slices as JSON).
  std::string AsString() const;

  friend bool operator==(const Value&, const Value&) = default;
};

struct KeyValue {
  std::string key;
  Value value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

template <typename Pred>
void Map::RemoveIf(Pred pred) {
  std::erase_if(items_, [&](KeyValue& kv) { return pred(kv.key, kv.value); });
}

struct Resource {
  Map attributes;
  uint32_t dropped_attributes_count = 0;
};

struct Scope {
  std::string name;
  std::string version;
  Map attributes;
  uint32_t dropped_attributes_count = 0;
};

// ---- logs ----

struct LogRecord {
  uint64_t time_unix_nano = 0;
  uint64_t observed_time_unix_nano = 0;
  int32_t severity_number = 0;
  std::string severity_text;
  Value body;
  Map attributes;
  uint32_t dropped_attributes_count = 0;
  uint32_t flags = 0;
  std::string trace_id;  // 16 raw bytes or empty
  std::string span_id;   // 8 raw bytes or empty
  std::string event_name;
};

struct ScopeLogs {
  Scope scope;
  std::vector<LogRecord> log_records;
  std::string schema_url;
};

struct ResourceLogs {
  Resource resource;
  std::vector<ScopeLogs> scope_logs;
  std::string schema_url;
};

struct Logs {
  std::vector<ResourceLogs> resource_logs;
  size_t RecordCount() const;
};

// ---- metrics ----

struct Exemplar {
  Map filtered_attributes;
  uint64_t time_unix_nano = 0;
  std::variant<std::monostate, double, int64_t> value;
  std::string span_id;
  std::string trace_id;
};

struct NumberDataPoint {
  Map attributes;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  std::variant<std::monostate, double, int64_t> value;
  std::vector<Exemplar> exemplars;
  uint32_t flags = 0;
};

struct HistogramDataPoint {
  Map attributes;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  uint64_t count = 0;
  std::optional<double> sum;
  std::vector<uint64_t> bucket_counts;
  std::vector<double> explicit_bounds;
  std::vector<Exemplar> exemplars;
  uint32_t flags = 0;
  std::optional<double> min;
  std::optional<double> max;
};

struct ExpBuckets {
  int32_t offset = 0;
  std::vector<uint64_t> bucket_counts;
  bool Empty() const { return offset == 0 && bucket_counts.empty(); }
};

struct ExponentialHistogramDataPoint {
  Map attributes;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  uint64_t count = 0;
  std::optional<double> sum;
  int32_t scale = 0;
  uint64_t zero_count = 0;
  ExpBuckets positive;
  ExpBuckets negative;
  uint32_t flags = 0;
  std::vector<Exemplar> exemplars;
  std::optional<double> min;
  std::optional<double> max;
  double zero_threshold = 0;
};

struct ValueAtQuantile {
  double quantile = 0;
  double value = 0;
};

struct SummaryDataPoint {
  Map attributes;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<ValueAtQuantile> quantile_values;
  uint32_t flags = 0;
};

// The metric's data kind; the numbers are those of the METRIC_DATA_TYPE_* enum.
enum class MetricType {
  kNone = 0,
  kGauge = 1,
  kSum = 2,
  kHistogram = 3,
  kExponentialHistogram = 4,
  kSummary = 5
};

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  MetricType type = MetricType::kNone;
  // Points of the kind named by `type`; the other lists stay empty.
  std::vector<NumberDataPoint> number_points;  // gauge and sum
  std::vector<HistogramDataPoint> histogram_points;
  std::vector<ExponentialHistogramDataPoint> exp_histogram_points;
  std::vector<SummaryDataPoint> summary_points;
  int32_t aggregation_temporality = 0;  // sum, histogram, exponential histogram
  bool is_monotonic = false;            // sum
  Map metadata;

  // Number of data points of the metric's kind.
  size_t DataPointCount() const;
};

struct ScopeMetrics {
  Scope scope;
  std::vector<Metric> metrics;
  std::string schema_url;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scope_metrics;
  std::string schema_url;
};

struct Metrics {
  std::vector<ResourceMetrics> resource_metrics;
  size_t MetricCount() const;
  size_t DataPointCount() const;  // of every metric
};

// ---- traces ----

struct SpanEvent {
  uint64_t time_unix_nano = 0;
  std::string name;
  Map attributes;
  uint32_t dropped_attributes_count = 0;
};

struct SpanLink {
  std::string trace_id;
  std::string span_id;
  std::string trace_state;
  Map attributes;
  uint32_t dropped_attributes_count = 0;
  uint32_t flags = 0;
};

struct Status {
  std::string message;
  int32_t code = 0;
};

struct Span {
  std::string trace_id;
  std::string span_id;
  std::string trace_state;
  std::string parent_span_id;
  uint32_t flags = 0;
  std::string name;
  int32_t kind = 0;
  uint64_t start_time_unix_nano = 0;
  uint64_t end_time_unix_nano = 0;
  Map attributes;
  uint32_t dropped_attributes_count = 0;
  std::vector<SpanEvent> events;
  uint32_t dropped_events_count = 0;
  std::vector<SpanLink> links;
  uint32_t dropped_links_count = 0;
  Status status;
};

struct ScopeSpans {
  Scope scope;
  std::vector<Span> spans;
  std::string schema_url;
};

struct ResourceSpans {
  Resource resource;
  std::vector<ScopeSpans> scope_spans;
  std::string schema_url;
};

struct Traces {
  std::vector<ResourceSpans> resource_spans;
  size_t SpanCount() const;
};

// ---- OTLP/JSON codec ----

// Decode OTLP/JSON text. Throw Error kInvalidArgument on malformed input: not_json for text that
// is not JSON, else naming the offending field ("resourceLogs[0].scopeLogs[0].logRecords[3]
// .traceId: invalid id length 4") for a field of the wrong JSON kind, a bad id or a bad number.
// Where a document holds several faults, the one reported is the first in key order. A key given
// twice counts once, with its last value.
Logs DecodeLogs(std::string_view json_text, std::string_view not_json = "invalid JSON");
Metrics DecodeMetrics(std::string_view json_text, std::string_view not_json = "invalid JSON");
Traces DecodeTraces(std::string_view json_text, std::string_view not_json = "invalid JSON");
// The same from an already parsed JSON document.
Logs DecodeLogs(const nlohmann::json& doc);
Metrics DecodeMetrics(const nlohmann::json& doc);
Traces DecodeTraces(const nlohmann::json& doc);

// Encode as OTLP/JSON text (empty data encodes to "{}"): compact, keys in field order, the same
// text the JSON library dumps for the encoded document. Throws kInvalidArgument "string field
// contains invalid UTF-8" when a text of the data is not valid UTF-8.
std::string EncodeText(const Logs& logs);
std::string EncodeText(const Metrics& metrics);
std::string EncodeText(const Traces& traces);
// The encoded text as a JSON document (keys in field order). Throws as EncodeText does.
Json Encode(const Logs& logs);
Json Encode(const Metrics& metrics);
Json Encode(const Traces& traces);

// Appends s as a JSON string, escaped exactly as the JSON library dumps it. Throws
// kInvalidArgument "string field contains invalid UTF-8" for text that is not valid UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

// Converts a plain JSON value into a Value the way the collector does for parsed JSON: objects
// become maps (key order kept), arrays slices, every number a double, null the empty value.
// Throws kInvalidArgument for documents nested more than 100 levels deep.
Value FromPlainJson(const nlohmann::ordered_json& j);
// The reverse: maps to objects, slices to arrays, bytes to base64 text, empty to null.
nlohmann::ordered_json ToPlainJson(const Value& v);

}  // namespace dovretan::dryrun::pdata
