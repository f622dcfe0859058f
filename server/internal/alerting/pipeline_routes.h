// Which collectors a pipeline's alert rules apply to, read from the routes of the working tree:
// a pipeline is used by the collectors whose enabled routes name it, directly or through one of
// the groups they belong to.
#pragma once

#include "server/internal/alerting/evaluator.h"
#include "server/internal/gitops/yaml_service.h"

namespace dovretan::alerting {

// Reads every enabled route and every group once per call; throws what the working tree's
// reads throw (a tree that is not there yet, an unreadable directory). yaml must outlive the
// function.
PipelineCollectors PipelineCollectorsFromRoutes(gitops::YAMLService& yaml);

}  // namespace dovretan::alerting
