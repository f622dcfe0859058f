/*
 * Implements the untyped value tree: the ordering of its map keys, lookups in a mapping, equality,
 * and conversion to and from JSON. Every lookup goes through one find step that yields null for a
 * non-mapping or an absent key, so the typed readers can fall back to an empty value without
 * failing. The JSON conversions walk the tree recursively, one template serving both the
 * insertion-ordered and the sorted JSON type. A round trip through JSON is not lossless:
 * timestamps come back as text.
 */
#include "server/internal/gitops/yaml_value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace dovretan::gitops {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes of multi-byte UTF-8 sequences count as letters: they keep code-point order byte-wise.
bool IsLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

}  // namespace

bool NaturalKeyLess::operator()(std::string_view a, std::string_view b) const {
  // The common prefix orders nothing: start at its end, moved back to the start of a number it
  // ends inside (where both texts are at the same place of the same digits).
  size_t k = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
             a.begin();
  while (k > 0 && IsDigit(a[k - 1])) --k;
  // Backing up to the start of the digits matters: "a105" and "a15" share "a1", and comparing only
  // the rests "05" and "5" would call the numbers equal, while 105 and 15 order correctly.
  size_t i = k, j = k;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = a[i], cb = b[j];
    if (IsDigit(ca) && IsDigit(cb)) {
      size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      std::string_view ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
      // Numbers are compared as text, so a run of any length cannot overflow. Without leading
      // zeros the longer run is the larger number, and equal lengths compare digit by digit. A run
      // of only zeros becomes empty, which makes "0" and "000" equal here.
      ra.remove_prefix(std::min(ra.find_first_not_of('0'), ra.size()));
      rb.remove_prefix(std::min(rb.find_first_not_of('0'), rb.size()));
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      if (ra != rb) return ra < rb;
      i = ie;
      j = je;
      continue;
    }
    if (ca == cb) {
      ++i;
      ++j;
      continue;
    }
    bool la = IsLetter(ca), lb = IsLetter(cb);
    if (la != lb) return lb;  // the non-letter comes first
    return ca < cb;
  }
  // One key ran out first, so it is a prefix of the other, up to leading zeros, and sorts before
  // it.
  bool a_done = i >= a.size(), b_done = j >= b.size();
  if (a_done != b_done) return a_done;
  return a < b;  // equal up to leading zeros: order by the raw text
}

std::string Timestamp::Format() const {
  if (offset_seconds == 0) return time.RFC3339();
  // Shifting the instant by the offset makes the UTC formatter print local clock time; its "Z" is
  // then replaced by the offset. Midnight UTC with offset 19800 gives 05:30:00 and "+05:30".
  std::string s = time.Add(std::chrono::seconds(offset_seconds)).RFC3339();
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  int32_t off = offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so that the divisions work on a magnitude: -16200 gives 4 and 30,
  // printed "-04:30".
  if (off < 0) off = -off;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
  return s + buf;
}

// The result points into this value's map, so it is valid only while that entry exists.
const Value* Value::Find(std::string_view key) const {
  const Map* m = AsMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

std::string Value::GetString(std::string_view key) const {
  const Value* v = Find(key);
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

bool Value::GetBool(std::string_view key) const {
  const Value* v = Find(key);
  const bool* b = v ? v->AsBool() : nullptr;
  return b ? *b : false;
}

int64_t Value::GetInt(std::string_view key) const {
  const Value* v = Find(key);
  if (v == nullptr) return 0;
  if (const int64_t* i = v->AsInt()) return *i;
  if (const double* d = v->AsDouble()) {
    if (!std::isfinite(*d)) return 0;
    double t = std::trunc(*d);
    // The literal rounds to 2^63, the first double above the int64 range, so the test must be >=;
    // casting such a double would be undefined behaviour. 1e19 therefore yields the int64 maximum,
    // and -2.7 yields -2.
    if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  return 0;
}

std::optional<Time> Value::GetTime(std::string_view key) const {
  const Value* v = Find(key);
  const Timestamp* t = v ? v->AsTimestamp() : nullptr;
  if (t == nullptr) return std::nullopt;
  // Only the instant is returned; the offset it was written with is dropped.
  return t->time;
}

std::string_view Value::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "float";
    case Kind::kString:
      return "str";
    case Kind::kTimestamp:
      return "timestamp";
    case Kind::kList:
      return "seq";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

// Kinds must match before contents are compared, so int 1 differs from double 1.0, and a NaN is
// unequal even to itself.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

template <typename J>
J ToJSONImpl(const Value& v, NonFinite non_finite) {
  // The unchecked dereferences below rely on kind() being the variant's index: the Kind
  // enumerators and the variant's alternatives must stay in the same order.
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return *v.AsBool();
    case Value::Kind::kInt:
      return *v.AsInt();
    case Value::Kind::kDouble: {
      double d = *v.AsDouble();
      if (!std::isfinite(d) && non_finite == NonFinite::kNull) return nullptr;
      return d;
    }
    case Value::Kind::kString:
      return *v.AsString();
    case Value::Kind::kTimestamp:
      return v.AsTimestamp()->Format();
    case Value::Kind::kList: {
      // Created explicitly as an array so that an empty list becomes [] and not null; the mapping
      // case does the same for {}.
      J out = J::array();
      for (const Value& item : *v.AsList()) out.push_back(ToJSONImpl<J>(item, non_finite));
      return out;
    }
    case Value::Kind::kMap: {
      J out = J::object();
      for (const auto& [key, item] : *v.AsMap()) out[key] = ToJSONImpl<J>(item, non_finite);
      return out;
    }
  }
  return nullptr;
}

nlohmann::ordered_json ToJSON(const Value& v) {
  return ToJSONImpl<nlohmann::ordered_json>(v, NonFinite::kNull);
}
nlohmann::json ToPlainJSON(const Value& v, NonFinite non_finite) {
  return ToJSONImpl<nlohmann::json>(v, non_finite);
}

namespace {

template <typename J>
Value FromJSONImpl(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.template get<uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so an ordinary 10 arrives here
      // and must still become an int. Values from 2^63 up become doubles and may lose low digits.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value(static_cast<int64_t>(u));
      }
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List out;
      out.reserve(j.size());
      for (const auto& item : j) out.push_back(FromJSONImpl(item));
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      Value::Map out;
      // Entries are re-sorted into natural key order, so the member order of an ordered JSON
      // object is not kept.
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = FromJSONImpl(it.value());
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::binary:
      return Value();
  }
  return Value();
}

}  // namespace

Value FromJSON(const nlohmann::json& j) { return FromJSONImpl(j); }
Value FromJSON(const nlohmann::ordered_json& j) { return FromJSONImpl(j); }

}  // namespace dovretan::gitops
