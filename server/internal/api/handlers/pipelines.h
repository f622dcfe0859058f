// The pipelines REST operations: list, create, read, change, archive, restore and delete
// pipelines, their numbered snapshots and rollback, the built-in processor registry, the seed of
// the default pipeline, the retired operations, and the topology operations (read, replace,
// structural check, throughput overlay).
//
// Pipelines live as YAML files of the GitOps working tree (PipelineStore); snapshots in the
// store's PipelineVersions. Registration comes in two halves, so the route table can put the
// operations that change the working tree behind the GitOps readiness guard while reads,
// validation and dry runs stay open: RegisterWrites and RegisterReads. Both register paths below
// `prefix` (normally "/pipelines") on the API they are given.
//
// Rules kept by every change:
// - A change of one pipeline (read, modify, write, snapshot) runs under that pipeline's lock, so
//   concurrent changes lose no version and write no snapshot twice.
// - `currentVersion` is 1 after create and grows by one with each chain change (processors or
//   output filter), each topology replacement and each rollback; snapshots are written at
//   create and at chain changes, numbered with the version the change produced.
// - A chain that would list one generated processor twice (two processors of the same
//   processor type with the same order) is refused with 400 before anything is written.
// - Pipeline ids in paths must be 24 hexadecimal characters (400 otherwise, before any file
//   access). Store and tree failures are answered 500, never as empty success.
//
// Thread-safe; the only state is the lock table.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "server/internal/api/rest.h"
#include "server/internal/gitops/pipeline_store.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/models/catalog.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// The chain YAML of a snapshot: a mapping with `processors` (when not empty: per processor
// `order`, `enabled`, `templateSlug` — its own slug, else the slug slug_by_template_id gives for
// its templateId, else the templateId when not all-zero — and `config` when not empty) and
// `outputFilter` (when not empty), keys in natural order, ending with exactly one "\n". Empty
// text when both are empty or a text is not valid UTF-8.
std::string GeneratePipelineYAML(const std::vector<models::ProcessorRef>& processors,
                                 const nlohmann::json& output_filter,
                                 const std::map<std::string, std::string>& slug_by_template_id);

class PipelinesHandler {
 public:
  // ds and yaml must outlive the handler; clock null means the wall clock.
  PipelinesHandler(store::DataStore& ds, gitops::YAMLService& yaml,
                   std::shared_ptr<const Clock> clock);
  PipelinesHandler(const PipelinesHandler&) = delete;
  PipelinesHandler& operator=(const PipelinesHandler&) = delete;

  // Operations that change the working tree: create, update, delete, seed-defaults, archive,
  // restore, rollback and the topology replacement.
  void RegisterWrites(RestAPI& api, std::string_view prefix);
  // Everything else: list, get, the processor registry, versions, the retired operations, and
  // the topology read, check, preview and throughput.
  void RegisterReads(RestAPI& api, std::string_view prefix);

  // The PipelineStore the handler reads and writes through (shared with the dry runs).
  gitops::PipelineStore& pipeline_store() { return pipeline_store_; }

 private:
  struct Templates;
  // The lock of one pipeline id (a fixed table of stripes, so its size never grows).
  std::unique_lock<std::mutex> Lock(std::string_view id);
  // The pipeline, or 404 "Pipeline not found"; 500 when it cannot be read.
  models::Pipeline Load(std::string_view id) const;
  // Writes snapshot `version` of p; a failure is logged only.
  void WriteSnapshot(const Context& ctx, const models::Pipeline& p, int64_t version,
                     const std::string& actor, const std::string& message,
                     const Templates& templates);

  // Fixed after construction.
  store::DataStore& ds_;
  gitops::PipelineStore pipeline_store_;
  gitops::RouteStore route_store_;
  const std::shared_ptr<const Clock> clock_;

  std::array<std::mutex, 64> locks_;  // a pipeline's changes hold locks_[hash(id) % 64]
  std::mutex seed_mu_;                // serialises seeding, so two seeds create one pipeline
};

}  // namespace dovretan::api::handlers
