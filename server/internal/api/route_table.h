// The mounts under "/api/v1": one place that names every prefix with its handler group, the
// guards that run before it and its permission. Each row attaches a group either as a sub-router
// (`v1.Route(prefix)`) or as an inline group (`v1.Group()`), adds the guards as named `Guard`s
// (so the route catalog lists them) and lets the group register its routes or its REST
// operations (`RegisterGroupAPI(router, deps.rest)`, rest.h).
#pragma once

#include <functional>
#include <string>

#include "common/clock.h"
#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"
#include "server/internal/config/config.h"
#include "server/internal/store/store.h"

namespace dovretan::api {

struct BuildInfo;

// What the rows need; everything outlives the router.
struct RouteTableDeps {
  const config::Config& config;
  store::DataStore& store;
  const BuildInfo& build;
  const RestConfig& rest;
  std::shared_ptr<const Clock> clock;
};

// Registers every row on v1 (the router mounted at "/api/v1"), in the table's order.
void MountRouteTable(Router& v1, const RouteTableDeps& deps);

}  // namespace dovretan::api
