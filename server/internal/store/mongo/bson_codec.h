// The BSON document codec of the MongoDB store, driven by the records' field tables (the same
// tables as the JSON codec in models/codec.h), and a small owner of libbson documents.
//
// Member types and how they map to BSON:
//   std::string                      UTF-8 string
//   bool                             boolean
//   int32_t / int64_t / double       int32 / int64 / double; read back from any BSON number
//                                    (int32, int64, double, decimal128 are not accepted), an
//                                    integer member only from an integral value in its range
//   Time                             UTC datetime in milliseconds (sub-millisecond digits are
//                                    dropped); the zero time is the datetime of 0001-01-01
//   ObjectID                         ObjectId
//   std::optional<T>                 T, or null while unset (absent when omit-when-empty)
//   std::vector<T>                   array
//   Map (nlohmann::json)             embedded document (free-form values); null while absent
//   TextMap                          embedded document of strings
//   a record with a Schema           embedded document
// Field flags: kJsonOnly members are never written or read; kOmitEmpty members are left out
// when empty; kOmitZeroInDocument members (the `_id`) are left out while zero. Decoding
// ignores unknown keys, leaves members whose key is missing untouched, treats null as "leave
// unchanged" for plain values and as "absent" for optionals, lists and maps, and throws
// Error(kInternal) naming the key for a value of another BSON type.
//
// Everything here is stateless and thread-safe.
#pragma once

#include <bson/bson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/objectid.h"
#include "common/time.h"
#include "server/internal/models/codec.h"

namespace dovretan::store::mongo {

// Owns one bson_t (initialised empty, destroyed with the owner). Not copyable.
class Bson {
 public:
  Bson() { bson_init(&doc_); }
  ~Bson() { bson_destroy(&doc_); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }
  // Empties the document for reuse.
  void Reset() {
    bson_destroy(&doc_);
    bson_init(&doc_);
  }

 private:
  bson_t doc_;
};

namespace bsoncodec {

// The length argument libbson takes for a key.
inline int KeyLen(std::string_view key) { return static_cast<int>(key.size()); }

inline void AppendObjectID(bson_t* out, std::string_view key, const ObjectID& id) {
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes().data());
  bson_append_oid(out, key.data(), KeyLen(key), &oid);
}

inline ObjectID ToObjectID(const bson_oid_t* oid) {
  std::array<uint8_t, 12> bytes{};
  std::copy(oid->bytes, oid->bytes + 12, bytes.begin());
  return ObjectID(bytes);
}

inline void AppendTime(bson_t* out, std::string_view key, const Time& t) {
  bson_append_date_time(out, key.data(), KeyLen(key), t.UnixMilli());
}

inline void AppendText(bson_t* out, std::string_view key, std::string_view text) {
  bson_append_utf8(out, key.data(), KeyLen(key), text.data(), static_cast<int>(text.size()));
}

// A free-form JSON value as a BSON value under key.
void AppendJson(bson_t* out, std::string_view key, const nlohmann::json& value);
// The BSON value at it as JSON: documents and arrays nest, datetimes become RFC 3339 texts,
// ObjectIds 24-hex texts; values of other types become null.
nlohmann::json IterToJson(const bson_iter_t* it);
// A whole document as a JSON object.
nlohmann::json DocumentToJson(const bson_t* doc);

// The name of a BSON type for error texts ("double", "string", ...).
std::string_view TypeName(bson_type_t type);
[[noreturn]] void Mismatch(std::string_view key, std::string_view want, bson_type_t got);

template <class T>
void AppendValue(bson_t* out, std::string_view key, const T& v);

template <models::Record R>
void AppendFields(bson_t* out, const R& r) {
  models::ForEachField<R>([&](const auto& f) {
    if (f.Has(models::kJsonOnly)) return;
    const auto& m = r.*(f.member);
    if (f.Has(models::kOmitEmpty) && models::codec::IsEmpty(m)) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ObjectID>) {
      if (f.Has(models::kOmitZeroInDocument) && m.IsZero()) return;
    }
    AppendValue(out, f.key, m);
  });
}

template <class T>
void AppendValue(bson_t* out, std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendText(out, key, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    bson_append_bool(out, key.data(), KeyLen(key), v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    bson_append_int32(out, key.data(), KeyLen(key), v);
  } else if constexpr (std::is_integral_v<T>) {
    bson_append_int64(out, key.data(), KeyLen(key), static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    bson_append_double(out, key.data(), KeyLen(key), static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendTime(out, key, v);
  } else if constexpr (std::is_same_v<T, ObjectID>) {
    AppendObjectID(out, key, v);
  } else if constexpr (std::is_same_v<T, models::Map>) {
    AppendJson(out, key, v);
  } else if constexpr (std::is_same_v<T, models::TextMap>) {
    bson_t child;
    bson_append_document_begin(out, key.data(), KeyLen(key), &child);
    for (const auto& [k, s] : v) AppendText(&child, k, s);
    bson_append_document_end(out, &child);
  } else if constexpr (models::codec::IsOptional<T>::value) {
    if (v) {
      AppendValue(out, key, *v);
    } else {
      bson_append_null(out, key.data(), KeyLen(key));
    }
  } else if constexpr (models::codec::IsVector<T>::value) {
    bson_t child;
    bson_append_array_begin(out, key.data(), KeyLen(key), &child);
    char buf[16];
    uint32_t i = 0;
    for (const auto& e : v) {
      const char* k = nullptr;
      size_t n = bson_uint32_to_string(i++, &k, buf, sizeof buf);
      AppendValue(&child, std::string_view(k, n), e);
    }
    bson_append_array_end(out, &child);
  } else {
    static_assert(models::Record<T>, "member type has no BSON mapping");
    bson_t child;
    bson_append_document_begin(out, key.data(), KeyLen(key), &child);
    AppendFields(&child, v);
    bson_append_document_end(out, &child);
  }
}

// The record as a new document (appended to out, which is usually empty).
template <models::Record R>
void Encode(const R& r, bson_t* out) {
  AppendFields(out, r);
}

template <class T>
void DecodeValue(const bson_iter_t* it, T& out, std::string_view key);

template <models::Record R>
void DecodeFields(bson_iter_t* it, R& out) {
  while (bson_iter_next(it)) {
    const std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
    models::ForEachField<R>([&](const auto& f) {
      if (f.Has(models::kJsonOnly) || f.key != key) return;
      DecodeValue(it, out.*(f.member), f.key);
    });
  }
}

// Reads an integral or floating BSON number at it; false for other types.
inline bool NumberAt(const bson_iter_t* it, double& d, int64_t& i, bool& integral) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32:
      i = bson_iter_int32(it);
      d = static_cast<double>(i);
      integral = true;
      return true;
    case BSON_TYPE_INT64:
      i = bson_iter_int64(it);
      d = static_cast<double>(i);
      integral = true;
      return true;
    case BSON_TYPE_DOUBLE:
      d = bson_iter_double(it);
      integral = false;
      return true;
    default:
      return false;
  }
}

template <class T>
void DecodeValue(const bson_iter_t* it, T& out, std::string_view key) {
  const bson_type_t type = bson_iter_type(it);
  if constexpr (models::codec::IsOptional<T>::value) {
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
      out.reset();
      return;
    }
    typename T::value_type v{};
    DecodeValue(it, v, key);
    out = std::move(v);
  } else if constexpr (models::codec::IsVector<T>::value) {
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
      out.clear();
      return;
    }
    if (type != BSON_TYPE_ARRAY) Mismatch(key, "array", type);
    bson_iter_t child;
    bson_iter_recurse(it, &child);
    T v;
    while (bson_iter_next(&child)) {
      typename T::value_type item{};
      DecodeValue(&child, item, key);
      v.push_back(std::move(item));
    }
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, models::Map>) {
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
      out = nullptr;
      return;
    }
    out = IterToJson(it);
  } else {
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (type != BSON_TYPE_UTF8) Mismatch(key, "string", type);
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      out.assign(s, len);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (type != BSON_TYPE_BOOL) Mismatch(key, "bool", type);
      out = bson_iter_bool(it);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      int64_t i = 0;
      bool integral = false;
      if (!NumberAt(it, d, i, integral)) Mismatch(key, "number", type);
      out = static_cast<T>(d);
    } else if constexpr (std::is_integral_v<T>) {
      double d = 0;
      int64_t i = 0;
      bool integral = false;
      if (!NumberAt(it, d, i, integral)) Mismatch(key, "integer", type);
      if (!integral) {
        // 2^63 itself is out of range: the largest double below it is the limit.
        if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
          Mismatch(key, "integral number", type);
        }
        i = static_cast<int64_t>(d);
      }
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 &&
           static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        Mismatch(key, "integer in range", type);
      }
      out = static_cast<T>(i);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (type != BSON_TYPE_DATE_TIME) Mismatch(key, "datetime", type);
      out = Time::FromUnixMilli(bson_iter_date_time(it));
    } else if constexpr (std::is_same_v<T, ObjectID>) {
      if (type != BSON_TYPE_OID) Mismatch(key, "objectId", type);
      out = ToObjectID(bson_iter_oid(it));
    } else if constexpr (std::is_same_v<T, models::TextMap>) {
      if (type != BSON_TYPE_DOCUMENT) Mismatch(key, "document of strings", type);
      bson_iter_t child;
      bson_iter_recurse(it, &child);
      models::TextMap m;
      while (bson_iter_next(&child)) {
        if (bson_iter_type(&child) != BSON_TYPE_UTF8) {
          Mismatch(key, "string value", bson_iter_type(&child));
        }
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&child, &len);
        m.emplace(std::string(bson_iter_key(&child), bson_iter_key_len(&child)),
                  std::string(s, len));
      }
      out = std::move(m);
    } else {
      static_assert(models::Record<T>, "member type has no BSON mapping");
      if (type != BSON_TYPE_DOCUMENT) Mismatch(key, "document", type);
      bson_iter_t child;
      bson_iter_recurse(it, &child);
      DecodeFields(&child, out);
    }
  }
}

// Decodes doc into out (members whose key is missing keep their value).
template <models::Record R>
void Decode(const bson_t* doc, R& out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) {
    throw Error::Internal("mongodb: stored document is not valid BSON");
  }
  DecodeFields(&it, out);
}

template <models::Record R>
R Decode(const bson_t* doc) {
  R r{};
  Decode(doc, r);
  return r;
}

}  // namespace bsoncodec
}  // namespace dovretan::store::mongo
