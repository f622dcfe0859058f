// The value model of the working tree's YAML files.
//
// Every file of the GitOps working tree (activations, groups, collector settings, pipelines,
// routes) holds one YAML mapping from text keys to values of any YAML kind. `Value` is that
// untyped value: null, boolean, 64-bit integer, double, text, timestamp, list or mapping.
// `Value::Map` keeps its keys in the tree's "natural" key order (`NaturalKeyLess`), which is
// also the order in which the writer emits them, so iterating a map visits keys as written.
//
// How plain YAML scalars become values (yaml_parse.h): true/True/TRUE/false/... -> bool;
// null/Null/NULL/~/empty -> null; decimal, 0x, 0o and 0b integers -> int (integers beyond the
// int64 range -> double); decimal floats and .inf/-.inf/.nan -> double; RFC 3339 date-times
// ("2024-01-01T00:00:00Z", with fraction and offset) -> timestamp; everything else -> text.
// Quoted and block scalars are always texts. The writer (yaml_emit.h) quotes every text that
// would read back as another kind, so write + read keeps each value's kind.
//
// Value is a regular value type (copyable, comparable); it is not synchronised: share it
// between threads only for reading.
//
//   Value::Map m;
//   m["name"] = "edge";              // text
//   m["priority"] = int64_t{10};     // int
//   m["tags"] = Value::List{"a", "b"};
//   Value v(m);
//   if (const Value* tags = v.Find("tags"); tags && tags->IsList()) ...
//   std::string name = v.GetString("name");   // "" when absent or not a text
//
// Reading files: yaml_file.h (ReadYAMLFile / ReadYAMLMapFile) or yaml_parse.h (ParseYAML);
// writing: yaml_emit.h (EncodeYAML) and yaml_file.h (WriteYAMLFile). This API is shared with
// the configuration generator; keep it stable.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/time.h"

namespace dovretan::gitops {

// Orders mapping keys as the tree files list them: character by character, letters by code
// point (capital before small), other characters before letters, and runs of ASCII digits by
// their numeric value ("a2" < "a10"); a key that is a prefix of another comes first. A strict
// total order: keys that differ only in leading zeros are ordered by the raw text.
struct NaturalKeyLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// A timestamp with the UTC offset it was written with (0 for "Z"), so a value read from a file
// is written back with the same offset. Equality compares the instant and the offset.
struct Timestamp {
  Time time;
  int32_t offset_seconds = 0;

  // RFC 3339 with up to nine fraction digits (trailing zeros dropped), "Z" for a zero offset,
  // otherwise "+hh:mm" / "-hh:mm".
  std::string Format() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kTimestamp, kList, kMap };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, NaturalKeyLess>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Time t) : v_(Timestamp{t, 0}) {}
  Value(Timestamp t) : v_(t) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsTimestamp() const { return kind() == Kind::kTimestamp; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }

  // Typed access; nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Timestamp* AsTimestamp() const { return std::get_if<Timestamp>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }
  Map* AsMap() { return std::get_if<Map>(&v_); }

  // Member of a mapping value; nullptr when this is not a mapping or has no such key.
  const Value* Find(std::string_view key) const;

  // Lenient member readers of a mapping value, for typed conversions: the member's value when
  // it has the asked kind, otherwise the empty value ("", false, 0, nullopt). GetInt also takes
  // a finite double, truncated toward zero (values outside int64 saturate).
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  std::optional<Time> GetTime(std::string_view key) const;

  // A short name of the kind: "null", "bool", "int", "float", "str", "timestamp", "seq", "map".
  static std::string_view KindName(Kind kind);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Timestamp, List, Map> v_;
};

// JSON <-> Value, for REST answers and bodies.
// ToJSON: timestamps become RFC 3339 texts, NaN and infinities become null, the rest maps
// one-to-one (map key order follows the map).
nlohmann::ordered_json ToJSON(const Value& v);
// As ToJSON, for the records' free-form maps (nlohmann::json, keys sorted by the library).
// With NonFinite::kKeep, NaN and infinities stay doubles (for in-memory documents whose writer
// has forms for them, as the collector configuration has; JSON text still writes them null).
enum class NonFinite { kNull, kKeep };
nlohmann::json ToPlainJSON(const Value& v, NonFinite non_finite = NonFinite::kNull);
// FromJSON: JSON texts stay texts (never resolved to timestamps or numbers), integers become
// int (unsigned beyond int64 become double), other numbers double, objects maps, arrays lists.
Value FromJSON(const nlohmann::json& j);
Value FromJSON(const nlohmann::ordered_json& j);

}  // namespace dovretan::gitops
