/*
 * Keeps collector, group and route data as YAML files below a base path that is looked up through
 * a callback. Public methods turn ids into a checked relative path and hand it to shared helpers:
 * ListMaps for listings, and Create, Update and Delete for changes, which hold the tree lock
 * around their file access. Reads add a derived "_id" and WriteFile strips it again, so a map that
 * was read can be written back as it is. The decoders turn untyped documents into lenient records,
 * and the start-up tasks at the end apply orphan removal and the outputs migration to a supplied
 * list of collectors.
 */
#include "server/internal/gitops/yaml_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "server/internal/gitops/defaults.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/guard.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/store.h"

namespace dovretan::gitops {
namespace {

constexpr std::string_view kYAMLExt = ".yaml";
// Keys whose value becomes the read-side "_id", in order of preference.
constexpr std::string_view kIDKeys[] = {"routeId", "destinationActivationId", "sourceActivationId",
                                        "groupId", "destinationId"};

// Takes the first key of kIDKeys that is present, whatever kind of value it holds, so the order of
// that table matters. A map with destinationActivationId "a1" and groupId "g1" gets "_id" "a1". An
// "_id" already in the file is replaced when a key matches and stays when none does.
void AddReadID(Value::Map& m) {
  for (std::string_view key : kIDKeys) {
    auto it = m.find(key);
    if (it != m.end()) {
      m["_id"] = it->second;
      return;
    }
  }
}

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// The check sits in the path builder so that a caller cannot form a collector path from an
// unchecked id. "c1" gives "collectors/c1"; a refused id throws before a file is touched.
std::string CollectorDir(std::string_view cid) {
  ValidatePathID(cid, "collector id");
  return Join("collectors", cid);
}
std::string GroupDir(std::string_view gid) {
  ValidatePathID(gid, "group id");
  return Join("collector-groups", gid);
}
// Checks the id alone; dir has to be built from checked parts already, as CollectorDir and
// GroupDir do. FileIn("groups", "g1", "group id") gives "groups/g1.yaml".
std::string FileIn(const std::string& dir, std::string_view id, std::string_view what) {
  ValidatePathID(id, what);
  return Join(dir, std::string(id) + std::string(kYAMLExt));
}

// Items that are not texts are dropped, so positions can shift: ["logs", 3, "traces"] gives two
// entries. DecodeGroup differs here and keeps a place for such items.
std::vector<std::string> TextItems(const Value& doc, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = doc.Find(key);
  if (v == nullptr || !v->IsList()) return out;
  for (const Value& item : *v->AsList()) {
    if (const std::string* s = item.AsString()) out.push_back(*s);
  }
  return out;
}

// The fallback is an empty object and not a JSON null, which matches the defaults of the record
// fields filled from here.
nlohmann::json ConfigMap(const Value& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  if (v == nullptr || !v->IsMap()) return nlohmann::json::object();
  return ToPlainJSON(*v, NonFinite::kKeep);
}

std::vector<YamlProcessorRef> ProcessorRefs(const Value& doc, std::string_view key) {
  std::vector<YamlProcessorRef> out;
  const Value* v = doc.Find(key);
  if (v == nullptr || !v->IsList()) return out;
  for (const Value& e : *v->AsList()) {
    YamlProcessorRef ref;
    // An entry that is not a mapping is still pushed with its defaults (empty slug, order 0,
    // disabled), so the result has as many entries as the list in the file.
    if (e.IsMap()) {
      ref.templateSlug = e.GetString("templateSlug");
      ref.order = e.GetInt("order");
      ref.config = ConfigMap(e, "config");
      ref.enabled = e.GetBool("enabled");
    }
    out.push_back(std::move(ref));
  }
  return out;
}

// Lets the decoders look up keys without testing the document's kind: with the empty mapping every
// lookup misses. The result is a reference to the argument or to the static, so it must not be
// used after the argument is gone.
const Value& AsDoc(const Value& doc) {
  static const Value kEmpty{Value::Map{}};
  return doc.IsMap() ? doc : kEmpty;
}

}  // namespace

YamlGroup DecodeGroup(const Value& raw) {
  const Value& doc = AsDoc(raw);
  YamlGroup g;
  g.groupId = doc.GetString("groupId");
  if (const Value* v = doc.Find("collectorIds"); v != nullptr && v->IsList()) {
    for (const Value& item : *v->AsList()) {
      const std::string* s = item.AsString();
      // Keeps one entry per item, so ["c1", 7] becomes ["c1", ""].
      g.collectorIds.push_back(s != nullptr ? *s : std::string());
    }
  }
  return g;
}

YamlSourceActivation DecodeSourceActivation(const Value& raw) {
  const Value& doc = AsDoc(raw);
  YamlSourceActivation a;
  a.sourceActivationId = doc.GetString("sourceActivationId");
  a.sourceName = doc.GetString("sourceName");
  a.sourceReceiverType = doc.GetString("sourceReceiverType");
  a.signalTypes = TextItems(doc, "signalTypes");
  a.configOverrides = ConfigMap(doc, "configOverrides");
  a.filters = ProcessorRefs(doc, "filters");
  a.processors = ProcessorRefs(doc, "processors");
  return a;
}

YamlDestActivation DecodeDestActivation(const Value& raw) {
  const Value& doc = AsDoc(raw);
  YamlDestActivation a;
  a.destinationActivationId = doc.GetString("destinationActivationId");
  a.destinationName = doc.GetString("destinationName");
  a.destinationExporterType = doc.GetString("destinationExporterType");
  a.signalTypes = TextItems(doc, "signalTypes");
  a.configOverrides = ConfigMap(doc, "configOverrides");
  a.processors = ProcessorRefs(doc, "processors");
  if (const Value* t = doc.Find("tags"); t != nullptr && t->IsMap()) {
    for (const auto& [k, v] : *t->AsMap()) {
      // A tag with a value of another kind is left out, not converted: a numeric 5 does not become
      // "5".
      if (const std::string* s = v.AsString()) a.tags[k] = *s;
    }
  }
  return a;
}

// locks_ is never null after this, which LockTree relies on when it dereferences it without a
// test.
YAMLService::YAMLService(BasePathFunc base_path, std::shared_ptr<RepoLocks> locks)
    : base_path_(std::move(base_path)),
      locks_(locks ? std::move(locks) : std::make_shared<RepoLocks>()) {}

// Wraps the fixed path in a callback, so the rest of the class has one way to get its base path.
YAMLService::YAMLService(std::string fixed_base_path, std::shared_ptr<RepoLocks> locks)
    : YAMLService(BasePathFunc([p = std::move(fixed_base_path)] { return p; }), std::move(locks)) {}

void YAMLService::SetGitService(std::shared_ptr<GitService> git) { git_ = std::move(git); }

std::string YAMLService::BasePath() const { return base_path_ ? base_path_() : std::string(); }

// For operations that cannot work without a tree. The directory listings call BasePath themselves
// and treat an empty path as an empty tree instead of throwing.
std::string YAMLService::RequireBase() const {
  std::string base = BasePath();
  if (base.empty()) throw Error::FailedPrecondition("working tree path is not configured");
  return base;
}

// The mutex is picked by the base path as resolved at this moment. It has to be recursive because
// locked operations nest: RunOrphanDirCleanupTask holds it while RemoveCollectorDir takes it
// again. Keep the returned lock in a named variable; a discarded result unlocks at once.
std::unique_lock<std::recursive_mutex> YAMLService::LockTree() const {
  return std::unique_lock<std::recursive_mutex>(locks_->For(BasePath()));
}

std::vector<std::string> YAMLService::ListYAMLFiles(std::string_view dir) const {
  try {
    return ListYAMLFilesStrict(dir);
  } catch (const Error&) {
    return {};
  }
}

std::vector<std::string> YAMLService::ListYAMLFilesStrict(std::string_view dir) const {
  std::string base = BasePath();
  if (base.empty()) return {};
  std::vector<DirEntry> entries;
  try {
    entries = ListDirNoFollow(base, dir);
  } catch (const Error& e) {
    if (e.IsNotFound()) return {};
    // A link (never followed) or a plain file where a directory belongs: skipped, with a warning.
    if (e.IsInvalidArgument()) {
      WarnSkippedTreeDir(dir, e.what());
      return {};
    }
    // Failures other than the two kinds above reach the caller, which can then tell an unreadable
    // directory from an empty one. ListYAMLFiles gives up that distinction.
    throw;
  }
  std::vector<std::string> out;
  for (DirEntry& e : entries) {
    // Just directories are filtered out, so a link with a matching name is listed too. A name in
    // the result does not promise that the entry can be read.
    if (e.type != EntryType::kDirectory && HasYAMLExt(e.name)) out.push_back(std::move(e.name));
  }
  return out;
}

std::vector<std::string> YAMLService::ListSubDirs(std::string_view dir) const {
  std::string base = BasePath();
  if (base.empty()) return {};
  std::vector<std::string> out;
  try {
    for (DirEntry& e : ListDirNoFollow(base, dir)) {
      // Requiring a real directory keeps links and stray files out of ListAllCollectorIDs, and so
      // out of the orphan cleanup built on it.
      if (e.type == EntryType::kDirectory) out.push_back(std::move(e.name));
    }
  } catch (const Error&) {
    return {};
  }
  return out;
}

std::optional<Value::Map> YAMLService::ReadFile(std::string_view rel) const {
  std::optional<Value::Map> m = ReadYAMLMapFile(RequireBase(), rel);
  if (m) AddReadID(*m);
  return m;
}

bool YAMLService::Exists(std::string_view rel) const {
  return StatNoFollow(RequireBase(), rel).has_value();
}

std::vector<TreeFile> YAMLService::ListDir(std::string_view dir) const {
  std::vector<TreeFile> out;
  // Each file has its own try block, so one broken file costs its own entry and not the whole
  // listing.
  for (std::string& name : ListYAMLFiles(dir)) {
    try {
      std::optional<Value::Map> m = ReadFile(Join(dir, name));
      out.push_back(TreeFile{std::move(name), m ? std::move(*m) : Value::Map{}});
    } catch (const Error&) {
      // An unreadable or undecodable file is left out of listings.
    }
  }
  return out;
}

std::vector<Value::Map> YAMLService::ListMaps(std::string_view dir) const {
  std::vector<Value::Map> out;
  for (TreeFile& f : ListDir(dir)) out.push_back(std::move(f.map));
  return out;
}

// Takes no lock itself. Callers that read, change and write back hold LockTree across all of these
// steps, as Update does. The map is copied without "_id" so that the caller's map stays unchanged.
void YAMLService::WriteFile(std::string_view rel, const Value::Map& m) const {
  std::string base = RequireBase();
  if (m.count("_id") != 0) {
    Value::Map copy = m;
    copy.erase("_id");
    WriteYAMLFile(base, rel, Value(std::move(copy)));
  } else {
    WriteYAMLFile(base, rel, Value(m));
  }
  if (!git_) return;
  // The file is already on disk at this point, so a staging failure must not look like a failed
  // write. A caller that repeated a Create because of it would store the same content a second
  // time under another id.
  try {
    git_->StagePath(base, std::string(rel));
  } catch (const std::exception& e) {
    logging::Warn("writeYAML: staging in git index failed; the next local sync adds all files",
                  {{"path", std::string(rel)}, {"err", e.what()}});
  }
}

bool YAMLService::RemoveFile(std::string_view rel) const {
  return RemoveFileNoFollow(RequireBase(), rel);
}

// Stores the id both as the file name and under id_key, replacing a value the caller put there:
// with id "x1", Create("groups", "groupId", m) writes groups/x1.yaml holding groupId "x1". No
// check is made for an existing file, so the ids from GenerateID have to differ.
std::string YAMLService::Create(std::string dir, std::string_view id_key, Value::Map& m) {
  std::string id = GenerateID();
  m[std::string(id_key)] = id;
  auto lock = LockTree();
  WriteFile(Join(dir, id + std::string(kYAMLExt)), m);
  return id;
}

// The lock covers both the read and the write; otherwise two updates could start from the same
// content and the later write would drop the earlier one's keys. The overlay is one level deep and
// removes nothing: {sourceName: "a", signalTypes: ["logs", "traces"]} updated with {signalTypes:
// ["metrics"]} keeps sourceName and ends with just "metrics". A missing file makes ReadFile throw
// before anything is written.
void YAMLService::Update(const std::string& rel, const Value::Map& m, const char* pin_key,
                         std::string_view pin_value) {
  auto lock = LockTree();
  std::optional<Value::Map> current = ReadFile(rel);
  // An empty file is updated as an empty mapping.
  Value::Map merged = current ? std::move(*current) : Value::Map{};
  merged.erase("_id");
  for (const auto& [k, v] : m) {
    if (k != "_id") merged[k] = v;
  }
  // Applied after the overlay so that m cannot override it. UpdateGroup uses this to keep the
  // stored groupId equal to the id in the file name; the activation updates pass nullptr and pin
  // nothing.
  if (pin_key != nullptr) merged[pin_key] = std::string(pin_value);
  WriteFile(rel, merged);
}

void YAMLService::Delete(const std::string& rel) {
  auto lock = LockTree();
  if (!RemoveFile(rel)) throw Error::NotFound(Join(BasePath(), rel) + ": no such file");
}

// ---- Source activations

std::vector<Value::Map> YAMLService::ListSourceActivations(std::string_view cid) const {
  return ListMaps(Join(CollectorDir(cid), "sources"));
}
// A refused collector id throws while the path argument is built, before Create has set a key in
// m.
std::string YAMLService::CreateSourceActivation(std::string_view cid, Value::Map& m) {
  return Create(Join(CollectorDir(cid), "sources"), "sourceActivationId", m);
}
// The file is found by its name and not by the id stored in it: "c1" and "a1" address
// collectors/c1/sources/a1.yaml.
void YAMLService::UpdateSourceActivation(std::string_view cid, std::string_view aid,
                                         const Value::Map& m) {
  Update(FileIn(Join(CollectorDir(cid), "sources"), aid, "activation id"), m, nullptr, {});
}
void YAMLService::DeleteSourceActivation(std::string_view cid, std::string_view aid) {
  Delete(FileIn(Join(CollectorDir(cid), "sources"), aid, "activation id"));
}

// ---- Destination activations of a collector

std::vector<Value::Map> YAMLService::ListDestinationActivations(std::string_view cid) const {
  return ListMaps(Join(CollectorDir(cid), "destinations"));
}
std::string YAMLService::CreateDestinationActivation(std::string_view cid, Value::Map& m) {
  return Create(Join(CollectorDir(cid), "destinations"), "destinationActivationId", m);
}
void YAMLService::UpdateDestinationActivation(std::string_view cid, std::string_view aid,
                                              const Value::Map& m) {
  Update(FileIn(Join(CollectorDir(cid), "destinations"), aid, "activation id"), m, nullptr, {});
}
void YAMLService::DeleteDestinationActivation(std::string_view cid, std::string_view aid) {
  Delete(FileIn(Join(CollectorDir(cid), "destinations"), aid, "activation id"));
}

// ---- Destination activations of a group

std::vector<Value::Map> YAMLService::ListGroupDestinationActivations(std::string_view gid) const {
  return ListMaps(Join(GroupDir(gid), "destinations"));
}
// Uses the same id key as a collector's destination activations, so the read-side "_id" and
// DecodeDestActivation work alike for both; the directory alone tells them apart.
std::string YAMLService::CreateGroupDestinationActivation(std::string_view gid, Value::Map& m) {
  return Create(Join(GroupDir(gid), "destinations"), "destinationActivationId", m);
}
void YAMLService::UpdateGroupDestinationActivation(std::string_view gid, std::string_view aid,
                                                   const Value::Map& m) {
  Update(FileIn(Join(GroupDir(gid), "destinations"), aid, "activation id"), m, nullptr, {});
}
void YAMLService::DeleteGroupDestinationActivation(std::string_view gid, std::string_view aid) {
  Delete(FileIn(Join(GroupDir(gid), "destinations"), aid, "activation id"));
}

// ---- Routes and groups

std::vector<Value::Map> YAMLService::ListRoutes(std::string_view cid) const {
  return ListMaps(Join(CollectorDir(cid), "routes"));
}

std::vector<Value::Map> YAMLService::ListGroups() const { return ListMaps("groups"); }

std::string YAMLService::CreateGroup(Value::Map& m) { return Create("groups", "groupId", m); }

std::optional<Value::Map> YAMLService::GetGroup(std::string_view gid) const {
  return ReadFile(FileIn("groups", gid, "group id"));
}

void YAMLService::UpdateGroup(std::string_view gid, const Value::Map& m) {
  Update(FileIn("groups", gid, "group id"), m, "groupId", gid);
}

// Removes the definition file under groups/. The group's activations and routes live under
// collector-groups/, which this call does not touch.
void YAMLService::DeleteGroup(std::string_view gid) { Delete(FileIn("groups", gid, "group id")); }

std::vector<std::string> YAMLService::GroupsForCollector(std::string_view cid) const {
  std::vector<std::string> out;
  for (const Value::Map& m : ListGroups()) {
    // The id returned comes from the file's content and not from its name, so a group file without
    // a text groupId has nothing to report and is skipped.
    YamlGroup g = DecodeGroup(Value(m));
    if (g.groupId.empty()) continue;
    if (std::find(g.collectorIds.begin(), g.collectorIds.end(), cid) != g.collectorIds.end()) {
      out.push_back(std::move(g.groupId));
    }
  }
  return out;
}

// ---- Collector settings

std::optional<Value::Map> YAMLService::GetCollectorConfig(std::string_view cid) const {
  return ReadFile(Join(CollectorDir(cid), "collector.yaml"));
}

void YAMLService::UpdateCollectorConfig(std::string_view cid, const Value::Map& m) {
  std::string rel = Join(CollectorDir(cid), "collector.yaml");
  auto lock = LockTree();
  std::optional<Value::Map> current;
  // Unlike Update, a file that cannot be read is no obstacle here. An unconfigured base path is
  // caught as well, but WriteFile asks for the base path again and throws.
  try {
    current = ReadFile(rel);
  } catch (const Error&) {
    // Missing or undecodable: start afresh.
  }
  // The id is seeded just when there is no content to build on. For "c1" without a file, m = {a:
  // 1} gives {collectorId: "c1", a: 1}. The overlay comes afterwards, so a collectorId in m wins
  // over the seed.
  Value::Map merged = current ? std::move(*current) : Value::Map{{"collectorId", std::string(cid)}};
  merged.erase("_id");
  for (const auto& [k, v] : m) {
    if (k != "_id") merged[k] = v;
  }
  WriteFile(rel, merged);
}

// ---- Collector directories

std::vector<std::string> YAMLService::ListAllCollectorIDs() const {
  return ListSubDirs("collectors");
}

void YAMLService::EnsureCollectorDir(std::string_view cid) {
  std::string dir = CollectorDir(cid);
  std::string base = RequireBase();
  auto lock = LockTree();
  for (const char* sub : {"sources", "routes", "destinations"})
    MakeDirsNoFollow(base, Join(dir, sub));
}

void YAMLService::RemoveCollectorDir(std::string_view cid) {
  std::string dir = CollectorDir(cid);
  std::string base = RequireBase();
  auto lock = LockTree();
  RemoveTreeNoFollow(base, dir);
}

// With an empty set every collector directory counts as an orphan, so a caller must not pass the
// result of a failed listing.
std::vector<std::string> YAMLService::FindOrphanCollectorDirs(
    const std::set<std::string>& known) const {
  std::vector<std::string> out;
  for (std::string& id : ListAllCollectorIDs()) {
    if (known.count(id) == 0) out.push_back(std::move(id));
  }
  return out;
}

// The lock is taken anew for each directory by RemoveCollectorDir. A caller that needs the listing
// and the removals to be one step holds LockTree around the call.
OrphanCleanupResult YAMLService::CleanupOrphanCollectorDirs(const std::set<std::string>& known) {
  OrphanCleanupResult result;
  for (const std::string& id : FindOrphanCollectorDirs(known)) {
    try {
      // Names come from the directory listing, so they are single entries; still validated,
      // so an odd name (control characters) is reported rather than used.
      RemoveCollectorDir(id);
      result.removed.push_back(id);
    } catch (const Error& e) {
      if (!result.error) result.error = e;
    }
  }
  return result;
}

bool YAMLService::BootstrapDefaultConfig(std::string_view cid) {
  std::string dir = CollectorDir(cid);  // refuses a bad id before anything else
  try {
    // A failure may be ignored because WriteFile creates the directories it needs.
    EnsureCollectorDir(cid);
  } catch (const Error&) {
  }
  if (!ListSourceActivations(cid).empty()) return false;
  // The sourceActivationId is missing on purpose: Create adds it.
  Value::Map source{
      {"sourceName", "OTLP Input"},
      {"sourceReceiverType", "otlp"},
      {"signalTypes", Value::List{"logs", "metrics", "traces"}},
      {"configOverrides", Value::Map{}},
      {"filters", Value::List{}},
      {"processors", Value::List{}},
  };
  try {
    CreateSourceActivation(cid, source);
  } catch (const Error& e) {
    logging::Warn("bootstrap: writing the default source activation failed",
                  {{"collectorId", std::string(cid)}, {"error", e.what()}});
  }
  EnsureDefaultRoute(cid);
  return true;
}

void YAMLService::MigrateRetireOutputs(std::string_view cid) {
  std::string dir = CollectorDir(cid);
  try {
    RemoveTreeNoFollow(RequireBase(), Join(dir, "outputs"));
  } catch (const Error&) {
    // Ignored: the directory is only legacy clutter.
  }
  {
    // Spans the listing and the rewrites, so that no update can fall between reading a file and
    // writing it back.
    auto lock = LockTree();
    std::string dests = Join(dir, "destinations");
    for (TreeFile& f : ListDir(dests)) {
      Value::Map& m = f.map;
      // Makes the migration repeatable: once a file is rewritten it no longer holds the key, so a
      // later run leaves it alone.
      if (m.count("outputId") == 0) continue;
      auto id = m.find("destinationActivationId");
      const std::string* aid = id == m.end() ? nullptr : id->second.AsString();
      // A file without a usable activation id is left exactly as it is, outputId included.
      if (aid == nullptr || aid->empty()) continue;
      m.erase("outputId");
      m.erase("_id");
      // Written back to the file it was read from: a hand-edited file whose id differs from
      // its name must not leave a second copy of the activation behind.
      WriteFile(Join(dests, f.name), m);
    }
  }
  EnsureDefaultRoute(cid);
}

// The path is built inside the try block, so even a refused id ends as false with a debug message.
// BootstrapDefaultConfig and MigrateRetireOutputs therefore check the id themselves before they
// get here.
bool YAMLService::EnsureDefaultRoute(std::string_view cid) {
  try {
    for (const Value::Map& r : ListRoutes(cid)) {
      auto sel = r.find("destinationSelector");
      if (sel == r.end()) continue;
      const Value* role = sel->second.Find("role");
      const std::string* s = role ? role->AsString() : nullptr;
      // One route with this role is enough, whoever created it; the rest of the route is not
      // compared.
      if (s != nullptr && *s == kDefaultEgressRole) return false;
    }
    models::Route route = DefaultRoute(std::string(cid));
    RouteStore(*this).Create(route);
    return true;
  } catch (const Error& e) {
    logging::Debug("default route not created",
                   {{"collectorId", std::string(cid)}, {"error", e.what()}});
    return false;
  }
}

// ---- Start-up helpers

std::string ChooseWorkingTreePath(const std::string& settings_path,
                                  const std::string& configured_path) {
  // Without the test for an empty path, the check below would look for "/collectors" at the file
  // system root. The entry has to exist but need not be a directory, so a settings path whose tree
  // is not there yet falls back to configured_path.
  if (!settings_path.empty()) {
    struct stat st;
    if (::stat((settings_path + "/collectors").c_str(), &st) == 0) return settings_path;
  }
  return configured_path;
}

// The choice between the paths is made inside the callback, so a change of the stored settings
// takes effect without building a new service. A null guard or absent settings leave settings_path
// empty, which selects the configured path.
std::shared_ptr<YAMLService> NewWorkingTreeYAMLService(std::shared_ptr<Guard> guard, Context ctx,
                                                       std::string configured_path,
                                                       std::shared_ptr<GitService> git,
                                                       std::shared_ptr<RepoLocks> locks) {
  auto svc = std::make_shared<YAMLService>(
      YAMLService::BasePathFunc([guard = std::move(guard), ctx = std::move(ctx),
                                 configured = std::move(configured_path)] {
        std::string settings_path;
        if (guard) {
          if (auto settings = guard->GetSettings(ctx)) settings_path = settings->workingClonePath;
        }
        return ChooseWorkingTreePath(settings_path, configured);
      }),
      std::move(locks));
  svc->SetGitService(std::move(git));
  return svc;
}

CollectorIDLister ActiveCollectorLister(store::DataStore& ds, Context ctx) {
  return [&ds, ctx = std::move(ctx)] {
    store::CollectorListOpts opts;
    // Deregistered collectors are left out, so the orphan cleanup, when given this lister, removes
    // their directories as well.
    opts.deregistered = false;
    std::vector<std::string> ids;
    for (const models::Collector& c : ds.Collectors().List(ctx, opts)) ids.push_back(c.collectorId);
    return ids;
  };
}

void RunOrphanDirCleanupTask(const Context& ctx, YAMLService& svc,
                             const CollectorIDLister& list_active_collectors) {
  // The live collectors are read under the tree's lock: a collector's record is stored before
  // its directory is made under the same lock, so one created meanwhile keeps its directory.
  OrphanCleanupResult result;
  {
    auto lock = svc.LockTree();
    std::vector<std::string> ids;
    try {
      ids = list_active_collectors();
    } catch (const std::exception& e) {
      logging::Warn("startup orphan-YAML reconcile skipped — collector list failed",
                    {{"error", e.what()}});
      // Going on with the empty list would turn every collector directory into an orphan and
      // delete it.
      return;
    }
    // Checked after the listing because that can take a while. Once the removals have started, ctx
    // is not looked at again.
    if (ctx.Done()) return;
    std::set<std::string> known(ids.begin(), ids.end());
    result = svc.CleanupOrphanCollectorDirs(known);
  }
  // Reported after the lock is released, so logging does not hold up other changes. One run can
  // log both messages: with two directories removed and one failed, the error carries the two ids
  // and the info message gives count 2.
  if (result.error) {
    logging::Error("startup orphan-YAML reconcile partial failure",
                   {{"error", result.error->what()}, {"removedBefore", result.removed}});
  }
  if (!result.removed.empty()) {
    logging::Info("startup orphan-YAML reconcile removed dirs",
                  {{"count", result.removed.size()}, {"collectorIds", result.removed}});
  }
}

// Holds no lock over the whole run, since MigrateRetireOutputs locks the tree for each collector
// by itself and other changes can get in between.
void RunOutputRetirementTask(const Context& ctx, YAMLService& svc,
                             const CollectorIDLister& list_active_collectors) {
  std::vector<std::string> ids;
  try {
    ids = list_active_collectors();
  } catch (const std::exception& e) {
    logging::Warn("output-retirement migration skipped — collector list failed",
                  {{"error", e.what()}});
    return;
  }
  for (const std::string& id : ids) {
    if (ctx.Done()) return;
    // One collector's failure is logged and the loop goes on with the next.
    try {
      svc.MigrateRetireOutputs(id);
    } catch (const std::exception& e) {
      logging::Error("output-retirement migration failed",
                     {{"collectorId", id}, {"error", e.what()}});
    }
  }
  // Counts the listed collectors, including those whose migration failed. It is not logged when
  // ctx ended the loop early.
  logging::Info("output-retirement migration complete", {{"collectors", ids.size()}});
}

}  // namespace dovretan::gitops
