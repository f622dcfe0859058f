// PipelineStore: pipelines as YAML files of the working tree (pipelines/<pipelineId>.yaml),
// translated to and from models::Pipeline.
//
// File form (keys in natural order; see SerializePipeline): createdAt, createdBy,
// currentVersion, description, name, outputFilter, parameterSchema, pipelineId, processors,
// signalTypes, status, tags, topology, updatedAt, updatedBy; empty values are left out except
// name and pipelineId. Processor entries always carry enabled, order and templateId (24 zeros
// when unset); parameters always carry name and type. The legacy branches list is never written.
//
// Pipeline ids are 24 hex characters (InvalidArgument otherwise), checked before any file
// access. Nothing is cached.
//
// Thread-safety: a thin view over a YAMLService; safe for concurrent use. Create, Update,
// Upsert and Delete hold the tree's change lock; readers take no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gitops/yaml_service.h"
#include "server/internal/gitops/yaml_value.h"
#include "server/internal/models/catalog.h"

namespace dovretan::gitops {

// The file form of a pipeline (pipelineId set from p.id).
Value::Map SerializePipeline(const models::Pipeline& p);
// Converts a pipeline file. Throws InvalidArgument "pipelineId %q is not valid hex: ..." for a
// non-empty pipelineId text that is no identifier; other malformed values read as empty.
models::Pipeline DeserializePipeline(const Value::Map& m);

// Processor entries and parameters, shared with the configuration generator's readers.
Value::List ProcessorRefsToValues(const std::vector<models::ProcessorRef>& refs);
std::vector<models::ProcessorRef> ValuesToProcessorRefs(const Value::List& list);
std::vector<models::PipelineParameter> ValuesToParameterSchema(const Value::List& list);

class PipelineStore {
 public:
  explicit PipelineStore(YAMLService& yaml) : yaml_(yaml) {}

  // nullopt when there is no such file. A read, decode or conversion failure is thrown. An
  // empty file gives a pipeline with the zero id and empty fields.
  std::optional<models::Pipeline> Get(std::string_view id) const;

  // Writes pipelines/<id>.yaml, replacing a file of that name. A zero id is replaced by a new
  // one (stored in p).
  void Create(models::Pipeline& p);

  // Rewrites an existing pipeline as a whole. InvalidArgument "pipeline id is required for
  // update" for a zero id; NotFound "pipeline <id> not found" when there is no file.
  void Update(const models::Pipeline& p);

  // Update when the file exists, Create otherwise. InvalidArgument "pipeline id is required
  // for upsert" for a zero id.
  void Upsert(models::Pipeline& p);

  // Removes the file; a missing file is no failure. Not staged.
  void Delete(std::string_view id);

  // Pipelines in file-name order, keeping those with (status empty or equal) and (tag empty or
  // among its tags) and (search empty or contained in its name, case-insensitive). A missing
  // directory gives an empty list; unreadable or empty files are skipped; a directory that
  // cannot be read is an error.
  std::vector<models::Pipeline> List(std::string_view status, std::string_view tag,
                                     std::string_view search) const;

 private:
  YAMLService& yaml_;
};

}  // namespace dovretan::gitops
