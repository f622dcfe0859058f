// The root HTTP handler of the server: the global middleware chain followed by the top-level
// routes. Start-up builds it once and hands it to the HTTP server (server.h):
//
//   auto router = api::NewRouter({.config = &cfg, .store = store.get()});
//   api::Server http(api::ToHandler(router), {.port = static_cast<uint16_t>(cfg.port)});
//   http.Start();
//
// Global chain, in this order: request id, trailing-slash redirect, request log, exception
// recovery, 30-second request deadline. Top-level routes: "/api/internal" (internal_api.h).
// The router holds no mutable state once built; thread-safe.
#pragma once

#include <chrono>
#include <memory>

#include "common/clock.h"
#include "server/internal/api/router.h"
#include "server/internal/config/config.h"
#include "server/internal/store/store.h"

namespace dovretan::api {

inline constexpr std::chrono::seconds kRequestDeadline{30};

struct RouterOptions {
  const config::Config* config = nullptr;  // required; must outlive the router
  store::DataStore* store = nullptr;       // required; must outlive the router
  std::shared_ptr<const Clock> clock;      // the system clock when null
};

// Builds the root router. Throws InvalidArgument when a required option is missing.
std::shared_ptr<Router> NewRouter(const RouterOptions& options);

// A handler that keeps router alive and serves every request through it.
Handler ToHandler(std::shared_ptr<Router> router);

}  // namespace dovretan::api
