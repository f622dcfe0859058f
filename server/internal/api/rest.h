// The REST framework of the API: typed operations on a router sub-tree, request validation
// against schemas derived from the records' field tables, the error body `AppError`, answer
// decoration ("$schema" and "Link") and one shared OpenAPI 3.1.0 document.
//
// How a handler group registers its operations:
//
//   struct CreateProbeBody { std::string name; int64_t size = 0; std::string note; };
//   template <> struct models::Schema<CreateProbeBody> {            // the field table, once
//     static constexpr std::string_view kName = "CreateProbeBody";  // optional schema name
//     static constexpr auto kFields = std::make_tuple(
//         models::F("name", &CreateProbeBody::name), models::F("size", &CreateProbeBody::size),
//         models::F("note", &CreateProbeBody::note, models::kOmitEmpty));  // optional key
//   };
//   struct CreateProbeInput { std::string id; int64_t limit = 0; CreateProbeBody body; };
//   template <> struct api::InputParams<CreateProbeInput> {         // path/query parameters
//     static constexpr auto kParams = std::make_tuple(
//         api::PathParam("id", &CreateProbeInput::id),
//         api::QueryParam("limit", &CreateProbeInput::limit, "50"));
//   };
//
//   void RegisterOperations(api::RestAPI& rest) {
//     api::Register<CreateProbeInput, models::Collector>(
//         rest, {.method = http::verb::post, .path = "/{id}/probes", .operation_id =
//         "create-probe",
//                .summary = "Create a probe", .tags = {"Probes"}, .status = 201},
//         [](api::Request& req, CreateProbeInput& in) -> models::Collector {
//           if (in.body.name == "x") throw api::NewError(409, "probe exists");
//           return {...};
//         });
//   }
//
// and the route table creates the group's API on its (guarded) router:
//
//   auto group = v1->Group();  group->Use(Guard{...});   // router.h
//   RegisterOperations(*RegisterGroupAPI(group, rest_config));
//
// Request handling, in this order: body size (413 "request body is too large"), JSON nesting
// (400), JSON syntax (400 "malformed JSON: ..."), parameters and body against the schema (422
// "validation failed: <detail>: <detail>..." listing every problem with its location), then the
// handler. Body keys are required unless their field is optional (kOmitEmpty, kOmitEmptyInJson
// or a std::optional member); keys the type does not declare are refused; null is accepted for
// optional members, lists and maps. A handler fails by throwing AppError (NewError and the
// helpers below); any other exception answers 500.
//
// Answers: the operation's status with JSON of the output. A record output (a type with a field
// table) gains "$schema" as its first member, the address of its schema, and a "Link" header
// `<path>; rel="describedBy"`. Output nlohmann::json is written as is; NoContent writes no body.
//
// Thread-safety: registration happens while the router is built (one thread); serving is
// concurrent and reads only state fixed at registration. The document and the registry are
// guarded by a read-write lock.
#pragma once

#include <cxxabi.h>

#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "server/internal/api/router.h"
#include "server/internal/models/codec.h"

namespace dovretan::api {

using Json = nlohmann::json;  // sorted keys: the OpenAPI document is written in ascending order
using OrderedJson = nlohmann::ordered_json;  // answers keep the records' member order

// ---------------------------------------------------------------------------------------------
// Errors

// The error value of every REST operation, written as {"success": false, "error": message} with
// its HTTP status.
class AppError : public std::exception {
 public:
  AppError(int status, std::string message) : status_(status), message_(std::move(message)) {}
  // An error that also carries a machine-readable code, written as "code" after "error".
  AppError(int status, std::string message, std::string code)
      : status_(status), message_(std::move(message)), code_(std::move(code)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Error() const { return message_; }
  int GetStatus() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string message_;
  std::string code_;
};

// The framework's error constructor: the text is message (when not empty) followed by every
// non-empty detail, joined with ": ".
AppError NewError(int status, std::string_view message,
                  const std::vector<std::string>& details = {});
inline AppError Error400(std::string_view m, const std::vector<std::string>& d = {}) {
  return NewError(400, m, d);
}
inline AppError Error404(std::string_view m, const std::vector<std::string>& d = {}) {
  return NewError(404, m, d);
}
inline AppError Error409(std::string_view m, const std::vector<std::string>& d = {}) {
  return NewError(409, m, d);
}
inline AppError Error422(std::string_view m, const std::vector<std::string>& d = {}) {
  return NewError(422, m, d);
}
inline AppError Error500(std::string_view m, const std::vector<std::string>& d = {}) {
  return NewError(500, m, d);
}

// Writes err as the answer.
void WriteAppError(Response& res, const AppError& err);

// One problem found by validation.
struct ErrorDetail {
  std::string message;
  std::string location;       // "body.name", "query.limit", "path.id"
  std::optional<Json> value;  // the offending value, when there is one
  std::string Text() const;   // "message (location: value)"
};

// ---------------------------------------------------------------------------------------------
// Parameters

enum class ParamIn { kPath, kQuery, kHeader };

template <class R, class T>
struct Param {
  std::string_view name;
  T R::*member;
  ParamIn in;
  std::string_view default_text;  // used when the parameter is absent ("" = none)
  bool required;
};
template <class R, class T>
constexpr Param<R, T> PathParam(std::string_view name, T R::*member) {
  return {name, member, ParamIn::kPath, {}, true};
}
template <class R, class T>
constexpr Param<R, T> QueryParam(std::string_view name, T R::*member,
                                 std::string_view default_text = {}, bool required = false) {
  return {name, member, ParamIn::kQuery, default_text, required};
}
template <class R, class T>
constexpr Param<R, T> HeaderParam(std::string_view name, T R::*member) {
  return {name, member, ParamIn::kHeader, {}, false};
}

// Specialised by inputs that take parameters: static constexpr auto kParams = make_tuple(...).
template <class In>
struct InputParams;

// An input without parameters or body.
struct NoInput {};
// An output without a body (the operation's status, normally 204).
struct NoContent {};
// An output whose JSON text is already encoded, written as is with the operation's status (for
// large answers built as text). The text must hold "<", ">" and "&" escaped as the envelope
// writes them (respond.h).
struct RawJson {
  std::string text;
};
// An output written as is with its own media type and the operation's status (documents, pages).
// The operation lists the media types it answers in Operation::content_types.
struct RawBody {
  std::string content_type;
  std::string text;
};

// ---------------------------------------------------------------------------------------------
// The shared document and configuration

class RestAPI;

// One OpenAPI document shared by every API of the server, with the registry of those APIs.
class OpenAPIDocument {
 public:
  // A document that starts as base (info, servers, components, security).
  explicit OpenAPIDocument(Json base = Json::object());

  // The whole document (a copy), keys ascending.
  Json Snapshot() const;
  // The document as compact JSON text.
  std::string Render() const;

  // Adds schema `name` unless it exists; returns the $ref text.
  std::string AddSchema(const std::string& name, const std::function<Json()>& build);
  // Adds operation `method` at `path`. Throws std::logic_error for a duplicate operation id or a
  // second operation on the same path and method.
  void AddOperation(const std::string& path, const std::string& method,
                    const std::string& operation_id, Json operation);
  // The schemas of components, for validation (a copy).
  Json Schemas() const;
  // Gives the path item at `path` the one server `url` (for paths outside the server URL).
  void SetPathServer(const std::string& path, const std::string& url);
  // Sets member `key` (an extension, "x-...") of the operation with that id; false when no
  // operation has that id.
  bool SetOperationMember(const std::string& operation_id, const std::string& key, Json value);

  void AddAPI(std::shared_ptr<RestAPI> api);
  std::vector<std::shared_ptr<RestAPI>> APIs() const;

 private:
  mutable std::shared_mutex mu_;
  Json doc_;                                    // guarded by mu_
  std::vector<std::string> operation_ids_;      // guarded by mu_
  std::vector<std::shared_ptr<RestAPI>> apis_;  // guarded by mu_, registration order
};

// The framework configuration that every group's API gets a copy of; the document is shared.
struct RestConfig {
  std::string openapi_version = "3.1.0";
  std::string title = "Dovretan API";
  std::string version = "0.1.0";
  std::string server_url = "/api/v1";
  std::string server_description = "Dovretan API v1";
  std::shared_ptr<OpenAPIDocument> document;
};

// The server's configuration with a fresh shared document holding info, servers, the
// "bearerAuth" security scheme and the default security requirement.
RestConfig NewRestConfig();

// The REST API of one handler group: its router sub-tree and the shared configuration. The
// document's registry owns the API, so the API only refers to the document (no ownership cycle).
class RestAPI {
 public:
  RestAPI(std::shared_ptr<Router> router, RestConfig config)
      : router_(std::move(router)), document_(config.document.get()), config_(std::move(config)) {
    config_.document.reset();
  }
  Router& router() const { return *router_; }
  // The settings of the configuration (its document member is empty; see document()).
  const RestConfig& config() const { return config_; }
  // The shared document (owned by the configuration's holders).
  OpenAPIDocument& document() const { return *document_; }
  // The document path of an operation registered at `path` on this API's router: the full
  // pattern with the server URL ("/api/v1") taken off.
  std::string DocumentPath(std::string_view path) const;
  // Where an operation registered at `path` appears in the document. Inside the server URL:
  // DocumentPath and no server of its own. Outside it ("/api/docs/openapi.json" beside
  // "/api/v1"): the path below the segments both share ("/docs/openapi.json") and, as the path
  // item's server, those segments ("/api"; "/" when they share none).
  struct Location {
    std::string path;
    std::string server;  // "" inside the server URL
  };
  Location Locate(std::string_view path) const;

 private:
  std::shared_ptr<Router> router_;
  OpenAPIDocument* document_;
  RestConfig config_;
};

// Creates the REST API of one handler group on router and appends it to the registry of the
// configuration's document.
std::shared_ptr<RestAPI> RegisterGroupAPI(std::shared_ptr<Router> router, const RestConfig& config);

// The merged document of every registered API (see MergeOpenAPIDocuments), as compact JSON with
// ascending keys. Throws std::runtime_error when no API is registered.
std::string CollectMergedOpenAPI(const RestConfig& config);
// Merges documents: the first is the base; later ones add or replace path entries (method by
// method) and schemas. A later document that is not an object is skipped.
Json MergeOpenAPIDocuments(const std::vector<Json>& documents);

// Writes the merged document to the file named by DOVRETAN_OPENAPI_DUMP (when set), logging
// "openapi spec written", "openapi dump: merge failed" or "openapi dump: write failed". Never
// throws.
void DumpOpenAPI(const RestConfig& config);

// ---------------------------------------------------------------------------------------------
// Schemas from field tables

namespace rest_detail {

using models::codec::IsOptional;
using models::codec::IsVector;

std::string Demangle(const char* mangled);

template <class T>
std::string SchemaName() {
  if constexpr (requires { models::Schema<T>::kName; }) {
    return std::string(models::Schema<T>::kName);
  } else {
    return Demangle(typeid(T).name());
  }
}

Json NullableOf(Json schema);
Json DollarSchemaProperty();

template <class T>
Json SchemaOf(OpenAPIDocument& doc);

template <class R>
Json RecordSchema(OpenAPIDocument& doc) {
  Json props = Json::object();
  Json required = Json::array();
  props["$schema"] = DollarSchemaProperty();
  models::ForEachField<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    Json s = SchemaOf<M>(doc);
    const bool optional =
        f.Has(models::kOmitEmpty) || f.Has(models::kOmitEmptyInJson) || IsOptional<M>::value;
    props[std::string(f.key)] = std::move(s);
    if (!optional) required.push_back(std::string(f.key));
  });
  Json out = {{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
  if (!required.empty()) out["required"] = required;
  return out;
}

template <class T>
Json SchemaOf(OpenAPIDocument& doc) {
  if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    Json s = {{"type", "integer"}, {"format", sizeof(T) <= 4 ? "int32" : "int64"}};
    if constexpr (sizeof(T) <= 4) {
      s["minimum"] = std::numeric_limits<T>::min();
      s["maximum"] = std::numeric_limits<T>::max();
    }
    return s;
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::is_same_v<T, Time>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<T, ObjectID>) {
    return {{"type", "string"}, {"pattern", "^[0-9a-f]{24}$"}};
  } else if constexpr (std::is_same_v<T, models::Map>) {
    return NullableOf({{"type", "object"}, {"additionalProperties", true}});
  } else if constexpr (std::is_same_v<T, models::TextMap>) {
    return NullableOf({{"type", "object"}, {"additionalProperties", {{"type", "string"}}}});
  } else if constexpr (IsOptional<T>::value) {
    return NullableOf(SchemaOf<typename T::value_type>(doc));
  } else if constexpr (IsVector<T>::value) {
    return NullableOf({{"type", "array"}, {"items", SchemaOf<typename T::value_type>(doc)}});
  } else {
    static_assert(models::Record<T>, "type has no schema mapping");
    return {{"$ref", doc.AddSchema(SchemaName<T>(), [&doc] { return RecordSchema<T>(doc); })}};
  }
}

template <class T>
Json ParamJson(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? Json(*v) : Json(nullptr);
  } else {
    return Json(v);
  }
}

// A parameter's text converted to the member type; false (with a detail) when it does not parse.
bool ParseParamText(std::string_view text, std::string& out, std::string& problem);
bool ParseParamText(std::string_view text, bool& out, std::string& problem);
bool ParseParamText(std::string_view text, int32_t& out, std::string& problem);
bool ParseParamText(std::string_view text, int64_t& out, std::string& problem);
bool ParseParamText(std::string_view text, double& out, std::string& problem);
template <class T>
bool ParseParamText(std::string_view text, std::optional<T>& out, std::string& problem) {
  T v{};
  if (!ParseParamText(text, v, problem)) return false;
  out = std::move(v);
  return true;
}

// Query value of `name` (decoded), or nullopt when absent. Throws the 400 AppError "malformed
// query string" for a query that is not valid (bad percent-encoding).
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);
// Every value of `name` (decoded), in query order; repeated and empty values included. Throws
// as QueryValue.
std::vector<std::string> QueryValues(std::string_view raw_query, std::string_view name);

// Validates value against schema (refs resolved in schemas), appending problems.
void Validate(const Json& value, const Json& schema, const Json& schemas, const std::string& at,
              std::vector<ErrorDetail>& out);
// True when the JSON text nests deeper than max_depth (checked before parsing).
bool NestedTooDeeply(std::string_view text, size_t max_depth);

// Everything an operation fixed at registration.
struct Compiled {
  std::string operation_id;
  int status = 200;
  size_t body_limit = 0;
  Json body_schema;                // null: no body
  Json schemas;                    // components.schemas snapshot for $ref resolution
  std::string output_schema_name;  // "" when the output has no named schema
};

// Runs the steps before the handler: size, nesting, syntax, validation. Returns the parsed body
// (null when the operation takes none). Throws AppError.
Json PrepareBody(const Request& req, const Compiled& op);
// Writes a successful answer with the decoration of a named output schema.
void WriteOutput(const Request& req, Response& res, const Compiled& op, OrderedJson body);
std::string SchemaURL(const Request& req, const std::string& name);
// Answers err (AppError or other exception) on res.
void WriteFailure(Response& res, std::exception_ptr err);

inline constexpr size_t kDefaultBodyLimit = 1 << 20;
inline constexpr size_t kMaxJsonDepth = 64;

}  // namespace rest_detail

// ---------------------------------------------------------------------------------------------
// Registration

struct Operation {
  http::verb method = http::verb::get;
  std::string path;  // relative to the API's router
  std::string operation_id;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  int status = 200;  // the answer's status on success
  // Security requirement names; nullopt gives the server's one requirement ("bearerAuth"), an
  // empty list marks the operation public.
  std::optional<std::vector<std::string>> security;
  size_t body_limit = 0;      // 0: 1 MiB
  std::vector<Guard> guards;  // guards of this operation alone
  // The media types of the answer (RawBody outputs); empty: "application/json".
  std::vector<std::string> content_types;
};

// Registers a typed operation. Throws std::logic_error for a duplicate operation id, path and
// method, or a malformed path.
template <class In, class Out>
void Register(RestAPI& api, Operation op, std::function<Out(Request&, In&)> handler) {
  using namespace rest_detail;
  OpenAPIDocument& doc = api.document();
  Json operation = {{"operationId", op.operation_id}};
  if (!op.summary.empty()) operation["summary"] = op.summary;
  if (!op.description.empty()) operation["description"] = op.description;
  if (!op.tags.empty()) operation["tags"] = op.tags;
  {
    Json sec = Json::array();
    for (const auto& name : op.security.value_or(std::vector<std::string>{"bearerAuth"})) {
      sec.push_back({{name, Json::array()}});
    }
    operation["security"] = sec;
  }

  auto compiled = std::make_shared<Compiled>();
  compiled->operation_id = op.operation_id;
  compiled->status = op.status;
  compiled->body_limit = op.body_limit ? op.body_limit : kDefaultBodyLimit;

  // Parameters.
  Json params = Json::array();
  if constexpr (requires { InputParams<In>::kParams; }) {
    std::apply(
        [&](const auto&... p) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(std::declval<In>().*(p.member))>;
                Json s = SchemaOf<M>(doc);
                if (!p.default_text.empty()) {
                  M v{};
                  std::string problem;
                  if (ParseParamText(p.default_text, v, problem)) s["default"] = ParamJson(v);
                }
                const char* where = p.in == ParamIn::kPath    ? "path"
                                    : p.in == ParamIn::kQuery ? "query"
                                                              : "header";
                params.push_back({{"name", std::string(p.name)},
                                  {"in", where},
                                  {"required", p.required},
                                  {"schema", s}});
              }(),
              ...);
        },
        InputParams<In>::kParams);
  }
  if (!params.empty()) operation["parameters"] = params;

  // Body.
  if constexpr (requires(In in) { in.body; }) {
    using B = decltype(std::declval<In>().body);
    compiled->body_schema = SchemaOf<B>(doc);
    operation["requestBody"] = {
        {"required", true},
        {"content", {{"application/json", {{"schema", compiled->body_schema}}}}}};
  }

  // Output.
  Json response = {
      {"description", std::string(http::obsolete_reason(static_cast<http::status>(op.status)))}};
  if constexpr (!std::is_same_v<Out, NoContent>) {
    if constexpr (models::Record<Out>) {
      compiled->output_schema_name = SchemaName<Out>();
      Json s = SchemaOf<Out>(doc);
      response["content"] = {{"application/json", {{"schema", s}}}};
      response["headers"] = {{"Link",
                              {{"description", "The address of this body's JSON schema"},
                               {"schema", {{"type", "string"}}}}}};
    } else if constexpr (std::is_same_v<Out, RawBody>) {
      Json content = Json::object();
      for (const auto& type : op.content_types) content[type] = {{"schema", Json::object()}};
      if (content.empty()) content["application/json"] = {{"schema", Json::object()}};
      response["content"] = std::move(content);
    } else {
      response["content"] = {{"application/json", {{"schema", Json::object()}}}};
    }
  }
  const std::string error_ref = doc.AddSchema("ErrorModel", [] {
    return Json{
        {"type", "object"},
        {"properties", {{"success", {{"type", "boolean"}}}, {"error", {{"type", "string"}}}}},
        {"required", {"success", "error"}}};
  });
  operation["responses"] = {
      {std::to_string(op.status), response},
      {"default",
       {{"description", "Error"},
        {"content", {{"application/json", {{"schema", {{"$ref", error_ref}}}}}}}}}};
  compiled->schemas = doc.Schemas();

  std::string method_name(http::to_string(op.method));
  for (auto& c : method_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const RestAPI::Location where = api.Locate(op.path);
  doc.AddOperation(where.path, method_name, op.operation_id, std::move(operation));
  if (!where.server.empty()) doc.SetPathServer(where.path, where.server);

  Handler h = [compiled, handler = std::move(handler)](Request& req, Response& res) {
    try {
      In in{};
      std::vector<ErrorDetail> problems;
      if constexpr (requires { InputParams<In>::kParams; }) {
        std::apply(
            [&](const auto&... p) {
              (
                  [&] {
                    std::optional<std::string> text;
                    std::string location;
                    if (p.in == ParamIn::kPath) {
                      text = std::string(req.Param(p.name));
                      location = "path." + std::string(p.name);
                    } else if (p.in == ParamIn::kQuery) {
                      text = QueryValue(req.raw_query, p.name);
                      location = "query." + std::string(p.name);
                    } else {
                      std::string_view v = req.Header(p.name);
                      if (!v.empty()) text = std::string(v);
                      location = "header." + std::string(p.name);
                    }
                    if (!text && !p.default_text.empty()) text = std::string(p.default_text);
                    if (!text) {
                      if (p.required) {
                        problems.push_back({"required parameter is missing", location, {}});
                      }
                      return;
                    }
                    std::string problem;
                    if (!ParseParamText(*text, in.*(p.member), problem)) {
                      problems.push_back({problem, location, Json(*text)});
                    }
                  }(),
                  ...);
            },
            InputParams<In>::kParams);
      }
      Json body = PrepareBody(req, *compiled);
      if (!compiled->body_schema.is_null()) {
        Validate(body, compiled->body_schema, compiled->schemas, "body", problems);
      }
      if (!problems.empty()) {
        std::vector<std::string> texts;
        for (const auto& p : problems) texts.push_back(p.Text());
        throw NewError(422, "validation failed", texts);
      }
      if constexpr (requires(In i) { i.body; }) {
        try {
          models::codec::Decode(body, in.body, "");
        } catch (const std::exception& e) {
          throw NewError(422, "validation failed", {e.what()});
        }
      }
      if constexpr (std::is_same_v<Out, NoContent>) {
        handler(req, in);
        res.result(static_cast<unsigned>(compiled->status));
      } else if constexpr (std::is_same_v<Out, RawBody>) {
        RawBody out = handler(req, in);
        res.result(static_cast<unsigned>(compiled->status));
        res.set(http::field::content_type, out.content_type);
        res.body() = std::move(out.text);
      } else if constexpr (std::is_same_v<Out, RawJson>) {
        RawJson out = handler(req, in);
        res.result(static_cast<unsigned>(compiled->status));
        res.set(http::field::content_type, "application/json");
        res.body() = std::move(out.text);
      } else {
        Out out = handler(req, in);
        if constexpr (models::Record<Out>) {
          WriteOutput(req, res, *compiled, models::codec::Encode<OrderedJson>(out));
        } else {
          WriteOutput(req, res, *compiled, OrderedJson(out));
        }
      }
    } catch (...) {
      WriteFailure(res, std::current_exception());
    }
  };
  api.router().Handle(op.method, op.path, std::move(h),
                      {.operation_id = op.operation_id,
                       .guards = std::move(op.guards),
                       .body_limit = compiled->body_limit});
}

}  // namespace dovretan::api
