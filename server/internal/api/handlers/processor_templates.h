// The processor-template catalog: REST operations on the store's `ProcessorTemplate` records
// from which pipelines take their processing steps.
//
// ProcessorTemplatesHandler registers, on the API of the router mounted at
// "/api/v1/processor-templates" (tag "Processor Templates"):
//   GET "/"              list-processor-templates: optionally one `category`; sorted by
//                        category, then name (byte order)
//   GET "/{id}"          get-processor-template: by identifier, else by slug; 404 "Processor
//                        template not found"
//   POST "/"             create-processor-template: 201; the body (any object) decoded onto an
//                        empty template with a fresh identifier
//   PATCH "/{id}"        update-processor-template: name, slug, description, processorType,
//                        category, icon, rawYaml (texts), isBuiltin, configSchema and
//                        defaultConfig (objects) and signalTypes (its text items) as given;
//                        other keys are ignored
//   POST "/{id}/clone"   clone-processor-template: 201, a non-built-in copy named "<name>
//                        (Custom)" whose slug is the first free of "<slug>-custom",
//                        "<slug>-custom-2", ...
//   DELETE "/{id}"       delete-processor-template: 404 "Template not found" for an unknown
//                        identifier, 409 "built-in templates cannot be deleted"
//
// Slugs are unique: a create, update or clone checks the slug and writes the template under one
// lock (409 "Template with this slug already exists"). A non-empty slug or processorType must
// match [A-Za-z0-9_./-]+ (400). Create, update and delete write the audit records
// "processor_template_created", "_updated", "_deleted" (resource "ProcessorTemplate"); a clone
// writes none.
//
// Thread-safe; the store must outlive the handler.
#pragma once

#include <mutex>

#include "server/internal/api/rest.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class ProcessorTemplatesHandler {
 public:
  explicit ProcessorTemplatesHandler(store::DataStore& ds) : ds_(ds) {}
  ProcessorTemplatesHandler(const ProcessorTemplatesHandler&) = delete;
  ProcessorTemplatesHandler& operator=(const ProcessorTemplatesHandler&) = delete;

  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  // Held from a slug's check to the write of the template that takes it.
  std::mutex slug_mu_;
};

}  // namespace dovretan::api::handlers
