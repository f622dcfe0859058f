/*
 * Checks nesting on the raw text before parsing it and turns parse errors into a message instead
 * of an exception; TextField then reads single texts out of the resulting object.
 */
#include "server/internal/api/handlers/plain_body.h"

#include "server/internal/api/rest.h"

namespace dovretan::api::handlers {

std::optional<nlohmann::json> ParseObjectBody(std::string_view text, std::string* problem) {
  if (rest_detail::NestedTooDeeply(text, rest_detail::kMaxJsonDepth)) {
    *problem = "JSON nests too deeply";
    return std::nullopt;
  }
  nlohmann::json body;
  try {
    // parse throws on blank input, so whitespace-only text becomes null here and, like a literal
    // null, ends as {} below.
    body = text.find_first_not_of(" \t\r\n") == std::string_view::npos
               ? nlohmann::json(nullptr)
               : nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    *problem = e.what();
    return std::nullopt;
  }
  if (body.is_null()) return nlohmann::json::object();
  if (!body.is_object()) {
    *problem = std::string("expected a JSON object, got ") + body.type_name();
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> TextField(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace dovretan::api::handlers
