// The route table: the one place that names, for every mount of the HTTP surface, its prefix,
// the guards that run before the handler group (in this order: authentication, claim mapping in
// external mode, the GitOps readiness guard, the permission guard) and the permission.
//
// BuildRouteTable lists the rows of the handler groups that exist; MountRouteTable walks them
// and attaches each group to the root router behind its guards. Groups that are not built are
// simply not listed, so their prefixes stay unmounted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/api/handlers/auth.h"
#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/router.h"

namespace dovretan::api {

// Who may reach a row.
enum class Access {
  kPublic,         // no guard
  kAuthenticated,  // authentication, then claim mapping in external mode
  kAuthOnly,       // authentication without the claim-mapping step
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

// What a row's attach function may wrap its own routes with (rows that mix public and
// authenticated routes under one prefix).
struct MountGuards {
  Middleware authenticate;  // authentication only
};

struct RouteRow {
  std::string id;      // the row's name in the table ("system-version", ...)
  std::string prefix;  // full path from the root
  // A route row answers these methods at exactly `prefix`; an empty list mounts a sub-router
  // that receives every path below the prefix.
  std::vector<http::verb> methods;
  Access access = Access::kPublic;
  bool gitops = false;  // behind the GitOps readiness guard
  PermissionRule permission;
  Handler handler;                                          // route rows
  std::function<void(Router&, const MountGuards&)> attach;  // sub-router rows
};

// The guards MountRouteTable puts in front of the rows.
struct RouteGuards {
  Middleware authenticate;                 // required
  Middleware claim_mapping;                // external mode only; empty otherwise
  Middleware gitops_ready;                 // required when a row sets gitops
  const middleware::RBAC* rbac = nullptr;  // required when a row demands a permission
};

// The handler groups the table attaches; a null group leaves its rows out.
struct RouteGroups {
  handlers::AuthHandler* auth = nullptr;  // login and session routes
  std::shared_ptr<Router> internal_api;   // "/api/internal" (guards of its own)
};

// The rows, in the order of registration.
std::vector<RouteRow> BuildRouteTable(const RouteGroups& groups);

// Mounts every row on root, in order. Throws std::logic_error for a row that needs a guard that
// is missing.
void MountRouteTable(Router& root, const std::vector<RouteRow>& rows, const RouteGuards& guards);

}  // namespace dovretan::api
