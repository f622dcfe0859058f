// Permission guards and the GitOps readiness guard of the route table.
//
// RBAC decides whether a principal holds a permission ("resource:verb"): service accounts by
// their token's permissions, users by their role's permissions from an in-memory snapshot of the
// Roles store. The snapshot is immutable and replaced whole by LoadRoles, so lookups never see a
// half-built table; a failed initial load is retried in the background until one succeeds.
//
// Thread-safe: guards run concurrently; LoadRoles may run at any time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "server/internal/api/http.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/store/store.h"

namespace dovretan::api::middleware {

class RBAC {
 public:
  explicit RBAC(store::DataStore& ds);
  ~RBAC();  // ends the background retry
  RBAC(const RBAC&) = delete;
  RBAC& operator=(const RBAC&) = delete;

  // Replaces the snapshot from the Roles store; on a store error the snapshot stays and the
  // error is thrown.
  void LoadRoles(const Context& ctx);
  // Start-up load: on failure logs "RBAC: initial role load failed" and retries every
  // retry_interval in the background until a load succeeds or ctx ends.
  void InitialLoad(const Context& ctx, Duration retry_interval = std::chrono::seconds(5));
  // The role hook of the roles API: reloads, logging "RBAC: reload roles after mutation
  // failed" on failure.
  void ReloadAfterMutation();

  // The permission test: no principal, no; a service account or a principal with explicit
  // permissions by that list; otherwise by the role's list. "*" grants everything; matching is
  // exact and case-sensitive.
  bool UserHas(const UserClaims* user, std::string_view permission) const;

  // Guards: 401 "Authentication required" without a principal, 403 "Insufficient permissions"
  // without the permission.
  Middleware RequirePermission(std::string permission) const;
  Middleware RequireResourcePermission(std::string resource) const;
  // The permission that permission(method) names for the request's method.
  Middleware RequireMethodPermission(std::function<std::string(http::verb)> permission) const {
    return Guard(std::move(permission));
  }

 private:
  using Snapshot = std::map<std::string, std::vector<std::string>, std::less<>>;
  Middleware Guard(std::function<std::string(http::verb)> permission) const;

  store::DataStore& ds_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by mu_ (the pointer; the map is immutable)
  std::unique_ptr<CancelSource> retry_stop_;
  std::thread retry_;
};

// The verb of a method for resource guards: POST create; PUT, PATCH update; DELETE delete;
// everything else read.
std::string VerbOf(http::verb method);
// resource + ":" + VerbOf(method).
std::string ResourcePermission(std::string_view resource, http::verb method);

// What the readiness guard asks of the GitOps guard.
struct GitopsReadiness {
  std::function<bool(const Context&)> IsActive;
  std::function<std::string(const Context&)> Mode;
};

// Passes GET, HEAD and OPTIONS; other methods pass only while git is active, else 503 with
// {"code":"GITOPS_NOT_READY","error":...,"hint":"/settings/gitops","mode":...,"success":false}.
Middleware RequireGitopsReady(GitopsReadiness readiness);

}  // namespace dovretan::api::middleware
