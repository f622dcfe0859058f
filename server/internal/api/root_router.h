// The root HTTP handler of the server: the global middleware chain followed by the route table
// (routes.h). Start-up builds it once and hands it to the HTTP server (server.h):
//
//   auto router = api::NewRouter({.config = &cfg, .store = store.get(), .local = &local});
//   api::Server http(api::ToHandler(router), {.port = static_cast<uint16_t>(cfg.port)});
//   http.Start();
//
// Global chain, in this order: request id, trailing-slash redirect, request log, exception
// recovery, 30-second request deadline. NewRouter also builds the identity services the guards
// share (API-token verification with its last-use recorder, the audit limiter of refused
// credentials, the permission cache, the login throttle) and keeps them alive with the router.
// The router holds no mutable state of its own once built; thread-safe.
#pragma once

#include <chrono>
#include <memory>

#include "common/clock.h"
#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/router.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/auth/oidc.h"
#include "server/internal/config/config.h"
#include "server/internal/store/store.h"

namespace dovretan::api {

inline constexpr std::chrono::seconds kRequestDeadline{30};

struct RouterOptions {
  const config::Config* config = nullptr;  // required; must outlive the router
  store::DataStore* store = nullptr;       // required; must outlive the router
  std::shared_ptr<const Clock> clock;      // the system clock when null
  auth::LocalService* local = nullptr;     // the local login; none when null
  auth::JWKSValidator* jwks = nullptr;     // external mode only
  // The GitOps readiness the write guard asks; when unset, writes of guarded rows are refused.
  middleware::GitopsReadiness gitops;
  // How old a session principal's re-check against its user record may be.
  Duration user_recheck_ttl = std::chrono::seconds(1);
};

// Builds the root router. Throws InvalidArgument when a required option is missing.
std::shared_ptr<Router> NewRouter(const RouterOptions& options);

// A handler that keeps router alive and serves every request through it.
Handler ToHandler(std::shared_ptr<Router> router);

}  // namespace dovretan::api
