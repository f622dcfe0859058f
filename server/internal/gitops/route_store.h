// RouteStore: routes as YAML files of the working tree, translated to and from models::Route.
//
// A route lives in the routes directory of its scope, and the directory decides the scope:
//   scope ("collector", C): collectors/<C>/routes/<routeId>.yaml
//   scope ("group", G):     collector-groups/<G>/routes/<routeId>.yaml
// File form (keys in natural order; see SerializeRoute): createdAt, createdBy, description,
// destinationIds, destinationSelector, enabled, inputFilter, isFinal, name, pipelineId,
// pipelineParameterOverrides, priority, routeId, scope {id, kind}, tags, tenantId, updatedAt,
// updatedBy. deployedTo, matchFilterKey and pipelineProcessorKeys are never written.
//
// Route ids are 24 hex characters (InvalidArgument otherwise); scope ids and the ids of a
// listing's filter must be single path elements (ValidatePathID). All checks happen before any
// file access. Nothing is cached.
//
// Thread-safety: a thin view over a YAMLService; safe for concurrent use. Create, Update,
// Upsert and Delete hold the tree's change lock (YAMLService::LockTree) from the look-up to the
// last write or removal; readers take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gitops/yaml_service.h"
#include "server/internal/gitops/yaml_value.h"
#include "server/internal/models/catalog.h"

namespace dovretan::gitops {

// The routes owned by one collector and by the groups it belongs to.
struct RouteOwnedByFilter {
  std::string CollectorID;  // may be empty
  std::vector<std::string> GroupIDs;
};

// The file form of a route (without routeId unless the record has an id; Create/Update set it).
Value::Map SerializeRoute(const models::Route& r);
// Converts a route file. The scope comes from dir_scope when given, otherwise from the file's
// "scope" key. Throws InvalidArgument "routeId %q is not valid hex: ..." / "pipelineId %q is not
// valid hex: ..." for a non-empty id text that is no identifier; other malformed values read
// as empty (wrong kinds), and invalid destinationIds / non-text map values are dropped.
models::Route DeserializeRoute(const Value::Map& m, const models::RouteScope* dir_scope);

class RouteStore {
 public:
  explicit RouteStore(YAMLService& yaml) : yaml_(yaml) {}

  // The route with its directory's scope; nullopt when no file has that id (or the file found
  // is empty). The first match wins (collectors, then groups, each in name order). A read or
  // conversion failure of the found file is thrown.
  std::optional<models::Route> Get(std::string_view id) const;

  // Writes a new route into its scope's directory, replacing a file of that name. A zero id is
  // replaced by a new one (stored in r). InvalidArgument "route scope is required for YAML
  // storage" for an empty scope, "invalid scope kind: %q" for a kind other than "collector" /
  // "group"; write failures are thrown.
  void Create(models::Route& r);

  // Rewrites an existing route. InvalidArgument "route id is required for update" for a zero
  // id; NotFound "route <id> not found". When the scope changed, the file is written into the
  // new directory first and then removed from the old one, leaving exactly one file.
  void Update(const models::Route& r);

  // Update when a file with r's id exists, Create otherwise. InvalidArgument "route id is
  // required for upsert" for a zero id.
  void Upsert(models::Route& r);

  // Removes the route's file; an id without a file is no failure.
  void Delete(std::string_view id);

  // Lists routes. Directories: with owner, owner->CollectorID (when not empty) then
  // owner->GroupIDs in their order; else with group_id that group; else every collector and
  // every group in name order. Keeps a route when (pipeline_id empty or equal to its pipelineId
  // hex, 24 zeros for none) and (enabled unset or equal) and (search empty or contained in its
  // name, case-insensitive). Unreadable files are skipped; a directory that exists but cannot
  // be read is an error.
  std::vector<models::Route> List(std::string_view pipeline_id,
                                  const std::optional<RouteOwnedByFilter>& owner,
                                  std::string_view group_id, std::optional<bool> enabled,
                                  std::string_view search) const;

  // Number of route files (collectors and groups) whose "pipelineId" is exactly the text
  // pipeline_id; 0 for an empty id.
  int64_t CountByPipelineID(std::string_view pipeline_id) const;

 private:
  struct Found {
    std::string rel;
    models::RouteScope scope;
    std::optional<Value::Map> map;  // nullopt for an empty file
  };
  std::optional<Found> FindByID(std::string_view id) const;
  std::vector<models::Route> LoadDir(const std::string& dir, const models::RouteScope& scope) const;

  YAMLService& yaml_;
};

// The routes directory of a scope ("collectors/<id>/routes" or "collector-groups/<id>/routes");
// nullopt for another kind. Throws InvalidArgument for an id that is not one path element.
std::optional<std::string> RouteDirForScope(const models::RouteScope& scope);

}  // namespace dovretan::gitops
