// GenerateBroadcastConfig: the complete configuration of one collector, computed from its
// slice of a GitOps tree clone (activations, groups, routes, pipelines) and the data store
// (the collector record and the processor-template catalog).
//
// A collector whose record has a collectorType other than "" and "alloy" gets the
// OpenTelemetry Collector form (one "config.yaml", with self telemetry merged in when the
// options ask for it); every other collector, including one whose record cannot be read, gets
// the Grafana Alloy file set.
//
// Generation only reads: it writes neither the tree nor the store, keeps nothing between calls
// and takes no lock. Thread-safe; calls may run concurrently.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "server/internal/configgen/forms.h"
#include "server/internal/configgen/self_telemetry.h"

namespace dovretan::store {
class DataStore;
class CollectorStore;
class ProcessorTemplateStore;
}  // namespace dovretan::store

namespace dovretan::configgen {

// Generates the configuration of collector_id from the tree clone at tree_path.
// Failures:
//  - InvalidArgument "datastore is required" without a data store;
//  - InvalidArgument for a collector id that cannot be a directory name (checked before any
//    file access), and for user-given names that cannot be written safely into a configuration
//    (configuration keys, component types, activation ids);
//  - "list routes: <cause>" (the cause's code) when the routes cannot be listed.
// Everything else falls back silently: unreadable records are empty, missing pipelines leave
// their routes out of the chain, a failed template listing leaves processors without template.
GenerateResult GenerateBroadcastConfig(const Context& ctx, store::DataStore* ds,
                                       std::string_view collector_id, const std::string& tree_path,
                                       const SelfTelemetryOpts& opts);

// The same over the two sub-stores generation reads (the collector record, the templates).
GenerateResult GenerateBroadcastConfigFrom(const Context& ctx, store::CollectorStore& collectors,
                                           store::ProcessorTemplateStore& templates,
                                           std::string_view collector_id,
                                           const std::string& tree_path,
                                           const SelfTelemetryOpts& opts);

// Reads every input of one generation (exposed for the benchmark and tests). The collector id
// must already be validated.
Inputs ReadInputs(const Context& ctx, store::ProcessorTemplateStore& templates,
                  std::string_view collector_id, const std::string& tree_path);

}  // namespace dovretan::configgen
