// The service-accounts REST group (mounted at "/api/v1/service-accounts", tag "Service
// Accounts"): accounts (list, create, read, partial update, delete) and their API tokens (list,
// mint, revoke, rotate).
//
// Rules of the group besides the route's permission check:
//  - account names are lowercase kebab-case ("ci-deployer"), unique (409 on create);
//  - whoever grants a permission list (an account's, a token's) must hold every permission of it
//    (403 "cannot grant permission you do not hold: <permission>");
//  - a token's scope lies within its account's permissions (400), and defaults to them;
//  - the raw token appears only in the answer that mints it; no answer carries a digest;
//  - a rotation mints the replacement before it revokes the old token, and revokes the
//    replacement again when revoking the old one fails;
//  - deleting an account revokes its tokens first; their records stay.
//
// Built once by the router; keeps no state. Thread-safe.
#pragma once

#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/rest.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class ServiceAccountsHandler {
 public:
  // ds, tokens and rbac (the permission test of grants) must outlive the handler.
  ServiceAccountsHandler(store::DataStore& ds, auth::APITokenService& tokens,
                         const middleware::RBAC& rbac)
      : ds_(ds), tokens_(tokens), rbac_(rbac) {}

  // list-service-accounts, create-service-account, get-service-account,
  // update-service-account, delete-service-account, list-service-account-tokens,
  // mint-service-account-token, revoke-service-account-token, rotate-service-account-token.
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  auth::APITokenService& tokens_;
  const middleware::RBAC& rbac_;
};

// True when name is one or more groups of lowercase letters and digits joined by single hyphens.
bool ValidServiceAccountName(std::string_view name);

}  // namespace dovretan::api::handlers
