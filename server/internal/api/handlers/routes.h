// RouteEntityHandler: the REST operations on routes (tag "Routes").
//
// A route leads a collector's (or group's) matching traffic through an optional pipeline to
// destinations. Routes are YAML files of the GitOps working tree, read and written only
// through RouteStore; the handler keeps no state and reads the tree on every request. No
// operation writes an audit record or a live-feed event; changes reach collectors when the
// configuration is published.
//
// Operations, each group registered on the API of its own mount (the route table's rows, all
// behind the GitOps readiness guard with the permission resource "routing"):
//   RegisterOperations                 /api/v1/routes: POST "/", GET/PATCH/DELETE "/{id}"
//   RegisterCollectorRouteOperations   /api/v1/collectors/{collectorId}/routes: GET "/",
//                                      POST "/reorder"
//   RegisterGroupRouteOperations       /api/v1/collector-groups/{groupId}/routes: GET "/",
//                                      POST "/reorder"
//   RegisterPipelineRouteOperations    /api/v1/pipelines/{pipelineId}/routes: GET "/"
//
// Integrity rules on top of the plain file operations:
//  - A route's owner must exist: a group file, or a collector record that is not deregistered
//    (422 "scope: collector %q not found"), so the start-up orphan clean-up never removes what
//    an operator wrote. Owner ids must be single path elements.
//  - A create never replaces a route: an `_id` already in use answers 409.
//  - A patch reads, changes and writes the route under the tree's change lock, and a reorder
//    renumbers under the same lock, so concurrent changes of one route are never lost.
//  - `priority` in a patch is truncated toward zero; a value outside the 64-bit integer range
//    answers 400 "priority out of range".
//
// Thread-safety: safe for concurrent use; the references must outlive the handler.
#pragma once

#include <memory>

#include "common/clock.h"
#include "server/internal/api/rest.h"
#include "server/internal/gitops/pipeline_store.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class RouteEntityHandler {
 public:
  // clock null means the wall clock.
  RouteEntityHandler(store::DataStore& ds, gitops::YAMLService& yaml, gitops::RouteStore& routes,
                     gitops::PipelineStore& pipelines, std::shared_ptr<const Clock> clock = nullptr)
      : ds_(ds),
        yaml_(yaml),
        routes_(routes),
        pipelines_(pipelines),
        clock_(clock ? std::move(clock) : SystemClock::Default()) {}

  void RegisterOperations(RestAPI& api);
  void RegisterCollectorRouteOperations(RestAPI& api);
  void RegisterGroupRouteOperations(RestAPI& api);
  void RegisterPipelineRouteOperations(RestAPI& api);

 private:
  OrderedJson Create(Request& req, const models::Map& body);
  OrderedJson Update(Request& req, const std::string& id, const models::Map& body);
  // Throws the 422 AppError of a scope whose owner does not exist; an empty scope passes.
  void ValidateScope(const Context& ctx, const models::RouteScope& scope) const;
  // The routes sorted by priority then name, each with its matchFilterKey.
  OrderedJson ListAnswer(std::vector<models::Route> routes, const Context* processor_keys_ctx);
  // Fills pipelineProcessorKeys of every route that names a pipeline.
  void PopulateProcessorKeys(const Context& ctx, std::vector<models::Route>& routes) const;
  // Renumbers ordered_ids as 10, 20, ... after checking each belongs to the owner.
  OrderedJson Reorder(Request& req, const std::vector<std::string>& ordered_ids,
                      const std::string& kind, const std::string& owner_id);

  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
  gitops::RouteStore& routes_;
  gitops::PipelineStore& pipelines_;
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace dovretan::api::handlers
