#include "server/internal/api/route_table.h"

#include "server/internal/api/root_router.h"
#include "server/internal/api/system.h"

namespace dovretan::api {

void MountRouteTable(Router& v1, const RouteTableDeps& deps) {
  // The REST API of the routes registered on "/api/v1" itself; groups below get their own.
  RegisterGroupAPI(std::static_pointer_cast<Router>(v1.shared_from_this()), deps.rest);

  // Public rows.
  v1.Get("/info", InfoHandler(deps.config), {.nonblocking = true});
  v1.Get("/public-config", PublicConfigHandler(deps.config, deps.build.version),
         {.nonblocking = true});
}

}  // namespace dovretan::api
