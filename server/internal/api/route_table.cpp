#include "server/internal/api/route_table.h"

#include "server/internal/api/root_router.h"
#include "server/internal/api/system.h"

namespace dovretan::api {

void MountRouteTable(Router& v1, const RouteTableDeps& deps) {
  // Public rows.
  v1.Get("/info", InfoHandler(deps.config));
  v1.Get("/public-config", PublicConfigHandler(deps.config, deps.build.version));
}

}  // namespace dovretan::api
