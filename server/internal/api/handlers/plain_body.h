// Request bodies of the plain (non REST-framework) routes of the handler groups: one JSON
// object, with the same nesting limit the REST framework applies. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dovretan::api::handlers {

// Parses text as a JSON object. The JSON value null (and an empty text) reads as an empty
// object. Anything else that is not an object, JSON that nests deeper than the REST framework
// allows, or malformed JSON gives nullopt with the reason in *problem.
std::optional<nlohmann::json> ParseObjectBody(std::string_view text, std::string* problem);

// The text under key of a parsed body; nullopt when the key is absent, null or not a text.
std::optional<std::string> TextField(const nlohmann::json& body, const char* key);

}  // namespace dovretan::api::handlers
