/*
 * Converts free-form JSON values to BSON and back, and builds the error that the typed decoders of
 * the header throw on a wrong type. AppendJson and IterToJson mirror each other, calling
 * themselves once per nested value, while DocumentToJson starts the same walk at a whole document.
 * The round trip keeps the structure but not every type: a datetime or ObjectId read as text is
 * written back as a plain string, and an int32 comes back as an int64.
 */
#include "server/internal/store/mongo/bson_codec.h"

#include <string>

namespace dovretan::store::mongo::bsoncodec {

void AppendJson(bson_t* out, std::string_view key, const nlohmann::json& value) {
  const int len = KeyLen(key);
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // The child writes into the parent's buffer, so nothing may be appended to out until the
      // matching end call closes it.
      bson_t child;
      bson_append_document_begin(out, key.data(), len, &child);
      for (auto it = value.begin(); it != value.end(); ++it) AppendJson(&child, it.key(), *it);
      bson_append_document_end(out, &child);
      return;
    }
    case nlohmann::json::value_t::array: {
      bson_t child;
      bson_append_array_begin(out, key.data(), len, &child);
      // BSON arrays are documents keyed "0", "1" and so on. Sixteen bytes hold the longest index,
      // 4294967295, with its terminator; k may point at a constant string instead of buf, so the
      // key is read through k.
      char buf[16];
      uint32_t i = 0;
      for (const auto& e : value) {
        const char* k = nullptr;
        size_t n = bson_uint32_to_string(i++, &k, buf, sizeof buf);
        AppendJson(&child, std::string_view(k, n), e);
      }
      bson_append_array_end(out, &child);
      return;
    }
    case nlohmann::json::value_t::string:
      AppendText(out, key, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      bson_append_bool(out, key.data(), len, value.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      bson_append_int64(out, key.data(), len, value.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      // BSON has no unsigned 64-bit integer. 9223372036854775807 still fits an int64; anything
      // larger becomes a double and may lose low digits, as 18446744073709551615 is stored as
      // 18446744073709551616.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        bson_append_int64(out, key.data(), len, static_cast<int64_t>(u));
      } else {
        bson_append_double(out, key.data(), len, static_cast<double>(u));
      }
      return;
    }
    case nlohmann::json::value_t::number_float:
      bson_append_double(out, key.data(), len, value.get<double>());
      return;
    default:
      bson_append_null(out, key.data(), len);
      return;
  }
}

nlohmann::json IterToJson(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const bool array = bson_iter_type(it) == BSON_TYPE_ARRAY;
      nlohmann::json out = array ? nlohmann::json::array() : nlohmann::json::object();
      bson_iter_t child;
      bson_iter_recurse(it, &child);
      while (bson_iter_next(&child)) {
        if (array) {
          out.push_back(IterToJson(&child));
        } else {
          // With a repeated key the last value wins.
          out[std::string(bson_iter_key(&child), bson_iter_key_len(&child))] = IterToJson(&child);
        }
      }
      return out;
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_DATE_TIME:
      return Time::FromUnixMilli(bson_iter_date_time(it)).RFC3339();
    case BSON_TYPE_OID:
      return ToObjectID(bson_iter_oid(it)).Hex();
    default:
      return nullptr;
  }
}

nlohmann::json DocumentToJson(const bson_t* doc) {
  nlohmann::json out = nlohmann::json::object();
  bson_iter_t it;
  // An unreadable document gives an empty object here, whereas Decode in the header throws.
  if (!bson_iter_init(&it, doc)) return out;
  while (bson_iter_next(&it)) {
    out[std::string(bson_iter_key(&it), bson_iter_key_len(&it))] = IterToJson(&it);
  }
  return out;
}

std::string_view TypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    default:
      return "other";
  }
}

// Callers read the value right after their type check, so this must not return. A string under
// "enabled" where a bool is wanted gives "mongodb: decoding enabled: want bool, got BSON string".
void Mismatch(std::string_view key, std::string_view want, bson_type_t got) {
  throw Error::Internal("mongodb: decoding " + std::string(key) + ": want " + std::string(want) +
                        ", got BSON " + std::string(TypeName(got)));
}

}  // namespace dovretan::store::mongo::bsoncodec
