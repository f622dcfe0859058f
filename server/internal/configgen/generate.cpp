#include "server/internal/configgen/generate.h"

#include <set>

#include "common/error.h"
#include "server/internal/configgen/yaml_read.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/pipeline_store.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::configgen {

namespace {

// Largest activation or group file read; larger files read as empty records.
constexpr size_t kMaxRecordBytes = 4 * 1024 * 1024;

bool HasYAMLExtension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".yaml") == 0;
}

// One parsed document per ".yaml" file of base/rel, in file-name order; a file that cannot be
// read or parsed gives null. A missing or unreadable directory gives nothing. Links are never
// followed.
std::vector<Value> ReadYAMLDir(const std::string& base, const std::string& rel) {
  std::vector<Value> out;
  std::vector<gitops::DirEntry> entries;
  try {
    entries = gitops::ListDirNoFollow(base, rel);
  } catch (const Error&) {
    return out;
  }
  for (const auto& e : entries) {
    if (e.type == gitops::EntryType::kDirectory || !HasYAMLExtension(e.name)) continue;
    Value doc;
    try {
      doc = ParseYAML(gitops::ReadFileNoFollow(base, rel + "/" + e.name, kMaxRecordBytes));
    } catch (const Error&) {
      doc = nullptr;
    }
    out.push_back(std::move(doc));
  }
  return out;
}

std::vector<std::string> GroupsForCollector(const std::string& tree, std::string_view collector_id) {
  std::vector<std::string> out;
  for (const auto& doc : ReadYAMLDir(tree, "groups")) {
    YamlGroup g = DecodeGroup(doc);
    if (g.groupId.empty()) continue;
    for (const auto& member : g.collectorIds) {
      if (member == collector_id) {
        out.push_back(g.groupId);
        break;
      }
    }
  }
  return out;
}

}  // namespace

Inputs ReadInputs(const Context& ctx, store::ProcessorTemplateStore& templates,
                  std::string_view collector_id, const std::string& tree_path) {
  Inputs in;
  const std::string cid(collector_id);
  in.groupIds = GroupsForCollector(tree_path, collector_id);

  gitops::YAMLService yaml(tree_path);
  gitops::RouteStore routes(yaml);
  try {
    in.routes = routes.List("", gitops::RouteOwnedByFilter{cid, in.groupIds}, "", std::nullopt, "");
  } catch (const Error& e) {
    throw e.Wrap("list routes");
  }

  gitops::PipelineStore pipelines(yaml);
  std::set<std::string> tried;
  for (const auto& r : in.routes) {
    if (r.pipelineId.IsZero()) continue;
    std::string hex = r.pipelineId.Hex();
    if (!tried.insert(hex).second) continue;
    try {
      if (auto p = pipelines.Get(hex)) in.pipelines.emplace(hex, std::move(*p));
    } catch (const Error&) {
      // An unreadable pipeline leaves its routes out of the chain.
    }
  }

  for (const auto& doc : ReadYAMLDir(tree_path, "collectors/" + cid + "/sources")) {
    in.sources.push_back(DecodeSourceActivation(doc));
  }
  for (const auto& doc : ReadYAMLDir(tree_path, "collectors/" + cid + "/destinations")) {
    in.dests.push_back(DecodeDestActivation(doc));
  }
  for (const auto& g : in.groupIds) {
    if (!gitops::IsValidPathID(g)) continue;
    for (const auto& doc : ReadYAMLDir(tree_path, "collector-groups/" + g + "/destinations")) {
      in.dests.push_back(DecodeDestActivation(doc));
    }
  }

  try {
    for (auto& t : templates.List(ctx)) {
      std::string slug = t.slug;
      in.templates.insert_or_assign(std::move(slug), std::move(t));
    }
  } catch (const Error&) {
    in.templates.clear();  // processors are then treated as having no template
  }
  return in;
}

GenerateResult GenerateBroadcastConfigFrom(const Context& ctx, store::CollectorStore& collectors,
                                           store::ProcessorTemplateStore& templates,
                                           std::string_view collector_id,
                                           const std::string& tree_path,
                                           const SelfTelemetryOpts& opts) {
  // The id names a directory of the tree: refuse anything that is not one path element.
  gitops::ValidatePathID(collector_id, "collector id");
  bool otel = false;
  try {
    models::Collector c = collectors.Get(ctx, collector_id);
    otel = !c.collectorType.empty() && c.collectorType != "alloy";
  } catch (const Error&) {
    otel = false;  // an unknown collector gets the Alloy form
  }
  Inputs in = ReadInputs(ctx, templates, collector_id, tree_path);
  return otel ? GenerateOtel(in, opts) : GenerateAlloy(in);
}

GenerateResult GenerateBroadcastConfig(const Context& ctx, store::DataStore* ds,
                                       std::string_view collector_id, const std::string& tree_path,
                                       const SelfTelemetryOpts& opts) {
  if (ds == nullptr) throw Error::InvalidArgument("datastore is required");
  return GenerateBroadcastConfigFrom(ctx, ds->Collectors(), ds->ProcessorTemplates(), collector_id,
                                     tree_path, opts);
}

}  // namespace dovretan::configgen
