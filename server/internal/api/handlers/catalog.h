// The source and destination catalogs: REST operations on the receiver templates (`Source`) and
// exporter templates (`Destination`) of the store, with the collectors on which an entry is
// activated, bulk activation and the source coverage matrix.
//
// SourcesHandler registers, on the API of the router mounted at "/api/v1/sources" (tag
// "Sources"):
//   GET "/"                     list-sources: filters receiverType (exact), isTemplate ("true"
//                               templates only, "false" none, other values no filter);
//                               category is accepted and not used
//   GET "/throughput"           get-sources-throughput: 501 "NOT_IMPLEMENTED" (not computed)
//   GET "/coverage"             get-sources-coverage: non-template sources x live collectors
//   GET "/{id}"                 get-source; 404 "Source not found"
//   POST "/"                    create-source: 201; the body (any object) decoded onto an empty
//                               record, an `_id` of 24 hex characters kept (409 when taken)
//   PATCH "/{id}"               update-source: the body's fields replace the record's; the
//                               objects configSchema and defaultConfig are merged one level deep
//                               (null empties them); `_id` is ignored
//   DELETE "/{id}"              delete-source; 404 for an unknown id; activations stay
//   GET "/{id}/collectors"      list-source-collectors: every activation of the entry's
//                               receiver type on a live collector, with the collector's details
//   POST "/{id}/activate-bulk"  bulk-activate-source: 201 with one result per collector id
// DestinationsHandler the same on "/api/v1/destinations" (tag "Destinations", exporterType,
// isTemplate "true" templates and any other non-empty value non-templates; legacy forwarding
// entries — a `_forwardingTarget`, or a name beginning "Forward to " — are never listed);
// its GET "/coverage" (get-destinations-coverage) answers 501 "NOT_IMPLEMENTED".
//
// Create, update and delete write the audit records "<kind>_created", "_updated", "_deleted"
// (resource "Source" / "Destination"). A bulk activation builds each activation as the
// single-collector activation does (activations.h): a template entry is refused (400) before
// any file is written, a collector id without a live collector record gets an error result.
// Activation settings in answers have their secret values masked (secret_settings.h). The reads
// delete nothing: working-tree directories of collectors without a live record are skipped.
//
// Both handlers keep no state of their own and are thread-safe; the store and the working tree
// must outlive them.
#pragma once

#include "server/internal/api/rest.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class SourcesHandler {
 public:
  SourcesHandler(store::DataStore& ds, gitops::YAMLService& yaml) : ds_(ds), yaml_(yaml) {}
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
};

class DestinationsHandler {
 public:
  DestinationsHandler(store::DataStore& ds, gitops::YAMLService& yaml) : ds_(ds), yaml_(yaml) {}
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  gitops::YAMLService& yaml_;
};

}  // namespace dovretan::api::handlers
