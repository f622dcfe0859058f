/*
 * Describes REST operations as an OpenAPI document and carries requests and answers between HTTP
 * and JSON. RegisterGroupAPI records each RestAPI in a shared OpenAPIDocument, whose methods lock
 * mu_ around its members; DumpOpenAPI merges the documents of the recorded APIs and writes them to
 * a file. For a request, PrepareBody yields parsed JSON, Validate checks a value against a schema
 * and gathers ErrorDetail entries, and WriteOutput or WriteFailure fills the response. PrepareBody
 * and the query readers throw AppError, which WriteFailure can turn into an answer.
 */
#include "server/internal/api/rest.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse_query.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "common/time.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api {

// Joins the message and the non-empty details with ": ", so "malformed JSON" and {"nesting"} give
// "malformed JSON: nesting". With an empty message the first detail starts the text.
AppError NewError(int status, std::string_view message, const std::vector<std::string>& details) {
  std::string text;
  if (details.empty()) return AppError(status, std::string(message));
  if (!message.empty()) text = std::string(message);
  for (const auto& d : details) {
    if (d.empty()) continue;
    if (!text.empty()) text += ": ";
    text += d;
  }
  return AppError(status, std::move(text));
}

void WriteAppError(Response& res, const AppError& err) {
  respond::Json body = {{"success", false}, {"error", err.Error()}};
  if (!err.Code().empty()) body["code"] = err.Code();
  res.result(static_cast<unsigned>(err.GetStatus()));
  res.set(http::field::content_type, "application/json");
  res.body() = respond::EncodeJSON(body) + "\n";
}

std::string ErrorDetail::Text() const {
  if (location.empty() && !value) return message;
  if (!value) return message + " (" + location + ")";
  std::string v = value->is_string() ? value->get<std::string>() : value->dump();
  // 77 bytes plus the three dots keep the shown value at 80, so a large body is not echoed back in
  // an error.
  if (v.size() > 80) v = v.substr(0, 77) + "...";
  return message + " (" + location + ": " + v + ")";
}

// ---------------------------------------------------------------------------------------------

OpenAPIDocument::OpenAPIDocument(Json base) : doc_(std::move(base)) {}

Json OpenAPIDocument::Snapshot() const {
  std::shared_lock lock(mu_);
  return doc_;
}

std::string OpenAPIDocument::Render() const {
  std::shared_lock lock(mu_);
  return doc_.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Registers a schema once per name and returns its reference; build is not called if the name is
// taken, so two types under one name share the first schema.
std::string OpenAPIDocument::AddSchema(const std::string& name,
                                       const std::function<Json()>& build) {
  const std::string ref = "#/components/schemas/" + name;
  {
    std::unique_lock lock(mu_);
    Json& schemas = doc_["components"]["schemas"];
    if (schemas.contains(name)) return ref;
    schemas[name] = Json::object();  // placeholder: a record that refers to itself stops here
  }
  // Runs without the lock, because build may call AddSchema for nested records and one thread must
  // not lock mu_ twice. Until it returns, readers can see the empty placeholder.
  Json schema = build();  // may add nested schemas
  std::unique_lock lock(mu_);
  doc_["components"]["schemas"][name] = std::move(schema);
  return ref;
}

void OpenAPIDocument::AddOperation(const std::string& path, const std::string& method,
                                   const std::string& operation_id, Json operation) {
  // Both duplicate checks come before the operation is stored, so a throw leaves the existing
  // operation and the id list unchanged. An empty id is neither checked nor recorded.
  std::unique_lock lock(mu_);
  if (!operation_id.empty()) {
    for (const auto& id : operation_ids_) {
      if (id == operation_id) {
        throw std::logic_error("openapi: duplicate operation id \"" + operation_id + "\"");
      }
    }
  }
  Json& entry = doc_["paths"][path];
  if (entry.contains(method)) {
    throw std::logic_error("openapi: duplicate operation " + method + " " + path);
  }
  entry[method] = std::move(operation);
  if (!operation_id.empty()) operation_ids_.push_back(operation_id);
}

void OpenAPIDocument::SetPathServer(const std::string& path, const std::string& url) {
  std::unique_lock lock(mu_);
  doc_["paths"][path]["servers"] = Json::array({Json{{"url", url}}});
}

bool OpenAPIDocument::SetOperationMember(const std::string& operation_id, const std::string& key,
                                         Json value) {
  std::unique_lock lock(mu_);
  auto paths = doc_.find("paths");
  if (paths == doc_.end()) return false;
  for (auto& [path, methods] : paths->items()) {
    for (auto& [method, operation] : methods.items()) {
      // A path entry also holds non-operations, such as the servers array from SetPathServer, and
      // is_object passes over them.
      if (operation.is_object() && operation.value("operationId", "") == operation_id) {
        operation[key] = std::move(value);
        return true;
      }
    }
  }
  return false;
}

Json OpenAPIDocument::Schemas() const {
  std::shared_lock lock(mu_);
  auto it = doc_.find("components");
  if (it == doc_.end() || !it->contains("schemas")) return Json::object();
  return (*it)["schemas"];
}

void OpenAPIDocument::AddAPI(std::shared_ptr<RestAPI> api) {
  std::unique_lock lock(mu_);
  apis_.push_back(std::move(api));
}

std::vector<std::shared_ptr<RestAPI>> OpenAPIDocument::APIs() const {
  std::shared_lock lock(mu_);
  return apis_;
}

// The document is filled from the defaults in cfg at this moment, so changing the title, version
// or server in the returned config does not alter it.
RestConfig NewRestConfig() {
  RestConfig cfg;
  cfg.document = std::make_shared<OpenAPIDocument>();
  Json base = {
      {"openapi", cfg.openapi_version},
      {"info", {{"title", cfg.title}, {"version", cfg.version}}},
      {"servers", {{{"url", cfg.server_url}, {"description", cfg.server_description}}}},
      {"paths", Json::object()},
      {"components",
       {{"schemas", Json::object()},
        {"securitySchemes",
         {{"bearerAuth",
           {{"type", "http"},
            {"scheme", "bearer"},
            {"description",
             "Service-account API token. Send as `Authorization: Bearer "
             "dvsat_\xe2\x80\xa6`."}}}}}}},
      {"security", {{{"bearerAuth", Json::array()}}}},
  };
  base["components"]["schemas"]["ErrorModel"] = {
      {"type", "object"},
      {"properties", {{"success", {{"type", "boolean"}}}, {"error", {{"type", "string"}}}}},
      {"required", {"success", "error"}}};
  cfg.document = std::make_shared<OpenAPIDocument>(std::move(base));
  return cfg;
}

// The router's prefix and path joined by one slash, without a trailing one.
static std::string JoinedPath(std::string full, std::string_view path) {
  // Prefix "/api/" and path "/items/" give "/api/items"; an empty path gives "/api", and two empty
  // parts give "/", which the size check keeps.
  if (!full.empty() && full.back() == '/') full.pop_back();
  if (path.empty() || path.front() != '/') full += '/';
  full.append(path);
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

// The path as it stands in the document, relative to config_.server_url, since clients put the
// server URL in front. A path outside that server is returned in full.
std::string RestAPI::DocumentPath(std::string_view path) const {
  std::string full = JoinedPath(router_->FullPrefix(), path);
  const std::string& server = config_.server_url;
  // The character after the prefix must be a slash: server "/api/v1" is cut from "/api/v1/items"
  // but not from "/api/v10/items".
  if (full.rfind(server, 0) == 0 && (full.size() == server.size() || full[server.size()] == '/')) {
    full = full.substr(server.size());
    if (full.empty()) full = "/";
  }
  return full;
}

// Pairs a document path with the server it needs; an empty server means the document's own one
// fits. With server "/api/v1", "/api/health" shares only "/api" and becomes "/health" under
// "/api".
RestAPI::Location RestAPI::Locate(std::string_view path) const {
  std::string full = JoinedPath(router_->FullPrefix(), path);
  const std::string& server = config_.server_url;
  if (full.rfind(server, 0) == 0 && (full.size() == server.size() || full[server.size()] == '/')) {
    return {DocumentPath(path), ""};
  }
  // The longest "/segment..." prefix that ends at a segment boundary in both.
  size_t shared = 0;
  for (size_t i = 1; i <= full.size() && i <= server.size(); ++i) {
    if (full[i - 1] != server[i - 1]) break;
    const bool full_end = i == full.size() || full[i] == '/';
    const bool server_end = i == server.size() || server[i] == '/';
    if (full_end && server_end) shared = i;
  }
  if (shared == 0) return {full, "/"};
  std::string rest = full.substr(shared);
  return {rest.empty() ? "/" : rest, full.substr(0, shared)};
}

std::shared_ptr<RestAPI> RegisterGroupAPI(std::shared_ptr<Router> router,
                                          const RestConfig& config) {
  auto api = std::make_shared<RestAPI>(std::move(router), config);
  config.document->AddAPI(api);
  return api;
}

// Folds the documents into a copy of the first, whose info, servers and security stay. Where a
// method of a path or a schema name occurs twice, the later document wins.
Json MergeOpenAPIDocuments(const std::vector<Json>& documents) {
  if (documents.empty()) throw std::runtime_error("no REST API is registered");
  Json base = documents.front();
  if (!base.is_object()) throw std::runtime_error("openapi: document is not an object");
  // operator[] adds a missing member as null, so these lines both create absent sections and
  // replace ones of the wrong type; the loops below rely on objects.
  if (!base["paths"].is_object()) base["paths"] = Json::object();
  if (!base["components"].is_object()) base["components"] = Json::object();
  if (!base["components"]["schemas"].is_object()) base["components"]["schemas"] = Json::object();
  for (size_t i = 1; i < documents.size(); ++i) {
    const Json& doc = documents[i];
    if (!doc.is_object()) continue;
    if (auto paths = doc.find("paths"); paths != doc.end() && paths->is_object()) {
      for (auto it = paths->begin(); it != paths->end(); ++it) {
        Json& entry = base["paths"][it.key()];
        if (entry.is_null()) {
          entry = it.value();
        } else if (entry.is_object() && it.value().is_object()) {
          for (auto m = it.value().begin(); m != it.value().end(); ++m) entry[m.key()] = m.value();
        }
      }
    }
    if (auto comp = doc.find("components"); comp != doc.end() && comp->is_object()) {
      if (auto schemas = comp->find("schemas"); schemas != comp->end() && schemas->is_object()) {
        for (auto it = schemas->begin(); it != schemas->end(); ++it) {
          base["components"]["schemas"][it.key()] = it.value();
        }
      }
    }
  }
  return base;
}

std::string CollectMergedOpenAPI(const RestConfig& config) {
  const auto apis = config.document->APIs();
  if (apis.empty()) throw std::runtime_error("no REST API is registered");
  std::vector<Json> docs;
  for (const auto& api : apis) docs.push_back(api->document().Snapshot());
  return MergeOpenAPIDocuments(docs).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Does nothing unless DOVRETAN_OPENAPI_DUMP names a file. A failed merge or write is logged and
// not thrown, so it does not stop the caller.
void DumpOpenAPI(const RestConfig& config) {
  const char* path = std::getenv("DOVRETAN_OPENAPI_DUMP");
  if (path == nullptr || *path == '\0') return;
  std::string text;
  try {
    text = CollectMergedOpenAPI(config);
  } catch (const std::exception& e) {
    logging::Error("openapi dump: merge failed", {{"err", e.what()}});
    return;
  }
  std::FILE* f = std::fopen(path, "wb");
  bool ok = f != nullptr;
  std::string err = ok ? "" : std::strerror(errno);
  if (ok && std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    ok = false;
    err = std::strerror(errno);
  }
  // Buffered bytes may be written only on closing, so a failed fclose counts as a failed write.
  // The file is closed after a write error too, and testing ok keeps the first error text.
  if (f != nullptr && std::fclose(f) != 0 && ok) {
    ok = false;
    err = std::strerror(errno);
  }
  if (ok && ::chmod(path, 0644) != 0) {
    ok = false;
    err = std::strerror(errno);
  }
  if (!ok) {
    logging::Error("openapi dump: write failed",
                   {{"err", "open " + std::string(path) + ": " + err}, {"path", path}});
    return;
  }
  logging::Info("openapi spec written", {{"path", path}, {"bytes", text.size()}});
}

// ---------------------------------------------------------------------------------------------

namespace rest_detail {

// Makes a schema name from a mangled type name by keeping only letters, digits and underscores. A
// plain type loses its namespace, so "api::Item" gives "Item"; a template keeps it, so
// "api::Page<api::Item>" gives "apiPageapiItem".
std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && out != nullptr ? out : mangled;
  std::free(out);
  if (name.find('<') == std::string::npos) {
    const size_t colon = name.rfind("::");
    if (colon != std::string::npos) name = name.substr(colon + 2);
  }
  std::string clean;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') clean += c;
  }
  return clean;
}

// A $ref is wrapped in anyOf, with the real schema first, because Validate reads nothing beside a
// $ref and reports the errors of the first branch. A plain type such as "string" becomes
// ["string","null"].
Json NullableOf(Json schema) {
  if (schema.contains("$ref")) return Json{{"anyOf", {schema, {{"type", "null"}}}}};
  if (schema.contains("type") && schema["type"].is_string()) {
    schema["type"] = Json::array({schema["type"], "null"});
  }
  return schema;
}

Json DollarSchemaProperty() {
  return {{"type", "string"},
          {"format", "uri"},
          {"readOnly", true},
          {"description", "A URL to the JSON Schema for this object."}};
}

bool ParseParamText(std::string_view text, std::string& out, std::string&) {
  out = std::string(text);
  return true;
}

bool ParseParamText(std::string_view text, bool& out, std::string& problem) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    problem = "invalid boolean";
    return false;
  }
  return true;
}

template <class I>
static bool ParseInt(std::string_view text, I& out, std::string& problem) {
  I v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so p must reach the end: "12x" fails. A
  // leading plus sign or space fails too, and out is left untouched.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    problem = "invalid integer";
    return false;
  }
  out = v;
  return true;
}

// The target type sets the range: 3000000000 fails here and passes as int64_t.
bool ParseParamText(std::string_view text, int32_t& out, std::string& problem) {
  return ParseInt(text, out, problem);
}
bool ParseParamText(std::string_view text, int64_t& out, std::string& problem) {
  return ParseInt(text, out, problem);
}
bool ParseParamText(std::string_view text, double& out, std::string& problem) {
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // end must reach the end of the text, which also catches an embedded NUL. errno catches
  // overflow, and isfinite rejects "inf" and "nan", which strtod accepts.
  if (s.empty() || end != s.c_str() + s.size() || errno != 0 || !std::isfinite(v)) {
    problem = "invalid number";
    return false;
  }
  out = v;
  return true;
}

// The first parameter with the name wins. A name without "=" gives an empty string, unlike an
// absent one, which gives nullopt; a malformed query throws 400 even if the name is not in it.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  if (raw_query.empty()) return std::nullopt;
  auto params = boost::urls::parse_query(raw_query);
  if (!params) throw NewError(400, "malformed query string");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const auto& p : *params) {
    if (p.key.decode(opts) == name) return p.has_value ? p.value.decode(opts) : std::string();
  }
  return std::nullopt;
}

std::vector<std::string> QueryValues(std::string_view raw_query, std::string_view name) {
  std::vector<std::string> out;
  if (raw_query.empty()) return out;
  auto params = boost::urls::parse_query(raw_query);
  if (!params) throw NewError(400, "malformed query string");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const auto& p : *params) {
    if (p.key.decode(opts) == name) out.push_back(p.has_value ? p.value.decode(opts) : "");
  }
  return out;
}

namespace {

std::string TypeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      // 3.0 is reported as "integer-valued" so that TypeMatches can accept it for both number and
      // integer; 3.5 passes only as number.
      return v.get<double>() == std::trunc(v.get<double>()) ? "integer-valued" : "number";
    default:
      return "unknown";
  }
}

bool TypeMatches(const Json& v, const std::string& type) {
  const std::string t = TypeOf(v);
  if (type == "number") return t == "integer" || t == "number" || t == "integer-valued";
  if (type == "integer") return t == "integer" || t == "integer-valued";
  return t == type;
}

// Compiles each pattern once. The entries are not removed and live behind unique_ptr, so the
// returned reference stays valid after the lock is released.
const RE2& Pattern(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>> cache;
  std::lock_guard lock(mu);
  auto& re = cache[pattern];
  if (!re) re = std::make_unique<RE2>(pattern);
  return *re;
}

}  // namespace

// Walks value and schema together and appends mismatches to out instead of stopping at the first.
// at grows with the descent, so "body" becomes "body.items[2].name". $ref and anyOf take over
// completely: other members beside them are not read.
void Validate(const Json& value, const Json& schema, const Json& schemas, const std::string& at,
              std::vector<ErrorDetail>& out) {
  if (auto ref = schema.find("$ref"); ref != schema.end()) {
    const std::string name = ref->get<std::string>().substr(sizeof("#/components/schemas/") - 1);
    auto it = schemas.find(name);
    if (it != schemas.end()) Validate(value, *it, schemas, at, out);
    return;
  }
  if (auto any = schema.find("anyOf"); any != schema.end()) {
    std::vector<ErrorDetail> first;
    for (size_t i = 0; i < any->size(); ++i) {
      std::vector<ErrorDetail> errs;
      Validate(value, (*any)[i], schemas, at, errs);
      if (errs.empty()) return;
      // Only the first branch's errors are reported. NullableOf puts the real schema there, so the
      // message speaks of it rather than of null.
      if (i == 0) first = std::move(errs);
    }
    out.insert(out.end(), first.begin(), first.end());
    return;
  }
  if (auto type = schema.find("type"); type != schema.end()) {
    bool ok = false;
    std::string want;
    if (type->is_string()) {
      want = type->get<std::string>();
      ok = TypeMatches(value, want);
    } else {
      for (const auto& t : *type) {
        if (TypeMatches(value, t.get<std::string>())) ok = true;
        if (t != "null") want = t.get<std::string>();
      }
    }
    if (!ok) {
      out.push_back({"expected " + want, at, value});
      return;
    }
  }
  if (value.is_number()) {
    if (auto min = schema.find("minimum"); min != schema.end() && value < *min) {
      out.push_back({"expected number >= " + min->dump(), at, value});
    }
    if (auto max = schema.find("maximum"); max != schema.end() && value > *max) {
      out.push_back({"expected number <= " + max->dump(), at, value});
    }
    if (value.is_number_float() && schema.value("type", Json()) == "integer") {
      // an integer written with a fraction part of zero, e.g. 3.0, is accepted
    }
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (schema.value("format", "") == "date-time" && !Time::TryParseRFC3339(s)) {
      out.push_back({"expected string to be RFC 3339 date-time", at, value});
    }
    // PartialMatch finds the pattern anywhere in the text, so a pattern that must cover the whole
    // string needs its own anchors.
    if (auto pattern = schema.find("pattern"); pattern != schema.end()) {
      const std::string p = pattern->get<std::string>();
      // The object-id fields accept "" as "no id".
      if (!s.empty() && !RE2::PartialMatch(s, Pattern(p))) {
        out.push_back({"expected string to match pattern " + p, at, value});
      }
    }
  }
  if (value.is_object()) {
    const Json props = schema.value("properties", Json::object());
    if (auto req = schema.find("required"); req != schema.end()) {
      for (const auto& name : *req) {
        if (!value.contains(name.get<std::string>())) {
          out.push_back(
              {"expected required property " + name.get<std::string>() + " to be present", at, {}});
        }
      }
    }
    // Properties not named in the schema are ignored if additionalProperties is absent or true,
    // reported if it is false, and checked against it if it is a schema.
    const auto additional = schema.find("additionalProperties");
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string where = at + "." + it.key();
      if (auto p = props.find(it.key()); p != props.end()) {
        Validate(it.value(), *p, schemas, where, out);
      } else if (additional != schema.end()) {
        if (additional->is_boolean()) {
          if (!additional->get<bool>()) out.push_back({"unexpected property", where, {}});
        } else {
          Validate(it.value(), *additional, schemas, where, out);
        }
      }
    }
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < value.size(); ++i) {
        Validate(value[i], *items, schemas, at + "[" + std::to_string(i) + "]", out);
      }
    }
  }
}

// Counts open brackets in the raw text, so deep input is refused before the parser builds a tree.
// With max_depth 2, "[[1]]" passes and "[[[" returns true at the third bracket.
bool NestedTooDeeply(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// An operation without a body schema gives null and leaves the body unread. Otherwise the checks
// run before the parser: size, blank text, then nesting; a body of exactly body_limit bytes
// passes.
Json PrepareBody(const Request& req, const Compiled& op) {
  if (op.body_schema.is_null()) return nullptr;
  const std::string& text = req.msg.body();
  if (text.size() > op.body_limit) throw NewError(413, "request body is too large");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw NewError(400, "request body is required");
  }
  if (NestedTooDeeply(text, kMaxJsonDepth)) {
    throw NewError(400, "malformed JSON", {"nesting deeper than 64 levels"});
  }
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    throw NewError(400, "malformed JSON", {e.what()});
  }
}

// Builds the absolute URL of a schema from the Host header, with https except for a local host
// without TLS, where http is used.
std::string SchemaURL(const Request& req, const std::string& name) {
  std::string host(req.Header("Host"));
  if (host.empty()) host = "localhost";
  std::string scheme = "https";
  if (!req.tls && (host.rfind("localhost", 0) == 0 || host.rfind("127.0.0.1", 0) == 0)) {
    scheme = "http";
  }
  // The host comes from the client: keep only characters that belong in an authority.
  std::string clean;
  // Dropping slashes also keeps the first slash after "://" the start of the path, which
  // WriteOutput relies on for its Link header.
  for (char c : host) {
    if (std::isalnum(static_cast<unsigned char>(c)) ||
        std::string_view(".-:[]_").find(c) != std::string_view::npos) {
      clean += c;
    }
  }
  return scheme + "://" + clean + "/api/v1/" + name + ".json";
}

void WriteOutput(const Request& req, Response& res, const Compiled& op, OrderedJson body) {
  res.result(static_cast<unsigned>(op.status));
  res.set(http::field::content_type, "application/json");
  if (!op.output_schema_name.empty() && body.is_object()) {
    const std::string url = SchemaURL(req, op.output_schema_name);
    OrderedJson decorated = OrderedJson::object();
    decorated["$schema"] = url;
    for (auto it = body.begin(); it != body.end(); ++it) {
      // A $schema in the body is dropped in favour of the one set above; the other members keep
      // their order.
      if (it.key() != "$schema") decorated[it.key()] = std::move(it.value());
    }
    body = std::move(decorated);
    // Skips past "://" to the first slash of the path, so the link is relative to the host, as in
    // "</api/v1/Item.json>".
    const size_t path_at = url.find('/', url.find("://") + 3);
    res.set(http::field::link, "<" + url.substr(path_at) + ">; rel=\"describedBy\"");
  }
  res.body() = respond::EncodeJSON(body) + "\n";
}

// Must be given a non-null exception_ptr. An AppError keeps its own status and text, while another
// std::exception is logged and answered with a general 500.
void WriteFailure(Response& res, std::exception_ptr err) {
  try {
    std::rethrow_exception(err);
  } catch (const AppError& e) {
    // Starts from an empty response, so headers and body from a half-finished operation are gone;
    // the status ok is overwritten by WriteAppError.
    res = Response(http::status::ok, res.version());
    WriteAppError(res, e);
  } catch (const std::exception& e) {
    logging::Error("REST operation failed", {{"error", e.what()}});
    res = Response(http::status::ok, res.version());
    WriteAppError(res, NewError(500, "unexpected error occurred"));
  }
}

}  // namespace rest_detail
}  // namespace dovretan::api
