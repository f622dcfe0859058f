// The OTLP/JSON codec of the data model.
//
// Every message's fields are listed once, in a `Fields` function per message (in the order the
// encoder writes them); two visitors walk those lists: `TextWriter` writes the JSON text, and
// `FieldReader`, given one key of an object being read, reads the member into the field of that
// key.
//
// Reading takes two paths that give the same data and the same errors. The fast path reads the
// text in one pass straight into the data model. Whenever it meets anything irregular (a
// malformed document, a field of the wrong kind, a field given twice, a number or string it
// leaves to the JSON library), it gives up, and the text is parsed into a JSON document whose
// objects hold their keys sorted and unique; the same field lists then read that document. Errors
// therefore always come from the second path and name the first offending field in key order.
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/dryrun/pdata.h"

namespace dovretan::dryrun::pdata {
namespace {

using PlainJson = nlohmann::json;
using NumberValue = std::variant<std::monostate, double, int64_t>;

// T is U or const U: field lists serve reading (non-const) and writing (const) alike.
template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// ---- enums: integers or names ----

struct EnumName {
  std::string_view name;
  int32_t value;
};

constexpr EnumName kSeverityNames[] = {
    {"SEVERITY_NUMBER_UNSPECIFIED", 0}, {"SEVERITY_NUMBER_TRACE", 1},
    {"SEVERITY_NUMBER_TRACE2", 2},      {"SEVERITY_NUMBER_TRACE3", 3},
    {"SEVERITY_NUMBER_TRACE4", 4},      {"SEVERITY_NUMBER_DEBUG", 5},
    {"SEVERITY_NUMBER_DEBUG2", 6},      {"SEVERITY_NUMBER_DEBUG3", 7},
    {"SEVERITY_NUMBER_DEBUG4", 8},      {"SEVERITY_NUMBER_INFO", 9},
    {"SEVERITY_NUMBER_INFO2", 10},      {"SEVERITY_NUMBER_INFO3", 11},
    {"SEVERITY_NUMBER_INFO4", 12},      {"SEVERITY_NUMBER_WARN", 13},
    {"SEVERITY_NUMBER_WARN2", 14},      {"SEVERITY_NUMBER_WARN3", 15},
    {"SEVERITY_NUMBER_WARN4", 16},      {"SEVERITY_NUMBER_ERROR", 17},
    {"SEVERITY_NUMBER_ERROR2", 18},     {"SEVERITY_NUMBER_ERROR3", 19},
    {"SEVERITY_NUMBER_ERROR4", 20},     {"SEVERITY_NUMBER_FATAL", 21},
    {"SEVERITY_NUMBER_FATAL2", 22},     {"SEVERITY_NUMBER_FATAL3", 23},
    {"SEVERITY_NUMBER_FATAL4", 24},
};
constexpr EnumName kKindNames[] = {
    {"SPAN_KIND_UNSPECIFIED", 0}, {"SPAN_KIND_INTERNAL", 1}, {"SPAN_KIND_SERVER", 2},
    {"SPAN_KIND_CLIENT", 3},      {"SPAN_KIND_PRODUCER", 4}, {"SPAN_KIND_CONSUMER", 5},
};
constexpr EnumName kStatusNames[] = {
    {"STATUS_CODE_UNSET", 0}, {"STATUS_CODE_OK", 1}, {"STATUS_CODE_ERROR", 2}};
constexpr EnumName kTemporalityNames[] = {{"AGGREGATION_TEMPORALITY_UNSPECIFIED", 0},
                                          {"AGGREGATION_TEMPORALITY_DELTA", 1},
                                          {"AGGREGATION_TEMPORALITY_CUMULATIVE", 2}};

// ---- field lists, one per message ----

template <class V, Is<Resource> T>
void Fields(V& v, T& r) {
  v.Attrs("attributes", r.attributes);
  v.U32("droppedAttributesCount", r.dropped_attributes_count);
}

template <class V, Is<Scope> T>
void Fields(V& v, T& s) {
  v.Str("name", s.name);
  v.Str("version", s.version);
  v.Attrs("attributes", s.attributes);
  v.U32("droppedAttributesCount", s.dropped_attributes_count);
}

template <class V, Is<LogRecord> T>
void Fields(V& v, T& r) {
  v.U64("timeUnixNano", r.time_unix_nano);
  v.U64("observedTimeUnixNano", r.observed_time_unix_nano);
  v.Enum("severityNumber", r.severity_number, kSeverityNames);
  v.Str("severityText", r.severity_text);
  v.Any("body", r.body);
  v.Attrs("attributes", r.attributes);
  v.U32("droppedAttributesCount", r.dropped_attributes_count);
  v.U32("flags", r.flags);
  v.Id("traceId", r.trace_id, 16);
  v.Id("spanId", r.span_id, 8);
  v.Str("eventName", r.event_name);
}

template <class V, Is<Exemplar> T>
void Fields(V& v, T& e) {
  v.Attrs("filteredAttributes", e.filtered_attributes);
  v.U64("timeUnixNano", e.time_unix_nano);
  v.Number(e.value);
  v.Id("spanId", e.span_id, 8);
  v.Id("traceId", e.trace_id, 16);
}

// The fields every kind of data point starts with.
template <class V, class P>
void PointHead(V& v, P& p) {
  v.Attrs("attributes", p.attributes);
  v.U64("startTimeUnixNano", p.start_time_unix_nano);
  v.U64("timeUnixNano", p.time_unix_nano);
}

template <class V, Is<NumberDataPoint> T>
void Fields(V& v, T& p) {
  PointHead(v, p);
  v.Number(p.value);
  v.List("exemplars", p.exemplars);
  v.U32("flags", p.flags);
}

template <class V, Is<HistogramDataPoint> T>
void Fields(V& v, T& p) {
  PointHead(v, p);
  v.U64("count", p.count);
  v.OptDouble("sum", p.sum);
  v.U64List("bucketCounts", p.bucket_counts);
  v.DoubleList("explicitBounds", p.explicit_bounds);
  v.List("exemplars", p.exemplars);
  v.U32("flags", p.flags);
  v.OptDouble("min", p.min);
  v.OptDouble("max", p.max);
}

template <class V, Is<ExpBuckets> T>
void Fields(V& v, T& b) {
  v.I32("offset", b.offset);
  v.U64List("bucketCounts", b.bucket_counts);
}

template <class V, Is<ExponentialHistogramDataPoint> T>
void Fields(V& v, T& p) {
  PointHead(v, p);
  v.U64("count", p.count);
  v.OptDouble("sum", p.sum);
  v.I32("scale", p.scale);
  v.U64("zeroCount", p.zero_count);
  v.MessageOmitEmpty("positive", p.positive);
  v.MessageOmitEmpty("negative", p.negative);
  v.U32("flags", p.flags);
  v.List("exemplars", p.exemplars);
  v.OptDouble("min", p.min);
  v.OptDouble("max", p.max);
  v.Double("zeroThreshold", p.zero_threshold);
}

template <class V, Is<ValueAtQuantile> T>
void Fields(V& v, T& q) {
  v.Double("quantile", q.quantile);
  v.Double("value", q.value);
}

template <class V, Is<SummaryDataPoint> T>
void Fields(V& v, T& p) {
  PointHead(v, p);
  v.U64("count", p.count);
  v.Double("sum", p.sum);
  v.List("quantileValues", p.quantile_values);
  v.U32("flags", p.flags);
}

// The data of a metric: one of five keys, each an object of its own fields.
struct MetricDataKind {
  const char* key;
  MetricType type;
};
constexpr MetricDataKind kMetricKinds[] = {
    {"gauge", MetricType::kGauge},
    {"sum", MetricType::kSum},
    {"histogram", MetricType::kHistogram},
    {"exponentialHistogram", MetricType::kExponentialHistogram},
    {"summary", MetricType::kSummary},
};

// The fields inside the object of a metric's data kind.
template <class V, Is<Metric> M>
void DataFields(V& v, M& m, MetricType type) {
  switch (type) {
    case MetricType::kGauge:
      v.List("dataPoints", m.number_points);
      break;
    case MetricType::kSum:
      v.List("dataPoints", m.number_points);
      v.Enum("aggregationTemporality", m.aggregation_temporality, kTemporalityNames);
      v.Bool("isMonotonic", m.is_monotonic);
      break;
    case MetricType::kHistogram:
      v.List("dataPoints", m.histogram_points);
      v.Enum("aggregationTemporality", m.aggregation_temporality, kTemporalityNames);
      break;
    case MetricType::kExponentialHistogram:
      v.List("dataPoints", m.exp_histogram_points);
      v.Enum("aggregationTemporality", m.aggregation_temporality, kTemporalityNames);
      break;
    case MetricType::kSummary:
      v.List("dataPoints", m.summary_points);
      break;
    case MetricType::kNone:
      break;
  }
}

template <class V, Is<Metric> T>
void Fields(V& v, T& m) {
  v.Str("name", m.name);
  v.Str("description", m.description);
  v.Str("unit", m.unit);
  v.MetricData(m);
  v.Attrs("metadata", m.metadata);
}

template <class V, Is<SpanEvent> T>
void Fields(V& v, T& e) {
  v.U64("timeUnixNano", e.time_unix_nano);
  v.Str("name", e.name);
  v.Attrs("attributes", e.attributes);
  v.U32("droppedAttributesCount", e.dropped_attributes_count);
}

template <class V, Is<SpanLink> T>
void Fields(V& v, T& l) {
  v.Id("traceId", l.trace_id, 16);
  v.Id("spanId", l.span_id, 8);
  v.Str("traceState", l.trace_state);
  v.Attrs("attributes", l.attributes);
  v.U32("droppedAttributesCount", l.dropped_attributes_count);
  v.U32("flags", l.flags);
}

template <class V, Is<Status> T>
void Fields(V& v, T& s) {
  v.Str("message", s.message);
  v.Enum("code", s.code, kStatusNames);
}

template <class V, Is<Span> T>
void Fields(V& v, T& s) {
  v.Id("traceId", s.trace_id, 16);
  v.Id("spanId", s.span_id, 8);
  v.Str("traceState", s.trace_state);
  v.Id("parentSpanId", s.parent_span_id, 8);
  v.U32("flags", s.flags);
  v.Str("name", s.name);
  v.Enum("kind", s.kind, kKindNames);
  v.U64("startTimeUnixNano", s.start_time_unix_nano);
  v.U64("endTimeUnixNano", s.end_time_unix_nano);
  v.Attrs("attributes", s.attributes);
  v.U32("droppedAttributesCount", s.dropped_attributes_count);
  v.List("events", s.events);
  v.U32("droppedEventsCount", s.dropped_events_count);
  v.List("links", s.links);
  v.U32("droppedLinksCount", s.dropped_links_count);
  v.Message("status", s.status);
}

// The three signals share one envelope: a list of per-resource entries, each holding a resource,
// a list of per-scope entries and a schema URL; each per-scope entry holds a scope, the signal's
// records and a schema URL. ListOf names the one list of each level: its key and member.
template <class T>
struct ListOf;
#define DRYRUN_LIST_OF(TYPE, KEY, MEMBER)         \
  template <>                                     \
  struct ListOf<TYPE> {                           \
    static constexpr std::string_view key = KEY;  \
    static constexpr auto member = &TYPE::MEMBER; \
  }
DRYRUN_LIST_OF(Logs, "resourceLogs", resource_logs);
DRYRUN_LIST_OF(ResourceLogs, "scopeLogs", scope_logs);
DRYRUN_LIST_OF(ScopeLogs, "logRecords", log_records);
DRYRUN_LIST_OF(Metrics, "resourceMetrics", resource_metrics);
DRYRUN_LIST_OF(ResourceMetrics, "scopeMetrics", scope_metrics);
DRYRUN_LIST_OF(ScopeMetrics, "metrics", metrics);
DRYRUN_LIST_OF(Traces, "resourceSpans", resource_spans);
DRYRUN_LIST_OF(ResourceSpans, "scopeSpans", scope_spans);
DRYRUN_LIST_OF(ScopeSpans, "spans", spans);
#undef DRYRUN_LIST_OF

template <class T>
concept Signal = Is<T, Logs> || Is<T, Metrics> || Is<T, Traces>;
template <class T>
concept ResourceEntry = Is<T, ResourceLogs> || Is<T, ResourceMetrics> || Is<T, ResourceSpans>;
template <class T>
concept ScopeEntry = Is<T, ScopeLogs> || Is<T, ScopeMetrics> || Is<T, ScopeSpans>;

template <class V, Signal T>
void Fields(V& v, T& top) {
  using L = ListOf<std::remove_const_t<T>>;
  v.List(L::key, top.*L::member);
}

template <class V, ResourceEntry T>
void Fields(V& v, T& r) {
  using L = ListOf<std::remove_const_t<T>>;
  v.Message("resource", r.resource);
  v.List(L::key, r.*L::member);
  v.Str("schemaUrl", r.schema_url);
}

template <class V, ScopeEntry T>
void Fields(V& v, T& s) {
  using L = ListOf<std::remove_const_t<T>>;
  v.Message("scope", s.scope);
  v.List(L::key, s.*L::member);
  v.Str("schemaUrl", s.schema_url);
}

// ---- writing ----

// Appends JSON text exactly as the JSON library would dump the same document (compact, keys in
// field order). Throws kInvalidArgument for a text that is not valid UTF-8.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  template <class T>
  void Object(const T& m) {
    out_ += '{';
    first_ = true;
    Fields(*this, m);
    first_ = false;
    out_ += '}';
  }

  void U64(std::string_view key, uint64_t v) {
    if (v == 0) return;
    Key(key);
    out_ += '"';
    AppendInt(v);
    out_ += '"';
  }
  void U32(std::string_view key, uint32_t v) {
    if (v == 0) return;
    Key(key);
    AppendInt(v);
  }
  void I32(std::string_view key, int32_t v) {
    if (v == 0) return;
    Key(key);
    AppendInt(v);
  }
  template <size_t N>
  void Enum(std::string_view key, int32_t v, const EnumName (&)[N]) {
    I32(key, v);
  }
  void Bool(std::string_view key, bool v) {
    if (!v) return;
    Key(key);
    out_ += "true";
  }
  void Str(std::string_view key, const std::string& v) {
    if (v.empty()) return;
    Key(key);
    String(v);
  }
  void Id(std::string_view key, const std::string& raw, size_t) {
    if (raw.empty()) return;
    Key(key);
    out_ += '"';
    out_ += HexEncode(raw);
    out_ += '"';
  }
  void OptDouble(std::string_view key, const std::optional<double>& v) {
    if (!v) return;
    Key(key);
    Double(*v);
  }
  void Double(std::string_view key, double v) {
    if (v == 0) return;
    Key(key);
    Double(v);
  }
  void Number(const NumberValue& v) {
    if (auto* d = std::get_if<double>(&v)) {
      Key("asDouble");
      Double(*d);
    } else if (auto* i = std::get_if<int64_t>(&v)) {
      Key("asInt");
      out_ += '"';
      AppendInt(*i);
      out_ += '"';
    }
  }
  void U64List(std::string_view key, const std::vector<uint64_t>& list) {
    if (list.empty()) return;
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      out_ += '"';
      AppendInt(list[i]);
      out_ += '"';
    }
    out_ += ']';
  }
  void DoubleList(std::string_view key, const std::vector<double>& list) {
    if (list.empty()) return;
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      Double(list[i]);
    }
    out_ += ']';
  }
  void Attrs(std::string_view key, const Map& m) {
    if (m.empty()) return;
    Key(key);
    AttrList(m);
  }
  void Any(std::string_view key, const Value& v) {
    if (v.IsEmpty()) return;
    Key(key);
    AnyValue(v);
  }
  template <class T>
  void List(std::string_view key, const std::vector<T>& list) {
    if (list.empty()) return;
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      Object(list[i]);
    }
    out_ += ']';
  }
  template <class T>
  void Message(std::string_view key, const T& m) {
    Key(key);
    Object(m);
  }
  // Leaves the field out when the message has nothing to write.
  template <class T>
  void MessageOmitEmpty(std::string_view key, const T& m) {
    size_t mark = out_.size();
    bool first = first_;
    Key(key);
    size_t start = out_.size();
    Object(m);
    if (out_.size() == start + 2) {
      out_.resize(mark);
      first_ = first;
    }
  }
  void MetricData(const Metric& m) {
    for (const auto& kind : kMetricKinds) {
      if (kind.type != m.type) continue;
      Key(kind.key);
      out_ += '{';
      first_ = true;
      DataFields(*this, m, m.type);
      first_ = false;
      out_ += '}';
    }
  }

  // A JSON string, escaped as the JSON library escapes it.
  void String(std::string_view s) {
    bool plain = true;
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out_ += '"';
      out_ += s;
      out_ += '"';
      return;
    }
    try {
      out_ += PlainJson(s).dump();
    } catch (const nlohmann::json::exception&) {
      throw Error::InvalidArgument("string field contains invalid UTF-8");
    }
  }

  template <class I>
  void AppendInt(I v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

 private:
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  // NaN and the infinities are texts in OTLP/JSON; other doubles are numbers.
  void Double(double d) {
    if (std::isnan(d)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(d)) {
      out_ += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
      out_ += PlainJson(d).dump();
    }
  }

  void AttrList(const Map& m) {
    out_ += '[';
    bool first_item = true;
    for (const auto& kv : m.items()) {
      if (!first_item) out_ += ',';
      first_item = false;
      out_ += "{\"key\":";
      String(kv.key);
      out_ += ",\"value\":";
      AnyValue(kv.value);
      out_ += '}';
    }
    out_ += ']';
  }

  void AnyValue(const Value& v) {
    switch (v.type()) {
      case Value::Type::kEmpty:
        out_ += "{}";
        break;
      case Value::Type::kStr:
        out_ += "{\"stringValue\":";
        String(std::get<std::string>(v.v));
        out_ += '}';
        break;
      case Value::Type::kBool:
        out_ += std::get<bool>(v.v) ? "{\"boolValue\":true}" : "{\"boolValue\":false}";
        break;
      case Value::Type::kInt:
        out_ += "{\"intValue\":\"";
        AppendInt(std::get<int64_t>(v.v));
        out_ += "\"}";
        break;
      case Value::Type::kDouble:
        out_ += "{\"doubleValue\":";
        Double(std::get<double>(v.v));
        out_ += '}';
        break;
      case Value::Type::kBytes:
        out_ += "{\"bytesValue\":\"";
        out_ += Base64Encode(std::get<Bytes>(v.v).data);
        out_ += "\"}";
        break;
      case Value::Type::kSlice: {
        const Array& arr = std::get<Array>(v.v);
        if (arr.empty()) {
          out_ += "{\"arrayValue\":{}}";
          break;
        }
        out_ += "{\"arrayValue\":{\"values\":[";
        for (size_t i = 0; i < arr.size(); ++i) {
          if (i) out_ += ',';
          AnyValue(arr[i]);
        }
        out_ += "]}}";
        break;
      }
      case Value::Type::kMap: {
        const Map& m = std::get<Map>(v.v);
        if (m.empty()) {
          out_ += "{\"kvlistValue\":{}}";
          break;
        }
        out_ += "{\"kvlistValue\":{\"values\":";
        AttrList(m);
        out_ += "}}";
        break;
      }
    }
  }

  std::string& out_;
  bool first_ = true;
};

template <class T>
std::string WriteText(const T& top) {
  std::string out;
  TextWriter w(out);
  w.Object(top);
  return out;
}

// ---- reading: the two sources ----

// Thrown by the fast path to hand the document over to the library's parser.
struct LeaveFastPath {};

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray, kOther };

// A number as the JSON library types it: unsigned when a non-negative integer fits 64 bits,
// signed for a negative integer that fits, double otherwise.
struct Number {
  enum class Type { kUnsigned, kInteger, kFloat } type = Type::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  double AsDouble() const {
    return type == Type::kUnsigned ? double(u) : type == Type::kInteger ? double(i) : d;
  }
};

// Reads JSON text in one pass. Takes only what the JSON library takes, with the same values;
// throws LeaveFastPath on anything else (and on a few valid rarities it leaves to the library).
class TextReader {
 public:
  explicit TextReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Kind Peek() {
    SkipSpace();
    if (p_ == end_) throw LeaveFastPath{};
    switch (*p_) {
      case 'n':
        return Kind::kNull;
      case 't':
      case 'f':
        return Kind::kBool;
      case '"':
        return Kind::kString;
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Kind::kNumber;
        throw LeaveFastPath{};
    }
  }

  void Null() { Word("null"); }

  bool Bool() {
    if (*p_ == 't') {
      Word("true");
      return true;
    }
    Word("false");
    return false;
  }

  Number ReadNumber() {
    const char* start = p_;
    bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_) throw LeaveFastPath{};
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      throw LeaveFastPath{};
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (!Digits()) throw LeaveFastPath{};
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) throw LeaveFastPath{};
    }
    Number n;
    if (!is_float) {
      if (neg) {
        auto res = std::from_chars(start, p_, n.i);
        if (res.ec == std::errc() && res.ptr == p_) {
          n.type = Number::Type::kInteger;
          return n;
        }
      } else {
        auto res = std::from_chars(start, p_, n.u);
        if (res.ec == std::errc() && res.ptr == p_) return n;
      }
    }
    // Doubles (and integers too large for 64 bits); over- and underflow go to the library.
    auto res = std::from_chars(start, p_, n.d);
    if (res.ec != std::errc() || res.ptr != p_) throw LeaveFastPath{};
    n.type = Number::Type::kFloat;
    return n;
  }

  // The decoded string; valid until the next read.
  std::string_view String() {
    ++p_;  // the opening quote
    const char* start = p_;
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        std::string_view s(start, size_t(p_ - start));
        ++p_;
        return s;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    scratch_.assign(start, size_t(p_ - start));
    return StringSlow();
  }

  void EnterObject() {
    ++p_;
    first_ = true;
  }

  // Moves to the next member; false (having consumed the closing brace) at the end.
  bool NextMember(std::string_view& key) {
    SkipSpace();
    if (p_ == end_) throw LeaveFastPath{};
    if (*p_ == '}') {
      ++p_;
      first_ = false;
      return false;
    }
    if (!first_) {
      if (*p_ != ',') throw LeaveFastPath{};
      ++p_;
      SkipSpace();
    }
    first_ = false;
    if (p_ == end_ || *p_ != '"') throw LeaveFastPath{};
    key = String();
    if (key.data() == scratch_.data()) {
      key_ = scratch_;
      key = key_;
    }
    SkipSpace();
    if (p_ == end_ || *p_ != ':') throw LeaveFastPath{};
    ++p_;
    return true;
  }

  void EnterArray() {
    ++p_;
    first_ = true;
  }

  bool NextElement() {
    SkipSpace();
    if (p_ == end_) throw LeaveFastPath{};
    if (*p_ == ']') {
      ++p_;
      first_ = false;
      return false;
    }
    if (!first_) {
      if (*p_ != ',') throw LeaveFastPath{};
      ++p_;
    }
    first_ = false;
    return true;
  }

  // Reads past the next value, checking it as strictly as any other.
  void Skip() {
    if (++depth_ > kMaxSkipDepth) throw LeaveFastPath{};
    std::string_view key;
    switch (Peek()) {
      case Kind::kNull:
        Null();
        break;
      case Kind::kBool:
        Bool();
        break;
      case Kind::kNumber:
        ReadNumber();
        break;
      case Kind::kString:
        String();
        break;
      case Kind::kObject:
        EnterObject();
        while (NextMember(key)) Skip();
        break;
      case Kind::kArray:
        EnterArray();
        while (NextElement()) Skip();
        break;
      case Kind::kOther:
        throw LeaveFastPath{};
    }
    --depth_;
  }

  // Only white space may follow the document.
  void Finish() {
    SkipSpace();
    if (p_ != end_) throw LeaveFastPath{};
  }

 private:
  static constexpr int kMaxSkipDepth = 256;

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void Word(std::string_view w) {
    if (size_t(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) throw LeaveFastPath{};
    p_ += w.size();
  }

  bool Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // The rest of a string with escapes or non-ASCII bytes, appended to scratch_.
  std::string_view StringSlow() {
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return scratch_;
      }
      if (c < 0x20) throw LeaveFastPath{};
      if (c == '\\') {
        Escape();
      } else if (c < 0x80) {
        scratch_ += char(c);
        ++p_;
      } else {
        Utf8Sequence();
      }
    }
    throw LeaveFastPath{};
  }

  void Escape() {
    ++p_;
    if (p_ == end_) throw LeaveFastPath{};
    char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch_ += e;
        return;
      case 'b':
        scratch_ += '\b';
        return;
      case 'f':
        scratch_ += '\f';
        return;
      case 'n':
        scratch_ += '\n';
        return;
      case 'r':
        scratch_ += '\r';
        return;
      case 't':
        scratch_ += '\t';
        return;
      case 'u':
        break;
      default:
        throw LeaveFastPath{};
    }
    uint32_t cp = Hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw LeaveFastPath{};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw LeaveFastPath{};
      p_ += 2;
      uint32_t low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw LeaveFastPath{};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(cp);
  }

  uint32_t Hex4() {
    if (end_ - p_ < 4) throw LeaveFastPath{};
    auto raw = HexDecode(std::string_view(p_, 4));
    if (!raw) throw LeaveFastPath{};
    p_ += 4;
    return (uint32_t(uint8_t((*raw)[0])) << 8) | uint8_t((*raw)[1]);
  }

  void AppendUtf8(uint32_t cp) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, cp);
    scratch_.append(buf, size_t(n));
  }

  // One well-formed UTF-8 sequence (no overlong forms, surrogates or code points past U+10FFFF).
  void Utf8Sequence() {
    auto b0 = static_cast<unsigned char>(*p_);
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      throw LeaveFastPath{};
    }
    if (end_ - p_ <= extra) throw LeaveFastPath{};
    for (int k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(p_[k]);
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) throw LeaveFastPath{};
    }
    scratch_.append(p_, size_t(extra + 1));
    p_ += extra + 1;
  }

  const char* p_;
  const char* end_;
  bool first_ = false;
  int depth_ = 0;
  std::string scratch_;
  std::string key_;
};

// Reads a parsed document (whose objects hold their keys sorted and unique).
class DomReader {
 public:
  explicit DomReader(const PlainJson& doc) : cur_(&doc) {}

  Kind Peek() const {
    switch (cur_->type()) {
      case PlainJson::value_t::null:
        return Kind::kNull;
      case PlainJson::value_t::boolean:
        return Kind::kBool;
      case PlainJson::value_t::number_integer:
      case PlainJson::value_t::number_unsigned:
      case PlainJson::value_t::number_float:
        return Kind::kNumber;
      case PlainJson::value_t::string:
        return Kind::kString;
      case PlainJson::value_t::object:
        return Kind::kObject;
      case PlainJson::value_t::array:
        return Kind::kArray;
      default:
        return Kind::kOther;
    }
  }
  void Null() {}
  bool Bool() { return cur_->get<bool>(); }
  Number ReadNumber() {
    Number n;
    if (cur_->is_number_unsigned()) {
      n.u = cur_->get<uint64_t>();
    } else if (cur_->is_number_integer()) {
      n.type = Number::Type::kInteger;
      n.i = cur_->get<int64_t>();
    } else {
      n.type = Number::Type::kFloat;
      n.d = cur_->get<double>();
    }
    return n;
  }
  std::string_view String() { return cur_->get_ref<const std::string&>(); }
  void EnterObject() { stack_.push_back(Frame{cur_, cur_->begin()}); }
  bool NextMember(std::string_view& key) {
    Frame& f = stack_.back();
    if (f.it == f.node->end()) {
      stack_.pop_back();
      return false;
    }
    key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return true;
  }
  void EnterArray() { stack_.push_back(Frame{cur_, cur_->begin()}); }
  bool NextElement() {
    Frame& f = stack_.back();
    if (f.it == f.node->end()) {
      stack_.pop_back();
      return false;
    }
    cur_ = &*f.it;
    ++f.it;
    return true;
  }
  void Skip() {}
  void Finish() {}

 private:
  struct Frame {
    const PlainJson* node;
    PlainJson::const_iterator it;
  };
  const PlainJson* cur_;
  std::vector<Frame> stack_;
};

// ---- reading: values into the data model ----

// Returns the lowerCamelCase form of a snake_case key.
std::string Camel(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool upper = false;
  for (char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? char(c - 32) : c);
    upper = false;
  }
  return out;
}

// Nesting of values beyond this is refused (it would only serve to exhaust the stack).
constexpr int kMaxDepth = 100;

template <class R>
class FieldReader;

// Reads one document of the source R into the data model. On the fast path (`fast`) every
// failure, and a field given twice in one object, leaves the fast path; otherwise failures are
// kInvalidArgument errors naming the field ("resourceLogs[0].scopeLogs[0].logRecords[2].traceId:
// invalid id length 4").
template <class R>
class Decoder {
 public:
  Decoder(R& reader, bool fast, std::string_view root) : r_(reader), fast_(fast), root_(root) {}

  template <class T>
  void Top(T& top) {
    ReadObject(top);
    r_.Finish();
  }

  [[noreturn]] void Fail(std::string_view what) {
    if (fast_) throw LeaveFastPath{};
    throw Error::InvalidArgument(Where() + ": " + std::string(what));
  }

  // A field met a second time in one object: the fast path cannot tell which one wins.
  void Repeated() {
    if (fast_) throw LeaveFastPath{};
  }

  // Reads the fields of an object into msg; null reads as an empty object.
  template <class T>
  void ReadObject(T& msg) {
    ReadMembers([&](auto& reader) { Fields(reader, msg); });
  }

  // Calls visit(field_reader) for every member of the object ahead; the fields visit offers
  // take the member when their key matches. Members with null values are passed over.
  template <class Visit>
  void ReadMembers(Visit visit) {
    Kind k = r_.Peek();
    if (k == Kind::kNull) {
      r_.Null();
      return;
    }
    if (k != Kind::kObject) Fail("expected an object");
    r_.EnterObject();
    uint64_t seen = 0;
    std::string_view key;
    std::string camel;
    while (r_.NextMember(key)) {
      if (r_.Peek() == Kind::kNull) {
        r_.Null();
        continue;
      }
      if (key.find('_') != std::string_view::npos) {
        camel = Camel(key);
        key = camel;
      }
      FieldReader<R> fr(*this, key, seen);
      visit(fr);
      if (!fr.matched()) r_.Skip();
    }
  }

  template <class Elem>
  void ReadArray(Elem elem) {
    if (r_.Peek() != Kind::kArray) Fail("expected an array");
    r_.EnterArray();
    size_t i = 0;
    while (r_.NextElement()) {
      path_.push_back(Segment{{}, i++});
      elem();
      path_.pop_back();
    }
  }

  void Push(std::string_view key) { path_.push_back(Segment{key, kNoIndex}); }
  void Pop() { path_.pop_back(); }

  R& reader() { return r_; }
  int& depth() { return depth_; }

  // ---- scalars ----

  uint64_t U64() {
    switch (r_.Peek()) {
      case Kind::kNumber: {
        Number n = r_.ReadNumber();
        if (n.type == Number::Type::kUnsigned) return n.u;
        if (n.type == Number::Type::kInteger) {
          if (n.i < 0) Fail("negative value for an unsigned field");
          return uint64_t(n.i);
        }
        if (n.d < 0 || n.d != std::floor(n.d) || n.d >= 18446744073709551616.0)
          Fail("not an unsigned integer");
        return uint64_t(n.d);
      }
      case Kind::kString: {
        std::string_view s = r_.String();
        if (s.empty() || s.size() > 20) Fail("invalid unsigned integer \"" + std::string(s) + "\"");
        for (char c : s)
          if (c < '0' || c > '9') Fail("invalid unsigned integer \"" + std::string(s) + "\"");
        uint64_t v = 0;
        if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc())
          Fail("unsigned integer out of range");
        return v;
      }
      default:
        Fail("expected an unsigned integer");
    }
  }

  int64_t I64() {
    switch (r_.Peek()) {
      case Kind::kNumber:
        return NumberToI64(r_.ReadNumber());
      case Kind::kString:
        return StringToI64(r_.String());
      default:
        Fail("expected an integer");
    }
  }

  uint32_t U32() {
    uint64_t v = U64();
    if (v > 0xffffffffull) Fail("value out of range for 32 bits");
    return uint32_t(v);
  }

  int32_t I32() { return NarrowI32(I64()); }

  template <size_t N>
  int32_t Enum(const EnumName (&names)[N]) {
    if (r_.Peek() != Kind::kString) return I32();
    std::string_view s = r_.String();
    for (const auto& n : names)
      if (n.name == s) return n.value;
    bool numeric = !s.empty();
    for (char c : s) numeric = numeric && c >= '0' && c <= '9';
    if (!numeric) Fail("unknown enum value \"" + std::string(s) + "\"");
    return NarrowI32(StringToI64(s));
  }

  double Double() {
    switch (r_.Peek()) {
      case Kind::kNumber:
        return r_.ReadNumber().AsDouble();
      case Kind::kString: {
        std::string s(r_.String());
        if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity") return std::numeric_limits<double>::infinity();
        if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) Fail("invalid number \"" + s + "\"");
        return d;
      }
      default:
        Fail("expected a number");
    }
  }

  bool Bool() {
    if (r_.Peek() != Kind::kBool) Fail("expected a boolean");
    return r_.Bool();
  }

  std::string String() {
    if (r_.Peek() != Kind::kString) Fail("expected a string");
    return std::string(r_.String());
  }

  std::string Id(size_t size) {
    std::string hex = String();
    if (hex.empty()) return {};
    if (hex.size() != size * 2) Fail("invalid id length " + std::to_string(hex.size() / 2));
    auto raw = HexDecode(hex);
    if (!raw) Fail("invalid hex id \"" + hex + "\"");
    return std::move(*raw);
  }

 private:
  static constexpr size_t kNoIndex = ~size_t{0};
  struct Segment {
    std::string_view key;
    size_t index;
  };

  int64_t NumberToI64(const Number& n) {
    switch (n.type) {
      case Number::Type::kUnsigned:
        if (n.u > uint64_t(std::numeric_limits<int64_t>::max())) Fail("integer out of range");
        return int64_t(n.u);
      case Number::Type::kInteger:
        return n.i;
      case Number::Type::kFloat:
        if (n.d != std::floor(n.d) || std::fabs(n.d) >= 9223372036854775808.0)
          Fail("not an integer");
        return int64_t(n.d);
    }
    return 0;
  }

  int64_t StringToI64(std::string_view s) {
    size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (s.size() == start || s.size() > 20) Fail("invalid integer \"" + std::string(s) + "\"");
    for (size_t i = start; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') Fail("invalid integer \"" + std::string(s) + "\"");
    // from_chars takes no plus sign.
    std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    int64_t v = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec != std::errc())
      Fail("integer out of range");
    return v;
  }

  int32_t NarrowI32(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      Fail("value out of range for 32 bits");
    return int32_t(v);
  }

  std::string Where() const {
    if (path_.empty()) return std::string(root_);
    std::string out;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (path_[i].index != kNoIndex) {
        out += "[" + std::to_string(path_[i].index) + "]";
      } else {
        if (i) out += '.';
        out += path_[i].key;
      }
    }
    return out;
  }

  R& r_;
  bool fast_;
  std::string_view root_;
  std::vector<Segment> path_;
  int depth_ = 0;

  template <class>
  friend class FieldReader;
};

// Visits a message's field list for one member key and reads the member into the field of that
// key. Fields are numbered in list order; one number per field, even where a field takes more
// than one key (asDouble/asInt, the data kinds of a metric).
template <class R>
class FieldReader {
 public:
  FieldReader(Decoder<R>& d, std::string_view key, uint64_t& seen)
      : d_(d), key_(key), seen_(seen) {}
  bool matched() const { return matched_; }

  void U64(std::string_view key, uint64_t& f) {
    if (Take(key)) Read([&] { f = d_.U64(); });
  }
  void U32(std::string_view key, uint32_t& f) {
    if (Take(key)) Read([&] { f = d_.U32(); });
  }
  void I32(std::string_view key, int32_t& f) {
    if (Take(key)) Read([&] { f = d_.I32(); });
  }
  template <size_t N>
  void Enum(std::string_view key, int32_t& f, const EnumName (&names)[N]) {
    if (Take(key)) Read([&] { f = d_.Enum(names); });
  }
  void Bool(std::string_view key, bool& f) {
    if (Take(key)) Read([&] { f = d_.Bool(); });
  }
  void Str(std::string_view key, std::string& f) {
    if (Take(key)) Read([&] { f = d_.String(); });
  }
  void Id(std::string_view key, std::string& f, size_t size) {
    if (Take(key)) Read([&] { f = d_.Id(size); });
  }
  void OptDouble(std::string_view key, std::optional<double>& f) {
    if (Take(key)) Read([&] { f = d_.Double(); });
  }
  void Double(std::string_view key, double& f) {
    if (Take(key)) Read([&] { f = d_.Double(); });
  }
  void Number(NumberValue& f) {
    if (matched_) return;  // key_ may no longer be valid once a member was read
    bool as_double = key_ == "asDouble";
    if (!Take(as_double ? "asDouble" : "asInt")) return;
    Read([&] {
      if (as_double)
        f = d_.Double();
      else
        f = d_.I64();
    });
  }
  void U64List(std::string_view key, std::vector<uint64_t>& f) {
    if (Take(key)) Read([&] { f = ReadList<uint64_t>([&](uint64_t& x) { x = d_.U64(); }); });
  }
  void DoubleList(std::string_view key, std::vector<double>& f) {
    if (Take(key)) Read([&] { f = ReadList<double>([&](double& x) { x = d_.Double(); }); });
  }
  void Attrs(std::string_view key, Map& f) {
    if (Take(key)) Read([&] { f = ReadAttrs(); });
  }
  void Any(std::string_view key, Value& f) {
    if (Take(key)) Read([&] { f = ReadAnyValue(); });
  }
  template <class T>
  void List(std::string_view key, std::vector<T>& f) {
    if (Take(key)) Read([&] { f = ReadList<T>([&](T& x) { d_.ReadObject(x); }); });
  }
  template <class T>
  void Message(std::string_view key, T& f) {
    if (Take(key))
      Read([&] {
        f = T{};
        d_.ReadObject(f);
      });
  }
  template <class T>
  void MessageOmitEmpty(std::string_view key, T& f) {
    Message(key, f);
  }
  void MetricData(Metric& m) {
    if (matched_) return;
    const MetricDataKind* kind = nullptr;
    for (const auto& k : kMetricKinds)
      if (key_ == k.key) kind = &k;
    if (!Take(kind ? std::string_view(kind->key) : std::string_view())) return;
    Read([&] {
      if (m.type != MetricType::kNone && m.type != kind->type)
        d_.Fail("a metric holds more than one data kind");
      m.type = kind->type;
      d_.ReadMembers([&](auto& reader) { DataFields(reader, m, kind->type); });
    });
  }

 private:
  // Counts the field; true when it takes the member (and was not taken before in this object).
  // Once a field took the member, key_ is not looked at again: reading the member may have
  // reused the memory it points into.
  bool Take(std::string_view key) {
    size_t slot = slot_++;
    if (matched_ || key.empty() || key != key_) return false;
    matched_ = true;
    taken_ = key;
    uint64_t bit = slot < 64 ? uint64_t{1} << slot : 0;
    if (seen_ & bit) d_.Repeated();
    seen_ |= bit;
    return true;
  }

  template <class Fn>
  void Read(Fn fn) {
    d_.Push(taken_);
    fn();
    d_.Pop();
  }

  template <class T, class Fn>
  std::vector<T> ReadList(Fn elem) {
    std::vector<T> out;
    d_.ReadArray([&] { elem(out.emplace_back()); });
    return out;
  }

  Map ReadAttrs() {
    Map m;
    d_.ReadArray([&] {
      KeyValue& kv = m.items().emplace_back();
      d_.ReadMembers([&](auto& reader) { reader.KeyValueFields(kv); });
    });
    return m;
  }

 public:
  // The members of one attribute: its key and its value.
  void KeyValueFields(KeyValue& kv) {
    if (matched_) return;
    if (Take("key"))
      Read([&] { kv.key = d_.String(); });
    else if (Take("value"))
      Read([&] { kv.value = ReadAnyValue(); });
  }

  // The members of an AnyValue: whichever kind is given last in key order wins.
  void AnyValueFields(Value& out) {
    static constexpr std::string_view kKeys[] = {"stringValue", "boolValue",  "intValue",
                                                 "doubleValue", "bytesValue", "arrayValue",
                                                 "kvlistValue"};
    if (matched_) return;
    size_t which = std::size(kKeys);
    for (size_t i = 0; i < std::size(kKeys); ++i)
      if (key_ == kKeys[i]) which = i;
    if (which == std::size(kKeys) || !Take(kKeys[which])) return;
    // Every kind fills the same value: a second kind in one object is a repeat.
    Read([&] {
      switch (which) {
        case 0:
          out.v = d_.String();
          break;
        case 1:
          out.v = d_.Bool();
          break;
        case 2:
          out.v = d_.I64();
          break;
        case 3:
          out.v = d_.Double();
          break;
        case 4: {
          auto b = DecodeBase64Text(d_.String());
          if (!b) d_.Fail("invalid base64");
          out.v = Bytes{std::move(*b)};
          break;
        }
        case 5: {
          Array arr;
          d_.ReadMembers([&](auto& reader) { reader.ValuesField(arr); });
          out.v = std::move(arr);
          break;
        }
        case 6: {
          Map m;
          d_.ReadMembers([&](auto& reader) { reader.ValuesField(m); });
          out.v = std::move(m);
          break;
        }
      }
    });
  }

  // The "values" member of an arrayValue or a kvlistValue, one nesting level deeper.
  void ValuesField(Array& arr) {
    if (matched_ || !Take("values")) return;
    Read([&] {
      ++d_.depth();
      arr = ReadList<Value>([&](Value& v) { v = ReadAnyValueAt(); });
      --d_.depth();
    });
  }
  void ValuesField(Map& m) {
    if (matched_ || !Take("values")) return;
    Read([&] {
      ++d_.depth();
      m = ReadAttrs();
      --d_.depth();
    });
  }

 private:
  Value ReadAnyValue() { return ReadAnyValueAt(); }

  Value ReadAnyValueAt() {
    if (d_.depth() > kMaxDepth) d_.Fail("values nested too deeply");
    Value out;
    d_.ReadMembers([&](auto& reader) { reader.AnyValueFields(out); });
    return out;
  }

  // Bytes text in the standard or URL-safe alphabet, padded or not.
  static std::optional<std::string> DecodeBase64Text(std::string_view in) {
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    if (in.size() % 4 == 1) return std::nullopt;
    std::string standard(in);
    for (char& c : standard) {
      if (c == '-')
        c = '+';
      else if (c == '_')
        c = '/';
      else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
        return std::nullopt;
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    return Base64Decode(standard);
  }

  Decoder<R>& d_;
  std::string_view key_;    // the member's key (lowerCamelCase)
  std::string_view taken_;  // the field's own name once it took the member
  uint64_t& seen_;
  size_t slot_ = 0;
  bool matched_ = false;
};

template <class T>
T DecodeDom(const PlainJson& doc, std::string_view root) {
  T top;
  DomReader reader(doc);
  Decoder<DomReader> d(reader, /*fast=*/false, root);
  d.Top(top);
  return top;
}

template <class T>
T DecodeText(std::string_view text, std::string_view root, std::string_view not_json) {
  try {
    T top;
    TextReader reader(text);
    Decoder<TextReader> d(reader, /*fast=*/true, root);
    d.Top(top);
    return top;
  } catch (const LeaveFastPath&) {
  }
  PlainJson doc = PlainJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw Error::InvalidArgument(std::string(not_json));
  return DecodeDom<T>(doc, root);
}

}  // namespace

Logs DecodeLogs(std::string_view text, std::string_view not_json) {
  return DecodeText<Logs>(text, "logs", not_json);
}
Metrics DecodeMetrics(std::string_view text, std::string_view not_json) {
  return DecodeText<Metrics>(text, "metrics", not_json);
}
Traces DecodeTraces(std::string_view text, std::string_view not_json) {
  return DecodeText<Traces>(text, "traces", not_json);
}

Logs DecodeLogs(const nlohmann::json& doc) { return DecodeDom<Logs>(doc, "logs"); }
Metrics DecodeMetrics(const nlohmann::json& doc) { return DecodeDom<Metrics>(doc, "metrics"); }
Traces DecodeTraces(const nlohmann::json& doc) { return DecodeDom<Traces>(doc, "traces"); }

std::string EncodeText(const Logs& logs) { return WriteText(logs); }
std::string EncodeText(const Metrics& metrics) { return WriteText(metrics); }
std::string EncodeText(const Traces& traces) { return WriteText(traces); }

Json Encode(const Logs& logs) { return Json::parse(EncodeText(logs)); }
Json Encode(const Metrics& metrics) { return Json::parse(EncodeText(metrics)); }
Json Encode(const Traces& traces) { return Json::parse(EncodeText(traces)); }

void AppendJsonString(std::string& out, std::string_view s) { TextWriter(out).String(s); }

}  // namespace dovretan::dryrun::pdata
