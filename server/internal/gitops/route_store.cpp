/*
 * Turns routes into YAML maps and back, and finds, writes and removes their files below collectors
 * and collector-groups. A route's directory stands for its scope, so look-ups probe the
 * directories and hand the scope they found to DeserializeRoute. Writers take the tree lock before
 * the look-up, so that the file found is still the right one when they write or remove. Upsert
 * calls Update or Create with that lock held and they take it again, so the code relies on a lock
 * that one thread can take twice. Listings walk the same directories without the lock.
 */
#include "server/internal/gitops/route_store.h"

#include "common/error.h"
#include "common/gofmt.h"
#include "common/unicode.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/store_convert.h"

namespace dovretan::gitops {
namespace {

constexpr std::string_view kCollectorsDir = "collectors";
constexpr std::string_view kGroupsDir = "collector-groups";

// Joins cid into the path as it stands, as GroupRouteDir does with gid; callers check the id first
// with ValidatePathID or IsValidPathID.
std::string CollectorRouteDir(std::string_view cid) {
  return std::string(kCollectorsDir) + "/" + std::string(cid) + "/routes";
}
std::string GroupRouteDir(std::string_view gid) {
  return std::string(kGroupsDir) + "/" + std::string(gid) + "/routes";
}

bool SameScope(const models::RouteScope& a, const models::RouteScope& b) {
  return a.kind == b.kind && a.id == b.id;
}

}  // namespace

std::optional<std::string> RouteDirForScope(const models::RouteScope& scope) {
  if (scope.kind == "collector") {
    ValidatePathID(scope.id, "route scope id");
    return CollectorRouteDir(scope.id);
  }
  if (scope.kind == "group") {
    ValidatePathID(scope.id, "route scope id");
    return GroupRouteDir(scope.id);
  }
  return std::nullopt;
}

// Empty optional fields leave no key, while enabled, inputFilter, isFinal, name and priority are
// written even when false, empty or 0. DeserializeRoute reads a missing key as the empty value; an
// empty destinationIds list or overrides object therefore comes back as absent.
Value::Map SerializeRoute(const models::Route& r) {
  Value::Map m;
  if (!r.createdAt.IsZero()) m["createdAt"] = r.createdAt;
  if (!r.createdBy.empty()) m["createdBy"] = r.createdBy;
  if (!r.description.empty()) m["description"] = r.description;
  if (r.destinationIds && !r.destinationIds->empty()) {
    Value::List ids;
    for (const ObjectID& id : *r.destinationIds) ids.push_back(Value(id.Hex()));
    m["destinationIds"] = std::move(ids);
  }
  if (!r.destinationSelector.empty())
    m["destinationSelector"] = TextMapToValue(r.destinationSelector);
  m["enabled"] = r.enabled;
  m["inputFilter"] = r.inputFilter;
  m["isFinal"] = r.isFinal;
  m["name"] = r.name;
  if (!r.pipelineId.IsZero()) m["pipelineId"] = r.pipelineId.Hex();
  if (HasEntries(r.pipelineParameterOverrides)) {
    m["pipelineParameterOverrides"] = FromJSON(r.pipelineParameterOverrides);
  }
  m["priority"] = r.priority;
  // Create fills in a zero id and Update refuses one, so files written by the store carry a real
  // id here.
  m["routeId"] = r.id.Hex();
  if (!r.scope.IsZero()) m["scope"] = Value::Map{{"id", r.scope.id}, {"kind", r.scope.kind}};
  if (!r.tags.empty()) m["tags"] = TextMapToValue(r.tags);
  if (!r.tenantId.empty()) m["tenantId"] = r.tenantId;
  if (!r.updatedAt.IsZero()) m["updatedAt"] = r.updatedAt;
  if (!r.updatedBy.empty()) m["updatedBy"] = r.updatedBy;
  return m;
}

models::Route DeserializeRoute(const Value::Map& map, const models::RouteScope* dir_scope) {
  Value v(map);
  models::Route r;
  // The id is taken from the routeId key, not from the file name. ReadHexID throws on malformed
  // text, which Get passes on and LoadDir turns into a skipped file.
  r.id = ReadHexID(v, "routeId");
  r.pipelineId = ReadHexID(v, "pipelineId");
  r.createdAt = v.GetTime("createdAt").value_or(Time());
  r.createdBy = v.GetString("createdBy");
  r.description = v.GetString("description");
  if (const Value* l = v.Find("destinationIds"); l && l->IsList()) {
    std::vector<ObjectID> ids;
    // Items that are not text or not hex ids are dropped one by one: a valid id, "short" and 5
    // yield one id. A list with no usable item yields an empty vector, not nullopt.
    for (const Value& item : *l->AsList()) {
      const std::string* s = item.AsString();
      if (s == nullptr) continue;
      if (auto id = ObjectID::TryFromHex(*s)) ids.push_back(*id);
    }
    r.destinationIds = std::move(ids);
  }
  r.destinationSelector = ValueToTextMap(v.Find("destinationSelector"));
  r.enabled = v.GetBool("enabled");
  r.inputFilter = v.GetString("inputFilter");
  r.isFinal = v.GetBool("isFinal");
  r.name = v.GetString("name");
  r.pipelineParameterOverrides = MapToJSON(v.Find("pipelineParameterOverrides"));
  r.priority = v.GetInt("priority");
  // The directory outranks the file's own scope key, so a file moved by hand takes the scope of
  // its new place.
  if (dir_scope != nullptr) {
    r.scope = *dir_scope;
  } else if (const Value* s = v.Find("scope"); s && s->IsMap()) {
    r.scope.kind = s->GetString("kind");
    r.scope.id = s->GetString("id");
  }
  r.tags = ValueToTextMap(v.Find("tags"));
  r.tenantId = v.GetString("tenantId");
  r.updatedAt = v.GetTime("updatedAt").value_or(Time());
  r.updatedBy = v.GetString("updatedBy");
  return r;
}

std::optional<RouteStore::Found> RouteStore::FindByID(std::string_view id) const {
  // The id becomes part of a path, so it is checked before any directory is probed.
  ValidateHexID(id, "route id");
  std::string file = std::string(id) + ".yaml";
  auto try_dir = [&](const std::string& dir, models::RouteScope scope) -> std::optional<Found> {
    std::string rel = dir + "/" + file;
    if (!yaml_.Exists(rel)) return std::nullopt;
    // An empty file still gives a Found, only without a map, so Update, Upsert and Delete can act
    // on it while Get answers nullopt.
    return Found{rel, std::move(scope), yaml_.ReadFile(rel)};
  };
  // Directory names come from listings; names that are not valid ids are skipped.
  for (const std::string& cid : yaml_.ListAllCollectorIDs()) {
    if (!IsValidPathID(cid)) continue;
    if (auto f = try_dir(CollectorRouteDir(cid), models::RouteScope{"collector", cid})) return f;
  }
  for (const std::string& gid : yaml_.ListSubDirs(kGroupsDir)) {
    if (!IsValidPathID(gid)) continue;
    if (auto f = try_dir(GroupRouteDir(gid), models::RouteScope{"group", gid})) return f;
  }
  return std::nullopt;
}

std::optional<models::Route> RouteStore::Get(std::string_view id) const {
  std::optional<Found> f = FindByID(id);
  if (!f || !f->map) return std::nullopt;
  return DeserializeRoute(*f->map, &f->scope);
}

void RouteStore::Create(models::Route& r) {
  if (r.scope.IsZero()) throw Error::InvalidArgument("route scope is required for YAML storage");
  std::optional<std::string> dir = RouteDirForScope(r.scope);
  if (!dir) throw Error::InvalidArgument("invalid scope kind: " + GoQuote(r.scope.kind));
  // Runs after the scope checks, so a rejected route keeps its zero id. The new id stays in the
  // caller's record even when the write below throws.
  if (r.id.IsZero()) r.id = ObjectID::FromHex(GenerateID());
  auto lock = yaml_.LockTree();
  yaml_.WriteFile(*dir + "/" + r.id.Hex() + ".yaml", SerializeRoute(r));
}

void RouteStore::Update(const models::Route& r) {
  if (r.id.IsZero()) throw Error::InvalidArgument("route id is required for update");
  auto lock = yaml_.LockTree();
  // Has to come before the write: for a route moving from a group to a collector, a later look-up
  // would meet the new file first and the old one would stay.
  std::optional<Found> found = FindByID(r.id.Hex());
  if (!found) throw Error::NotFound("route " + r.id.Hex() + " not found");
  std::optional<std::string> dir = RouteDirForScope(r.scope);
  if (!dir) throw Error::InvalidArgument("invalid scope kind: " + GoQuote(r.scope.kind));
  std::string rel = *dir + "/" + r.id.Hex() + ".yaml";
  yaml_.WriteFile(rel, SerializeRoute(r));
  // The old file goes only after the write, so it is still there when writing into the new
  // directory fails. Moving from collector c1 to group g1 writes below collector-groups/g1/routes,
  // then removes the file below collectors/c1/routes. The path comparison keeps the file just
  // written from being removed.
  if (!SameScope(found->scope, r.scope) && found->rel != rel) yaml_.RemoveFile(found->rel);
}

void RouteStore::Upsert(models::Route& r) {
  if (r.id.IsZero()) throw Error::InvalidArgument("route id is required for upsert");
  auto lock = yaml_.LockTree();
  // The lock taken above keeps this answer valid until Update or Create has written.
  if (FindByID(r.id.Hex())) {
    Update(r);
  } else {
    Create(r);
  }
}

void RouteStore::Delete(std::string_view id) {
  auto lock = yaml_.LockTree();
  // The content is not converted to a Route, so a file whose routeId is malformed can still be
  // deleted.
  std::optional<Found> found = FindByID(id);
  if (!found) return;
  yaml_.RemoveFile(found->rel);
}

std::vector<models::Route> RouteStore::LoadDir(const std::string& dir,
                                               const models::RouteScope& scope) const {
  std::vector<models::Route> out;
  // The listing sits outside the try, so its failure reaches the caller, while a bad file costs
  // only its own entry.
  for (const std::string& name : yaml_.ListYAMLFilesStrict(dir)) {
    try {
      std::optional<Value::Map> m = yaml_.ReadFile(dir + "/" + name);
      if (!m) continue;
      out.push_back(DeserializeRoute(*m, &scope));
    } catch (const Error&) {
      // Files that cannot be read or converted are skipped.
    }
  }
  return out;
}

std::vector<models::Route> RouteStore::List(std::string_view pipeline_id,
                                            const std::optional<RouteOwnedByFilter>& owner,
                                            std::string_view group_id, std::optional<bool> enabled,
                                            std::string_view search) const {
  std::vector<std::string> collectors, groups;
  // A given owner takes precedence over group_id. An owner with no collector and no groups selects
  // no directory, so the result is empty rather than every route.
  if (owner) {
    if (!owner->CollectorID.empty()) {
      // Invalid ids from the caller throw, whereas invalid names met in the tree are passed over
      // further down.
      ValidatePathID(owner->CollectorID, "collector id");
      collectors.push_back(owner->CollectorID);
    }
    for (const std::string& g : owner->GroupIDs) {
      ValidatePathID(g, "group id");
      groups.push_back(g);
    }
  } else if (!group_id.empty()) {
    ValidatePathID(group_id, "group id");
    groups.emplace_back(group_id);
  } else {
    for (std::string& c : yaml_.ListAllCollectorIDs()) {
      if (IsValidPathID(c)) collectors.push_back(std::move(c));
    }
    for (std::string& g : yaml_.ListSubDirs(kGroupsDir)) {
      if (IsValidPathID(g)) groups.push_back(std::move(g));
    }
  }
  std::vector<models::Route> all;
  for (const std::string& c : collectors) {
    for (models::Route& r : LoadDir(CollectorRouteDir(c), models::RouteScope{"collector", c})) {
      all.push_back(std::move(r));
    }
  }
  for (const std::string& g : groups) {
    for (models::Route& r : LoadDir(GroupRouteDir(g), models::RouteScope{"group", g})) {
      all.push_back(std::move(r));
    }
  }
  std::string needle = ToLowerUTF8(search);
  std::vector<models::Route> out;
  for (models::Route& r : all) {
    // A route without a pipeline has the zero id, whose hex form is 24 zeros, so that text selects
    // such routes.
    if (!pipeline_id.empty() && r.pipelineId.Hex() != pipeline_id) continue;
    if (enabled && r.enabled != *enabled) continue;
    if (!needle.empty() && ToLowerUTF8(r.name).find(needle) == std::string::npos) continue;
    out.push_back(std::move(r));
  }
  return out;
}

int64_t RouteStore::CountByPipelineID(std::string_view pipeline_id) const {
  // Without this, a file with an empty pipelineId text would match the empty id.
  if (pipeline_id.empty()) return 0;
  std::vector<std::string> dirs;
  for (const std::string& c : yaml_.ListAllCollectorIDs()) {
    if (IsValidPathID(c)) dirs.push_back(CollectorRouteDir(c));
  }
  for (const std::string& g : yaml_.ListSubDirs(kGroupsDir)) {
    if (IsValidPathID(g)) dirs.push_back(GroupRouteDir(g));
  }
  int64_t count = 0;
  for (const std::string& dir : dirs) {
    for (const std::string& name : yaml_.ListYAMLFilesStrict(dir)) {
      try {
        std::optional<Value::Map> m = yaml_.ReadFile(dir + "/" + name);
        if (!m) continue;
        // Compares the raw key without DeserializeRoute, so a file with a malformed routeId still
        // counts. A file lacking the key does not, so 24 zeros does not find routes without a
        // pipeline here as it does in List.
        auto it = m->find("pipelineId");
        if (it == m->end()) continue;
        const std::string* s = it->second.AsString();
        if (s != nullptr && *s == pipeline_id) ++count;
      } catch (const Error&) {
      }
    }
  }
  return count;
}

}  // namespace dovretan::gitops
