/*
 * Holds the parts of the JSON codec that need no templates: its type error, the parsing of text
 * and ids derived from slugs.
 */
#include "server/internal/models/codec.h"

#include <cstring>

#include "common/hash.h"

namespace dovretan::models {
namespace codec {

// For key "order" the text is: json: cannot decode string into field "order": want integer. A
// top-level value has an empty key and gets no field part.
void TypeMismatch(std::string_view key, std::string_view want, std::string_view got) {
  std::string msg = "json: cannot decode ";
  msg += got;
  if (!key.empty()) {
    msg += " into field \"";
    msg += key;
    msg += "\"";
  }
  msg += ": want ";
  msg += want;
  throw Error::InvalidArgument(std::move(msg));
}

}  // namespace codec

void ParseJsonText(std::string_view text, nlohmann::json& out) {
  // With exceptions off, bad input yields a discarded value, which becomes this project's own
  // Error. By then out has already been overwritten.
  out = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) throw Error::InvalidArgument("json: malformed JSON text");
}

ObjectID DeriveStableID(std::string_view slug) {
  auto digest = Sha256(slug);
  std::array<uint8_t, 12> bytes{};
  std::memcpy(bytes.data(), digest.data(), bytes.size());
  return ObjectID(bytes);
}

}  // namespace dovretan::models
