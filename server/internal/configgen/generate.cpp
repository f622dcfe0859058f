#include "server/internal/configgen/generate.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/pipeline_store.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/gitops/yaml_parse.h"
#include "server/internal/store/store.h"

namespace dovretan::configgen {

namespace {

// Bound of each decoding memo (sum of the texts it holds); a shard starts over when full.
constexpr size_t kMaxMemoBytes = 64 * 1024 * 1024;

// Maps the exact text of a file to its decoded record. Decoding is a pure function of the
// text, so a hit gives what decoding afresh would give. The texts are spread over shards with
// a lock each, so the threads of a parallel publish, which mostly add texts never seen, do not
// queue on one lock. Thread-safe.
template <typename T>
class DecodeMemo {
 public:
  // The record of text (taken over as the key), decoded by decode(text) on a miss.
  template <typename Decode>
  std::shared_ptr<const T> Get(std::string text, Decode&& decode) {
    const size_t hash = std::hash<std::string_view>{}(text);
    Shard& shard = shards_[hash % kShards];
    {
      std::shared_lock lock(shard.mu);
      auto it = shard.map.find(KeyView{hash, text});
      if (it != shard.map.end()) return it->second;
    }
    auto value = std::make_shared<const T>(decode(std::as_const(text)));
    const size_t size = text.size();
    std::unique_lock lock(shard.mu);
    if (shard.bytes + size > kMaxMemoBytes / kShards) {
      shard.map.clear();
      shard.bytes = 0;
    }
    auto [it, inserted] = shard.map.emplace(Key{hash, std::move(text)}, std::move(value));
    if (inserted) shard.bytes += size;
    return it->second;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kReservedEntries = 4096;
  struct Key {
    size_t hash;
    std::string text;
  };
  struct KeyView {
    size_t hash;
    std::string_view text;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const { return k.hash; }
    size_t operator()(const KeyView& k) const { return k.hash; }
  };
  struct KeyEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
    }
  };
  struct Shard {
    // Room for the records of a publish of a large fleet from the start, so a cold pass does
    // not spend its time moving entries to bigger tables.
    Shard() { map.reserve(kReservedEntries); }
    std::shared_mutex mu;
    std::unordered_map<Key, std::shared_ptr<const T>, KeyHash, KeyEq> map;  // guarded by mu
    size_t bytes = 0;                                                       // guarded by mu
  };
  Shard shards_[kShards];
};

DecodeMemo<YamlGroup>& GroupMemo() {
  static DecodeMemo<YamlGroup> memo;
  return memo;
}
DecodeMemo<YamlSourceActivation>& SourceMemo() {
  static DecodeMemo<YamlSourceActivation> memo;
  return memo;
}
DecodeMemo<YamlDestActivation>& DestMemo() {
  static DecodeMemo<YamlDestActivation> memo;
  return memo;
}
// A file that is no route decodes to null.
DecodeMemo<std::shared_ptr<const models::Route>>& RouteMemo() {
  static DecodeMemo<std::shared_ptr<const models::Route>> memo;
  return memo;
}
// A file that is no pipeline decodes to null.
DecodeMemo<std::shared_ptr<const models::Pipeline>>& PipelineMemo() {
  static DecodeMemo<std::shared_ptr<const models::Pipeline>> memo;
  return memo;
}

using gitops::TreeDir;

// A directory of the tree opened once per generation and the failure of opening it, which
// every use below it reports as opening the full path would have.
struct DirRef {
  std::optional<TreeDir> dir;
  std::exception_ptr error;

  // Opens rel below this directory; nullopt when missing.
  std::optional<TreeDir> Sub(const std::string& rel) const {
    if (error) std::rethrow_exception(error);
    if (!dir) return std::nullopt;
    return dir->OpenSub(rel);
  }
  // The same, keeping a failure for the uses below it.
  DirRef Child(const std::string& rel) const {
    DirRef out;
    try {
      out.dir = Sub(rel);
    } catch (const Error&) {
      out.error = std::current_exception();
    }
    return out;
  }
};

DirRef OpenRoot(const std::string& tree) {
  DirRef out;
  try {
    out.dir = TreeDir::OpenBase(tree);
  } catch (const Error&) {
    out.error = std::current_exception();
  }
  return out;
}

// A file's text, or nullopt when it cannot be read (the tree reader's size limit included).
std::optional<std::string> ReadText(const TreeDir& dir, const std::string& name) {
  try {
    return dir.ReadFile(name);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Parses an activation or group file; a file that is not valid YAML gives null (empty record).
gitops::Value ParseRecord(const std::string& text) {
  try {
    return gitops::ParseYAML(text).value_or(gitops::Value());
  } catch (const Error&) {
    return gitops::Value();
  }
}

// The texts of the ".yaml" files of base/rel in file-name order; an unreadable file gives ""
// (an empty record). A missing or unreadable directory gives nothing.
std::vector<std::string> ReadYAMLDir(const DirRef& base, const std::string& rel) {
  std::vector<std::string> out;
  try {
    std::optional<TreeDir> dir = base.Sub(rel);
    if (!dir) return out;
    for (auto& file : dir->ReadYAMLFiles()) out.push_back(std::move(file.text).value_or(""));
  } catch (const Error&) {
    out.clear();
  }
  return out;
}

// The routes of one routes directory with its scope, as the route store lists them: ".yaml"
// files in name order; empty, unreadable or unconvertible files are skipped. A missing
// directory has no routes; one that is (or lies below) a link or not a directory is skipped
// with a warning; a directory that exists but cannot be read is an error.
void LoadRoutes(const DirRef& tree, const std::string& rel, const models::RouteScope& scope,
                SharedList<models::Route>& out) {
  std::optional<TreeDir> dir;
  try {
    dir = tree.Sub(rel);
  } catch (const Error& e) {
    if (!e.IsInvalidArgument()) throw;
    gitops::WarnSkippedTreeDir(
        (scope.kind == "group" ? "collector-groups/" : "collectors/") + scope.id + "/" + rel,
        e.what());
    return;
  }
  if (!dir) return;
  const std::string prefix = scope.kind + '\0' + scope.id + '\0';
  for (auto& file : dir->ReadYAMLFiles()) {
    std::optional<std::string>& text = file.text;
    if (!text) continue;
    std::string key;
    key.reserve(prefix.size() + text->size());
    key += prefix;
    key += *text;
    auto route = RouteMemo().Get(std::move(key),
                                 [&](const std::string&) -> std::shared_ptr<const models::Route> {
                                   try {
                                     std::optional<gitops::Value> doc = gitops::ParseYAML(*text);
                                     if (!doc || !doc->IsMap()) return nullptr;
                                     return std::make_shared<const models::Route>(
                                         gitops::DeserializeRoute(*doc->AsMap(), &scope));
                                   } catch (const Error&) {
                                     return nullptr;
                                   }
                                 });
    if (*route) out.push_back(*route);
  }
}

// The pipeline of pipelines/<hex>.yaml as the pipeline store reads it: an empty file gives an
// empty pipeline; a missing, unreadable or unconvertible file gives none (null).
std::shared_ptr<const models::Pipeline> LoadPipeline(const TreeDir& dir, const std::string& hex) {
  std::optional<std::string> text = ReadText(dir, hex + ".yaml");
  if (!text) return nullptr;
  return *PipelineMemo().Get(std::move(*text),
                             [&](const std::string& t) -> std::shared_ptr<const models::Pipeline> {
                               try {
                                 std::optional<gitops::Value> doc = gitops::ParseYAML(t);
                                 if (!doc) return std::make_shared<const models::Pipeline>();
                                 if (!doc->IsMap()) return nullptr;
                                 return std::make_shared<const models::Pipeline>(
                                     gitops::DeserializePipeline(*doc->AsMap()));
                               } catch (const Error&) {
                                 return nullptr;
                               }
                             });
}

}  // namespace

// What the collectors of one tree share: its root, the group files, the pipelines and the
// processor-template catalog. Read once for a batch, or once per call.
struct TreeShared {
  DirRef root;
  DirRef collectorsDir;  // collectors/ and collector-groups/, opened once for every collector
  DirRef groupsDir;
  std::vector<std::shared_ptr<const YamlGroup>> groups;  // the group files in name order
  // For a batch: the group ids of each collector, in group-file order.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> memberOf;
  std::optional<TreeDir> pipelinesDir;  // nullopt: missing or unreadable
  SharedMap<models::ProcessorTemplate> templates;
  std::shared_ptr<ResolvedMemo> resolved;  // for a batch

  std::mutex mu;
  // Pipelines read so far by hex id; null: none.
  std::unordered_map<std::string, std::shared_ptr<const models::Pipeline>>
      pipelines;  // guarded by mu

  TreeShared(const Context& ctx, store::ProcessorTemplateStore& template_store,
             const std::string& tree_path, bool index_members)
      : root(OpenRoot(tree_path)),
        collectorsDir(root.Child("collectors")),
        groupsDir(root.Child("collector-groups")) {
    for (auto& text : ReadYAMLDir(root, "groups")) {
      groups.push_back(GroupMemo().Get(std::move(text), [](const std::string& t) {
        return gitops::DecodeGroup(ParseRecord(t));
      }));
    }
    if (index_members) {
      resolved = std::make_shared<ResolvedMemo>();
      memberOf.emplace();
      for (const auto& g : groups) {
        if (g->groupId.empty()) continue;
        std::set<std::string_view> seen;
        for (const auto& c : g->collectorIds) {
          if (seen.insert(c).second) (*memberOf)[c].push_back(g->groupId);
        }
      }
    }
    try {
      pipelinesDir = root.Sub("pipelines");
    } catch (const Error&) {
      // An unreadable pipelines directory leaves every route with a pipeline out of the chain.
    }
    try {
      for (auto& t : template_store.List(ctx)) {
        std::string slug = t.slug;
        templates.Share(slug, std::make_shared<const models::ProcessorTemplate>(std::move(t)));
      }
    } catch (const Error&) {
      templates.clear();  // processors are then treated as having no template
    }
  }

  std::vector<std::string> GroupIdsOf(const std::string& collector_id) const {
    if (memberOf) {
      auto it = memberOf->find(collector_id);
      return it == memberOf->end() ? std::vector<std::string>() : it->second;
    }
    std::vector<std::string> out;
    for (const auto& g : groups) {
      if (g->groupId.empty()) continue;
      if (std::find(g->collectorIds.begin(), g->collectorIds.end(), collector_id) !=
          g->collectorIds.end()) {
        out.push_back(g->groupId);
      }
    }
    return out;
  }

  std::shared_ptr<const models::Pipeline> Pipeline(const std::string& hex) {
    if (!pipelinesDir) return nullptr;
    {
      std::lock_guard lock(mu);
      auto it = pipelines.find(hex);
      if (it != pipelines.end()) return it->second;
    }
    auto p = LoadPipeline(*pipelinesDir, hex);
    std::lock_guard lock(mu);
    return pipelines.emplace(hex, std::move(p)).first->second;
  }
};

namespace {

// Reads one collector's own files; the rest comes from shared.
Inputs ReadCollectorInputs(TreeShared& shared, const std::string& cid) {
  Inputs in;
  in.groupIds = shared.GroupIdsOf(cid);

  DirRef collector_dir;
  std::vector<DirRef> group_dirs;  // collector-groups/<g> of each group, in groupIds order
  group_dirs.reserve(in.groupIds.size());
  try {
    gitops::ValidatePathID(cid, "collector id");
    collector_dir = shared.collectorsDir.Child(cid);
    LoadRoutes(collector_dir, "routes", models::RouteScope{"collector", cid}, in.routes);
    for (const auto& g : in.groupIds) {
      gitops::ValidatePathID(g, "group id");
      group_dirs.push_back(shared.groupsDir.Child(g));
      LoadRoutes(group_dirs.back(), "routes", models::RouteScope{"group", g}, in.routes);
    }
  } catch (const Error& e) {
    throw e.Wrap("list routes");
  }

  std::set<std::string> tried;
  for (const auto& r : std::as_const(in.routes)) {
    if (r.pipelineId.IsZero()) continue;
    std::string hex = r.pipelineId.Hex();
    if (!tried.insert(hex).second) continue;
    if (auto p = shared.Pipeline(hex)) in.pipelines.Share(hex, std::move(p));
  }

  for (auto& text : ReadYAMLDir(collector_dir, "sources")) {
    in.sources.push_back(SourceMemo().Get(std::move(text), [](const std::string& t) {
      return gitops::DecodeSourceActivation(ParseRecord(t));
    }));
  }
  auto add_dests = [&](const DirRef& base, const std::string& rel) {
    for (auto& text : ReadYAMLDir(base, rel)) {
      in.dests.push_back(DestMemo().Get(std::move(text), [](const std::string& t) {
        return gitops::DecodeDestActivation(ParseRecord(t));
      }));
    }
  };
  add_dests(collector_dir, "destinations");
  for (const auto& g : group_dirs) add_dests(g, "destinations");

  in.templates = shared.templates;
  return in;
}

GenerateResult GenerateWith(const Context& ctx, store::CollectorStore& collectors,
                            TreeShared& shared, std::string_view collector_id,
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
  Inputs in = ReadCollectorInputs(shared, std::string(collector_id));
  in.resolved = shared.resolved;
  return otel ? GenerateOtel(in, opts) : GenerateAlloy(in);
}

store::DataStore& Required(store::DataStore* ds) {
  if (ds == nullptr) throw Error::InvalidArgument("datastore is required");
  return *ds;
}

}  // namespace

Inputs ReadInputs(const Context& ctx, store::ProcessorTemplateStore& templates,
                  std::string_view collector_id, const std::string& tree_path) {
  TreeShared shared(ctx, templates, tree_path, /*index_members=*/false);
  return ReadCollectorInputs(shared, std::string(collector_id));
}

GenerateResult GenerateBroadcastConfigFrom(const Context& ctx, store::CollectorStore& collectors,
                                           store::ProcessorTemplateStore& templates,
                                           std::string_view collector_id,
                                           const std::string& tree_path,
                                           const SelfTelemetryOpts& opts) {
  gitops::ValidatePathID(collector_id, "collector id");
  TreeShared shared(ctx, templates, tree_path, /*index_members=*/false);
  return GenerateWith(ctx, collectors, shared, collector_id, opts);
}

std::string PublishedTree(const models::GitSettingsDoc& settings, const std::string& configured) {
  return settings.productionClonePath.empty() ? configured : settings.productionClonePath;
}

GenerateResult GenerateBroadcastConfig(const Context& ctx, store::DataStore* ds,
                                       std::string_view collector_id, const std::string& tree_path,
                                       const SelfTelemetryOpts& opts) {
  store::DataStore& s = Required(ds);
  return GenerateBroadcastConfigFrom(ctx, s.Collectors(), s.ProcessorTemplates(), collector_id,
                                     tree_path, opts);
}

BatchGenerator::BatchGenerator(const Context& ctx, store::DataStore* ds,
                               const std::string& tree_path)
    : BatchGenerator(ctx, Required(ds).Collectors(), Required(ds).ProcessorTemplates(), tree_path) {
}

BatchGenerator::BatchGenerator(const Context& ctx, store::CollectorStore& collectors,
                               store::ProcessorTemplateStore& templates,
                               const std::string& tree_path)
    : ctx_(ctx),
      collectors_(&collectors),
      shared_(std::make_unique<TreeShared>(ctx, templates, tree_path, /*index_members=*/true)) {}

BatchGenerator::~BatchGenerator() = default;

GenerateResult BatchGenerator::Generate(std::string_view collector_id,
                                        const SelfTelemetryOpts& opts) const {
  return GenerateWith(ctx_, *collectors_, *shared_, collector_id, opts);
}

Inputs BatchGenerator::ReadInputs(std::string_view collector_id) const {
  return ReadCollectorInputs(*shared_, std::string(collector_id));
}

}  // namespace dovretan::configgen
