// The users REST group (mounted at "/api/v1/users", tag "Users"): list, create, read, partial
// update, delete and password reset of local users. No answer carries a password hash.
//
// Guards of the group besides the route's permission check:
//  - a caller changes, resets the password of or deletes a user only when it holds every
//    permission of that user's role, and assigns a role only when it holds every permission of
//    that role (403); an assigned role must exist (400);
//  - a caller cannot delete, deactivate or demote its own account (400; ids compared parsed);
//  - no change leaves the system without an active user of the role "admin" (409): the count and
//    the write are one transaction, so concurrent demotions cannot both pass.
//
// Built once by the router; keeps no state. Thread-safe.
#pragma once

#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/rest.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class UsersHandler {
 public:
  // ds and rbac (the permission cache the guards use) must outlive the handler.
  UsersHandler(store::DataStore& ds, const middleware::RBAC& rbac) : ds_(ds), rbac_(rbac) {}

  // list-users, create-user, get-user, update-user, delete-user, reset-user-password.
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  const middleware::RBAC& rbac_;
};

}  // namespace dovretan::api::handlers
