// Rules shared by the identity administration groups (users, roles, invitations): which
// permissions a principal must hold to grant a role or to act on a user of a role, and running a
// check together with the write it guards.
//
// Pure functions over the store and the permission cache; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// The permission list of the role with that slug; empty when no such role is stored. Other
// store failures are thrown.
std::vector<std::string> RolePermissions(store::DataStore& ds, const Context& ctx,
                                         std::string_view slug);

// True when a role with that slug is stored (store failures are thrown).
bool RoleExists(store::DataStore& ds, const Context& ctx, std::string_view slug);

// The first of permissions that the principal does not hold ("*" first, when listed), or
// nullopt when it holds them all. A null principal holds nothing.
std::optional<std::string> FirstUnheld(const middleware::RBAC& rbac,
                                       const middleware::UserClaims* principal,
                                       const std::vector<std::string>& permissions);

// Runs fn so that what it reads and what it writes form one transaction: on the embedded store
// one write transaction (concurrent writers wait; fn may run on another thread, more than once,
// and must not wait for other threads), elsewhere the store's transaction. What fn throws is
// rethrown and nothing it wrote is kept.
void RunAtomically(store::DataStore& ds, const Context& ctx,
                   const std::function<void(const Context&)>& fn);

}  // namespace dovretan::api::handlers
