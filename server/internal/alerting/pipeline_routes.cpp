/*
 * Turns the routes and groups of the working tree into a map from pipeline id to collector ids.
 * The returned function captures yaml by reference and reads it anew on each call, so nothing is
 * cached between calls.
 */
#include "server/internal/alerting/pipeline_routes.h"

#include <string>
#include <vector>

#include "server/internal/gitops/route_store.h"

namespace dovretan::alerting {

PipelineCollectors PipelineCollectorsFromRoutes(gitops::YAMLService& yaml) {
  return [&yaml](const Context&) {
    std::map<std::string, std::vector<std::string>> members;  // group id -> collector ids
    for (const gitops::Value::Map& m : yaml.ListGroups()) {
      gitops::YamlGroup g = gitops::DecodeGroup(gitops::Value(m));
      if (!g.groupId.empty()) members[g.groupId] = std::move(g.collectorIds);
    }
    std::map<std::string, std::set<std::string>> out;
    for (const models::Route& r : gitops::RouteStore(yaml).List("", std::nullopt, "", true, "")) {
      // A route without a pipeline would otherwise collect its collectors under the zero id.
      if (r.pipelineId.IsZero()) continue;
      // Creates the entry even when no collector follows, so a pipeline routed only to an unknown
      // group maps to an empty set.
      std::set<std::string>& used_by = out[r.pipelineId.Hex()];
      if (r.scope.kind == "collector") {
        used_by.insert(r.scope.id);
      } else if (r.scope.kind == "group") {
        auto it = members.find(r.scope.id);
        if (it != members.end()) used_by.insert(it->second.begin(), it->second.end());
      }
    }
    return out;
  };
}

}  // namespace dovretan::alerting
