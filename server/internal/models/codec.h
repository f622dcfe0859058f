// Field tables and the JSON codec of the domain records.
//
// Every record struct of this package has one field table: a specialisation of Schema<R> whose
// kFields tuple lists, in declaration order, each member with its JSON key and flags. The JSON
// codec below (and the MongoDB document codec of the store) walks that table, so the key list
// of a record is written exactly once.
//
//   struct RouteScope { std::string kind; std::string id; };
//   template <> struct Schema<RouteScope> {
//     static constexpr auto kFields = std::make_tuple(F("kind", &RouteScope::kind, kOmitEmpty),
//                                                     F("id", &RouteScope::id, kOmitEmpty));
//   };
//
// Member types and how they map to JSON:
//   std::string                      text
//   bool, int32_t, int64_t, double   boolean / number
//   Time                             RFC 3339 text, the zero time as "0001-01-01T00:00:00Z"
//   std::optional<Time>              RFC 3339 text, absent (or null) when unset
//   ObjectID                         24 lowercase hex characters, always written
//   std::optional<T>                 absent/null when unset
//   std::optional<std::vector<T>>    a list that is null while absent and [] when present but empty
//   std::vector<T>                   a list marked omit-when-empty (null and [] both omitted)
//   Map (nlohmann::json)             free-form JSON object with sorted keys; null while absent
//   TextMap                          object of texts (all such fields are omit-when-empty)
//   a record with a Schema           nested JSON object, always written
//
// Omit-when-empty (kOmitEmpty) leaves the key out for "", false, 0, an absent optional, an empty
// list or map, or a null Map. Decoding ignores unknown keys, leaves members whose key is missing
// untouched, treats null as "leave unchanged" for plain values and as "absent" for optionals,
// lists and maps, and throws Error(kInvalidArgument) on a value of the wrong JSON type.
//
// Everything here is stateless and thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/objectid.h"
#include "common/time.h"

namespace dovretan::models {

// A free-form JSON object (any values), keys kept sorted. A null value means "absent".
using Map = nlohmann::json;
// A JSON object of texts.
using TextMap = std::map<std::string, std::string>;

enum FieldFlag : unsigned {
  kPlain = 0,
  kOmitEmpty = 1u << 0,          // left out of JSON and documents when empty
  kJsonOnly = 1u << 1,           // accepted and sent as JSON, never stored in MongoDB documents
  kOmitEmptyInJson = 1u << 2,    // left out of JSON when empty; documents always carry it
  kOmitZeroInDocument = 1u << 3  // JSON always carries it; documents leave it out when zero
};

// One entry of a field table: the JSON key, the member and its flags.
template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view key;
  T R::*member;
  unsigned flags;

  bool Has(FieldFlag f) const { return (flags & f) != 0; }
};

template <class R, class T>
constexpr Field<R, T> F(std::string_view key, T R::*member, unsigned flags = kPlain) {
  return Field<R, T>{key, member, flags};
}

// Specialised once per record type, right after the struct.
template <class R>
struct Schema;

template <class R>
concept Record = requires {
  Schema<R>::kFields;
};

// Calls fn(field) for every entry of R's field table, in declaration order.
template <Record R, class Fn>
void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, Schema<R>::kFields);
}

namespace codec {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

[[noreturn]] void TypeMismatch(std::string_view key, std::string_view want, std::string_view got);

// ---- emptiness (omit-when-empty) ----
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, TextMap>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Map>) {
    return v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty());
  } else {
    return false;  // times, ids and nested records are never "empty"
  }
}

// ---- encoding ----
template <class J, class T>
J Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_arithmetic_v<T>) {
    return J(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return J(v.RFC3339());
  } else if constexpr (std::is_same_v<T, ObjectID>) {
    return J(v.Hex());
  } else if constexpr (std::is_same_v<T, Map>) {
    if constexpr (std::is_same_v<J, Map>) {
      return v;
    } else {
      return J(v);
    }
  } else if constexpr (std::is_same_v<T, TextMap>) {
    J out = J::object();
    for (const auto& [k, s] : v) out[k] = s;
    return out;
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode<J>(*v) : J(nullptr);
  } else if constexpr (IsVector<T>::value) {
    J out = J::array();
    for (const auto& e : v) out.push_back(Encode<J>(e));
    return out;
  } else {
    static_assert(Record<T>, "member type has no JSON mapping");
    J out = J::object();
    ForEachField<T>([&](const auto& f) {
      const auto& m = v.*(f.member);
      if ((f.Has(kOmitEmpty) || f.Has(kOmitEmptyInJson)) && IsEmpty(m)) return;
      out[std::string(f.key)] = Encode<J>(m);
    });
    return out;
  }
}

// ---- decoding ----
template <class J>
std::string_view TypeName(const J& j) {
  return j.type_name();
}

template <class J, class T>
void Decode(const J& j, T& out, std::string_view key) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type v{};
    Decode(j, v, key);
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_array()) TypeMismatch(key, "list", TypeName(j));
    T v;
    v.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type item{};
      Decode(e, item, key);
      v.push_back(std::move(item));
    }
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, Map>) {
    if (j.is_null()) {
      out = nullptr;
      return;
    }
    if constexpr (std::is_same_v<J, Map>) {
      out = j;
    } else {
      out = Map(j);
    }
  } else if (j.is_null()) {
    return;  // null leaves plain values unchanged
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) TypeMismatch(key, "text", TypeName(j));
    out = j.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) TypeMismatch(key, "boolean", TypeName(j));
    out = j.template get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) TypeMismatch(key, "number", TypeName(j));
    out = j.template get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer()) {
      if (j.is_number_unsigned()) {
        uint64_t u = j.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          TypeMismatch(key, "integer in range", "number");
        out = static_cast<T>(u);
      } else {
        int64_t i = j.template get<int64_t>();
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          TypeMismatch(key, "integer in range", "number");
        out = static_cast<T>(i);
      }
    } else if (j.is_number_float()) {
      double d = j.template get<double>();
      if (std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d > static_cast<double>(std::numeric_limits<T>::max()))
        TypeMismatch(key, "integer", "number");
      out = static_cast<T>(d);
    } else {
      TypeMismatch(key, "integer", TypeName(j));
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) TypeMismatch(key, "time text", TypeName(j));
    auto t = Time::TryParseRFC3339(j.template get_ref<const std::string&>());
    if (!t) TypeMismatch(key, "RFC 3339 time", "text");
    out = *t;
  } else if constexpr (std::is_same_v<T, ObjectID>) {
    if (!j.is_string()) TypeMismatch(key, "object id text", TypeName(j));
    const auto& s = j.template get_ref<const std::string&>();
    if (s.empty()) {
      out = ObjectID();
      return;
    }
    auto id = ObjectID::TryFromHex(s);
    if (!id) TypeMismatch(key, "24 hex characters", "text");
    out = *id;
  } else if constexpr (std::is_same_v<T, TextMap>) {
    if (!j.is_object()) TypeMismatch(key, "object of texts", TypeName(j));
    TextMap m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) TypeMismatch(key, "text value", TypeName(it.value()));
      m.emplace(it.key(), it.value().template get<std::string>());
    }
    out = std::move(m);
  } else {
    static_assert(Record<T>, "member type has no JSON mapping");
    if (!j.is_object()) TypeMismatch(key, "object", TypeName(j));
    ForEachField<T>([&](const auto& f) {
      auto it = j.find(f.key);
      if (it == j.end()) return;
      Decode(*it, out.*(f.member), f.key);
    });
  }
}

}  // namespace codec

// nlohmann::json hooks, found by argument-dependent lookup: j = record; record = j.get<R>().
template <class BasicJson, Record R>
void to_json(BasicJson& j, const R& r) {
  j = codec::Encode<BasicJson>(r);
}
template <class BasicJson, Record R>
void from_json(const BasicJson& j, R& r) {
  codec::Decode(j, r, "");
}

// The record as compact JSON text, keys in declaration order. Invalid UTF-8 in texts is written
// as U+FFFD (as Go's encoder does) instead of failing.
template <Record R>
std::string ToJsonText(const R& r) {
  return codec::Encode<nlohmann::ordered_json>(r).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
}

// Decodes JSON text into out (members whose key is missing keep their value). Throws
// Error(kInvalidArgument) for malformed JSON or a value of the wrong type.
void ParseJsonText(std::string_view text, nlohmann::json& out);
template <Record R>
void FromJsonText(std::string_view text, R& out) {
  nlohmann::json j;
  ParseJsonText(text, j);
  codec::Decode(j, out, "");
}
template <Record R>
R FromJsonText(std::string_view text) {
  R r{};
  FromJsonText(text, r);
  return r;
}

// The stable record identifier of a slug: the first 12 bytes of SHA-256(slug).
ObjectID DeriveStableID(std::string_view slug);

}  // namespace dovretan::models
