// The stored form of a record, written straight into a string.
//
// AppendRecordText writes exactly the text models::ToJsonText gives (compact JSON, keys in
// field-table order, omit-when-empty as the table says, numbers and escapes as nlohmann's
// serializer writes them, invalid UTF-8 as U+FFFD) without building a JSON tree first: the
// store's hot writes (heartbeats, throughput rows) encode several times faster. Texts holding
// control characters or bytes beyond ASCII, and free-form maps, are handed to nlohmann's own
// serializer, so the rare cases stay byte-identical by construction.
//
// Stateless and thread-safe.
#pragma once

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/internal/models/codec.h"

namespace dovretan::store::bolt {

namespace record_text {

// A text as a JSON string.
inline void AppendText(std::string& out, std::string_view s) {
  bool quotes = false;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    quotes |= c == '"' || c == '\\';
  }
  out += '"';
  if (!quotes) {
    out += s;
  } else {
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
}

inline void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

template <class T>
void AppendValue(std::string& out, const T& v) {
  using models::codec::IsOptional;
  using models::codec::IsVector;
  if constexpr (std::is_same_v<T, std::string>) {
    AppendText(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendText(out, v.RFC3339());
  } else if constexpr (std::is_same_v<T, ObjectID>) {
    out += '"';
    out += v.Hex();
    out += '"';
  } else if constexpr (std::is_same_v<T, models::Map>) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (std::is_same_v<T, models::TextMap>) {
    out += '{';
    bool first = true;
    for (const auto& [k, s] : v) {
      if (!first) out += ',';
      first = false;
      AppendText(out, k);
      out += ':';
      AppendText(out, s);
    }
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      AppendValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      AppendValue(out, v[i]);
    }
    out += ']';
  } else {
    static_assert(models::Record<T>, "member type has no JSON mapping");
    out += '{';
    bool first = true;
    models::ForEachField<T>([&](const auto& f) {
      const auto& m = v.*(f.member);
      if ((f.Has(models::kOmitEmpty) || f.Has(models::kOmitEmptyInJson)) &&
          models::codec::IsEmpty(m)) {
        return;
      }
      if (!first) out += ',';
      first = false;
      AppendText(out, f.key);
      out += ':';
      AppendValue(out, m);
    });
    out += '}';
  }
}

}  // namespace record_text

// Appends the record's stored text (identical to models::ToJsonText(r)) to out.
template <models::Record R>
void AppendRecordText(std::string& out, const R& r) {
  record_text::AppendValue(out, r);
}

}  // namespace dovretan::store::bolt
