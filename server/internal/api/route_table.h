// The route table: the one place that names, for every mount under "/api/v1", its prefix, the
// guards that run before the handler group and its permission. Guards run in this order:
// authentication, claim mapping (external mode), the GitOps readiness guard, the permission
// guard. Each guard is a named `Guard`, so the router's catalog lists it with the permission it
// demands per method.
//
// BuildRouteTable lists the rows of the handler groups that exist; MountRows walks them and
// attaches each group to the "/api/v1" router behind its guards: a route row as routes of an
// inline group, a sub-router row on `v1.Route(prefix)`. Groups that are not built are simply
// not listed, so their prefixes stay unmounted. A row marked `top_level` names a prefix from the
// server's root instead (the collector remote-configuration service, the OTLP metrics intake);
// MountRows then needs the root router. The other top-level mounts (health, "/config.js",
// "/api/auth", "/api/internal", the web UI) are registered by NewRouter (root_router.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/internal/api/handlers/auth.h"
#include "server/internal/api/handlers/ca.h"
#include "server/internal/api/handlers/collectors.h"
#include "server/internal/api/handlers/config_code.h"
#include "server/internal/api/handlers/discovery.h"
#include "server/internal/api/handlers/git_settings.h"
#include "server/internal/api/handlers/oauth.h"
#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/config/config.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::api {

struct BuildInfo;

// Who may reach a row.
enum class Access {
  kPublic,         // no guard
  kAuthenticated,  // authentication, then claim mapping in external mode
  kCollector,      // a collector's bearer token (OTLP token)
};

// The permission a row demands.
struct PermissionRule {
  enum class Kind { kNone, kFixed, kResource, kReadWrite };
  Kind kind = Kind::kNone;
  std::string text;   // the permission (kFixed), the resource (kResource), the read permission
  std::string write;  // kReadWrite: the permission of methods other than GET, HEAD and OPTIONS

  static PermissionRule None() { return {}; }
  static PermissionRule Fixed(std::string p) { return {Kind::kFixed, std::move(p)}; }
  static PermissionRule Resource(std::string r) { return {Kind::kResource, std::move(r)}; }
  // read for GET, HEAD and OPTIONS, write for every other method.
  static PermissionRule ReadWrite(std::string read, std::string write) {
    return {Kind::kReadWrite, std::move(read), std::move(write)};
  }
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
  // A group row: attach registers full paths (below "/api/v1", beginning with `prefix`) on an
  // inline group of the "/api/v1" router, so sub-routers mounted below the prefix by later rows
  // still receive their paths.
  bool group = false;
  Access access = Access::kPublic;
  bool gitops = false;  // behind the GitOps readiness guard
  PermissionRule permission;
  Handler handler;           // route rows
  bool nonblocking = false;  // route rows whose handler never blocks (RouteOptions)
  std::function<void(Router&, const MountGuards&)> attach;  // sub-router rows
  bool top_level = false;  // prefix from the server's root, not below "/api/v1"
  // kCollector rows: how refused credentials are answered (the respond envelope when empty).
  middleware::RefusalWriter refuse;
  // Route rows: the largest request body taken in (0: the router's limit).
  size_t body_limit = 0;
};

// The guards MountRows puts in front of the rows.
struct RouteGuards {
  Middleware authenticate;                 // required
  Middleware claim_mapping;                // external mode only; empty otherwise
  Middleware gitops_ready;                 // required when a row sets gitops
  const middleware::RBAC* rbac = nullptr;  // required when a row demands a permission
  // The collector bearer authentication answering refusals with the given writer; required for
  // kCollector rows.
  std::function<Middleware(middleware::RefusalWriter)> collector_auth;
};

// What the rows need; everything outlives the router.
struct RouteTableDeps {
  const config::Config& config;
  store::DataStore& store;
  const BuildInfo& build;
  const RestConfig& rest;
  std::shared_ptr<const Clock> clock;
  handlers::AuthHandler* auth = nullptr;    // the session routes; left out when null
  handlers::OAuthHandler* oauth = nullptr;  // the login callback beside them (may be null)
  std::function<size_t()> agent_count;  // connected agents for the health summary (may be empty)
  // The certificate authority and enrollment; their rows are left out when either is null.
  ca::Service* ca = nullptr;
  ca::BootstrapService* bootstrap = nullptr;
  // The renewal service the agent channel shares (may be null: the renewal route makes its own).
  ca::RenewalService* renewal = nullptr;
  // The working tree; the routes, canvas, collector-group and discovery rows are left out when
  // null.
  gitops::YAMLService* yaml = nullptr;
  // The agent server's latest reports and its command channel (each may be null).
  const handlers::DiscoveryProvider* discovery_reports = nullptr;
  const handlers::ServiceDetectionProvider* service_detection_reports = nullptr;
  handlers::CommandSender* commander = nullptr;
  // Push jobs and the OpAMP server of the collectors group; see handlers::CollectorsDeps (each
  // may be empty).
  handlers::CreatePushJobFunc create_push_job;
  std::shared_ptr<handlers::OpAMPControl> opamp;
  // Configuration as code (status, commit, publish, rollback); its rows are left out when null.
  handlers::ConfigAsCodeHandler* config_as_code = nullptr;
  // The git settings; their rows are left out when null.
  handlers::GitSettingsHandler* git_settings = nullptr;
  // Identity administration (users, roles, invitations): the permission cache that grants are
  // judged by, its reload after a role change and the local login for an accepted invitation.
  // The rows are left out when rbac is null.
  const middleware::RBAC* rbac = nullptr;
  std::function<void()> on_roles_changed;
  auth::LocalService* local = nullptr;
  // The API-token service the service-accounts group mints with; that group is left out when it
  // or rbac is null.
  auth::APITokenService* tokens = nullptr;
};

// The rows under "/api/v1", in the order of registration.
std::vector<RouteRow> BuildRouteTable(const RouteTableDeps& deps);

// Mounts rows on v1 in order (top-level rows on root). Throws std::logic_error for a row that
// needs a missing guard, or a top-level row without root.
void MountRows(Router& v1, const std::vector<RouteRow>& rows, const RouteGuards& guards,
               Router* root = nullptr);

// BuildRouteTable then MountRows.
void MountRouteTable(Router& v1, const RouteTableDeps& deps, const RouteGuards& guards,
                     Router* root = nullptr);

}  // namespace dovretan::api
