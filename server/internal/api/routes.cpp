/*
 * Builds the list of mounts as plain data, then turns each row into a sub-router or wrapped
 * handler on the root router. BuildRouteTable only records closures; no route is registered until
 * MountRouteTable runs them, so the auth handler, held by raw pointer, must still be alive then.
 * The internal router is shared and kept alive by its row.
 */
#include "server/internal/api/routes.h"

#include <stdexcept>

namespace dovretan::api {

// Only a kResource rule depends on the method; a kFixed rule gives the same text for every verb.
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

std::vector<RouteRow> BuildRouteTable(const RouteGroups& g) {
  using P = PermissionRule;
  std::vector<RouteRow> rows;
  // Outside "/api/v1".
  if (g.auth != nullptr) {
    rows.push_back({.id = "auth-public",
                    .prefix = "/api/auth",
                    .access = Access::kPublic,
                    .attach = [a = g.auth](Router& r, const MountGuards&) { a->PublicRoutes(r); }});
  }
  if (g.internal_api) {
    // The internal API checks its own shared secret and loopback peer.
    rows.push_back(
        {.id = "internal",
         .prefix = "/api/internal",
         .access = Access::kPublic,
         .handler = [r = g.internal_api](Request& req, Response& res) { r->Serve(req, res); }});
  }
  // Inside "/api/v1": public rows first, then the authenticated group.
  if (g.auth != nullptr) {
    // The row stays kPublic because a guard in front of the whole sub-router would also cover the
    // public routes; the attach function guards just the second group.
    rows.push_back({.id = "v1-auth",
                    .prefix = "/api/v1/auth",
                    .access = Access::kPublic,
                    .permission = P::None(),
                    .attach = [a = g.auth](Router& r, const MountGuards& guards) {
                      a->PublicRoutes(r);
                      a->Routes(r, guards.authenticate);  // authentication only
                    }});
  }
  return rows;
}

namespace {

// An empty middleware leaves the handler as it is.
Handler Wrap(const Middleware& mw, Handler h) { return mw ? mw(std::move(h)) : std::move(h); }

}  // namespace

// A throw partway leaves the earlier rows mounted on root.
void MountRouteTable(Router& root, const std::vector<RouteRow>& rows, const RouteGuards& guards) {
  if (!guards.authenticate) throw std::logic_error("route table: authentication guard missing");
  MountGuards mount_guards{guards.authenticate};
  for (const RouteRow& row : rows) {
    // Guards in their fixed order, outermost first.
    std::vector<Middleware> chain;
    if (row.access != Access::kPublic) chain.push_back(guards.authenticate);
    // kAuthOnly rows skip this step even when claim mapping is configured.
    if (row.access == Access::kAuthenticated && guards.claim_mapping) {
      chain.push_back(guards.claim_mapping);
    }
    if (row.gitops) {
      if (!guards.gitops_ready) throw std::logic_error("route table: readiness guard missing");
      chain.push_back(guards.gitops_ready);
    }
    if (row.permission.kind != PermissionRule::Kind::kNone) {
      if (guards.rbac == nullptr) throw std::logic_error("route table: permission guard missing");
      chain.push_back(row.permission.kind == PermissionRule::Kind::kFixed
                          ? guards.rbac->RequirePermission(row.permission.text)
                          : guards.rbac->RequireResourcePermission(row.permission.text));
    }
    auto sub = std::make_shared<Router>();
    // The guards go on before any route is added to the sub-router.
    for (const auto& mw : chain) sub->Use(mw);
    if (!row.methods.empty()) {
      for (http::verb m : row.methods) sub->Handle(m, "/", row.handler);
      root.Mount(row.prefix, sub);
    } else if (row.attach) {
      row.attach(*sub, mount_guards);
      root.Mount(row.prefix, sub);
    } else {
      // A mounted handler with guards of its own.
      Handler h = row.handler;
      // Wrapping runs from the innermost guard outwards: a chain of authenticate, permission
      // becomes authenticate(permission(h)), so authentication still runs first.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = Wrap(*it, h);
      root.Mount(row.prefix, h);
    }
  }
}

}  // namespace dovretan::api
