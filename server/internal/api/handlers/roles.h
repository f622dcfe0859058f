// The roles REST group (mounted at "/api/v1/roles", tag "Roles"): the permission catalog for
// the role editor, and list, create, read, update and delete of roles. The route table puts the
// GitOps readiness guard in front of the group, so writes answer 503 "GITOPS_NOT_READY" while git
// is not configured.
//
// Every successful write calls the on-mutate hook (the router's reload of the permission cache)
// before answering, so the change governs the very next request. The role "admin" cannot be
// modified, and no role is renamed to or from "admin"; a role may hold only permissions its
// writer holds (403 "cannot grant permission you do not hold: <permission>").
//
// Built once by the router; keeps no state. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/rest.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// One entry of the permission catalog.
struct RolePermission {
  std::string key;    // "collectors:read"
  std::string group;  // "Collectors"
  std::string label;  // "View collectors"
};

// The catalog offered to the role editor, in its fixed order (46 entries).
const std::vector<RolePermission>& PermissionCatalog();

class RolesHandler {
 public:
  // ds and rbac must outlive the handler; on_mutate may be empty.
  RolesHandler(store::DataStore& ds, const middleware::RBAC& rbac, std::function<void()> on_mutate)
      : ds_(ds), rbac_(rbac), on_mutate_(std::move(on_mutate)) {}

  // list-role-permissions, list-roles, create-role, get-role, update-role, delete-role.
  void RegisterOperations(RestAPI& api);

 private:
  void Changed() const {
    if (on_mutate_) on_mutate_();
  }

  store::DataStore& ds_;
  const middleware::RBAC& rbac_;
  const std::function<void()> on_mutate_;
};

}  // namespace dovretan::api::handlers
