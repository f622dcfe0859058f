// A collector's source and destination activations: one working-tree file per activation,
// collectors/<collectorId>/sources/<activationId>.yaml and .../destinations/<activationId>.yaml,
// written through the YAML service (staged in git; removals are not staged). Nothing is pushed:
// collectors receive a change with the next publish.
//
// SourceActivationsHandler registers, on the API of the router mounted at
// "/api/v1/collectors/{collectorId}/sources" (tag "Source Activations"):
//   GET "/"                   list-source-activations: each activation with its catalog entry
//                             (found by receiver type, templates included, the last in store
//                             order winning); secret settings masked
//   POST "/"                  activate-source: 201 {_id, collectorId, sourceId}; the file holds
//                             the entry's defaultConfig overlaid key by key by configOverrides
//   POST "/retry"             retry-source-activation: 501 "NOT_IMPLEMENTED"
//   PATCH "/{activationId}"   update-source-activation: the body's keys replace the file's; the
//                             id keys (sourceActivationId, _id) never change and a masked secret
//                             sent back keeps its stored value
//   DELETE "/{activationId}"  deactivate-source
// DestActivationsHandler the same on ".../destinations" (tag "Destination Activations"): the
// entry is found by destinationName, else by exporter type preferring non-templates; `tags`
// are checked with ValidateUserTags and written when not empty; an update needs a body with at
// least one key and answers `updated` true.
//
// Refusals: a collectorId that cannot be one path element or an activationId that is not 24
// hexadecimal characters 400 before any file access; activate and update need a live collector
// record (404 "Collector not found"); a template entry 400; an unknown entry 404 "Source not
// found" / "Destination not found"; an unknown activation 404. Read-modify-write updates hold
// the working tree's lock.
//
// Both handlers keep no state of their own and are thread-safe; the store and the working tree
// must outlive them.
#pragma once

#include <optional>
#include <string>

#include "server/internal/api/rest.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/models/catalog.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class SourceActivationsHandler {
 public:
  SourceActivationsHandler(store::DataStore& ds, gitops::YAMLService& yaml)
      : ds_(ds), yaml_(yaml) {}
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
};

class DestActivationsHandler {
 public:
  DestActivationsHandler(store::DataStore& ds, gitops::YAMLService& yaml) : ds_(ds), yaml_(yaml) {}
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
};

// The content of a new activation file of entry (without its id key): name, type and signal
// types of the entry, configOverrides = the entry's defaultConfig with overrides laid over it
// key by key (a given key replaces the default's value whole), and for destinations the tags
// when there is at least one. Pure.
gitops::Value::Map NewSourceActivation(const models::Source& entry, const models::Map& overrides);
gitops::Value::Map NewDestActivation(const models::Destination& entry, const models::Map& overrides,
                                     const models::TextMap& tags);

// The refusal of an activation of a template entry (the 400 text).
inline constexpr char kTemplateSourceRefusal[] =
    "Cannot activate a template source directly. Create a source from the template first.";
inline constexpr char kTemplateDestinationRefusal[] =
    "Cannot activate a template destination directly. Create a destination from the template "
    "first.";

}  // namespace dovretan::api::handlers
