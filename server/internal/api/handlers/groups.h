// Collector groups and the destination activations of a group, both kept in the GitOps working
// tree through the YAML service: a group is groups/<groupId>.yaml, a group's destination
// activation is collector-groups/<groupId>/destinations/<activationId>.yaml.
//
// GroupsHandler: plain routes below "/api/v1/collector-groups" answered with the `respond`
// envelope (list, get with member summaries, create, merge update, delete, add and remove
// members). The routes that would assign sources, processors or sync a group answer 501
// "NOT_IMPLEMENTED". Group ids in paths must be 24 hexadecimal characters (400 otherwise).
//
// GroupDestActivationsHandler: four REST operations below
// "/api/v1/collector-groups/{groupId}/destinations" (list, activate, update, deactivate).
//
// Neither pushes configuration or writes audit records. A group's read-modify-write changes
// (update, members, delete) run under the working tree's change lock, and every file is
// replaced atomically, so concurrent changes lose nothing. Directory read failures answer 500;
// a single unreadable or undecodable file is left out of a list. Both handlers keep no state of
// their own and are thread-safe.
#pragma once

#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class GroupsHandler {
 public:
  // Both must outlive the handler.
  GroupsHandler(store::DataStore& ds, gitops::YAMLService& yaml) : ds_(ds), yaml_(yaml) {}

  // Registers the routes on the router mounted at "/api/v1/collector-groups":
  //   GET "/"                           every group with collectorCount; count = groups
  //   GET "/{id}"                       the group with `collectors` (member summaries)
  //   POST "/"                          201, a new group from the body (any JSON object)
  //   PATCH "/{id}"                     merges the body's keys into the group; groupId stays
  //   DELETE "/{id}"                    removes the group and its collector-groups/<id> folder
  //   POST "/{id}/collectors"           adds body.collectorId as a member (once)
  //   DELETE "/{id}/collectors/{collectorId}"  removes every occurrence of the member
  //   POST "/{id}/sources", DELETE "/{id}/sources/{sourceId}", POST "/{id}/processors",
  //   POST "/{id}/sync"                 501 "NOT_IMPLEMENTED"
  void Routes(Router& router);

  void List(Request& req, Response& res);
  void Get(Request& req, Response& res);
  void Create(Request& req, Response& res);
  void Update(Request& req, Response& res);
  void Delete(Request& req, Response& res);
  void AddMember(Request& req, Response& res);
  void RemoveMember(Request& req, Response& res);

 private:
  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
};

class GroupDestActivationsHandler {
 public:
  // Both must outlive the handler.
  GroupDestActivationsHandler(store::DataStore& ds, gitops::YAMLService& yaml)
      : ds_(ds), yaml_(yaml) {}

  // Registers, on the API of the router mounted at "/collector-groups/{groupId}/destinations":
  //   GET "/"                 list-group-destination-activations (with destination details)
  //   POST "/"                activate-group-destination: 201; templates are refused (400)
  //   PATCH "/{activationId}" update-group-destination-activation: overlays the body; the id
  //                           keys (destinationActivationId, _id) cannot be changed
  //   DELETE "/{activationId}" deactivate-group-destination; 404 for an unknown activation
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
};

// The member ids of a group: each item of its collectorIds list in its default text form (texts
// as they are, numbers in decimal or Go's shortest float form, lists "[a b]", maps "map[k:v]");
// none when collectorIds is absent or not a list.
std::vector<std::string> MemberIDs(const gitops::Value::Map& group);

}  // namespace dovretan::api::handlers
