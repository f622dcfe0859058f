/*
 * Parses YAML through the gitops reader and converts its tree to plain JSON, keeping non-finite
 * doubles; no document gives null.
 */
#include "server/internal/configgen/yaml_read.h"

#include "server/internal/gitops/yaml_parse.h"

namespace dovretan::configgen {

Value FromTreeValue(const gitops::Value& v) {
  return gitops::ToPlainJSON(v, gitops::NonFinite::kKeep);
}

Value ParseYAML(std::string_view text) {
  std::optional<gitops::Value> doc = gitops::ParseYAML(text);
  return doc ? FromTreeValue(*doc) : Value();
}

}  // namespace dovretan::configgen
