/*
 * Seeds an empty tree with one reusable draft pipeline, and builds the catch-all route of a
 * collector without storing it. Seeding lists first and creates second, so a repeated call finds
 * the pipeline of the first one and ends in the already-seeded error.
 */
#include "server/internal/gitops/defaults.h"

#include "common/error.h"
#include "server/internal/gitops/pipeline_store.h"
#include "server/internal/logging/logging.h"

namespace dovretan::gitops {

SeededDefaults SeedDefaultPipeline(const Context& ctx, PipelineStore& pipelines,
                                   const Clock& clock) {
  ctx.ThrowIfDone();
  if (!pipelines.List("", "", "").empty()) {
    throw Error(Code::kAlreadySeeded, std::string(kAlreadySeededMessage));
  }
  Time now = clock.Now();
  models::Pipeline p;
  p.name = "Passthrough Pipeline";
  p.description =
      "Default seed — passthrough (no processors). Reusable; reference from many Routes to teach "
      "the broadcast-model reuse pattern.";
  p.signalTypes = std::vector<std::string>{"logs", "metrics", "traces"};
  p.status = "draft";
  p.currentVersion = 1;
  p.createdBy = "system";
  p.createdAt = now;
  p.updatedAt = now;
  // The id is read from p only after Create, for the log line and for the result alike; the result
  // therefore names the stored pipeline.
  pipelines.Create(p);
  logging::Info("Default Pipeline seeded", {{"pipelineId", p.id.Hex()}, {"pipelineName", p.name}});
  return SeededDefaults{p.id.Hex(), ""};
}

models::Route DefaultRoute(const std::string& collector_id) {
  models::Route r;
  r.name = "Default route";
  r.priority = 1000000;
  r.isFinal = true;
  r.inputFilter = "true";
  r.enabled = true;
  r.destinationSelector = {{"role", std::string(kDefaultEgressRole)}};
  r.scope = models::RouteScope{"collector", collector_id};
  return r;
}

}  // namespace dovretan::gitops
