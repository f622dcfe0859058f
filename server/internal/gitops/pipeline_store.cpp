/*
 * Translates pipelines between model objects and YAML maps and keeps each one in a file named
 * after its id. Writes go from the model through SerializePipeline to the YAML service under the
 * tree lock; reads come back through DeserializePipeline without a lock. The two conversions must
 * be changed together, since a key that only one of them knows is lost on a round trip. Each path
 * built from an id passes through PipelineFile, which validates the id first.
 */
#include "server/internal/gitops/pipeline_store.h"

#include <algorithm>
#include <cctype>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/unicode.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/store_convert.h"
#include "server/internal/gitops/yaml_file.h"

namespace dovretan::gitops {
namespace {

constexpr std::string_view kPipelinesDir = "pipelines";

std::string PipelineFile(std::string_view id) {
  // The check must come before the id is joined into the path, since a text such as "a/b" or ".."
  // would otherwise name another place in the tree.
  ValidateHexID(id, "pipeline id");
  return std::string(kPipelinesDir) + "/" + std::string(id) + ".yaml";
}

}  // namespace

Value::List ProcessorRefsToValues(const std::vector<models::ProcessorRef>& refs) {
  Value::List out;
  for (const models::ProcessorRef& r : refs) {
    Value::Map m;
    if (!r.condition.empty()) m["condition"] = r.condition;
    if (HasEntries(r.config)) m["config"] = FromJSON(r.config);
    // enabled and order are written even when false or 0, so an untouched entry still shows both
    // in the file.
    m["enabled"] = r.enabled;
    if (!r.groupName.empty()) m["groupName"] = r.groupName;
    m["order"] = r.order;
    m["templateId"] = r.templateId.Hex();
    if (!r.templateSlug.empty()) m["templateSlug"] = r.templateSlug;
    out.push_back(Value(std::move(m)));
  }
  return out;
}

std::vector<models::ProcessorRef> ValuesToProcessorRefs(const Value::List& list) {
  std::vector<models::ProcessorRef> out;
  for (const Value& item : list) {
    // Entries that are not maps are dropped without an error, so the result can be shorter than
    // the list: [x, {order: 1}] gives one entry.
    if (!item.IsMap()) continue;
    models::ProcessorRef r;
    r.condition = item.GetString("condition");
    r.config = MapToJSON(item.Find("config"));
    r.enabled = item.GetBool("enabled");
    r.groupName = item.GetString("groupName");
    r.order = item.GetInt("order");
    // A template id that is not an identifier reads as none.
    if (auto id = ObjectID::TryFromHex(item.GetString("templateId"))) r.templateId = *id;
    r.templateSlug = item.GetString("templateSlug");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<models::PipelineParameter> ValuesToParameterSchema(const Value::List& list) {
  std::vector<models::PipelineParameter> out;
  for (const Value& item : list) {
    if (!item.IsMap()) continue;
    models::PipelineParameter p;
    // Without a default key the field stays null, and SerializePipeline leaves a null default out,
    // so a missing default survives a round trip.
    if (const Value* d = item.Find("default")) p.default_ = ToPlainJSON(*d);
    p.description = item.GetString("description");
    p.name = item.GetString("name");
    p.required = item.GetBool("required");
    p.type = item.GetString("type");
    out.push_back(std::move(p));
  }
  return out;
}

Value::Map SerializePipeline(const models::Pipeline& p) {
  Value::Map m;
  if (!p.createdAt.IsZero()) m["createdAt"] = p.createdAt;
  if (!p.createdBy.empty()) m["createdBy"] = p.createdBy;
  if (p.currentVersion > 0) m["currentVersion"] = p.currentVersion;
  if (!p.description.empty()) m["description"] = p.description;
  m["name"] = p.name;
  if (HasEntries(p.outputFilter)) m["outputFilter"] = FromJSON(p.outputFilter);
  if (!p.parameterSchema.empty()) {
    Value::List params;
    for (const models::PipelineParameter& param : p.parameterSchema) {
      Value::Map pm;
      if (!param.default_.is_null()) pm["default"] = FromJSON(param.default_);
      if (!param.description.empty()) pm["description"] = param.description;
      pm["name"] = param.name;
      if (param.required) pm["required"] = true;
      pm["type"] = param.type;
      params.push_back(Value(std::move(pm)));
    }
    m["parameterSchema"] = std::move(params);
  }
  m["pipelineId"] = p.id.Hex();
  if (!p.processors.empty()) m["processors"] = ProcessorRefsToValues(p.processors);
  // An unset list and an empty one both leave the key out, so an empty list reads back as unset.
  // The same holds for tags.
  if (p.signalTypes && !p.signalTypes->empty()) m["signalTypes"] = TextsToValue(*p.signalTypes);
  if (!p.status.empty()) m["status"] = p.status;
  if (p.tags && !p.tags->empty()) m["tags"] = TextsToValue(*p.tags);
  if (HasEntries(p.topology)) m["topology"] = FromJSON(p.topology);
  if (!p.updatedAt.IsZero()) m["updatedAt"] = p.updatedAt;
  if (!p.updatedBy.empty()) m["updatedBy"] = p.updatedBy;
  return m;
}

models::Pipeline DeserializePipeline(const Value::Map& map) {
  Value v(map);
  models::Pipeline p;
  // The id comes from the file's content, not from its name, and malformed text here throws
  // instead of reading as empty.
  p.id = ReadHexID(v, "pipelineId");
  p.createdAt = v.GetTime("createdAt").value_or(Time());
  p.createdBy = v.GetString("createdBy");
  p.currentVersion = v.GetInt("currentVersion");
  p.description = v.GetString("description");
  p.name = v.GetString("name");
  p.outputFilter = MapToJSON(v.Find("outputFilter"));
  // A value of another kind under this key, such as plain text, is ignored and leaves the schema
  // empty. processors below is treated the same way.
  if (const Value* l = v.Find("parameterSchema"); l && l->IsList()) {
    p.parameterSchema = ValuesToParameterSchema(*l->AsList());
  }
  if (const Value* l = v.Find("processors"); l && l->IsList()) {
    p.processors = ValuesToProcessorRefs(*l->AsList());
  }
  p.signalTypes = ValueToTexts(v.Find("signalTypes"));
  p.status = v.GetString("status");
  p.tags = ValueToTexts(v.Find("tags"));
  p.topology = MapToJSON(v.Find("topology"));
  p.updatedAt = v.GetTime("updatedAt").value_or(Time());
  p.updatedBy = v.GetString("updatedBy");
  return p;
}

std::optional<models::Pipeline> PipelineStore::Get(std::string_view id) const {
  std::string rel = PipelineFile(id);
  if (!yaml_.Exists(rel)) return std::nullopt;
  std::optional<Value::Map> m = yaml_.ReadFile(rel);
  // The file exists but holds no map, so the caller gets an empty pipeline with a zero id. This
  // keeps an empty file distinct from a missing one, which gives nullopt.
  if (!m) return models::Pipeline{};
  return DeserializePipeline(*m);
}

void PipelineStore::Create(models::Pipeline& p) {
  if (p.id.IsZero()) {
    std::string id = GenerateID();
    auto parsed = ObjectID::TryFromHex(id);
    if (!parsed)
      throw Error::Internal("internal: generated id " + GoQuote(id) + " is not valid hex");
    // The new id is stored before anything is written, so the caller's object keeps it even if a
    // later step throws.
    p.id = *parsed;
  }
  std::string rel = PipelineFile(p.id.Hex());
  auto lock = yaml_.LockTree();
  try {
    MakeDirsNoFollow(yaml_.BasePath(), kPipelinesDir);
  } catch (const Error& e) {
    throw e.Wrap("ensure pipelines dir");
  }
  yaml_.WriteFile(rel, SerializePipeline(p));
}

void PipelineStore::Update(const models::Pipeline& p) {
  if (p.id.IsZero()) throw Error::InvalidArgument("pipeline id is required for update");
  std::string rel = PipelineFile(p.id.Hex());
  // The lock covers both the existence check and the write, so another writer that takes it cannot
  // delete the file in between.
  auto lock = yaml_.LockTree();
  if (!yaml_.Exists(rel)) throw Error::NotFound("pipeline " + p.id.Hex() + " not found");
  yaml_.WriteFile(rel, SerializePipeline(p));
}

void PipelineStore::Upsert(models::Pipeline& p) {
  if (p.id.IsZero()) throw Error::InvalidArgument("pipeline id is required for upsert");
  std::string rel = PipelineFile(p.id.Hex());
  // Held across the check and the write so that the choice between the two branches stays valid.
  // Update and Create take the same lock again on this thread, so LockTree has to be re-entrant.
  auto lock = yaml_.LockTree();
  if (yaml_.Exists(rel)) {
    Update(p);
  } else {
    Create(p);
  }
}

void PipelineStore::Delete(std::string_view id) {
  std::string rel = PipelineFile(id);
  auto lock = yaml_.LockTree();
  yaml_.RemoveFile(rel);
}

std::vector<models::Pipeline> PipelineStore::List(std::string_view status, std::string_view tag,
                                                  std::string_view search) const {
  std::string needle = ToLowerUTF8(search);
  std::vector<models::Pipeline> out;
  // The listing is outside the try, so a directory failure reaches the caller, while a failure in
  // one file below only skips that file.
  for (const std::string& name : yaml_.ListYAMLFilesStrict(kPipelinesDir)) {
    models::Pipeline p;
    try {
      std::optional<Value::Map> m = yaml_.ReadFile(std::string(kPipelinesDir) + "/" + name);
      // An empty file is left out here, although Get returns an empty pipeline for it.
      if (!m) continue;
      p = DeserializePipeline(*m);
    } catch (const Error&) {
      continue;
    }
    if (!status.empty() && p.status != status) continue;
    // A tag must match exactly, including case, and a pipeline without tags fails any tag filter.
    if (!tag.empty() &&
        (!p.tags || std::find(p.tags->begin(), p.tags->end(), tag) == p.tags->end())) {
      continue;
    }
    // Both sides are lower-cased, so searching "SECOND" becomes "second" and matches the name
    // "Second".
    if (!needle.empty() && ToLowerUTF8(p.name).find(needle) == std::string::npos) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace dovretan::gitops
