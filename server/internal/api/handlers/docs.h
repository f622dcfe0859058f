// The API documents (mounted at "/api/docs", tag "API Docs"): the merged OpenAPI document of
// every REST operation as JSON (keys sorted at every level, indented by two spaces) and as YAML
// (mappings in sorted key order), both for any authenticated principal, and the public API
// explorer page, whose viewer (swagger-ui, vendored under server/third_party/ and embedded at
// build time) and start script the server serves itself under "/api/docs/assets/": the page
// loads nothing from elsewhere. The page asks for a bearer token, fetches the JSON document with
// it and sends it with the calls made from the page (to this server only); it keeps it nowhere.
//
// Both documents are rendered once, at the first request for either (the route table is
// complete by then); later requests answer the same texts.
//
// Built once by the router. Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"

namespace dovretan::api::handlers {

class DocsHandler {
 public:
  // rest: the configuration whose document lists every registered operation.
  // The handler does not own the document (the registry's APIs own their routers, which keep
  // this handler alive): the document must outlive it.
  explicit DocsHandler(const RestConfig& rest) : rest_(rest) {
    rest_.document = std::shared_ptr<OpenAPIDocument>(std::shared_ptr<void>(), rest.document.get());
  }

  // get-openapi-json and get-openapi-yaml on `api` (behind `authenticate`, as their own guard),
  // the explorer page "get-api-explorer" (public), on an API whose router sits at "/api/docs"
  // or on an inline group of the root router (paths beginning "/api/docs").
  void RegisterOperations(RestAPI& api, const Guard& authenticate, std::string_view prefix = "");
  // GET <prefix>/assets/{name}: the viewer's files and the page's start script (public).
  void AssetRoutes(Router& r, std::string_view prefix = "");

  // The two renderings, made at the first call. Throws AppError 500 when merging or
  // converting fails (the failure is kept and answered again).
  const std::string& JSONText();
  const std::string& YAMLText();

 private:
  void RenderOnce();

  RestConfig rest_;
  std::once_flag once_;
  // Written once under once_, read-only afterwards.
  std::string json_;
  std::string yaml_;
  std::string error_;
};

// The YAML form of a JSON value: block mappings with keys in the value's (sorted) order, every
// text double-quoted (so no text reads back as a number, a flag or null), numbers as JSON writes
// them. Throws std::runtime_error when the emitter fails.
std::string JSONToYAML(const nlohmann::json& value);

}  // namespace dovretan::api::handlers
