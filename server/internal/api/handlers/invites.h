// The invitation routes: plain router routes answering with the `respond` envelope.
//
//  - AdminRoutes (mounted at "/api/v1/admin/invites" behind authentication and the "settings"
//    resource permission): POST "/" creates an invitation and answers its link (the only answer
//    that carries the raw token), GET "/" lists them (digests emptied), DELETE "/{id}" revokes.
//    An invitation's role must exist, and the inviting principal must hold every permission of
//    it (403 "cannot grant permission you do not hold: <permission>").
//  - PublicRoutes (mounted at "/api/v1/auth/invite", no authentication): GET "/check?token=" and
//    POST "/accept", which creates the user and logs it in.
//
// Built once by the router; keeps no state. Thread-safe.
#pragma once

#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/router.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/invites/invites.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class InvitesHandler {
 public:
  // Everything must outlive the handler; local may be null (acceptance then answers an empty
  // session token).
  InvitesHandler(store::DataStore& ds, invites::Service& svc, auth::LocalService* local,
                 const middleware::RBAC& rbac)
      : ds_(ds), svc_(svc), local_(local), rbac_(rbac) {}

  void AdminRoutes(Router& router);
  void PublicRoutes(Router& router);

  void Create(Request& req, Response& res);
  void List(Request& req, Response& res);
  void Revoke(Request& req, Response& res);
  void Check(Request& req, Response& res);
  void Accept(Request& req, Response& res);

 private:
  store::DataStore& ds_;
  invites::Service& svc_;
  auth::LocalService* local_;
  const middleware::RBAC& rbac_;
};

}  // namespace dovretan::api::handlers
