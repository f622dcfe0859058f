// The claim-mappings REST group (mounted at "/api/v1/auth/claim-mappings", tag "Claim
// Mappings"): the rules that turn a claim of an identity-provider token into a role when a user
// logs in through OpenID Connect or presents a provider token. List, create, update (only the
// non-empty members of the body, so an update never empties a text or sets the priority back to
// 0) and delete. The role a mapping names must exist (400 "Role does not exist: <slug>").
//
// Built once by the router; keeps no state. Thread-safe.
#pragma once

#include "server/internal/api/rest.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class ClaimMappingsHandler {
 public:
  // ds must outlive the handler.
  explicit ClaimMappingsHandler(store::DataStore& ds) : ds_(ds) {}

  // list-claim-mappings, create-claim-mapping, update-claim-mapping, delete-claim-mapping.
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
};

}  // namespace dovretan::api::handlers
