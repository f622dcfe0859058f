/*
 * Serves the unary calls of one protobuf service over HTTP in the Connect protocol. A request is
 * matched to a registered method, and its POST or GET form is reduced to one common structure
 * holding codec, payload and codings. From there both forms share one path: decompress, check the
 * size, decode, call, encode, and compress if the client accepts it. Failures inside that path
 * travel as exceptions and become JSON errors in Serve, while requests that are not recognisably
 * Connect get a plain text refusal. Methods are added before serving starts.
 */
#include "server/internal/connect/connect.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include <boost/url/parse_query.hpp>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/ascii.h"
#include "common/hash.h"
#include "common/strings.h"
#include "server/internal/connect/gzip.h"

namespace dovretan::connect {

namespace http = api::http;
namespace pb = google::protobuf;

namespace {

// Incoming keeps views of these constants, which stay valid because the literals live as long as
// the program.
constexpr std::string_view kProto = "proto";
constexpr std::string_view kJSON = "json";
constexpr std::string_view kAcceptPost = "application/json, application/proto";

// The codec of a POST Content-Type ("proto", "json"), or "" for one we do not serve.
std::string_view CodecOfContentType(std::string_view header) {
  std::string_view type = header.substr(0, header.find(';'));
  std::string t = AsciiLower(TrimSpace(type));
  // The protobuf type is accepted without parameters only; even a bare trailing semicolon makes it
  // unsupported.
  if (t == "application/proto") return header.find(';') == std::string_view::npos ? kProto : "";
  if (t != "application/json") return "";
  if (header.find(';') == std::string_view::npos) return kJSON;
  // Only "charset=utf-8" may follow.
  std::string param = AsciiLower(TrimSpace(header.substr(header.find(';') + 1)));
  std::string compact;
  for (char c : param) {
    // Dropping spaces and quotes makes charset="UTF-8" equal to charset=utf-8. A second parameter
    // stays in the string and so leads to a refusal.
    if (c != ' ' && c != '"') compact += c;
  }
  return compact == "charset=utf-8" ? kJSON : "";
}

// The coding named by a Content-Encoding header or compression key: "" for identity, "gzip", or
// an unimplemented error naming the codings we support.
std::string Coding(std::string_view value) {
  // Matching uses the trimmed lower-case copy, while the error quotes the value as it was sent.
  std::string v = AsciiLower(TrimSpace(value));
  if (v.empty() || v == "identity") return "";
  if (v == "gzip") return v;
  throw RPCError(Code::kUnimplemented, "unknown compression \"" + std::string(value) +
                                           "\": supported encodings are gzip");
}

// True when a comma-separated coding list (Accept-Encoding) names gzip.
bool AcceptsGzip(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // Parameters such as weights are cut off before the comparison: "br, gzip;q=0.5" matches at
    // its second item.
    item = item.substr(0, item.find(';'));
    if (AsciiLower(TrimSpace(item)) == "gzip") return true;
    // Needed to end the loop: npos + 1 is 0, so removing that prefix would leave the list
    // unchanged for ever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The header's value when present.
std::optional<std::string_view> HeaderIfPresent(const api::Request& req, std::string_view name) {
  // Keeps an absent header apart from an empty one, which the callers treat differently. The
  // returned view points into the request and lasts no longer than that header does.
  auto it = req.msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.msg.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// What a request carries once its transport form is undone.
struct Incoming {
  std::string_view codec;  // kProto or kJSON
  std::string payload;     // possibly compressed
  std::string coding;      // "" or "gzip"
  std::string accept;      // the codings the client accepts for the answer
};

// For requests rejected before they count as a Connect call; the body is text, not the JSON that
// WriteError produces.
void RefusePlain(api::Response& res, http::status status, std::string_view text) {
  api::WritePlain(res, status, text);
}

// The POST form, or nullopt after writing a plain refusal.
std::optional<Incoming> FromPost(api::Request& req, api::Response& res) {
  Incoming in;
  in.codec = CodecOfContentType(req.Header("Content-Type"));
  if (in.codec.empty()) {
    RefusePlain(res, http::status::unsupported_media_type, "unsupported content type");
    // Tells the client which content types would have been accepted.
    res.set("Accept-Post", kAcceptPost);
    return std::nullopt;
  }
  // A missing version header is let through; if one is sent, it has to be exactly 1.
  if (auto v = HeaderIfPresent(req, "Connect-Protocol-Version"); v && *v != "1") {
    throw RPCError(Code::kInvalidArgument,
                   "connect-protocol-version must be \"1\": got \"" + std::string(*v) + "\"");
  }
  in.coding = Coding(req.Header("Content-Encoding"));
  // The body is moved, not copied, so req.msg.body() must not be read after this.
  in.payload = std::move(req.msg.body());
  auto accept = HeaderIfPresent(req, "Accept-Encoding");
  // Without the header, the client is taken to accept the coding it used itself: a gzip request
  // may get a gzip answer. A header that is present but empty accepts none.
  in.accept = accept ? std::string(*accept) : in.coding;
  return in;
}

// The GET form, or nullopt after writing a plain refusal.
std::optional<Incoming> FromGet(api::Request& req, api::Response& res) {
  if (!req.msg.body().empty()) {
    RefusePlain(res, http::status::unsupported_media_type, "GET requests must not have a body");
    return std::nullopt;
  }
  // Optional, so that an absent parameter differs from an empty one: "message=" is an empty
  // message, while no message at all is an error.
  std::optional<std::string> connect, encoding, message, base64, compression;
  auto parsed = boost::urls::parse_query(req.raw_query);
  if (!parsed) throw RPCError(Code::kInvalidArgument, "malformed query");
  boost::urls::encoding_opts form;  // "+" is a space, as in HTML forms and Go's url.ParseQuery
  form.space_as_plus = true;
  for (auto param : *parsed) {
    const std::string key = param.key.decode(form);
    std::optional<std::string>* slot = nullptr;
    if (key == "connect") slot = &connect;
    if (key == "encoding") slot = &encoding;
    if (key == "message") slot = &message;
    if (key == "base64") slot = &base64;
    if (key == "compression") slot = &compression;
    // The first occurrence of a key wins and repeats are ignored. A key without "=" counts as
    // present with an empty value, and unknown keys have no slot and are skipped.
    if (slot != nullptr && !*slot) *slot = param.has_value ? param.value.decode(form) : "";
  }
  if (connect && *connect != "v1") {
    throw RPCError(Code::kInvalidArgument, "connect must be \"v1\": got \"" + *connect + "\"");
  }
  Incoming in;
  // An absent encoding equals neither name, so the codec stays empty and the request is refused
  // below.
  if (encoding == kProto) in.codec = kProto;
  if (encoding == kJSON) in.codec = kJSON;
  if (in.codec.empty()) {
    RefusePlain(res, http::status::unsupported_media_type, "unsupported encoding");
    return std::nullopt;
  }
  if (!message) throw RPCError(Code::kInvalidArgument, "missing message query parameter");
  in.coding = Coding(compression.value_or(""));
  // Only the exact value 1 selects base64; otherwise the message is used as the text it is. The
  // base64 layer comes off here and gzip later in ServeMethod, so a compressed message is
  // compressed first and then encoded.
  if (base64 == "1") {
    auto bytes = Base64DecodeLenient(*message);
    if (!bytes) throw RPCError(Code::kInvalidArgument, "message is not valid base64");
    in.payload = std::move(*bytes);
  } else {
    in.payload = std::move(*message);
  }
  auto accept = HeaderIfPresent(req, "Accept-Encoding");
  in.accept = accept ? std::string(*accept) : in.coding;
  return in;
}

// The deadline a Connect-Timeout-Ms header asks for, applied to ctx.
Context WithTimeoutHeader(const api::Request& req, Context ctx) {
  auto v = HeaderIfPresent(req, "Connect-Timeout-Ms");
  if (!v) return ctx;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
  // from_chars stops at the first character it cannot use, so the end check rejects "12ms". "-5"
  // parses and is caught by the sign test. At most ten characters are allowed, which limits the
  // value to 9,999,999,999 ms, about 115 days.
  if (v->empty() || v->size() > 10 || ec != std::errc() || end != v->data() + v->size() || ms < 0) {
    throw RPCError(Code::kInvalidArgument,
                   "protocol error: invalid connect-timeout-ms \"" + std::string(*v) + "\"");
  }
  // Zero is accepted and gives a deadline that is due at once.
  return ctx.WithTimeout(std::chrono::milliseconds(ms));
}

}  // namespace

// These names are what clients see in the "code" field, so changing one changes the protocol.
std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kCanceled:
      return "canceled";
    case Code::kUnknown:
      return "unknown";
    case Code::kInvalidArgument:
      return "invalid_argument";
    case Code::kDeadlineExceeded:
      return "deadline_exceeded";
    case Code::kNotFound:
      return "not_found";
    case Code::kAlreadyExists:
      return "already_exists";
    case Code::kPermissionDenied:
      return "permission_denied";
    case Code::kResourceExhausted:
      return "resource_exhausted";
    case Code::kFailedPrecondition:
      return "failed_precondition";
    case Code::kAborted:
      return "aborted";
    case Code::kOutOfRange:
      return "out_of_range";
    case Code::kUnimplemented:
      return "unimplemented";
    case Code::kInternal:
      return "internal";
    case Code::kUnavailable:
      return "unavailable";
    case Code::kDataLoss:
      return "data_loss";
    case Code::kUnauthenticated:
      return "unauthenticated";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "unknown";
}

// Several codes share one status, for example 409 for both already_exists and aborted, so the
// status alone does not identify the error; the code in the body does.
unsigned HTTPStatus(Code code) {
  switch (code) {
    case Code::kCanceled:
      // Not a registered HTTP status; returning a plain number instead of http::status makes it
      // possible.
      return 499;
    case Code::kInvalidArgument:
    case Code::kFailedPrecondition:
    case Code::kOutOfRange:
      return 400;
    case Code::kDeadlineExceeded:
      return 504;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
    case Code::kAborted:
      return 409;
    case Code::kPermissionDenied:
      return 403;
    case Code::kResourceExhausted:
      return 429;
    case Code::kUnimplemented:
      return 501;
    case Code::kUnavailable:
      return 503;
    case Code::kUnauthenticated:
      return 401;
    case Code::kUnknown:
    case Code::kInternal:
    case Code::kDataLoss:
      return 500;
  }
  return 500;
}

// Translates between two enums of the same name: the parameter is the program's general error
// code, the result the one of this namespace. A duplicate becomes already_exists and a conflict
// becomes aborted.
Code ErrorCodeFor(dovretan::Code code) {
  using C = dovretan::Code;
  switch (code) {
    case C::kNotFound:
      return Code::kNotFound;
    case C::kDuplicate:
      return Code::kAlreadyExists;
    case C::kConflict:
      return Code::kAborted;
    case C::kInvalidArgument:
      return Code::kInvalidArgument;
    case C::kFailedPrecondition:
      return Code::kFailedPrecondition;
    case C::kUnauthenticated:
      return Code::kUnauthenticated;
    case C::kPermissionDenied:
      return Code::kPermissionDenied;
    case C::kUnavailable:
      return Code::kUnavailable;
    case C::kDeadlineExceeded:
      return Code::kDeadlineExceeded;
    case C::kCancelled:
      return Code::kCanceled;
    case C::kUnimplemented:
      return Code::kUnimplemented;
    case C::kIO:
    case C::kInternal:
      return Code::kInternal;
    // These have no closer counterpart and are reported as unknown, which HTTPStatus turns into
    // 500.
    case C::kUnknown:
    case C::kAlreadySeeded:
      return Code::kUnknown;
  }
  return Code::kUnknown;
}

void WriteError(api::Response& res, Code code, std::string_view message) {
  // The ordered type keeps the fields as inserted, code before message. An empty message is left
  // out altogether.
  nlohmann::ordered_json body = {{"code", CodeName(code)}};
  if (!message.empty()) body["message"] = message;
  res.result(HTTPStatus(code));
  res.set(http::field::content_type, "application/json");
  // The error body is never compressed, so a coding left on the response would make clients fail
  // to read it.
  res.erase(http::field::content_encoding);
  // Error texts can quote bytes sent by the client. With the replace handler, invalid UTF-8
  // becomes a replacement character; the default handler would throw from within error handling.
  res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps the pointer, not a copy, so the descriptor must outlive the handler.
ServiceHandler::ServiceHandler(const pb::ServiceDescriptor* service, HandlerOptions options)
    : service_(service), options_(options) {
  if (service_ == nullptr) throw std::logic_error("connect: service descriptor required");
}

// Slashes on both sides make this a route prefix: a service a.B gives /a.B/, and the method name
// follows.
std::string ServiceHandler::Path() const { return "/" + service_->full_name() + "/"; }

// Registers one method and checks it against the descriptor. A mismatch throws logic_error, as it
// is a mistake in the program's setup and not in a request. Serve reads methods_ without a lock,
// so adding must be finished before requests arrive.
void ServiceHandler::Add(std::string_view name, const pb::Descriptor* req,
                         const pb::Descriptor* res, Call call, Factory make_request) {
  const pb::MethodDescriptor* m = service_->FindMethodByName(std::string(name));
  if (m == nullptr) {
    throw std::logic_error("connect: " + service_->full_name() + " has no method " +
                           std::string(name));
  }
  // Compares descriptor pointers, not names, so the types must come from the same descriptor pool
  // as the service.
  if (m->input_type() != req || m->output_type() != res) {
    throw std::logic_error("connect: wrong message types for " + m->full_name());
  }
  if (m->client_streaming() || m->server_streaming()) {
    throw std::logic_error("connect: " + m->full_name() + " is not unary");
  }
  // GET is opened only for methods whose definition declares them free of side effects.
  Method method{
      .get_allowed = m->options().idempotency_level() == pb::MethodOptions::NO_SIDE_EFFECTS,
      .call = std::move(call),
      .make_request = std::move(make_request)};
  // emplace does not overwrite an existing entry, so the second registration of a name is reported
  // instead of replacing the first.
  if (!methods_.emplace(std::string(name), std::move(method)).second) {
    throw std::logic_error("connect: " + m->full_name() + " added twice");
  }
}

api::Handler ServiceHandler::AsHandler() const {
  // Captures this, so the ServiceHandler must outlive the returned handler and stay at the same
  // address.
  return [this](api::Request& req, api::Response& res) { Serve(req, res); };
}

void ServiceHandler::Serve(api::Request& req, api::Response& res) const {
  std::string_view name = req.route_path;
  // Accepts the remaining path with or without its leading slash; what is left must match a method
  // name exactly, so a further path segment ends in 404.
  if (name.starts_with('/')) name.remove_prefix(1);
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    RefusePlain(res, http::status::not_found, "404 page not found");
    return;
  }
  const Method& method = it->second;
  const bool get = req.Method() == http::verb::get;
  // GET on a method with side effects is refused like an unsupported verb, and the Allow header
  // then lists POST alone.
  if (req.Method() != http::verb::post && !(get && method.get_allowed)) {
    RefusePlain(res, http::status::method_not_allowed, "405 method not allowed");
    res.set(http::field::allow, method.get_allowed ? "GET, POST" : "POST");
    return;
  }
  // Turns exceptions into answers. An RPCError already carries its wire code, an Error has its
  // code mapped, and other standard exceptions count as unknown. The general handler comes last so
  // that it does not take over the specific ones.
  try {
    ServeMethod(method, req, res);
  } catch (const RPCError& e) {
    WriteError(res, e.code(), e.what());
  } catch (const Error& e) {
    WriteError(res, ErrorCodeFor(e.code()), e.what());
  } catch (const std::exception& e) {
    WriteError(res, Code::kUnknown, e.what());
  }
}

void ServiceHandler::ServeMethod(const Method& method, api::Request& req,
                                 api::Response& res) const {
  std::optional<Incoming> in =
      req.Method() == http::verb::get ? FromGet(req, res) : FromPost(req, res);
  // A null result means the refusal has already been written, so the response must be left alone.
  if (!in) return;
  // The deadline starts before decompression and decoding, so their time counts against the
  // client's timeout.
  const Context ctx = WithTimeoutHeader(req, req.ctx);

  std::string payload;
  // An empty payload is passed on even if a coding is named: zero bytes are no gzip stream, yet
  // they stand for an empty message.
  if (in->coding.empty() || in->payload.empty()) {
    payload = std::move(in->payload);
  } else {
    try {
      // The limit goes into the decompressor because a small input can expand enormously; checking
      // just the result would come after the memory was spent.
      payload = GzipDecompress(in->payload, options_.max_message_bytes);
    } catch (const GzipTooLarge&) {
      throw RPCError(Code::kResourceExhausted, "message is larger than the configured maximum of " +
                                                   std::to_string(options_.max_message_bytes) +
                                                   " bytes after decompression");
    } catch (const Error& e) {
      throw RPCError(Code::kInvalidArgument, "decompress gzip: " + std::string(e.what()));
    }
  }
  // Covers payloads that arrived uncompressed. A message of exactly the maximum size is accepted.
  if (payload.size() > options_.max_message_bytes) {
    throw RPCError(Code::kResourceExhausted, "message is larger than the configured maximum of " +
                                                 std::to_string(options_.max_message_bytes) +
                                                 " bytes");
  }

  std::unique_ptr<pb::Message> request = method.make_request();
  const std::string type = request->GetDescriptor()->full_name();
  if (in->codec == kProto) {
    if (!request->ParseFromString(payload)) {
      throw RPCError(Code::kInvalidArgument, "unmarshal into " + type + ": invalid protobuf");
    }
  } else if (!payload.empty()) {
    pb::util::JsonParseOptions opts;
    // Lets clients send fields that this server's message definition does not have.
    opts.ignore_unknown_fields = true;
    auto st = pb::util::JsonStringToMessage(payload, request.get(), opts);
    if (!st.ok()) {
      throw RPCError(Code::kInvalidArgument,
                     "unmarshal into " + type + ": " + std::string(st.message()));
    }
  }

  // If the time ran out or the call was cancelled during decoding, the method is not started.
  ctx.ThrowIfDone();
  // The answer goes back in the codec of the request, whichever form the request had.
  std::unique_ptr<pb::Message> response = method.call(ctx, *request);

  std::string body;
  if (in->codec == kProto) {
    if (!response->SerializeToString(&body)) {
      throw RPCError(Code::kInternal, "marshal " + response->GetDescriptor()->full_name());
    }
  } else {
    auto st = pb::util::MessageToJsonString(*response, &body);
    if (!st.ok()) {
      throw RPCError(Code::kInternal, "marshal " + response->GetDescriptor()->full_name() + ": " +
                                          std::string(st.message()));
    }
  }
  // Status and headers are set after encoding has succeeded, so a failure up to this point leaves
  // WriteError an untouched response.
  res.result(http::status::ok);
  res.set(http::field::content_type,
          in->codec == kProto ? "application/proto" : "application/json");
  // Tells the client that later requests may be sent compressed.
  res.set(http::field::accept_encoding, "gzip");
  // Compares the uncompressed size: bodies below the threshold are sent as they are, even to
  // clients that accept gzip.
  if (body.size() >= options_.compress_min_bytes && AcceptsGzip(in->accept)) {
    body = GzipCompress(body);
    res.set(http::field::content_encoding, "gzip");
  }
  res.body() = std::move(body);
}

}  // namespace dovretan::connect
