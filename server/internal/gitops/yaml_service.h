// YAMLService: the one reader and writer of the GitOps working tree's activation, group and
// collector files (and, through PipelineStore and RouteStore, of pipeline and route files).
//
// Layout below the base path (every <id> is one path element):
//   collectors/<collectorId>/collector.yaml                       collector settings
//   collectors/<collectorId>/sources/<sourceActivationId>.yaml    source activations
//   collectors/<collectorId>/destinations/<activationId>.yaml     destination activations
//   collectors/<collectorId>/routes/<routeId>.yaml                routes of the collector
//   collectors/<collectorId>/outputs/                             legacy; removed by migration
//   collector-groups/<groupId>/destinations/<activationId>.yaml   destination activations
//   collector-groups/<groupId>/routes/<routeId>.yaml              routes of the group
//   groups/<groupId>.yaml                                         group definition and members
//   pipelines/<pipelineId>.yaml                                   pipelines
//
// Files are untyped mappings (Value::Map); no key or value is validated. Reads add "_id": the
// value of the first present key of routeId, destinationActivationId, sourceActivationId,
// groupId, destinationId; writes never store "_id". Files are written in the tree format
// (yaml_emit.h) atomically, never through links (yaml_file.h), and staged in git at once when a
// git service is attached (a staging failure is only logged). Removals are not staged; the
// next commit stages every change.
//
// Identifiers used as path elements (collector, group and activation ids) must pass
// ValidatePathID (ids.h); others are refused with InvalidArgument before any file access.
// Only files ending exactly in ".yaml" are read by listings.
//
// Thread-safety: safe for concurrent use. Every operation that changes the tree (create,
// update, delete, directory changes, the migration) holds the repository lock of its base path
// (repo_locks.h), shared with the git service and with every PipelineStore and RouteStore over
// the service, so read-modify-write changes are never lost and never interleave with a commit
// or reset. Readers take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/repo_locks.h"
#include "server/internal/gitops/yaml_value.h"

namespace dovretan::store {
class DataStore;
}  // namespace dovretan::store

namespace dovretan::gitops {

class GitService;
class Guard;

// A listed file: its name (with ".yaml") and its decoded mapping (with "_id").
struct TreeFile {
  std::string name;
  Value::Map map;
};

// Result of CleanupOrphanCollectorDirs: the ids removed, and the first failure met (removal
// goes on after a failure).
struct OrphanCleanupResult {
  std::vector<std::string> removed;
  std::optional<Error> error;
};

// ---- Typed views of the activation and group files, for the readers that need their fields
// (the configuration generator, GroupsForCollector). Lenient, as those readers are: a document
// that is not a mapping reads as an empty record, and a key that is absent or of another kind
// reads as empty (texts: only text values; lists of texts: the text items; order: as
// Value::GetInt; config maps: any mapping, converted with its infinities and NaNs kept).

// A processor entry of an activation file.
struct YamlProcessorRef {
  std::string templateSlug;
  int64_t order = 0;
  nlohmann::json config = nlohmann::json::object();
  bool enabled = false;
};

// groups/<groupId>.yaml; collectorIds keeps every item, "" for one that is not a text.
struct YamlGroup {
  std::string groupId;
  std::vector<std::string> collectorIds;
};

// collectors/<collectorId>/sources/<id>.yaml
struct YamlSourceActivation {
  std::string sourceActivationId;
  std::string sourceName;
  std::string sourceReceiverType;
  std::vector<std::string> signalTypes;
  nlohmann::json configOverrides = nlohmann::json::object();
  std::vector<YamlProcessorRef> filters;
  std::vector<YamlProcessorRef> processors;
};

// collectors/<collectorId>/destinations/<id>.yaml and collector-groups/<g>/destinations/<id>.yaml
struct YamlDestActivation {
  std::string destinationActivationId;
  std::string destinationName;
  std::string destinationExporterType;
  std::vector<std::string> signalTypes;
  nlohmann::json configOverrides = nlohmann::json::object();
  std::vector<YamlProcessorRef> processors;
  std::map<std::string, std::string> tags;  // the text entries of "tags"
};

YamlGroup DecodeGroup(const Value& doc);
YamlSourceActivation DecodeSourceActivation(const Value& doc);
YamlDestActivation DecodeDestActivation(const Value& doc);

class YAMLService {
 public:
  // Called afresh on every operation; returns the tree's base path.
  using BasePathFunc = std::function<std::string()>;

  // locks: the repository locks shared with the git service; nullptr gives the service a set
  // of its own.
  explicit YAMLService(BasePathFunc base_path, std::shared_ptr<RepoLocks> locks = nullptr);
  // A service over a fixed path.
  explicit YAMLService(std::string fixed_base_path, std::shared_ptr<RepoLocks> locks = nullptr);
  YAMLService(const YAMLService&) = delete;
  YAMLService& operator=(const YAMLService&) = delete;

  // Attaches the git service through which written files are staged (nullptr: stage nothing).
  // Call before the service is shared.
  void SetGitService(std::shared_ptr<GitService> git);

  // The base path as resolved now.
  std::string BasePath() const;

  // ---- Source activations: collectors/<collectorId>/sources/<id>.yaml
  // Lists never fail on the tree: a missing or unreadable directory gives an empty list and an
  // unreadable or undecodable file is left out. They throw only InvalidArgument for a bad id.
  std::vector<Value::Map> ListSourceActivations(std::string_view collector_id) const;
  // Sets m["sourceActivationId"] to a new id (the caller's map keeps it, also when the write
  // fails), writes the file and returns the id. Write failures are thrown.
  std::string CreateSourceActivation(std::string_view collector_id, Value::Map& m);
  // Overlays the keys of m on the existing file (values replaced whole; "_id" ignored) and
  // writes it back. NotFound when the file is missing (nothing is created); InvalidArgument
  // when it does not decode to a mapping.
  void UpdateSourceActivation(std::string_view collector_id, std::string_view activation_id,
                              const Value::Map& m);
  // Removes the file; NotFound when missing.
  void DeleteSourceActivation(std::string_view collector_id, std::string_view activation_id);

  // ---- Destination activations of a collector: collectors/<collectorId>/destinations/
  std::vector<Value::Map> ListDestinationActivations(std::string_view collector_id) const;
  std::string CreateDestinationActivation(std::string_view collector_id, Value::Map& m);
  void UpdateDestinationActivation(std::string_view collector_id, std::string_view activation_id,
                                   const Value::Map& m);
  void DeleteDestinationActivation(std::string_view collector_id, std::string_view activation_id);

  // ---- Destination activations of a group: collector-groups/<groupId>/destinations/
  std::vector<Value::Map> ListGroupDestinationActivations(std::string_view group_id) const;
  std::string CreateGroupDestinationActivation(std::string_view group_id, Value::Map& m);
  void UpdateGroupDestinationActivation(std::string_view group_id, std::string_view activation_id,
                                        const Value::Map& m);
  void DeleteGroupDestinationActivation(std::string_view group_id, std::string_view activation_id);

  // ---- Raw route files of a collector: collectors/<collectorId>/routes/ (typed access:
  // RouteStore).
  std::vector<Value::Map> ListRoutes(std::string_view collector_id) const;

  // ---- Groups: groups/<groupId>.yaml
  std::vector<Value::Map> ListGroups() const;
  // Sets m["groupId"] to a fresh id and writes the file; returns the id.
  std::string CreateGroup(Value::Map& m);
  // The group file with "_id"; nullopt for an empty file. NotFound when missing,
  // InvalidArgument when undecodable or not a mapping.
  std::optional<Value::Map> GetGroup(std::string_view group_id) const;
  // Overlays m and then pins "groupId" to group_id. Failures as UpdateSourceActivation.
  void UpdateGroup(std::string_view group_id, const Value::Map& m);
  void DeleteGroup(std::string_view group_id);
  // The groupIds (non-empty texts) of the groups whose "collectorIds" list holds collector_id
  // exactly (non-text items count as ""), in group-file order. Never fails.
  std::vector<std::string> GroupsForCollector(std::string_view collector_id) const;

  // ---- Collector settings: collectors/<collectorId>/collector.yaml
  // NotFound when missing; nullopt for an empty file.
  std::optional<Value::Map> GetCollectorConfig(std::string_view collector_id) const;
  // Overlays m on the file, or on {collectorId: <id>} when the file is missing, empty or
  // undecodable, and writes it.
  void UpdateCollectorConfig(std::string_view collector_id, const Value::Map& m);

  // ---- Collector directories
  // Names of the sub-directories of collectors/, in name order (plain files and links are
  // ignored); empty when collectors/ cannot be read.
  std::vector<std::string> ListAllCollectorIDs() const;
  // Creates collectors/<id>/sources, routes and destinations (0755); the first failure is
  // thrown and the later directories are not attempted.
  void EnsureCollectorDir(std::string_view collector_id);
  // Removes collectors/<id> with everything below it (links removed, never followed); a
  // missing directory is no failure.
  void RemoveCollectorDir(std::string_view collector_id);
  // The collector directories whose name is not in known, in name order.
  std::vector<std::string> FindOrphanCollectorDirs(const std::set<std::string>& known) const;
  // Removes every orphan directory, going on after a failure.
  OrphanCleanupResult CleanupOrphanCollectorDirs(const std::set<std::string>& known);

  // Gives a collector without source activations the default input ("OTLP Input", otlp, all
  // three signals) and its default route. Returns false (changing nothing) when the collector
  // already has a source activation, true otherwise. Failures of the steps are ignored except
  // an invalid id (InvalidArgument).
  bool BootstrapDefaultConfig(std::string_view collector_id);

  // Retires legacy outputs of one collector: removes collectors/<id>/outputs, rewrites every
  // destination activation that holds "outputId" without it, then makes sure the default
  // route exists. The first rewrite failure is thrown (the rest is then skipped).
  void MigrateRetireOutputs(std::string_view collector_id);

  // Creates the collector's default route when none of its routes has destinationSelector
  // role = "default-egress". Returns true when it created one; false when one existed or the
  // create failed (the failure is not reported).
  bool EnsureDefaultRoute(std::string_view collector_id);

  // ---- Building blocks for PipelineStore and RouteStore (paths relative to the base, every
  // element already validated by the caller).
  // Holds the tree's change lock for the current base path (re-entrant on one thread).
  std::unique_lock<std::recursive_mutex> LockTree() const;
  // Names of the non-directory entries of dir ending exactly in ".yaml", in name order;
  // empty when dir is missing or unreadable.
  std::vector<std::string> ListYAMLFiles(std::string_view dir) const;
  // As ListYAMLFiles, but a missing directory gives an empty list, one that is (or lies below)
  // a link or not a directory gives an empty list with a logged warning (WarnSkippedTreeDir),
  // and any other failure to read it is thrown.
  std::vector<std::string> ListYAMLFilesStrict(std::string_view dir) const;
  // Every readable file of dir, decoded, with "_id", in name order (empty files give an empty
  // mapping; undecodable files are left out).
  std::vector<TreeFile> ListDir(std::string_view dir) const;
  // One file decoded, with "_id". nullopt for an empty file; NotFound when missing;
  // InvalidArgument when undecodable or not a mapping.
  std::optional<Value::Map> ReadFile(std::string_view rel) const;
  // True when rel exists (as anything). Failures other than absence are thrown.
  bool Exists(std::string_view rel) const;
  // Writes m (without "_id") to rel, creating directories, and stages it.
  void WriteFile(std::string_view rel, const Value::Map& m) const;
  // Removes the file rel; false when it did not exist. Not staged.
  bool RemoveFile(std::string_view rel) const;
  // Names of the sub-directories of dir, in name order; empty when missing or unreadable.
  std::vector<std::string> ListSubDirs(std::string_view dir) const;

 private:
  std::string RequireBase() const;
  std::vector<Value::Map> ListMaps(std::string_view dir) const;
  std::string Create(std::string dir, std::string_view id_key, Value::Map& m);
  void Update(const std::string& rel, const Value::Map& m, const char* pin_key,
              std::string_view pin_value);
  void Delete(const std::string& rel);

  BasePathFunc base_path_;            // fixed after construction
  std::shared_ptr<RepoLocks> locks_;  // fixed after construction
  std::shared_ptr<GitService> git_;   // set before sharing
};

// Chooses the working tree's base path: settings_path when it is non-empty and a "collectors"
// entry exists below it, otherwise configured_path. (The server calls this with the stored
// GitOps settings' workingClonePath, read through the guard's cache, and git.workingClonePath.)
std::string ChooseWorkingTreePath(const std::string& settings_path,
                                  const std::string& configured_path);

// The server's shared service: on every operation the base path is the stored GitOps settings'
// workingClonePath (read through the guard's 5-second cache with ctx) when a "collectors" entry
// exists below it, otherwise configured_path (git.workingClonePath); written files are staged
// through git (may be nullptr) under the repository locks shared with it. guard must outlive
// the service.
std::shared_ptr<YAMLService> NewWorkingTreeYAMLService(std::shared_ptr<Guard> guard, Context ctx,
                                                       std::string configured_path,
                                                       std::shared_ptr<GitService> git,
                                                       std::shared_ptr<RepoLocks> locks = nullptr);

// ---- One-time start-up tasks. Each lists the collectors that are not deregistered through
// list_active_collectors (which throws on failure), logs as below, and never throws. They stop
// early when ctx is done.
using CollectorIDLister = std::function<std::vector<std::string>()>;

// Lists the collectorId of every collector that is not deregistered (Collectors().List with
// deregistered = false) with ctx; store failures are thrown. ds must outlive the lister.
CollectorIDLister ActiveCollectorLister(store::DataStore& ds, Context ctx);

// Removes the working-tree directories of collectors that are not listed (listed and removed
// under the tree's lock, so a collector created meanwhile keeps its directory). Logs warn "startup
// orphan-YAML reconcile skipped — collector list failed" (error), error "startup orphan-YAML
// reconcile partial failure" (error, removedBefore), info "startup orphan-YAML reconcile
// removed dirs" (count, collectorIds).
void RunOrphanDirCleanupTask(const Context& ctx, YAMLService& svc,
                             const CollectorIDLister& list_active_collectors);

// Runs MigrateRetireOutputs for every listed collector in list order. Logs warn
// "output-retirement migration skipped — collector list failed" (error), error
// "output-retirement migration failed" (collectorId, error) per failure, and info
// "output-retirement migration complete" (collectors).
void RunOutputRetirementTask(const Context& ctx, YAMLService& svc,
                             const CollectorIDLister& list_active_collectors);

}  // namespace dovretan::gitops
