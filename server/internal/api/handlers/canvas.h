// TopologyHandler: the routing canvas under /api/v1/routing-canvas (plain routes, answered with
// the `respond` envelope; the route table puts them behind the GitOps readiness guard with the
// permission resource "routing").
//
//   GET    /topology                              the topology graph (topology.h)
//   GET    /                                      the canvas layout; the default layout when
//                                                 none is stored or it cannot be read
//   PUT    /                                      stores the layout as sent (400 "invalid canvas
//                                                 body: ...", 500 "save canvas: ...")
//   POST   /connections                           draws an edge from a collector to a catalog
//                                                 destination or to another collector (an OTLP
//                                                 forward to "<hostname>:4317"): 201
//   DELETE /connections/{activationId}            removes a collector's destination activation
//   GET    /connections/{activationId}            501 "NOT_IMPLEMENTED"
//   GET    /connections/{activationId}/preview    501 "NOT_IMPLEMENTED"
//   POST   /connections/{activationId}/retry      501 "NOT_IMPLEMENTED"
//   PATCH  /connections/{activationId}/processors 410 "connection_processors_retired"
//   GET    /sources/{activationId}                a collector's source activation
//   PATCH  /sources/{activationId}/processors     replaces its processors
//   POST   /source-connections                    draws an edge from a catalog source to a
//                                                 collector: 201
//   DELETE /source-connections/{activationId}     removes the source activation
//
// Edges are activation files of the collector's directory in the working tree; nothing is
// pushed, audited or broadcast. Activations are found by searching every collector directory
// in name order (group activations are never searched). The collector that an edge is written
// under must be one path element (400) and have a record that is not deregistered (404
// "Collector not found"), so the start-up orphan clean-up never deletes what an operator drew.
// JSON bodies are limited to 64 levels of nesting.
//
// Thread-safety: keeps no state; safe for concurrent use. The references must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "server/internal/api/router.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class TopologyHandler {
 public:
  // clock null means the wall clock.
  TopologyHandler(store::DataStore& ds, gitops::YAMLService& yaml,
                  std::shared_ptr<const Clock> clock = nullptr)
      : ds_(ds), yaml_(yaml), clock_(clock ? std::move(clock) : SystemClock::Default()) {}

  // Registers the thirteen routes on the router mounted at /api/v1/routing-canvas.
  void Routes(Router& router);

 private:
  void GetTopology(Request& req, Response& res);
  void GetCanvas(Request& req, Response& res);
  void UpdateCanvas(Request& req, Response& res);
  void CreateConnection(Request& req, Response& res);
  void DeleteConnection(Request& req, Response& res);
  void GetSourceActivation(Request& req, Response& res);
  void UpdateSourceProcessors(Request& req, Response& res);
  void CreateSourceConnection(Request& req, Response& res);
  void DeleteSourceConnection(Request& req, Response& res);

  // The first activation whose `_id` (or, when that is empty, its id key) is id: its collector
  // directory and its file; nullopt when no collector directory holds one.
  struct Found {
    std::string collector;
    gitops::Value::Map activation;
  };
  std::optional<Found> FindActivation(const std::string& id, bool destinations) const;
  // Answers 400 or 404 and returns false unless collector_id can own written activations.
  bool CheckOwner(Request& req, Response& res, const std::string& collector_id);

  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace dovretan::api::handlers
