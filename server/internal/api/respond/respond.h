// The JSON envelope of the server's hand-written HTTP endpoints:
//   {"success":true|false,"data":...,"error":"...","count":N,"message":"...","code":"..."}
// with each member after "success" left out when empty (data when null, count when absent).
// "<", ">" and "&" in texts are written as \u003c, \u003e, \u0026. Stateless; thread-safe.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dovretan::api::respond {

using Json = nlohmann::ordered_json;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;

struct Envelope {
  bool success = false;
  Json data = nullptr;  // null: left out; [] and {} are written
  std::string error;
  std::optional<int64_t> count;
  std::string message;
  std::string code;
};

// Compact JSON of the envelope followed by one line feed.
std::string Encode(const Envelope& envelope);

// Compact JSON of any value with "<", ">", "&" escaped as above (no line feed).
std::string EncodeJSON(const Json& value);
// JSON text with "<", ">", "&" escaped as above (they can occur only inside JSON strings, so the
// result is the same document).
std::string EscapeJSONText(std::string_view raw);

// Writes the whole answer: Content-Type "application/json", the status and the body.
void JSON(HttpResponse& w, Status status, const Envelope& envelope);
// 200, success true, the payload.
void Success(HttpResponse& w, Json data = nullptr);
// The given status, success false, the error text.
void Error(HttpResponse& w, Status status, std::string_view error);
// 403, success false, the error text.
void Forbidden(HttpResponse& w, std::string_view error);

}  // namespace dovretan::api::respond
