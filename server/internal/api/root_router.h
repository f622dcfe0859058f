// The root HTTP handler of the server: the global middleware chain followed by the top-level
// routes. Start-up builds it once and hands it to the HTTP server (server.h):
//
//   auto built = api::NewRouter({.config = &cfg, .store = store.get(), .version = "1.2.3"});
//   api::Server http(api::ToHandler(built.root), api::ServerOptionsFor(built, cfg));
//
// Global chain, in this order: request id, trailing-slash redirect, trusted proxies, real
// client address, request log, recovery, 30-second request deadline, security headers, CORS.
// Top-level routes, in this order: GET "/health", GET "/config.js", GET "/" (only without a web
// UI), "/api/auth" (login and the OpenID Connect callback), "/api/internal", GET "/ws" (the live
// feed, when a hub is given), "/api/v1", "/collector.v1.CollectorService" and POST "/v1/metrics"
// (the route table, see route_table.h), and GET "/*" for the web UI when a UI directory is given.
// NewRouter also builds the identity services the guards share (API-token verification and its
// last-use recorder, the audit limiter of refused credentials, the permission cache, the login
// throttle, the claim mapper and the login callback) and keeps them alive with the router. Each
// operation of the OpenAPI document names, as "x-permission", the permission its route's guards
// demand; the document is dumped at the end (DOVRETAN_OPENAPI_DUMP).
//
// The router holds no mutable state once built; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "server/internal/api/handlers/collectors.h"
#include "server/internal/api/handlers/config_code.h"
#include "server/internal/api/handlers/discovery.h"
#include "server/internal/api/handlers/git_settings.h"
#include "server/internal/api/internal_api.h"
#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"
#include "server/internal/api/server.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/auth/oidc.h"
#include "server/internal/ca/bootstrap.h"
#include "server/internal/ca/renewal.h"
#include "server/internal/ca/service.h"
#include "server/internal/config/config.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::livefeed {
class Hub;
}

namespace dovretan::api {

inline constexpr std::chrono::seconds kRequestDeadline{30};
// Bodies of routes that say nothing else (plain routes); REST operations default to 1 MiB.
inline constexpr size_t kDefaultRouteBodyLimit = 1 << 20;
// Raw bodies of OpAMP polls (a gzipped body is bounded again after inflating).
inline constexpr size_t kOpAMPBodyLimit = 16 << 20;

// Build information shown by the system endpoints.
struct BuildInfo {
  std::string version = "dev";
  std::string git_commit = "unknown";
  std::string build_date = "unknown";
};

struct RouterOptions {
  const config::Config* config = nullptr;  // required; must outlive the router
  store::DataStore* store = nullptr;       // required; must outlive the router
  std::shared_ptr<const Clock> clock;      // the system clock when null
  BuildInfo build;
  // Directory of the built web UI; empty: no web UI (GET "/" answers the root object).
  std::string ui_dir;
  // Discovered identity-provider values for "/config.js" in external mode (issuer,
  // authorization endpoint); absent in local mode.
  std::function<std::pair<std::string, std::string>()> discovered_oidc;
  // Number of connected agents, for the system health summary (0 when absent).
  std::function<size_t()> agent_count;
  auth::LocalService* local = nullptr;  // the local login; none when null
  auth::JWKSValidator* jwks = nullptr;  // external mode only
  // The GitOps readiness the write guard asks; when unset, guarded writes are refused.
  middleware::GitopsReadiness gitops;
  // How old a session principal's re-check against its user record may be; 0 reads the record
  // on every request, so a disabled user or a changed role counts from the next request.
  Duration user_recheck_ttl = Duration(0);
  // The certificate authority and enrollment (both outlive the router); their routes are left
  // out when either is null.
  ca::Service* ca = nullptr;
  ca::BootstrapService* bootstrap = nullptr;
  // The certificate renewal the agent channel shares (may be null; outlives the router).
  ca::RenewalService* renewal = nullptr;
  // The working tree (outlives the router); the routes, canvas, collector-group and discovery
  // rows are left out when null.
  gitops::YAMLService* yaml = nullptr;
  // The agent server's latest reports and its command channel (each may be null; all outlive
  // the router).
  const handlers::DiscoveryProvider* discovery_reports = nullptr;
  const handlers::ServiceDetectionProvider* service_detection_reports = nullptr;
  handlers::CommandSender* commander = nullptr;
  // The live feed, mounted at GET "/ws" behind authentication (also by a bearer token offered as
  // WebSocket sub-protocol) and "collectors:read"; no such route when null. Outlives the router.
  livefeed::Hub* hub = nullptr;
  // Push jobs and the OpAMP server of the collectors group (each may be empty; the group then
  // skips reapply pushes or OpAMP actions).
  handlers::CreatePushJobFunc create_push_job;
  std::shared_ptr<handlers::OpAMPControl> opamp;
  // Configuration as code (outlives the router); its routes are left out when null.
  handlers::ConfigAsCodeHandler* config_as_code = nullptr;
  // The git settings (outlive the router); their routes are left out when null.
  handlers::GitSettingsHandler* git_settings = nullptr;
  // The OpAMP handler for GET and POST "/v1/opamp" (the OpAMP server's); mounted only when set
  // and `opamp.enabled` is true, behind the TLS guard when `opamp.requireTls` is true.
  Handler opamp_handler;
  // The TLS guard of `opamp.requireTls` (wraps the OpAMP handler).
  std::function<Handler(Handler)> opamp_require_tls;
  // The OpAMP endpoint's credential check, run after the request's headers and before its body
  // is read (behind the TLS guard when `opamp.requireTls` is true); none when empty.
  Authorizer opamp_authorize;
  // Test only: the internal API's dispatcher hook (internal_api.h); left out when empty.
  AlertDispatchForTest alert_dispatch_for_test;
};

struct BuiltRouter {
  std::shared_ptr<Router> root;
  std::shared_ptr<Router> v1;  // the "/api/v1" sub-router
  RestConfig rest;             // the shared REST configuration and document

  // The root router (callers that only serve requests need nothing else).
  operator std::shared_ptr<Router>() const { return root; }  // NOLINT: implicit on purpose
};

// Builds the root router. Throws InvalidArgument when a required option is missing, and
// std::logic_error for a duplicate route or operation (start-up then fails).
BuiltRouter NewRouter(const RouterOptions& options);

// A handler that keeps router alive and serves every request through it.
Handler ToHandler(std::shared_ptr<Router> router);

// Server options that use the router's per-route body limits and header-time checks.
ServerOptions ServerOptionsFor(const BuiltRouter& built, const config::Config& cfg);

// The web UI directory named by DOVRETAN_UI_DIR, or "" when unset.
std::string UIDirFromEnvironment();

}  // namespace dovretan::api
