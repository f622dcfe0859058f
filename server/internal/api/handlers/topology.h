// The routing topology: the fleet drawn as a graph for the web UI's routing canvas.
//
// The graph is computed on every request from the collector records and the source and
// destination catalogs of the store, the source and destination activations of every
// collector directory of the GitOps working tree, and the collectors' latest throughput rows;
// it is never stored. Its data object holds five arrays:
//   collectors   one node per collector that is not deregistered, in store order
//   destinations catalog destinations (not templates, no forwarding target), then one
//                "virtual-<type>" node per connected exporter type that no catalog node has
//   sources      always empty
//   sourceEdges  one edge per source activation
//   connections  one edge per destination activation: "agent-to-agent"/"inter-collector" for
//                an OTLP forward to another collector's OTLP input (hostname:4317), otherwise
//                "agent-to-destination"/"terminal"; a terminal OTLP edge whose endpoint host
//                is a known collector hostname is flagged as a broken forward
//                (targetHasMatchingSource false, suspectedTargetEndpoint)
//
// Throughput: per collector only the rows of the last kTopologyThroughputWindow are read
// (FindByCollector from that time on), reduced to the newest row per component key; rows older
// than the window count as absent. Reads that fail count as empty and never fail the request.
//
// Thread-safety: a pure function of its inputs; safe for concurrent use.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/time.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// How far back the topology looks for a component's latest throughput row.
inline constexpr std::chrono::minutes kTopologyThroughputWindow{5};

// The topology's data object at time now.
nlohmann::ordered_json BuildTopology(const Context& ctx, store::DataStore& ds,
                                     const gitops::YAMLService& yaml, Time now);

}  // namespace dovretan::api::handlers
