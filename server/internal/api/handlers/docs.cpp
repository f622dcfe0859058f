/*
 * Renders the merged OpenAPI document as JSON and YAML text and registers the routes that answer
 * them, along with an HTML page and its embedded assets. RegisterOperations and AssetRoutes do the
 * setup; the first request for either text enters RenderOnce, which merges, parses, dumps and then
 * converts the parsed value through JSONToYAML. The results land in json_, yaml_ and error_, and
 * an empty text is how the accessors recognise a failure. Page and assets bypass this and come
 * straight from the embedded file list.
 */
#include "server/internal/api/handlers/docs.h"

#include <yaml-cpp/yaml.h>

#include <span>

#include "common/embed.h"
#include "server/internal/logging/logging.h"

namespace dovretan::embed {
// The explorer page, its start script and the vendored viewer (cmake: dovretan_embed).
std::span<const File> api_explorer_files();
}  // namespace dovretan::embed

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;

constexpr std::string_view kPage = "web/api-explorer/index.html";

struct Asset {
  std::string_view name;  // below "/api/docs/assets/"
  std::string_view file;  // embedded name
  std::string_view type;
};
// AssetRoutes registers one exact route per entry, so a request path is never a lookup key:
// "swagger-ui.css" answers with the bytes embedded as
// "third_party/swagger-ui-dist/swagger-ui.css". A new asset needs an entry here and must be
// embedded under the same name.
constexpr Asset kAssets[] = {
    {"explorer.js", "web/api-explorer/explorer.js", "application/javascript; charset=utf-8"},
    {"swagger-ui-bundle.js", "third_party/swagger-ui-dist/swagger-ui-bundle.js",
     "application/javascript; charset=utf-8"},
    {"swagger-ui.css", "third_party/swagger-ui-dist/swagger-ui.css", "text/css; charset=utf-8"},
    {"LICENSE", "third_party/swagger-ui-dist/LICENSE", "text/plain; charset=utf-8"},
    {"NOTICE", "third_party/swagger-ui-dist/NOTICE", "text/plain; charset=utf-8"},
    {"swagger-ui-bundle.js.LICENSE.txt",
     "third_party/swagger-ui-dist/swagger-ui-bundle.js.LICENSE.txt", "text/plain; charset=utf-8"},
};

// An absent name and an embedded file without bytes both give an empty view; AssetRoutes treats
// either as missing.
std::string_view Embedded(std::string_view name) {
  for (const auto& f : embed::api_explorer_files()) {
    if (f.name == name) return f.data;
  }
  return {};
}

void Emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      if (v.empty()) {
        // Flow style applies to this one container only, so the enclosing mapping stays in block
        // form.
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Quoting keeps a response code such as "200" a text key; written plain it would read back
        // as an integer.
        out << YAML::Key << YAML::DoubleQuoted << it.key() << YAML::Value;
        Emit(out, it.value());
      }
      out << YAML::EndMap;
      return;
    case json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) Emit(out, item);
      out << YAML::EndSeq;
      return;
    case json::value_t::string:
      out << YAML::DoubleQuoted << v.get_ref<const std::string&>();
      return;
    case json::value_t::null:
      out << YAML::Null;
      return;
    case json::value_t::boolean:
      out << v.get<bool>();
      return;
    // The parser stores non-negative integers as unsigned, so values above the int64_t maximum
    // pass through here unchanged; negative ones take the next case.
    case json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      return;
    case json::value_t::number_integer:
      out << v.get<int64_t>();
      return;
    default:  // floating point (and the parser's internal kinds, never in a parsed value)
      out << v.get<double>();
      return;
  }
}

}  // namespace

std::string JSONToYAML(const json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  // 17 significant digits are enough to tell any two doubles apart; fewer could change a value on
  // reading back.
  out.SetDoublePrecision(17);
  Emit(out, value);
  // The emitter records a failure instead of throwing, so its state has to be checked before the
  // text is taken.
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

void DocsHandler::RenderOnce() {
  // Failures are caught inside the callable: an exception leaving it would keep once_ unset, and
  // the next request would merge again. Concurrent first callers wait here until the texts are
  // complete.
  std::call_once(once_, [this] {
    std::string merged;
    try {
      merged = CollectMergedOpenAPI(rest_);
    } catch (const std::exception& e) {
      // Both texts stay empty, so both accessors answer 500 with this message.
      error_ = e.what();
      logging::Error("api docs: merging the document failed", {{"err", error_}});
      return;
    }
    json doc;
    try {
      doc = json::parse(merged);
    } catch (const std::exception& e) {
      json_ = merged;  // the JSON form is then the merged text as it is
      error_ = std::string("json parse: ") + e.what();
      return;
    }
    // Invalid UTF-8 is replaced rather than thrown on, since a throw here would escape call_once.
    json_ = doc.dump(2, ' ', false, json::error_handler_t::replace);
    try {
      yaml_ = JSONToYAML(doc);
    } catch (const std::exception& e) {
      // json_ is already set, so only the YAML form fails.
      error_ = std::string("yaml conversion: ") + e.what();
    }
  });
}

const std::string& DocsHandler::JSONText() {
  RenderOnce();
  // The test is on the text, not on error_, which can be set while json_ is still usable.
  if (json_.empty()) throw Error500(error_);
  return json_;
}

const std::string& DocsHandler::YAMLText() {
  RenderOnce();
  if (yaml_.empty()) throw Error500(error_);
  return yaml_;
}

void DocsHandler::RegisterOperations(RestAPI& api, const Guard& authenticate,
                                     std::string_view prefix) {
  const std::vector<std::string> tags{"API Docs"};
  const std::string base(prefix);
  Register<NoInput, RawBody>(
      api,
      {.method = http::verb::get,
       .path = base + "/openapi.json",
       .operation_id = "get-openapi-json",
       .summary = "Merged OpenAPI 3.1 spec for every registered Dovretan handler",
       .tags = tags,
       .guards = {authenticate},
       .content_types = {"application/json"}},
      [this](Request&, NoInput&) {
        return RawBody{"application/json", JSONText()};
      });
  Register<NoInput, RawBody>(
      api,
      {.method = http::verb::get,
       .path = base + "/openapi.yaml",
       .operation_id = "get-openapi-yaml",
       .summary = "Merged OpenAPI 3.1 spec — YAML rendering of /openapi.json",
       .tags = tags,
       .guards = {authenticate},
       .content_types = {"application/yaml"}},
      [this](Request&, NoInput&) {
        return RawBody{"application/yaml", YAMLText()};
      });
  // No guard here: the page has to load before a token can be typed into it.
  Register<NoInput, RawBody>(
      api,
      {.method = http::verb::get,
       .path = base.empty() ? "/" : base,
       .operation_id = "get-api-explorer",
       .summary = "Interactive API explorer (an HTML page; its viewer is served by this server)",
       .tags = tags,
       .security = std::vector<std::string>{},
       .content_types = {"text/html"}},
      [](Request&, NoInput&) {
        return RawBody{"text/html; charset=utf-8", std::string(Embedded(kPage))};
      });
}

void DocsHandler::AssetRoutes(Router& r, std::string_view prefix) {
  for (const Asset& a : kAssets) {
    const std::string_view data = Embedded(a.file);
    // Checked during registration, so a build lacking an asset fails there instead of at a later
    // request.
    if (data.empty()) {
      throw std::logic_error("api docs: embedded file " + std::string(a.file) + " is missing");
    }
    // The closure keeps views, so the embedded bytes must outlive the route; each answer copies
    // them into its body.
    r.Get(std::string(prefix) + "/assets/" + std::string(a.name),
          [data, type = a.type](Request&, Response& res) {
            res.result(http::status::ok);
            res.set(http::field::content_type, type);
            res.set(http::field::cache_control, "public, max-age=3600");
            res.body() = std::string(data);
          },
          {.nonblocking = true});
  }
}

}  // namespace dovretan::api::handlers
