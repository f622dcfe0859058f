#include "server/internal/dryrun/pdata.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan::dryrun::pdata {
namespace {

using PlainJson = nlohmann::json;

// ---- bytes as base64 ----

// Bytes text in the standard or URL-safe alphabet, padded or not (the common decoder takes the
// padded standard form).
std::optional<std::string> B64Decode(std::string_view in) {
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

// ---- JSON reading helpers ----

[[noreturn]] void Fail(const std::string& where, std::string_view what) {
  throw Error::InvalidArgument(where + ": " + std::string(what));
}

// Returns the lowerCamelCase form of a key (snake_case keys are converted; others kept).
std::string Camel(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return std::string(key);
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

// Calls fn(camelKey, value) for each member of an object; null counts as an empty object.
template <typename Fn>
void ForEachField(const PlainJson& j, const std::string& where, Fn fn) {
  if (j.is_null()) return;
  if (!j.is_object()) Fail(where, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) continue;  // null means default
    fn(Camel(it.key()), it.value());
  }
}

template <typename Fn>
void ForEachElem(const PlainJson& j, const std::string& where, Fn fn) {
  if (j.is_null()) return;
  if (!j.is_array()) Fail(where, "expected an array");
  size_t i = 0;
  for (const auto& e : j) {
    fn(e, where + "[" + std::to_string(i) + "]");
    ++i;
  }
}

uint64_t ReadU64(const PlainJson& j, const std::string& where) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < 0) Fail(where, "negative value for an unsigned field");
    return uint64_t(v);
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (d < 0 || d != std::floor(d) || d >= 18446744073709551616.0)
      Fail(where, "not an unsigned integer");
    return uint64_t(d);
  }
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s.empty() || s.size() > 20) Fail(where, "invalid unsigned integer \"" + s + "\"");
    for (char c : s)
      if (c < '0' || c > '9') Fail(where, "invalid unsigned integer \"" + s + "\"");
    errno = 0;
    uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno == ERANGE) Fail(where, "unsigned integer out of range");
    return v;
  }
  Fail(where, "expected an unsigned integer");
}

int64_t ReadI64(const PlainJson& j, const std::string& where) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) Fail(where, "integer out of range");
    return int64_t(v);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (d != std::floor(d) || std::fabs(d) >= 9223372036854775808.0) Fail(where, "not an integer");
    return int64_t(d);
  }
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (s.size() == start || s.size() > 20) Fail(where, "invalid integer \"" + s + "\"");
    for (size_t i = start; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') Fail(where, "invalid integer \"" + s + "\"");
    errno = 0;
    int64_t v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) Fail(where, "integer out of range");
    return v;
  }
  Fail(where, "expected an integer");
}

uint32_t ReadU32(const PlainJson& j, const std::string& where) {
  uint64_t v = ReadU64(j, where);
  if (v > 0xffffffffull) Fail(where, "value out of range for 32 bits");
  return uint32_t(v);
}

int32_t ReadI32(const PlainJson& j, const std::string& where) {
  int64_t v = ReadI64(j, where);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    Fail(where, "value out of range for 32 bits");
  return int32_t(v);
}

double ReadDouble(const PlainJson& j, const std::string& where) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) Fail(where, "invalid number \"" + s + "\"");
    return d;
  }
  Fail(where, "expected a number");
}

bool ReadBool(const PlainJson& j, const std::string& where) {
  if (j.is_boolean()) return j.get<bool>();
  Fail(where, "expected a boolean");
}

std::string ReadString(const PlainJson& j, const std::string& where) {
  if (j.is_string()) return j.get<std::string>();
  Fail(where, "expected a string");
}

std::string ReadId(const PlainJson& j, const std::string& where, size_t size) {
  std::string hex = ReadString(j, where);
  if (hex.empty()) return {};
  if (hex.size() != size * 2) Fail(where, "invalid id length " + std::to_string(hex.size() / 2));
  auto raw = HexDecode(hex);
  if (!raw) Fail(where, "invalid hex id \"" + hex + "\"");
  return std::move(*raw);
}

// Enum fields take integers or the enum's names.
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

template <size_t N>
int32_t ReadEnum(const PlainJson& j, const std::string& where, const EnumName (&names)[N]) {
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    for (const auto& n : names)
      if (n.name == s) return n.value;
    bool numeric = !s.empty();
    for (char c : s) numeric = numeric && c >= '0' && c <= '9';
    if (!numeric) Fail(where, "unknown enum value \"" + s + "\"");
  }
  return ReadI32(j, where);
}

// ---- decoding ----

Map DecodeAttributes(const PlainJson& j, const std::string& where, int depth = 0);

// Nesting of values beyond this is refused (it would only serve to exhaust the stack).
constexpr int kMaxDepth = 100;

Value DecodeAnyValueImpl(const PlainJson& j, const std::string& where, int depth = 0) {
  if (depth > kMaxDepth) Fail(where, "values nested too deeply");
  Value out;
  ForEachField(j, where, [&](const std::string& k, const PlainJson& v) {
    if (k == "stringValue")
      out.v = ReadString(v, where + ".stringValue");
    else if (k == "boolValue")
      out.v = ReadBool(v, where + ".boolValue");
    else if (k == "intValue")
      out.v = ReadI64(v, where + ".intValue");
    else if (k == "doubleValue")
      out.v = ReadDouble(v, where + ".doubleValue");
    else if (k == "bytesValue") {
      auto b = B64Decode(ReadString(v, where + ".bytesValue"));
      if (!b) Fail(where + ".bytesValue", "invalid base64");
      out.v = Bytes{std::move(*b)};
    } else if (k == "arrayValue") {
      Array arr;
      ForEachField(v, where + ".arrayValue", [&](const std::string& k2, const PlainJson& v2) {
        if (k2 == "values")
          ForEachElem(v2, where + ".arrayValue.values",
                      [&](const PlainJson& e, const std::string& w) {
                        arr.push_back(DecodeAnyValueImpl(e, w, depth + 1));
                      });
      });
      out.v = std::move(arr);
    } else if (k == "kvlistValue") {
      Map m;
      ForEachField(v, where + ".kvlistValue", [&](const std::string& k2, const PlainJson& v2) {
        if (k2 == "values") m = DecodeAttributes(v2, where + ".kvlistValue.values", depth + 1);
      });
      out.v = std::move(m);
    }
  });
  return out;
}

Map DecodeAttributes(const PlainJson& j, const std::string& where, int depth) {
  Map m;
  ForEachElem(j, where, [&](const PlainJson& e, const std::string& w) {
    std::string key;
    Value value;
    ForEachField(e, w, [&](const std::string& k, const PlainJson& v) {
      if (k == "key")
        key = ReadString(v, w + ".key");
      else if (k == "value")
        value = DecodeAnyValueImpl(v, w + ".value", depth);
    });
    m.items().push_back(KeyValue{std::move(key), std::move(value)});
  });
  return m;
}

Resource DecodeResource(const PlainJson& j, const std::string& where) {
  Resource r;
  ForEachField(j, where, [&](const std::string& k, const PlainJson& v) {
    if (k == "attributes")
      r.attributes = DecodeAttributes(v, where + ".attributes");
    else if (k == "droppedAttributesCount")
      r.dropped_attributes_count = ReadU32(v, where + "." + k);
  });
  return r;
}

Scope DecodeScope(const PlainJson& j, const std::string& where) {
  Scope s;
  ForEachField(j, where, [&](const std::string& k, const PlainJson& v) {
    if (k == "name")
      s.name = ReadString(v, where + ".name");
    else if (k == "version")
      s.version = ReadString(v, where + ".version");
    else if (k == "attributes")
      s.attributes = DecodeAttributes(v, where + ".attributes");
    else if (k == "droppedAttributesCount")
      s.dropped_attributes_count = ReadU32(v, where + "." + k);
  });
  return s;
}

LogRecord DecodeLogRecord(const PlainJson& j, const std::string& w) {
  LogRecord r;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (k == "timeUnixNano")
      r.time_unix_nano = ReadU64(v, f);
    else if (k == "observedTimeUnixNano")
      r.observed_time_unix_nano = ReadU64(v, f);
    else if (k == "severityNumber")
      r.severity_number = ReadEnum(v, f, kSeverityNames);
    else if (k == "severityText")
      r.severity_text = ReadString(v, f);
    else if (k == "body")
      r.body = DecodeAnyValueImpl(v, f);
    else if (k == "attributes")
      r.attributes = DecodeAttributes(v, f);
    else if (k == "droppedAttributesCount")
      r.dropped_attributes_count = ReadU32(v, f);
    else if (k == "flags")
      r.flags = ReadU32(v, f);
    else if (k == "traceId")
      r.trace_id = ReadId(v, f, 16);
    else if (k == "spanId")
      r.span_id = ReadId(v, f, 8);
    else if (k == "eventName")
      r.event_name = ReadString(v, f);
  });
  return r;
}

std::variant<std::monostate, double, int64_t> DecodeNumberValue(const std::string& k,
                                                                const PlainJson& v,
                                                                const std::string& f) {
  if (k == "asDouble") return ReadDouble(v, f);
  return ReadI64(v, f);
}

Exemplar DecodeExemplar(const PlainJson& j, const std::string& w) {
  Exemplar e;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (k == "filteredAttributes")
      e.filtered_attributes = DecodeAttributes(v, f);
    else if (k == "timeUnixNano")
      e.time_unix_nano = ReadU64(v, f);
    else if (k == "asDouble" || k == "asInt")
      e.value = DecodeNumberValue(k, v, f);
    else if (k == "spanId")
      e.span_id = ReadId(v, f, 8);
    else if (k == "traceId")
      e.trace_id = ReadId(v, f, 16);
  });
  return e;
}

std::vector<Exemplar> DecodeExemplars(const PlainJson& j, const std::string& w) {
  std::vector<Exemplar> out;
  ForEachElem(
      j, w, [&](const PlainJson& e, const std::string& f) { out.push_back(DecodeExemplar(e, f)); });
  return out;
}

template <typename T, typename Fn>
std::vector<T> DecodeList(const PlainJson& j, const std::string& w, Fn fn) {
  std::vector<T> out;
  ForEachElem(j, w, [&](const PlainJson& e, const std::string& f) { out.push_back(fn(e, f)); });
  return out;
}

// Decodes the fields every kind of data point carries; false for any other key.
template <typename P>
bool DecodePointBase(P& p, const std::string& k, const PlainJson& v, const std::string& f) {
  if (k == "attributes")
    p.attributes = DecodeAttributes(v, f);
  else if (k == "startTimeUnixNano")
    p.start_time_unix_nano = ReadU64(v, f);
  else if (k == "timeUnixNano")
    p.time_unix_nano = ReadU64(v, f);
  else if (k == "flags")
    p.flags = ReadU32(v, f);
  else
    return false;
  return true;
}

NumberDataPoint DecodeNumberPoint(const PlainJson& j, const std::string& w) {
  NumberDataPoint p;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (DecodePointBase(p, k, v, f)) return;
    if (k == "asDouble" || k == "asInt")
      p.value = DecodeNumberValue(k, v, f);
    else if (k == "exemplars")
      p.exemplars = DecodeExemplars(v, f);
  });
  return p;
}

HistogramDataPoint DecodeHistogramPoint(const PlainJson& j, const std::string& w) {
  HistogramDataPoint p;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (DecodePointBase(p, k, v, f)) return;
    if (k == "count")
      p.count = ReadU64(v, f);
    else if (k == "sum")
      p.sum = ReadDouble(v, f);
    else if (k == "bucketCounts")
      p.bucket_counts = DecodeList<uint64_t>(v, f, ReadU64);
    else if (k == "explicitBounds")
      p.explicit_bounds = DecodeList<double>(v, f, ReadDouble);
    else if (k == "exemplars")
      p.exemplars = DecodeExemplars(v, f);
    else if (k == "min")
      p.min = ReadDouble(v, f);
    else if (k == "max")
      p.max = ReadDouble(v, f);
  });
  return p;
}

ExpBuckets DecodeBuckets(const PlainJson& j, const std::string& w) {
  ExpBuckets b;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (k == "offset")
      b.offset = ReadI32(v, f);
    else if (k == "bucketCounts")
      b.bucket_counts = DecodeList<uint64_t>(v, f, ReadU64);
  });
  return b;
}

ExponentialHistogramDataPoint DecodeExpPoint(const PlainJson& j, const std::string& w) {
  ExponentialHistogramDataPoint p;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (DecodePointBase(p, k, v, f)) return;
    if (k == "count")
      p.count = ReadU64(v, f);
    else if (k == "sum")
      p.sum = ReadDouble(v, f);
    else if (k == "scale")
      p.scale = ReadI32(v, f);
    else if (k == "zeroCount")
      p.zero_count = ReadU64(v, f);
    else if (k == "positive")
      p.positive = DecodeBuckets(v, f);
    else if (k == "negative")
      p.negative = DecodeBuckets(v, f);
    else if (k == "exemplars")
      p.exemplars = DecodeExemplars(v, f);
    else if (k == "min")
      p.min = ReadDouble(v, f);
    else if (k == "max")
      p.max = ReadDouble(v, f);
    else if (k == "zeroThreshold")
      p.zero_threshold = ReadDouble(v, f);
  });
  return p;
}

SummaryDataPoint DecodeSummaryPoint(const PlainJson& j, const std::string& w) {
  SummaryDataPoint p;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (DecodePointBase(p, k, v, f)) return;
    if (k == "count")
      p.count = ReadU64(v, f);
    else if (k == "sum")
      p.sum = ReadDouble(v, f);
    else if (k == "quantileValues")
      p.quantile_values =
          DecodeList<ValueAtQuantile>(v, f, [](const PlainJson& e, const std::string& x) {
            ValueAtQuantile q;
            ForEachField(e, x, [&](const std::string& k2, const PlainJson& v2) {
              if (k2 == "quantile")
                q.quantile = ReadDouble(v2, x + ".quantile");
              else if (k2 == "value")
                q.value = ReadDouble(v2, x + ".value");
            });
            return q;
          });
  });
  return p;
}

Metric DecodeMetric(const PlainJson& j, const std::string& w) {
  Metric m;
  auto set_type = [&](MetricType t, const std::string& f) {
    if (m.type != MetricType::kNone && m.type != t)
      Fail(f, "a metric holds more than one data kind");
    m.type = t;
  };
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (k == "name")
      m.name = ReadString(v, f);
    else if (k == "description")
      m.description = ReadString(v, f);
    else if (k == "unit")
      m.unit = ReadString(v, f);
    else if (k == "metadata")
      m.metadata = DecodeAttributes(v, f);
    else if (k == "gauge" || k == "sum") {
      set_type(k == "gauge" ? MetricType::kGauge : MetricType::kSum, f);
      ForEachField(v, f, [&](const std::string& k2, const PlainJson& v2) {
        std::string f2 = f + "." + k2;
        if (k2 == "dataPoints")
          m.number_points = DecodeList<NumberDataPoint>(v2, f2, DecodeNumberPoint);
        else if (k == "sum" && k2 == "aggregationTemporality")
          m.aggregation_temporality = ReadEnum(v2, f2, kTemporalityNames);
        else if (k == "sum" && k2 == "isMonotonic")
          m.is_monotonic = ReadBool(v2, f2);
      });
    } else if (k == "histogram") {
      set_type(MetricType::kHistogram, f);
      ForEachField(v, f, [&](const std::string& k2, const PlainJson& v2) {
        std::string f2 = f + "." + k2;
        if (k2 == "dataPoints")
          m.histogram_points = DecodeList<HistogramDataPoint>(v2, f2, DecodeHistogramPoint);
        else if (k2 == "aggregationTemporality")
          m.aggregation_temporality = ReadEnum(v2, f2, kTemporalityNames);
      });
    } else if (k == "exponentialHistogram") {
      set_type(MetricType::kExponentialHistogram, f);
      ForEachField(v, f, [&](const std::string& k2, const PlainJson& v2) {
        std::string f2 = f + "." + k2;
        if (k2 == "dataPoints")
          m.exp_histogram_points =
              DecodeList<ExponentialHistogramDataPoint>(v2, f2, DecodeExpPoint);
        else if (k2 == "aggregationTemporality")
          m.aggregation_temporality = ReadEnum(v2, f2, kTemporalityNames);
      });
    } else if (k == "summary") {
      set_type(MetricType::kSummary, f);
      ForEachField(v, f, [&](const std::string& k2, const PlainJson& v2) {
        if (k2 == "dataPoints")
          m.summary_points =
              DecodeList<SummaryDataPoint>(v2, f + ".dataPoints", DecodeSummaryPoint);
      });
    }
  });
  return m;
}

SpanEvent DecodeEvent(const PlainJson& j, const std::string& w) {
  SpanEvent e;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (k == "timeUnixNano")
      e.time_unix_nano = ReadU64(v, f);
    else if (k == "name")
      e.name = ReadString(v, f);
    else if (k == "attributes")
      e.attributes = DecodeAttributes(v, f);
    else if (k == "droppedAttributesCount")
      e.dropped_attributes_count = ReadU32(v, f);
  });
  return e;
}

SpanLink DecodeLink(const PlainJson& j, const std::string& w) {
  SpanLink l;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (k == "traceId")
      l.trace_id = ReadId(v, f, 16);
    else if (k == "spanId")
      l.span_id = ReadId(v, f, 8);
    else if (k == "traceState")
      l.trace_state = ReadString(v, f);
    else if (k == "attributes")
      l.attributes = DecodeAttributes(v, f);
    else if (k == "droppedAttributesCount")
      l.dropped_attributes_count = ReadU32(v, f);
    else if (k == "flags")
      l.flags = ReadU32(v, f);
  });
  return l;
}

Span DecodeSpan(const PlainJson& j, const std::string& w) {
  Span s;
  ForEachField(j, w, [&](const std::string& k, const PlainJson& v) {
    std::string f = w + "." + k;
    if (k == "traceId")
      s.trace_id = ReadId(v, f, 16);
    else if (k == "spanId")
      s.span_id = ReadId(v, f, 8);
    else if (k == "traceState")
      s.trace_state = ReadString(v, f);
    else if (k == "parentSpanId")
      s.parent_span_id = ReadId(v, f, 8);
    else if (k == "flags")
      s.flags = ReadU32(v, f);
    else if (k == "name")
      s.name = ReadString(v, f);
    else if (k == "kind")
      s.kind = ReadEnum(v, f, kKindNames);
    else if (k == "startTimeUnixNano")
      s.start_time_unix_nano = ReadU64(v, f);
    else if (k == "endTimeUnixNano")
      s.end_time_unix_nano = ReadU64(v, f);
    else if (k == "attributes")
      s.attributes = DecodeAttributes(v, f);
    else if (k == "droppedAttributesCount")
      s.dropped_attributes_count = ReadU32(v, f);
    else if (k == "events")
      s.events = DecodeList<SpanEvent>(v, f, DecodeEvent);
    else if (k == "droppedEventsCount")
      s.dropped_events_count = ReadU32(v, f);
    else if (k == "links")
      s.links = DecodeList<SpanLink>(v, f, DecodeLink);
    else if (k == "droppedLinksCount")
      s.dropped_links_count = ReadU32(v, f);
    else if (k == "status")
      ForEachField(v, f, [&](const std::string& k2, const PlainJson& v2) {
        if (k2 == "message")
          s.status.message = ReadString(v2, f + ".message");
        else if (k2 == "code")
          s.status.code = ReadEnum(v2, f + ".code", kStatusNames);
      });
  });
  return s;
}

PlainJson ParseText(std::string_view text) {
  PlainJson doc = PlainJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw Error::InvalidArgument("invalid JSON");
  return doc;
}

// ---- encoding ----

std::string U64(uint64_t v) { return std::to_string(v); }

Json EncodeDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

Json EncodeAttributes(const Map& m) {
  Json arr = Json::array();
  for (const auto& kv : m.items()) {
    Json e = Json::object();
    e["key"] = kv.key;
    e["value"] = EncodeAnyValue(kv.value);
    arr.push_back(std::move(e));
  }
  return arr;
}

void PutAttributes(Json& o, const char* key, const Map& m) {
  if (!m.empty()) o[key] = EncodeAttributes(m);
}
void PutU64(Json& o, const char* key, uint64_t v) {
  if (v != 0) o[key] = U64(v);
}
void PutU32(Json& o, const char* key, uint32_t v) {
  if (v != 0) o[key] = v;
}
void PutI32(Json& o, const char* key, int32_t v) {
  if (v != 0) o[key] = v;
}
void PutStr(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutId(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = HexEncode(v);
}

Json EncodeResource(const Resource& r) {
  Json o = Json::object();
  PutAttributes(o, "attributes", r.attributes);
  PutU32(o, "droppedAttributesCount", r.dropped_attributes_count);
  return o;
}

Json EncodeScope(const Scope& s) {
  Json o = Json::object();
  PutStr(o, "name", s.name);
  PutStr(o, "version", s.version);
  PutAttributes(o, "attributes", s.attributes);
  PutU32(o, "droppedAttributesCount", s.dropped_attributes_count);
  return o;
}

Json EncodeLogRecord(const LogRecord& r) {
  Json o = Json::object();
  PutU64(o, "timeUnixNano", r.time_unix_nano);
  PutU64(o, "observedTimeUnixNano", r.observed_time_unix_nano);
  PutI32(o, "severityNumber", r.severity_number);
  PutStr(o, "severityText", r.severity_text);
  if (!r.body.IsEmpty()) o["body"] = EncodeAnyValue(r.body);
  PutAttributes(o, "attributes", r.attributes);
  PutU32(o, "droppedAttributesCount", r.dropped_attributes_count);
  PutU32(o, "flags", r.flags);
  PutId(o, "traceId", r.trace_id);
  PutId(o, "spanId", r.span_id);
  PutStr(o, "eventName", r.event_name);
  return o;
}

void PutNumberValue(Json& o, const std::variant<std::monostate, double, int64_t>& v) {
  if (auto* d = std::get_if<double>(&v))
    o["asDouble"] = EncodeDouble(*d);
  else if (auto* i = std::get_if<int64_t>(&v))
    o["asInt"] = std::to_string(*i);
}

Json EncodeExemplars(const std::vector<Exemplar>& list) {
  Json arr = Json::array();
  for (const auto& e : list) {
    Json o = Json::object();
    PutAttributes(o, "filteredAttributes", e.filtered_attributes);
    PutU64(o, "timeUnixNano", e.time_unix_nano);
    PutNumberValue(o, e.value);
    PutId(o, "spanId", e.span_id);
    PutId(o, "traceId", e.trace_id);
    arr.push_back(std::move(o));
  }
  return arr;
}

Json EncodeU64List(const std::vector<uint64_t>& v) {
  Json arr = Json::array();
  for (uint64_t x : v) arr.push_back(U64(x));
  return arr;
}

// Starts a data point's object with the fields every kind carries first.
template <typename P>
Json EncodePointHead(const P& p) {
  Json o = Json::object();
  PutAttributes(o, "attributes", p.attributes);
  PutU64(o, "startTimeUnixNano", p.start_time_unix_nano);
  PutU64(o, "timeUnixNano", p.time_unix_nano);
  return o;
}

Json EncodeNumberPoint(const NumberDataPoint& p) {
  Json o = EncodePointHead(p);
  PutNumberValue(o, p.value);
  if (!p.exemplars.empty()) o["exemplars"] = EncodeExemplars(p.exemplars);
  PutU32(o, "flags", p.flags);
  return o;
}

Json EncodeHistogramPoint(const HistogramDataPoint& p) {
  Json o = EncodePointHead(p);
  PutU64(o, "count", p.count);
  if (p.sum) o["sum"] = EncodeDouble(*p.sum);
  if (!p.bucket_counts.empty()) o["bucketCounts"] = EncodeU64List(p.bucket_counts);
  if (!p.explicit_bounds.empty()) {
    Json arr = Json::array();
    for (double d : p.explicit_bounds) arr.push_back(EncodeDouble(d));
    o["explicitBounds"] = std::move(arr);
  }
  if (!p.exemplars.empty()) o["exemplars"] = EncodeExemplars(p.exemplars);
  PutU32(o, "flags", p.flags);
  if (p.min) o["min"] = EncodeDouble(*p.min);
  if (p.max) o["max"] = EncodeDouble(*p.max);
  return o;
}

Json EncodeBuckets(const ExpBuckets& b) {
  Json o = Json::object();
  PutI32(o, "offset", b.offset);
  if (!b.bucket_counts.empty()) o["bucketCounts"] = EncodeU64List(b.bucket_counts);
  return o;
}

Json EncodeExpPoint(const ExponentialHistogramDataPoint& p) {
  Json o = EncodePointHead(p);
  PutU64(o, "count", p.count);
  if (p.sum) o["sum"] = EncodeDouble(*p.sum);
  PutI32(o, "scale", p.scale);
  PutU64(o, "zeroCount", p.zero_count);
  if (!p.positive.Empty()) o["positive"] = EncodeBuckets(p.positive);
  if (!p.negative.Empty()) o["negative"] = EncodeBuckets(p.negative);
  PutU32(o, "flags", p.flags);
  if (!p.exemplars.empty()) o["exemplars"] = EncodeExemplars(p.exemplars);
  if (p.min) o["min"] = EncodeDouble(*p.min);
  if (p.max) o["max"] = EncodeDouble(*p.max);
  if (p.zero_threshold != 0) o["zeroThreshold"] = EncodeDouble(p.zero_threshold);
  return o;
}

Json EncodeSummaryPoint(const SummaryDataPoint& p) {
  Json o = EncodePointHead(p);
  PutU64(o, "count", p.count);
  if (p.sum != 0) o["sum"] = EncodeDouble(p.sum);
  if (!p.quantile_values.empty()) {
    Json arr = Json::array();
    for (const auto& q : p.quantile_values) {
      Json e = Json::object();
      if (q.quantile != 0) e["quantile"] = EncodeDouble(q.quantile);
      if (q.value != 0) e["value"] = EncodeDouble(q.value);
      arr.push_back(std::move(e));
    }
    o["quantileValues"] = std::move(arr);
  }
  PutU32(o, "flags", p.flags);
  return o;
}

template <typename T, typename Fn>
Json EncodeList(const std::vector<T>& list, Fn fn) {
  Json arr = Json::array();
  for (const auto& x : list) arr.push_back(fn(x));
  return arr;
}

Json EncodeMetric(const Metric& m) {
  Json o = Json::object();
  PutStr(o, "name", m.name);
  PutStr(o, "description", m.description);
  PutStr(o, "unit", m.unit);
  switch (m.type) {
    case MetricType::kGauge: {
      Json g = Json::object();
      if (!m.number_points.empty())
        g["dataPoints"] = EncodeList(m.number_points, EncodeNumberPoint);
      o["gauge"] = std::move(g);
      break;
    }
    case MetricType::kSum: {
      Json s = Json::object();
      if (!m.number_points.empty())
        s["dataPoints"] = EncodeList(m.number_points, EncodeNumberPoint);
      PutI32(s, "aggregationTemporality", m.aggregation_temporality);
      if (m.is_monotonic) s["isMonotonic"] = true;
      o["sum"] = std::move(s);
      break;
    }
    case MetricType::kHistogram: {
      Json h = Json::object();
      if (!m.histogram_points.empty())
        h["dataPoints"] = EncodeList(m.histogram_points, EncodeHistogramPoint);
      PutI32(h, "aggregationTemporality", m.aggregation_temporality);
      o["histogram"] = std::move(h);
      break;
    }
    case MetricType::kExponentialHistogram: {
      Json h = Json::object();
      if (!m.exp_histogram_points.empty())
        h["dataPoints"] = EncodeList(m.exp_histogram_points, EncodeExpPoint);
      PutI32(h, "aggregationTemporality", m.aggregation_temporality);
      o["exponentialHistogram"] = std::move(h);
      break;
    }
    case MetricType::kSummary: {
      Json s = Json::object();
      if (!m.summary_points.empty())
        s["dataPoints"] = EncodeList(m.summary_points, EncodeSummaryPoint);
      o["summary"] = std::move(s);
      break;
    }
    case MetricType::kNone:
      break;
  }
  PutAttributes(o, "metadata", m.metadata);
  return o;
}

Json EncodeSpan(const Span& s) {
  Json o = Json::object();
  PutId(o, "traceId", s.trace_id);
  PutId(o, "spanId", s.span_id);
  PutStr(o, "traceState", s.trace_state);
  PutId(o, "parentSpanId", s.parent_span_id);
  PutU32(o, "flags", s.flags);
  PutStr(o, "name", s.name);
  PutI32(o, "kind", s.kind);
  PutU64(o, "startTimeUnixNano", s.start_time_unix_nano);
  PutU64(o, "endTimeUnixNano", s.end_time_unix_nano);
  PutAttributes(o, "attributes", s.attributes);
  PutU32(o, "droppedAttributesCount", s.dropped_attributes_count);
  if (!s.events.empty()) {
    o["events"] = EncodeList(s.events, [](const SpanEvent& e) {
      Json x = Json::object();
      PutU64(x, "timeUnixNano", e.time_unix_nano);
      PutStr(x, "name", e.name);
      PutAttributes(x, "attributes", e.attributes);
      PutU32(x, "droppedAttributesCount", e.dropped_attributes_count);
      return x;
    });
  }
  PutU32(o, "droppedEventsCount", s.dropped_events_count);
  if (!s.links.empty()) {
    o["links"] = EncodeList(s.links, [](const SpanLink& l) {
      Json x = Json::object();
      PutId(x, "traceId", l.trace_id);
      PutId(x, "spanId", l.span_id);
      PutStr(x, "traceState", l.trace_state);
      PutAttributes(x, "attributes", l.attributes);
      PutU32(x, "droppedAttributesCount", l.dropped_attributes_count);
      PutU32(x, "flags", l.flags);
      return x;
    });
  }
  PutU32(o, "droppedLinksCount", s.dropped_links_count);
  Json st = Json::object();
  PutStr(st, "message", s.status.message);
  PutI32(st, "code", s.status.code);
  o["status"] = std::move(st);
  return o;
}

}  // namespace

// ---- Map and Value ----

Value* Map::Find(std::string_view key) {
  for (auto& kv : items_)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

const Value* Map::Find(std::string_view key) const {
  for (const auto& kv : items_)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

Value& Map::PutEmpty(std::string_view key) {
  if (Value* v = Find(key)) return *v;
  items_.push_back(KeyValue{std::string(key), Value{}});
  return items_.back().value;
}

void Map::Put(std::string_view key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return;
  }
  items_.push_back(KeyValue{std::string(key), std::move(value)});
}

bool Map::Remove(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->key == key) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& kv : a.items()) {
    const Value* other = b.Find(kv.key);
    if (!other || !(*other == kv.value)) return false;
  }
  return true;
}

std::string Value::AsString() const {
  switch (type()) {
    case Type::kEmpty:
      return "";
    case Type::kStr:
      return std::get<std::string>(v);
    case Type::kBool:
      return std::get<bool>(v) ? "true" : "false";
    case Type::kInt:
      return std::to_string(std::get<int64_t>(v));
    case Type::kDouble:
      return ToPlainJson(*this).dump();
    case Type::kBytes:
      return Base64Encode(std::get<Bytes>(v).data);
    case Type::kSlice:
    case Type::kMap:
      return ToPlainJson(*this).dump();
  }
  return "";
}

namespace {

// The three signals share one envelope: a list of per-resource entries, each holding a resource,
// a schema URL and a list of per-scope entries, each holding a scope, a schema URL and the
// signal's records. Shape names the JSON keys and members of one signal's envelope.
template <typename Top, typename Res, typename Scp, typename Item>
struct Shape {
  const char* what;       // name of the whole document in error messages
  const char* res_key;    // "resourceLogs"
  const char* scope_key;  // "scopeLogs"
  const char* item_key;   // "logRecords"
  std::vector<Res> Top::*resources;
  std::vector<Scp> Res::*scopes;
  std::vector<Item> Scp::*items;
  Item (*decode_item)(const PlainJson&, const std::string&);
  Json (*encode_item)(const Item&);
};

constexpr Shape<Logs, ResourceLogs, ScopeLogs, LogRecord> kLogsShape{"logs",
                                                                     "resourceLogs",
                                                                     "scopeLogs",
                                                                     "logRecords",
                                                                     &Logs::resource_logs,
                                                                     &ResourceLogs::scope_logs,
                                                                     &ScopeLogs::log_records,
                                                                     DecodeLogRecord,
                                                                     EncodeLogRecord};
constexpr Shape<Metrics, ResourceMetrics, ScopeMetrics, Metric> kMetricsShape{
    "metrics",
    "resourceMetrics",
    "scopeMetrics",
    "metrics",
    &Metrics::resource_metrics,
    &ResourceMetrics::scope_metrics,
    &ScopeMetrics::metrics,
    DecodeMetric,
    EncodeMetric};
constexpr Shape<Traces, ResourceSpans, ScopeSpans, Span> kTracesShape{"traces",
                                                                      "resourceSpans",
                                                                      "scopeSpans",
                                                                      "spans",
                                                                      &Traces::resource_spans,
                                                                      &ResourceSpans::scope_spans,
                                                                      &ScopeSpans::spans,
                                                                      DecodeSpan,
                                                                      EncodeSpan};

template <typename Top, typename Res, typename Scp, typename Item>
size_t CountItems(const Top& top, const Shape<Top, Res, Scp, Item>& sh) {
  size_t n = 0;
  for (const auto& res : top.*sh.resources)
    for (const auto& scp : res.*sh.scopes) n += (scp.*sh.items).size();
  return n;
}

}  // namespace

size_t Logs::RecordCount() const { return CountItems(*this, kLogsShape); }

size_t Metric::DataPointCount() const {
  switch (type) {
    case MetricType::kGauge:
    case MetricType::kSum:
      return number_points.size();
    case MetricType::kHistogram:
      return histogram_points.size();
    case MetricType::kExponentialHistogram:
      return exp_histogram_points.size();
    case MetricType::kSummary:
      return summary_points.size();
    case MetricType::kNone:
      return 0;
  }
  return 0;
}

size_t Metrics::MetricCount() const { return CountItems(*this, kMetricsShape); }

size_t Traces::SpanCount() const { return CountItems(*this, kTracesShape); }

// ---- public codec ----

Value DecodeAnyValue(const nlohmann::json& j, const std::string& where) {
  return DecodeAnyValueImpl(j, where);
}

Json EncodeAnyValue(const Value& v) {
  Json o = Json::object();
  switch (v.type()) {
    case Value::Type::kEmpty:
      break;
    case Value::Type::kStr:
      o["stringValue"] = std::get<std::string>(v.v);
      break;
    case Value::Type::kBool:
      o["boolValue"] = std::get<bool>(v.v);
      break;
    case Value::Type::kInt:
      o["intValue"] = std::to_string(std::get<int64_t>(v.v));
      break;
    case Value::Type::kDouble:
      o["doubleValue"] = EncodeDouble(std::get<double>(v.v));
      break;
    case Value::Type::kBytes:
      o["bytesValue"] = Base64Encode(std::get<Bytes>(v.v).data);
      break;
    case Value::Type::kSlice: {
      Json arr = Json::array();
      for (const auto& e : std::get<Array>(v.v)) arr.push_back(EncodeAnyValue(e));
      Json inner = Json::object();
      if (!arr.empty()) inner["values"] = std::move(arr);
      o["arrayValue"] = std::move(inner);
      break;
    }
    case Value::Type::kMap: {
      Json inner = Json::object();
      const Map& m = std::get<Map>(v.v);
      if (!m.empty()) inner["values"] = EncodeAttributes(m);
      o["kvlistValue"] = std::move(inner);
      break;
    }
  }
  return o;
}

namespace {

template <typename Top, typename Res, typename Scp, typename Item>
Top DecodeSignal(const PlainJson& doc, const Shape<Top, Res, Scp, Item>& sh) {
  Top top;
  ForEachField(doc, sh.what, [&](const std::string& k, const PlainJson& v) {
    if (k != sh.res_key) return;
    top.*sh.resources =
        DecodeList<Res>(v, sh.res_key, [&](const PlainJson& e, const std::string& w) {
          Res res;
          ForEachField(e, w, [&](const std::string& k2, const PlainJson& v2) {
            std::string f = w + "." + k2;
            if (k2 == "resource")
              res.resource = DecodeResource(v2, f);
            else if (k2 == "schemaUrl")
              res.schema_url = ReadString(v2, f);
            else if (k2 == sh.scope_key)
              res.*sh.scopes =
                  DecodeList<Scp>(v2, f, [&](const PlainJson& e3, const std::string& w3) {
                    Scp scp;
                    ForEachField(e3, w3, [&](const std::string& k3, const PlainJson& v3) {
                      std::string f3 = w3 + "." + k3;
                      if (k3 == "scope")
                        scp.scope = DecodeScope(v3, f3);
                      else if (k3 == "schemaUrl")
                        scp.schema_url = ReadString(v3, f3);
                      else if (k3 == sh.item_key)
                        scp.*sh.items = DecodeList<Item>(v3, f3, sh.decode_item);
                    });
                    return scp;
                  });
          });
          return res;
        });
  });
  return top;
}

template <typename Top, typename Res, typename Scp, typename Item>
Json EncodeSignal(const Top& top, const Shape<Top, Res, Scp, Item>& sh) {
  Json o = Json::object();
  if ((top.*sh.resources).empty()) return o;
  o[sh.res_key] = EncodeList(top.*sh.resources, [&](const Res& res) {
    Json r = Json::object();
    r["resource"] = EncodeResource(res.resource);
    if (!(res.*sh.scopes).empty())
      r[sh.scope_key] = EncodeList(res.*sh.scopes, [&](const Scp& scp) {
        Json s = Json::object();
        s["scope"] = EncodeScope(scp.scope);
        if (!(scp.*sh.items).empty()) s[sh.item_key] = EncodeList(scp.*sh.items, sh.encode_item);
        PutStr(s, "schemaUrl", scp.schema_url);
        return s;
      });
    PutStr(r, "schemaUrl", res.schema_url);
    return r;
  });
  return o;
}

}  // namespace

Logs DecodeLogs(const nlohmann::json& doc) { return DecodeSignal(doc, kLogsShape); }
Metrics DecodeMetrics(const nlohmann::json& doc) { return DecodeSignal(doc, kMetricsShape); }
Traces DecodeTraces(const nlohmann::json& doc) { return DecodeSignal(doc, kTracesShape); }

Logs DecodeLogs(std::string_view text) { return DecodeLogs(ParseText(text)); }
Metrics DecodeMetrics(std::string_view text) { return DecodeMetrics(ParseText(text)); }
Traces DecodeTraces(std::string_view text) { return DecodeTraces(ParseText(text)); }

Json Encode(const Logs& logs) { return EncodeSignal(logs, kLogsShape); }
Json Encode(const Metrics& metrics) { return EncodeSignal(metrics, kMetricsShape); }
Json Encode(const Traces& traces) { return EncodeSignal(traces, kTracesShape); }

namespace {
Value FromPlainJsonImpl(const nlohmann::ordered_json& j, int depth) {
  if (depth > kMaxDepth) throw Error::InvalidArgument("JSON nested too deeply");
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value{};
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      return Value(Bytes{std::string(b.begin(), b.end())});
    }
    case nlohmann::json::value_t::array: {
      Array arr;
      arr.reserve(j.size());
      for (const auto& e : j) arr.push_back(FromPlainJsonImpl(e, depth + 1));
      return Value(std::move(arr));
    }
    case nlohmann::json::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it)
        m.Put(it.key(), FromPlainJsonImpl(it.value(), depth + 1));
      return Value(std::move(m));
    }
  }
  return Value{};
}
}  // namespace

Value FromPlainJson(const nlohmann::ordered_json& j) { return FromPlainJsonImpl(j, 0); }

nlohmann::ordered_json ToPlainJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::kEmpty:
      return nullptr;
    case Value::Type::kStr:
      return std::get<std::string>(v.v);
    case Value::Type::kBool:
      return std::get<bool>(v.v);
    case Value::Type::kInt:
      return std::get<int64_t>(v.v);
    case Value::Type::kDouble: {
      double d = std::get<double>(v.v);
      if (std::isnan(d) || std::isinf(d)) return EncodeDouble(d);
      return d;
    }
    case Value::Type::kBytes:
      return Base64Encode(std::get<Bytes>(v.v).data);
    case Value::Type::kSlice: {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& e : std::get<Array>(v.v)) arr.push_back(ToPlainJson(e));
      return arr;
    }
    case Value::Type::kMap: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& kv : std::get<Map>(v.v).items()) o[kv.key] = ToPlainJson(kv.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace dovretan::dryrun::pdata
