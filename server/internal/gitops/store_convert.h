// Conversion helpers shared by PipelineStore and RouteStore (internal to the package).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/objectid.h"
#include "server/internal/gitops/yaml_value.h"
#include "server/internal/models/codec.h"

namespace dovretan::gitops {

// True when j is an object with at least one entry.
inline bool HasEntries(const nlohmann::json& j) { return j.is_object() && !j.empty(); }

// A mapping value as a JSON object; anything else (or absence) as null (none).
inline nlohmann::json MapToJSON(const Value* v) {
  if (v == nullptr || !v->IsMap()) return nullptr;
  return ToPlainJSON(*v);
}

inline Value TextsToValue(const std::vector<std::string>& texts) {
  Value::List out;
  for (const std::string& t : texts) out.push_back(Value(t));
  return Value(std::move(out));
}

// A list value's text items; nullopt when v is absent or not a list.
inline std::optional<std::vector<std::string>> ValueToTexts(const Value* v) {
  if (v == nullptr || !v->IsList()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : *v->AsList()) {
    if (const std::string* s = item.AsString()) out.push_back(*s);
  }
  return out;
}

// A mapping value's text entries (others dropped); empty when absent or not a mapping.
inline models::TextMap ValueToTextMap(const Value* v) {
  models::TextMap out;
  if (v == nullptr || !v->IsMap()) return out;
  for (const auto& [k, item] : *v->AsMap()) {
    if (const std::string* s = item.AsString()) out[k] = *s;
  }
  return out;
}

inline Value TextMapToValue(const models::TextMap& m) {
  Value::Map out;
  for (const auto& [k, v] : m) out[k] = v;
  return Value(std::move(out));
}

// Reads an identifier key: absent, not a text, or "" give the zero id; a text that is not
// 24 hex characters throws InvalidArgument "<key> %q is not valid hex: <cause>".
inline ObjectID ReadHexID(const Value& m, std::string_view key) {
  const Value* v = m.Find(key);
  const std::string* s = v ? v->AsString() : nullptr;
  if (s == nullptr || s->empty()) return ObjectID();
  try {
    return ObjectID::FromHex(*s);
  } catch (const Error& e) {
    throw Error::InvalidArgument(std::string(key) + " " + GoQuote(*s) +
                                 " is not valid hex: " + e.what());
  }
}

}  // namespace dovretan::gitops
