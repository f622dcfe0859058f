/*
 * Assembles the server's complete HTTP surface from one set of options. NewRouter creates the
 * shared identity services, derives the guards from them, installs the global middleware and then
 * mounts the route groups, with the web UI's catch-all last. Once the routes are in place it
 * copies their permissions into the shared API document, and only then dumps it. Guards, handlers
 * and the route table borrow pointers to the identity services, so the router itself keeps those
 * alive. The remaining functions connect the finished router to a server, which looks up a route's
 * admission rules through a weak reference.
 */
#include "server/internal/api/root_router.h"

#include <cstdlib>

#include "common/error.h"
#include "server/internal/api/chain.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/auth.h"
#include "server/internal/api/handlers/oauth.h"
#include "server/internal/api/internal_api.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/middleware/proxy.h"
#include "server/internal/api/middleware/security.h"
#include "server/internal/api/route_table.h"
#include "server/internal/api/spa.h"
#include "server/internal/api/system.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/livefeed/hub.h"

namespace dovretan::api {
namespace {

// The identity services the guards and the session routes share; they live as long as the root
// router (a middleware step holds them).
struct IdentityServices {
  IdentityServices(store::DataStore& ds, std::shared_ptr<const Clock> clock,
                   const std::string& default_role)
      : tokens(ds, clock), last_use(ds), denied(ds, clock), rbac(ds), mapper(ds, default_role) {}
  auth::APITokenService tokens;
  auth::LastUseRecorder last_use;
  middleware::AuditLimiter denied;
  middleware::RBAC rbac;
  auth::ClaimMapper mapper;
  auth::LoginThrottler throttler;
  // Both handlers start out null and are filled in by NewRouter, because they are built from
  // members of this same object. Declared last, they are destroyed before the mapper that the
  // OAuth handler may point to.
  std::unique_ptr<handlers::AuthHandler> auth_handler;
  std::unique_ptr<handlers::OAuthHandler> oauth_handler;
};

// The login callback of the identity provider; in local mode it answers 404.
std::unique_ptr<handlers::OAuthHandler> NewOAuthHandler(const RouterOptions& options,
                                                        const IdentityServices& ids) {
  const config::Config& cfg = *options.config;
  // Both conditions are needed: external mode without a key source gives the handler neither keys
  // nor mapper.
  const bool external = cfg.auth.mode == "external" && options.jwks != nullptr;
  std::string token_url = cfg.auth.external.tokenUrl;
  // A configured token URL takes precedence; the endpoint known to the key source is used only
  // when that setting is empty.
  if (token_url.empty() && external) token_url = options.jwks->TokenEndpoint();
  return std::make_unique<handlers::OAuthHandler>(
      *options.store,
      handlers::OAuthHandler::Options{.auth_mode = cfg.auth.mode,
                                      .jwks = external ? options.jwks : nullptr,
                                      .mapper = external ? &ids.mapper : nullptr,
                                      .local = options.local,
                                      .client_id = cfg.auth.external.clientId,
                                      .client_secret = cfg.auth.external.clientSecret,
                                      .token_url = std::move(token_url),
                                      .redirect_url = cfg.auth.external.redirectUrl,
                                      .require_approval = cfg.auth.external.requireApproval});
}

// The guards keep the addresses of the store and of members of ids, so both must outlive every
// router that uses the result.
RouteGuards BuildGuards(const RouterOptions& options, IdentityServices& ids,
                        std::shared_ptr<const Clock> clock) {
  const config::Config& cfg = *options.config;
  store::DataStore& ds = *options.store;
  middleware::AuthConfig auth_cfg;
  auth_cfg.Mode = cfg.auth.mode;
  auth_cfg.JWTSecret = cfg.jwt.secret;
  auth_cfg.JWKS = options.jwks;
  auth_cfg.APITokens = &ids.tokens;
  auth_cfg.LastUse = &ids.last_use;
  auth_cfg.DeniedAudit = &ids.denied;
  auth_cfg.AuditToken = [&ds](const Context& ctx, const std::string& action,
                              const std::string& actor, nlohmann::json details) {
    handlers::AuditActor(ds, ctx, action, actor, std::move(details), "APIToken", "");
  };
  auth_cfg.Store = &ds;
  auth_cfg.clock = std::move(clock);
  auth_cfg.user_recheck_ttl = options.user_recheck_ttl;

  RouteGuards guards;
  guards.authenticate = middleware::Auth(auth_cfg);
  // In other modes claim_mapping stays empty, so code that adds it to a chain has to test it
  // first, as the live feed does.
  if (cfg.auth.mode == "external") {
    guards.claim_mapping =
        middleware::ClaimMapperMiddleware(ids.mapper, ds, cfg.auth.external.requireApproval);
  }
  // Works on a copy, and fills in missing callbacks so that the guard never calls an empty
  // function: without a GitOps service it sees "not active" and mode "unconfigured".
  middleware::GitopsReadiness readiness = options.gitops;
  if (!readiness.IsActive) readiness.IsActive = [](const Context&) { return false; };
  if (!readiness.Mode) readiness.Mode = [](const Context&) { return std::string("unconfigured"); };
  guards.gitops_ready = middleware::RequireGitopsReady(readiness);
  guards.rbac = &ids.rbac;
  // This is a factory and not a finished guard: the caller supplies the writer for refusals, so
  // the answer can take the form its clients expect.
  guards.collector_auth = [&ds, denied = &ids.denied](middleware::RefusalWriter refuse) {
    return middleware::OTLPBearerAuth(ds, denied, std::move(refuse));
  };
  return guards;
}

}  // namespace

BuiltRouter NewRouter(const RouterOptions& options) {
  // Only these two are mandatory and are checked before they are dereferenced. Other options may
  // be absent: no clock means the system clock here, and no hub means no /ws route.
  if (options.config == nullptr || options.store == nullptr) {
    throw Error::InvalidArgument("NewRouter: config and store are required");
  }
  const config::Config& cfg = *options.config;
  BuiltRouter built;
  built.rest = NewRestConfig();
  auto clock = options.clock ? options.clock : SystemClock::Default();
  auto ids =
      std::make_shared<IdentityServices>(*options.store, clock, cfg.auth.external.defaultRole);
  // Roles are loaded before any route exists, so no request can meet an RBAC service that has not
  // done its first load.
  ids->rbac.InitialLoad(Context::Background());
  ids->auth_handler = std::make_unique<handlers::AuthHandler>(*options.store, cfg.auth.mode,
                                                              options.local, ids->throttler);
  ids->oauth_handler = NewOAuthHandler(options, *ids);
  const RouteGuards guards = BuildGuards(options, *ids, clock);

  auto root = std::make_shared<Router>();
  built.root = root;
  // Raw pointers such as &ids->rbac and ids->auth_handler.get() are handed out below without
  // ownership. The step passes requests through unchanged; what counts is its capture, and
  // removing it would leave those pointers dangling.
  root->Use([ids](Handler next) { return next; });  // keeps the services alive with the router
  // The shared document lives with the router: the API documents are rendered from it on demand.
  root->Use([doc = built.rest.document](Handler next) { return next; });
  // The fallback for routes that set no limit of their own; the OpAMP route below sets one.
  root->SetBodyLimit(kDefaultRouteBodyLimit);

  // 1. The global chain.
  root->Use(RequestID());
  root->Use(RedirectTrailingSlash());
  // This step and the next take the same proxy list, so they agree on which peers count as
  // trusted.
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
  root->Get("/config.js", DynamicConfigJS(cfg, options.discovered_oidc), {.nonblocking = true});
  // With a UI directory, "/" is left to the catch-all route registered near the end.
  if (options.ui_dir.empty()) root->Get("/", RootHandler(version), {.nonblocking = true});
  {
    // No guard is added to this group, because a caller who is still logging in has no session to
    // show.
    auto login = root->Route("/api/auth");
    ids->auth_handler->PublicRoutes(*login);
    ids->oauth_handler->Routes(*login);
  }
  // The internal API is a separate handler that receives neither the guards nor the identity
  // services built here.
  root->Mount("/api/internal",
              NewInternalAPI(cfg, *options.store, options.clock, options.alert_dispatch_for_test));
  if (options.hub != nullptr) {
    // The live feed: browsers offer their token as sub-protocol ("bearer, <token>").
    auto ws = root->Group();
    // The order matters: the token must be taken from the sub-protocol before authentication looks
    // for it, and the permission check needs the user that the earlier steps established.
    ws->Use(livefeed::BearerSubprotocol());
    ws->Use(Guard{"auth", guards.authenticate, nullptr});
    if (guards.claim_mapping) ws->Use(Guard{"claims", guards.claim_mapping, nullptr});
    // The permission is named twice, once to enforce it and once to report it, and the two strings
    // must stay equal.
    ws->Use(Guard{"permission", guards.rbac->RequirePermission("collectors:read"),
                  [](http::verb) { return std::string("collectors:read"); }});
    ws->Get("/ws", [hub = options.hub](Request& req, Response& res) { hub->HandleWS(req, res); });
  }
  // The collector-facing OpAMP endpoint: authentication happens inside the OpAMP server. "/v1"
  // is its own sub-router, so with OpAMP off "/v1/opamp" is a 404 there, never the web UI.
  auto v1_collectors = root->Route("/v1");
  if (options.opamp_handler && cfg.opamp.enabled) {
    Handler opamp = options.opamp_handler;
    Authorizer authorize = options.opamp_authorize;
    if (cfg.opamp.requireTls && options.opamp_require_tls) {
      opamp = options.opamp_require_tls(opamp);
      if (authorize) {
        // The TLS guard answers before the credentials are looked at.
        Handler tls_guard = options.opamp_require_tls([](Request&, Response&) {});
        // The guard wraps a handler that does nothing, so a status still at 0 means the guard let
        // the request pass. Any other status means it has already written a refusal: the result is
        // false, and the credentials are not checked.
        authorize = [tls_guard, inner = std::move(authorize)](Request& req, Response& res) {
          tls_guard(req, res);
          return res.result_int() == 0 && inner(req, res);
        };
      }
    }
    // OpAMP has two transports: a WebSocket connection opens with a GET, and plain HTTP polling
    // uses POST.
    for (http::verb m : {http::verb::get, http::verb::post}) {
      v1_collectors->Handle(m, "/opamp", opamp,
                            {.body_limit = kOpAMPBodyLimit, .authorize = authorize});
    }
  }
  built.v1 = root->Route("/api/v1");
  // Borrows the handlers, tokens and RBAC from ids. The on_roles_changed callback reloads the same
  // RBAC object the guards consult, so an edited role takes effect without a restart.
  MountRouteTable(*built.v1,
                  {.config = cfg,
                   .store = *options.store,
                   .build = options.build,
                   .rest = built.rest,
                   .clock = options.clock,
                   .auth = ids->auth_handler.get(),
                   .oauth = ids->oauth_handler.get(),
                   .agent_count = options.agent_count,
                   .ca = options.ca,
                   .bootstrap = options.bootstrap,
                   .renewal = options.renewal,
                   .yaml = options.yaml,
                   .discovery_reports = options.discovery_reports,
                   .service_detection_reports = options.service_detection_reports,
                   .commander = options.commander,
                   .create_push_job = options.create_push_job,
                   .opamp = options.opamp,
                   .config_as_code = options.config_as_code,
                   .git_settings = options.git_settings,
                   .rbac = &ids->rbac,
                   .on_roles_changed = [rbac = &ids->rbac] { rbac->ReloadAfterMutation(); },
                   .local = options.local,
                   .tokens = &ids->tokens},
                  guards, root.get());
  // The pattern matches any path, so it serves what the routes above do not claim. The handler is
  // shared with the route's closure and lives as long as it does.
  if (!options.ui_dir.empty()) {
    auto spa = std::make_shared<SPAHandler>(options.ui_dir);
    root->Get("/*", [spa](Request& req, Response& res) { spa->ServeHTTP(req, res); });
  }

  // Each operation's document names the permission its route's guards demand.
  for (const RouteInfo& info : root->Catalog()) {
    if (!info.operation_id.empty() && !info.permission.empty()) {
      built.rest.document->SetOperationMember(info.operation_id, "x-permission", info.permission);
    }
  }

  // 6. The OpenAPI document, when asked for.
  DumpOpenAPI(built.rest);
  return built;
}

// The returned handler shares ownership of the router, and through the router's captures also
// keeps the identity services and the API document alive.
Handler ToHandler(std::shared_ptr<Router> router) {
  return [router = std::move(router)](Request& req, Response& res) { router->Serve(req, res); };
}

ServerOptions ServerOptionsFor(const BuiltRouter& built, const config::Config& cfg) {
  ServerOptions options;
  // The cast keeps only the low 16 bits, so the configured port must already lie between 0 and
  // 65535.
  options.port = static_cast<uint16_t>(cfg.port);
  // Thousands of polling OpAMP agents can outrun the workers for as long as the disk stalls a
  // commit: a deeper queue keeps those polls waiting instead of refusing them. The worker count
  // stays at its default so the process's threads stay bounded.
  options.max_queued = 4096;
  // These options do not extend the router's life. If the router is already gone, the lookup falls
  // back to a default Admission instead of dereferencing null.
  std::weak_ptr<Router> weak = built.root;
  options.admission = [weak](const Request& req) {
    auto root = weak.lock();
    return root ? root->Lookup(req.Method(), req.path) : Admission{};
  };
  options.decorate = [](Response& res) { middleware::ApplySecurityHeaders(res, false); };
  return options;
}

// An unset variable and an empty one both give "", which NewRouter takes as no web UI. Returning a
// string copies the value out of the environment's own storage.
std::string UIDirFromEnvironment() {
  const char* dir = std::getenv("DOVRETAN_UI_DIR");
  return dir == nullptr ? "" : dir;
}

}  // namespace dovretan::api
