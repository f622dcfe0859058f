/*
 * Builds JSON answers in layers: Success, Error and Forbidden fill an Envelope, JSON puts it into
 * the response, and Encode, EncodeJSON and EscapeJSONText turn it into text. Nothing is kept
 * between calls, and JSON overwrites the status, content type and body that were there before.
 */
#include "server/internal/api/respond/respond.h"

namespace dovretan::api::respond {

std::string EscapeJSONText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 64);
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Invalid UTF-8 becomes the replacement character; the default error handler would throw.
std::string EncodeJSON(const Json& value) {
  // "<", ">" and "&" can only occur inside JSON strings, so escaping them in the text is exact.
  return EscapeJSONText(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string Encode(const Envelope& e) {
  Json obj = Json::object();
  obj["success"] = e.success;
  if (!e.data.is_null()) obj["data"] = e.data;
  if (!e.error.empty()) obj["error"] = e.error;
  // Tested for presence, not value, so a count of 0 is written.
  if (e.count) obj["count"] = *e.count;
  if (!e.message.empty()) obj["message"] = e.message;
  if (!e.code.empty()) obj["code"] = e.code;
  return EncodeJSON(obj) + "\n";
}

void JSON(HttpResponse& w, Status status, const Envelope& envelope) {
  w.set(boost::beast::http::field::content_type, "application/json");
  w.result(status);
  w.body() = Encode(envelope);
  // Must follow the body, because it derives Content-Length from it.
  w.prepare_payload();
}

void Success(HttpResponse& w, Json data) {
  Envelope e;
  e.success = true;
  e.data = std::move(data);
  JSON(w, Status::ok, e);
}

void Error(HttpResponse& w, Status status, std::string_view error) {
  Envelope e;
  e.error = std::string(error);
  JSON(w, status, e);
}

void Forbidden(HttpResponse& w, std::string_view error) { Error(w, Status::forbidden, error); }

}  // namespace dovretan::api::respond
