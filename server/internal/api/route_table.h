// The route table: the one place that names, for every mount under "/api/v1", its prefix, the
// guards that run before the handler group and its permission. Guards run in this order:
// authentication, claim mapping (external mode), the GitOps readiness guard, the permission
// guard. Each guard is a named `Guard`, so the router's catalog lists it with the permission it
// demands per method.
//
// BuildRouteTable lists the rows of the handler groups that exist; MountRows walks them and
// attaches each group to the "/api/v1" router behind its guards: a route row as routes of an
// inline group, a sub-router row on `v1.Route(prefix)`. Groups that are not built are simply
// not listed, so their prefixes stay unmounted. The top-level mounts (health, "/config.js",
// "/api/auth", "/api/internal", the web UI) are registered by NewRouter (root_router.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/internal/api/handlers/auth.h"
#include "server/internal/api/handlers/ca.h"
#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"
#include "server/internal/config/config.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::api {

struct BuildInfo;

// Who may reach a row.
enum class Access {
  kPublic,         // no guard
  kAuthenticated,  // authentication, then claim mapping in external mode
};

// The permission a row demands.
struct PermissionRule {
  enum class Kind { kNone, kFixed, kResource };
  Kind kind = Kind::kNone;
  std::string text;  // the permission (kFixed) or the resource (kResource)

  static PermissionRule None() { return {}; }
  static PermissionRule Fixed(std::string p) { return {Kind::kFixed, std::move(p)}; }
  static PermissionRule Resource(std::string r) { return {Kind::kResource, std::move(r)}; }
  // The permission needed for a method, "" for none.
  std::string For(http::verb method) const;
};

// The guard a row's attach function may put on single routes of a public mount (the session
// routes under "/auth" need authentication only).
struct MountGuards {
  Guard authenticate;
};

struct RouteRow {
  std::string id;      // the row's name ("system-version", ...)
  std::string prefix;  // below "/api/v1"
  // A route row answers these methods at exactly `prefix`; an empty list makes a sub-router row
  // that receives every path below the prefix.
  std::vector<http::verb> methods;
  Access access = Access::kPublic;
  bool gitops = false;  // behind the GitOps readiness guard
  PermissionRule permission;
  Handler handler;           // route rows
  bool nonblocking = false;  // route rows whose handler never blocks (RouteOptions)
  std::function<void(Router&, const MountGuards&)> attach;  // sub-router rows
  // Attach on an inline group of "/api/v1" instead of a sub-router: the group registers full
  // paths that begin with `prefix`, so two rows can share one prefix behind different guards.
  bool inline_group = false;
};

// The guards MountRows puts in front of the rows.
struct RouteGuards {
  Middleware authenticate;                 // required
  Middleware claim_mapping;                // external mode only; empty otherwise
  Middleware gitops_ready;                 // required when a row sets gitops
  const middleware::RBAC* rbac = nullptr;  // required when a row demands a permission
};

// What the rows need; everything outlives the router.
struct RouteTableDeps {
  const config::Config& config;
  store::DataStore& store;
  const BuildInfo& build;
  const RestConfig& rest;
  std::shared_ptr<const Clock> clock;
  handlers::AuthHandler* auth = nullptr;  // the session routes; left out when null
  std::function<size_t()> agent_count;    // connected agents for the health summary (may be empty)
  // The certificate authority and enrollment; their rows are left out when either is null.
  ca::Service* ca = nullptr;
  ca::BootstrapService* bootstrap = nullptr;
  // The working tree of pipelines and routes; the pipeline rows are left out when null.
  gitops::YAMLService* yaml = nullptr;
};

// The rows under "/api/v1", in the order of registration.
std::vector<RouteRow> BuildRouteTable(const RouteTableDeps& deps);

// Mounts rows on v1 in order. Throws std::logic_error for a row that needs a missing guard.
void MountRows(Router& v1, const std::vector<RouteRow>& rows, const RouteGuards& guards);

// BuildRouteTable then MountRows.
void MountRouteTable(Router& v1, const RouteTableDeps& deps, const RouteGuards& guards);

}  // namespace dovretan::api
