#include "server/internal/api/root_router.h"

#include "common/error.h"
#include "server/internal/api/chain.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/auth.h"
#include "server/internal/api/internal_api.h"
#include "server/internal/api/routes.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/auth/throttle.h"

namespace dovretan::api {
namespace {

// The identity services the router's guards and handlers share; they live as long as the root
// router (a middleware step holds them).
struct IdentityServices {
  explicit IdentityServices(store::DataStore& ds, std::shared_ptr<const Clock> clock,
                            const std::string& default_role)
      : tokens(ds, clock), last_use(ds), denied(ds, clock), rbac(ds), mapper(ds, default_role) {}
  auth::APITokenService tokens;
  auth::LastUseRecorder last_use;
  middleware::AuditLimiter denied;
  middleware::RBAC rbac;
  auth::ClaimMapper mapper;
  auth::LoginThrottler throttler;
  std::unique_ptr<handlers::AuthHandler> auth_handler;
};

}  // namespace

std::shared_ptr<Router> NewRouter(const RouterOptions& options) {
  if (options.config == nullptr || options.store == nullptr) {
    throw Error::InvalidArgument("NewRouter: config and store are required");
  }
  const config::Config& cfg = *options.config;
  store::DataStore& ds = *options.store;
  auto clock = options.clock ? options.clock : SystemClock::Default();
  auto ids = std::make_shared<IdentityServices>(ds, clock, cfg.auth.external.defaultRole);
  ids->rbac.InitialLoad(Context::Background());
  ids->auth_handler =
      std::make_unique<handlers::AuthHandler>(ds, cfg.auth.mode, options.local, ids->throttler);

  auto root = std::make_shared<Router>();
  root->Use([ids](Handler next) { return next; });  // keeps the services alive with the router
  root->Use(RequestID());
  root->Use(RedirectTrailingSlash());
  root->Use(RequestLogger());
  root->Use(Recoverer());
  root->Use(RequestTimeout(kRequestDeadline));

  middleware::AuthConfig auth_cfg;
  auth_cfg.Mode = cfg.auth.mode;
  auth_cfg.JWTSecret = cfg.jwt.secret;
  auth_cfg.JWKS = options.jwks;
  auth_cfg.APITokens = &ids->tokens;
  auth_cfg.LastUse = &ids->last_use;
  auth_cfg.DeniedAudit = &ids->denied;
  auth_cfg.AuditToken = [&ds](const Context& ctx, const std::string& action,
                              const std::string& actor, nlohmann::json details) {
    handlers::AuditActor(ds, ctx, action, actor, std::move(details), "APIToken", "");
  };
  auth_cfg.Store = &ds;
  auth_cfg.clock = clock;
  auth_cfg.user_recheck_ttl = options.user_recheck_ttl;

  RouteGuards guards;
  guards.authenticate = middleware::Auth(auth_cfg);
  if (cfg.auth.mode == "external") {
    guards.claim_mapping =
        middleware::ClaimMapperMiddleware(ids->mapper, ds, cfg.auth.external.requireApproval);
  }
  middleware::GitopsReadiness readiness = options.gitops;
  if (!readiness.IsActive) readiness.IsActive = [](const Context&) { return false; };
  if (!readiness.Mode) readiness.Mode = [](const Context&) { return std::string("unconfigured"); };
  guards.gitops_ready = middleware::RequireGitopsReady(readiness);
  guards.rbac = &ids->rbac;

  RouteGroups groups;
  groups.auth = ids->auth_handler.get();
  groups.internal_api = NewInternalAPI(cfg, ds, options.clock);
  MountRouteTable(*root, BuildRouteTable(groups), guards);
  return root;
}

Handler ToHandler(std::shared_ptr<Router> router) {
  return [router = std::move(router)](Request& req, Response& res) { router->Serve(req, res); };
}

}  // namespace dovretan::api
