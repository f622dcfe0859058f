// The session endpoints: local login guarded by the login throttle, the current principal with
// its permissions, a summary of the roles, password change and token refresh for local accounts.
// Plain router routes; the login answers are bare JSON objects ({"token"} or {"error"}), every
// other answer uses the `respond` envelope.
//
// Built once by the router; keeps no state of its own (the throttler guards its own). Thread-safe.
#pragma once

#include <string>

#include "server/internal/api/router.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class AuthHandler {
 public:
  // ds, local (may be null: no local login) and throttler must outlive the handler.
  AuthHandler(store::DataStore& ds, std::string auth_mode, auth::LocalService* local,
              auth::LoginThrottler& throttler)
      : ds_(ds), auth_mode_(std::move(auth_mode)), local_(local), throttler_(throttler) {}

  // POST "/login" and POST "/local/login" (no authentication).
  void PublicRoutes(Router& router);
  // GET "/me", GET "/permissions", POST "/change-password", GET "/refresh", each behind the
  // given route guards (authentication).
  void Routes(Router& router, std::vector<Guard> guards = {});

  void Login(Request& req, Response& res);
  void Me(Request& req, Response& res);
  void Permissions(Request& req, Response& res);
  void ChangePassword(Request& req, Response& res);
  void Refresh(Request& req, Response& res);

 private:
  std::vector<std::string> PermissionsOfRole(const Context& ctx, const std::string& role);

  store::DataStore& ds_;
  const std::string auth_mode_;
  auth::LocalService* local_;
  auth::LoginThrottler& throttler_;
};

// The Retry-After value of a wait: whole seconds, truncated, at least 1.
std::string RetryAfterSeconds(Duration wait);

}  // namespace dovretan::api::handlers
