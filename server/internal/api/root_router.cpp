#include "server/internal/api/root_router.h"

#include <cstdlib>

#include "common/error.h"
#include "server/internal/api/chain.h"
#include "server/internal/api/internal_api.h"
#include "server/internal/api/middleware/proxy.h"
#include "server/internal/api/middleware/security.h"
#include "server/internal/api/route_table.h"
#include "server/internal/api/spa.h"
#include "server/internal/api/system.h"

namespace dovretan::api {

BuiltRouter NewRouter(const RouterOptions& options) {
  if (options.config == nullptr || options.store == nullptr) {
    throw Error::InvalidArgument("NewRouter: config and store are required");
  }
  const config::Config& cfg = *options.config;
  BuiltRouter built;
  built.rest = NewRestConfig();
  auto root = std::make_shared<Router>();
  built.root = root;
  root->SetBodyLimit(kDefaultRouteBodyLimit);

  // 1. The global chain.
  root->Use(RequestID());
  root->Use(RedirectTrailingSlash());
  root->Use(middleware::TrustedProxies(cfg.http.trustedProxies));
  root->Use(middleware::RealIP(cfg.http.trustedProxies));
  root->Use(RequestLogger());
  root->Use(Recoverer());
  root->Use(RequestTimeout(kRequestDeadline));
  root->Use(middleware::SecurityHeaders());
  root->Use(middleware::CORS({
      .allowed_origins =
          middleware::EffectiveOrigins(cfg.security.cors.allowedOrigins, cfg.externalUrl),
      .methods = cfg.security.cors.methods,
      .allowed_headers = cfg.security.cors.allowedHeaders,
      .credentials = cfg.security.cors.credentials,
  }));

  // 5. Top-level routes, in order.
  const std::string& version = options.build.version;
  root->Get("/health", HealthHandler(options.store, version));
  root->Get("/config.js", DynamicConfigJS(cfg, options.discovered_oidc));
  if (options.ui_dir.empty()) root->Get("/", RootHandler(version));
  root->Mount("/api/internal", NewInternalAPI(cfg, *options.store, options.clock));
  built.v1 = root->Route("/api/v1");
  MountRouteTable(*built.v1, {.config = cfg,
                              .store = *options.store,
                              .build = options.build,
                              .rest = built.rest,
                              .clock = options.clock});
  if (!options.ui_dir.empty()) {
    auto spa = std::make_shared<SPAHandler>(options.ui_dir);
    root->Get("/*", [spa](Request& req, Response& res) { spa->ServeHTTP(req, res); });
  }

  // 6. The OpenAPI document, when asked for.
  DumpOpenAPI(built.rest);
  return built;
}

Handler ToHandler(std::shared_ptr<Router> router) {
  return [router = std::move(router)](Request& req, Response& res) { router->Serve(req, res); };
}

ServerOptions ServerOptionsFor(const BuiltRouter& built, const config::Config& cfg) {
  ServerOptions options;
  options.port = static_cast<uint16_t>(cfg.port);
  std::weak_ptr<Router> weak = built.root;
  options.admission = [weak](const Request& req) {
    auto root = weak.lock();
    return root ? root->Lookup(req.Method(), req.path) : Admission{};
  };
  options.decorate = [](Response& res) { middleware::ApplySecurityHeaders(res, false); };
  return options;
}

std::string UIDirFromEnvironment() {
  const char* dir = std::getenv("DOVRETAN_UI_DIR");
  return dir == nullptr ? "" : dir;
}

}  // namespace dovretan::api
