// The defaults that give a new installation a working path from every collector to its egress
// destinations: the reusable "Passthrough Pipeline" and each collector's default route.
//
// Thread-safe (stateless); the stores they write through serialise changes of the tree.
#pragma once

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/models/catalog.h"

namespace dovretan::gitops {

class PipelineStore;

// The selector value that marks a collector's default route (destinationSelector role=...).
inline constexpr std::string_view kDefaultEgressRole = "default-egress";

// Text of the already-seeded outcome (its code is Code::kAlreadySeeded).
inline constexpr std::string_view kAlreadySeededMessage =
    "seeds: install already has Pipelines; default seed skipped";

// Result of SeedDefaultPipeline.
struct SeededDefaults {
  std::string PipelineID;  // 24 lowercase hex digits
  std::string RouteID;     // left empty by the seed
};

// Creates the "Passthrough Pipeline" (draft, version 1, all three signals, no processors,
// created by "system" at clock.Now()) when the tree holds no pipeline at all, and logs info
// "Default Pipeline seeded" (pipelineId, pipelineName).
// Failure: Error(Code::kAlreadySeeded, kAlreadySeededMessage) when any pipeline exists (of any
// status; undecodable files do not count) and nothing is written; list and create failures
// are thrown unchanged.
SeededDefaults SeedDefaultPipeline(const Context& ctx, PipelineStore& pipelines,
                                   const Clock& clock);

// The default route of a collector: "Default route", priority 1000000, final, filter "true",
// enabled, selector role=default-egress, scope (collector, collector_id), no pipeline, zero id.
models::Route DefaultRoute(const std::string& collector_id);

}  // namespace dovretan::gitops
