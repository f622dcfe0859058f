#include "server/internal/api/route_table.h"

#include <stdexcept>

#include "server/internal/api/handlers/dry_run.h"
#include "server/internal/api/handlers/pipelines.h"
#include "server/internal/api/root_router.h"
#include "server/internal/api/system.h"

namespace dovretan::api {

std::string PermissionRule::For(http::verb method) const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kFixed:
      return text;
    case Kind::kResource:
      return middleware::ResourcePermission(text, method);
  }
  return "";
}

std::vector<RouteRow> BuildRouteTable(const RouteTableDeps& deps) {
  using P = PermissionRule;
  using V = http::verb;
  std::vector<RouteRow> rows;
  // Public rows.
  rows.push_back({.id = "info",
                  .prefix = "/info",
                  .methods = {V::get},
                  .handler = InfoHandler(deps.config),
                  .nonblocking = true});
  rows.push_back({.id = "public-config",
                  .prefix = "/public-config",
                  .methods = {V::get},
                  .handler = PublicConfigHandler(deps.config, deps.build.version),
                  .nonblocking = true});
  if (deps.auth != nullptr) {
    // Login is public; the session routes need authentication only (no claim mapping).
    rows.push_back({.id = "auth",
                    .prefix = "/auth",
                    .attach = [a = deps.auth](Router& r, const MountGuards& g) {
                      a->PublicRoutes(r);
                      a->Routes(r, {g.authenticate});
                    }});
  }
  // The authenticated group.
  rows.push_back(
      {.id = "system-health",
       .prefix = "/system/health",
       .methods = {V::get},
       .access = Access::kAuthenticated,
       .permission = P::Fixed("health:read"),
       .handler = SystemHealthHandler(&deps.store, deps.build, deps.clock, deps.agent_count)});
  rows.push_back(
      {.id = "system-version",
       .prefix = "/system/version",
       .methods = {V::get},
       .access = Access::kAuthenticated,
       .permission = P::None(),
       .handler = SystemVersionHandler(deps.config, &deps.store, deps.build, deps.clock)});
  if (deps.ca != nullptr && deps.bootstrap != nullptr) {
    auto ca = std::make_shared<handlers::CAHandler>(deps.store, *deps.ca, *deps.bootstrap);
    auto renewal = std::make_shared<handlers::RenewalHandler>(deps.store, *deps.ca, deps.clock);
    auto rest_group = [ca, rest = deps.rest](void (handlers::CAHandler::*reg)(RestAPI&)) {
      return [ca, rest, reg](Router& r, const MountGuards&) {
        r.Use([ca](Handler next) { return next; });  // keeps the handler alive with the router
        ((*ca).*
         reg)(*RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest));
      };
    };
    // Public: the token exchange, the root certificate and the revocation view.
    rows.push_back({.id = "bootstrap",
                    .prefix = "/bootstrap",
                    .attach = rest_group(&handlers::CAHandler::RegisterBootstrap)});
    rows.push_back({.id = "ca-public",
                    .prefix = "/ca",
                    .attach = rest_group(&handlers::CAHandler::RegisterPublicCA)});
    // Authenticated; "/ca/certificates" wins over the public "/ca" mount (literal segment).
    rows.push_back({.id = "enrollment-tokens",
                    .prefix = "/enrollment-tokens",
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("certificates"),
                    .attach = rest_group(&handlers::CAHandler::RegisterTokens)});
    rows.push_back({.id = "certificates",
                    .prefix = "/certificates",
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("certificates"),
                    .attach = rest_group(&handlers::CAHandler::RegisterRevoke)});
    rows.push_back({.id = "ca-certificates",
                    .prefix = "/ca/certificates",
                    .access = Access::kAuthenticated,
                    .permission = P::Fixed("certificates:read"),
                    .attach = rest_group(&handlers::CAHandler::RegisterCertificateList)});
    rows.push_back({.id = "certificate-renewal",
                    .prefix = "/certificates/renew",
                    .access = Access::kAuthenticated,
                    .permission = P::Fixed("certificates:update"),
                    .attach = [renewal](Router& r, const MountGuards&) {
                      r.Use([renewal](Handler next) { return next; });
                      renewal->Routes(r);
                    }});
  }
  if (deps.yaml != nullptr) {
    // Pipelines: one prefix, two rows. The operations that change the working tree wait for
    // GitOps readiness; reads, topology checks and dry runs stay open without it.
    auto pipelines =
        std::make_shared<handlers::PipelinesHandler>(deps.store, *deps.yaml, deps.clock);
    auto dry_runs = std::make_shared<handlers::PipelineDryRunHandler>(
        pipelines->pipeline_store(), handlers::PipelineDryRunHandler::Options{.clock = deps.clock});
    const std::string prefix = "/pipelines";
    auto group_api = [rest = deps.rest](Router& r) {
      return RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest);
    };
    rows.push_back({.id = "pipelines",
                    .prefix = prefix,
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("pipelines"),
                    .attach =
                        [pipelines, dry_runs, prefix, group_api](Router& r, const MountGuards&) {
                          r.Use([pipelines, dry_runs](Handler next) { return next; });
                          auto api = group_api(r);
                          pipelines->RegisterReads(*api, prefix);
                          dry_runs->RegisterOperations(*api, prefix);
                        },
                    .inline_group = true});
    rows.push_back({.id = "pipelines-changes",
                    .prefix = prefix,
                    .access = Access::kAuthenticated,
                    .gitops = true,
                    .permission = P::Resource("pipelines"),
                    .attach =
                        [pipelines, prefix, group_api](Router& r, const MountGuards&) {
                          r.Use([pipelines](Handler next) { return next; });
                          pipelines->RegisterWrites(*group_api(r), prefix);
                        },
                    .inline_group = true});
  }
  return rows;
}

void MountRows(Router& v1, const std::vector<RouteRow>& rows, const RouteGuards& guards) {
  if (!guards.authenticate) throw std::logic_error("route table: authentication guard missing");
  const MountGuards mount_guards{Guard{"auth", guards.authenticate, nullptr}};
  for (const RouteRow& row : rows) {
    // The row's guards in their fixed order, outermost first.
    std::vector<Guard> chain;
    if (row.access == Access::kAuthenticated) {
      chain.push_back(mount_guards.authenticate);
      if (guards.claim_mapping) chain.push_back({"claims", guards.claim_mapping, nullptr});
    }
    if (row.gitops) {
      if (!guards.gitops_ready) throw std::logic_error("route table: readiness guard missing");
      chain.push_back({"gitops", guards.gitops_ready, nullptr});
    }
    if (row.permission.kind != PermissionRule::Kind::kNone) {
      if (guards.rbac == nullptr) throw std::logic_error("route table: permission guard missing");
      chain.push_back({"permission",
                       row.permission.kind == PermissionRule::Kind::kFixed
                           ? guards.rbac->RequirePermission(row.permission.text)
                           : guards.rbac->RequireResourcePermission(row.permission.text),
                       [rule = row.permission](http::verb m) { return rule.For(m); }});
    }
    if (!row.methods.empty()) {
      auto group = v1.Group();
      for (const Guard& g : chain) group->Use(g);
      for (http::verb m : row.methods) {
        group->Handle(m, row.prefix, row.handler, {.nonblocking = row.nonblocking});
      }
    } else if (row.inline_group) {
      auto group = v1.Group();
      for (const Guard& g : chain) group->Use(g);
      row.attach(*group, mount_guards);
    } else {
      auto sub = v1.Route(row.prefix);
      for (const Guard& g : chain) sub->Use(g);
      row.attach(*sub, mount_guards);
    }
  }
}

void MountRouteTable(Router& v1, const RouteTableDeps& deps, const RouteGuards& guards) {
  // The REST API of the routes registered on "/api/v1" itself; groups below get their own.
  RegisterGroupAPI(std::static_pointer_cast<Router>(v1.shared_from_this()), deps.rest);
  MountRows(v1, BuildRouteTable(deps), guards);
}

}  // namespace dovretan::api
