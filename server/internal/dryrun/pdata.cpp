/*
 * Implements the ordered attribute list, the text and plain JSON forms of a dynamic value, and the
 * totals over nested logs, metrics and traces. Edits to a list go through a linear key lookup,
 * which keeps keys unique and in insertion order. Conversion from JSON builds its maps with the
 * same insert, while the text form of doubles, slices and maps is the dump of their plain JSON.
 * Totals are counted afresh on each call, so nothing needs updating when the data changes.
 */
#include "server/internal/dryrun/pdata.h"

#include <cmath>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan::dryrun::pdata {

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

// An existing value is returned as it is, not cleared. The reference points into the vector, so a
// later insert or removal can invalidate it.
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
      // Erasing invalidates the iterator, so the loop must end here. Later entries move up one
      // place and keep their order.
      items_.erase(it);
      return true;
    }
  }
  return false;
}

// Order is ignored: {a:1, b:2} equals {b:2, a:1}. With unique keys, equal sizes plus a match for
// each key of a leave no room for extras in b.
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
    // Text inside a slice or map comes out quoted and escaped, unlike a top-level string, which is
    // returned raw.
    case Type::kSlice:
    case Type::kMap:
      return ToPlainJson(*this).dump();
  }
  return "";
}

size_t Logs::RecordCount() const {
  size_t n = 0;
  for (const auto& rl : resource_logs)
    for (const auto& sl : rl.scope_logs) n += sl.log_records.size();
  return n;
}

// Only the list chosen by the type counts; gauge and sum share one list, and points left in
// another list are ignored.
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

size_t Metrics::MetricCount() const {
  size_t n = 0;
  for (const auto& rm : resource_metrics)
    for (const auto& sm : rm.scope_metrics) n += sm.metrics.size();
  return n;
}

// A gauge with 3 points and a histogram with 2 give 5.
size_t Metrics::DataPointCount() const {
  size_t n = 0;
  for (const auto& rm : resource_metrics)
    for (const auto& sm : rm.scope_metrics)
      for (const auto& m : sm.metrics) n += m.DataPointCount();
  return n;
}

size_t Traces::SpanCount() const {
  size_t n = 0;
  for (const auto& rs : resource_spans)
    for (const auto& ss : rs.scope_spans) n += ss.spans.size();
  return n;
}

namespace {

// Nesting beyond this is refused (it would only serve to exhaust the stack).
constexpr int kMaxDepth = 100;

Value FromPlainJsonImpl(const nlohmann::ordered_json& j, int depth) {
  // The root has depth 0, so a number inside 100 arrays is accepted and one inside 101 throws.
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
      // Integers become doubles too, so those beyond 2^53 may be rounded: 9007199254740993 becomes
      // 9007199254740992.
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

// Types are not all kept on a round trip: an int comes back as a double, and bytes come back as
// base64 text.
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
      // JSON has no non-finite numbers and the library would dump them as null, so they become
      // text.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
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
      // Should a key occur twice, the last value wins here, whereas Find returns the first.
      for (const auto& kv : std::get<Map>(v.v).items()) o[kv.key] = ToPlainJson(kv.value);
      return o;
    }
  }
  // Reached when the variant is valueless after an exception, since its index then matches no
  // enumerator.
  return nullptr;
}

}  // namespace dovretan::dryrun::pdata
