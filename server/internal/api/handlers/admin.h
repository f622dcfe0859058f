// Administration of the working tree: the directories under collectors/ that no live collector
// (a collector record that is not deregistered) names, listed and removed under
// "/api/v1/admin/yaml-orphans".
//
// Both operations hold the working tree's lock while they read the live collectors and walk
// the directories, so a collector created meanwhile (its record is stored before its directory
// is made under the same lock) keeps its directory. Removals are plain file-system removals and
// are not staged in git; the clean-up writes the audit record "yaml_orphans_cleaned".
//
// Thread-safe; keeps no state.
#pragma once

#include "server/internal/api/rest.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class AdminHandler {
 public:
  // ds and yaml must outlive the handler.
  AdminHandler(store::DataStore& ds, gitops::YAMLService& yaml) : ds_(ds), yaml_(yaml) {}

  // On the router mounted at "/api/v1/admin/yaml-orphans": GET "/" and POST "/cleanup".
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
};

}  // namespace dovretan::api::handlers
