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
// and takes no lock. Thread-safe; calls may run concurrently. BatchGenerator (below) generates
// for many collectors, reading what they share once.
#pragma once

#include <memory>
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

namespace dovretan::models {
struct GitSettingsDoc;
}  // namespace dovretan::models

namespace dovretan::configgen {

// The tree that delivery to collectors generates from, i.e. what was last published: the
// production clone the stored git settings name, else `configured` (git.productionClonePath).
std::string PublishedTree(const models::GitSettingsDoc& settings, const std::string& configured);

// Generates the configuration of collector_id from the tree clone at tree_path.
// Failures:
//  - InvalidArgument "datastore is required" without a data store;
//  - InvalidArgument for a collector id that cannot be a directory name (checked before any
//    file access), and for processor types and settings that cannot be written safely into a
//    configuration (a source or destination activation whose id, type or settings cannot be
//    written is left out with a logged warning instead);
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

struct TreeShared;

// Generation for many collectors of one tree, as a publish does. What the collectors share —
// the group files, the pipelines and the processor-template catalog — is read once per batch
// (the catalog and the group files when the batch is made, each pipeline when first needed);
// each Generate reads the collector's record and its own files. A batch therefore sees one
// state of the shared files: make one per publish, over a tree that does not change meanwhile.
// For an unchanged tree, Generate gives exactly what GenerateBroadcastConfig gives and fails
// the same ways. Thread-safe: Generate calls may run concurrently.
class BatchGenerator {
 public:
  // Throws InvalidArgument "datastore is required" without a data store.
  BatchGenerator(const Context& ctx, store::DataStore* ds, const std::string& tree_path);
  BatchGenerator(const Context& ctx, store::CollectorStore& collectors,
                 store::ProcessorTemplateStore& templates, const std::string& tree_path);
  ~BatchGenerator();
  BatchGenerator(const BatchGenerator&) = delete;
  BatchGenerator& operator=(const BatchGenerator&) = delete;

  GenerateResult Generate(std::string_view collector_id, const SelfTelemetryOpts& opts) const;
  // The inputs Generate reads (for the benchmark and tests); the id must already be validated.
  Inputs ReadInputs(std::string_view collector_id) const;

 private:
  Context ctx_;
  store::CollectorStore* collectors_;
  std::unique_ptr<TreeShared> shared_;
};

}  // namespace dovretan::configgen
