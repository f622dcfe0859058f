// The pipeline topology helpers behind the topology operations of PipelinesHandler: the
// structural check of a drawn graph and the throughput overlay of its nodes and edges.
//
// A topology is the web UI's JSON object; of it only these keys are read: `nodes` (objects with
// `id`, `type`, `label`, `entityId`) and `edges` (objects with `id`, `source`, `target`). A value
// of another JSON type where text is expected counts as empty text; other keys are ignored.
//
// Pure functions; thread-safe. Graph walks are iterative, so a chain of any length is checked
// without deep recursion.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/internal/store/types.h"

namespace dovretan::api::handlers {

// Outcome of ValidateTopology. `valid` is true exactly when `errors` is empty.
struct TopologyReport {
  bool valid = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Checks a graph without storing it. With no nodes: the single error "Topology has no nodes".
// Otherwise, in this order: duplicate node ids (once), per edge unknown source, unknown target,
// an edge into a source node and an edge out of a destination node, a cycle (once), then per
// node a disconnected processor (error) and processors, destinations and sources missing
// incoming or outgoing connections (warnings). Non-object elements count as empty objects.
TopologyReport ValidateTopology(const nlohmann::json& nodes, const nlohmann::json& edges);

// Health of an entity from its mean rates: the error rate is errors/records (0 when there are no
// records); "error" above 0.1, "warning" above 0.01, else "healthy".
std::string ThroughputHealth(double records_per_sec, double errors_per_sec);

// The entity ids a topology's nodes show (non-empty text `entityId` and non-empty text `id`),
// each once, in first-use order.
std::vector<std::string> TopologyEntityIDs(const nlohmann::json& topology);

// The overlay {"nodes": {...}, "edges": {...}} (keys sorted): every node with an entity that has a
// summary gets {recordsPerSec, errorsPerSec, health}; every edge whose `source` node has an entry
// gets that entry's {recordsPerSec, health}. Nodes without an entity or samples, and their edges,
// have no entry.
nlohmann::json ThroughputOverlay(const nlohmann::json& topology,
                                 const std::vector<store::EntityThroughputSummary>& rows);

}  // namespace dovretan::api::handlers
