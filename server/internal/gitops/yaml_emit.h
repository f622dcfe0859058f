// Writing the tree's value model (yaml_value.h) as YAML text in the tree files' format.
//
// Format: block style with four-space indentation; mapping keys in natural order
// (NaturalKeyLess, the order of Value::Map); list items as "- " under their key, indented one
// level; an empty list as [] and an empty mapping as {}; null as "null"; timestamps as RFC 3339
// (Timestamp::Format); doubles in the shortest form that reads back as a float (".0" added to
// integral values, .inf/-.inf/.nan). Texts are written plain when that reads back as the same
// text, and double-quoted otherwise (texts that would read as another kind — "true", "123",
// "1e3", "null", "2024-01-01T00:00:00Z" — and texts with characters YAML treats specially);
// texts with line breaks use a literal block ("|" / "|-") where that is exact.
//
// Pure functions; thread-safe.
#pragma once

#include <string>

#include "server/internal/gitops/yaml_value.h"

namespace dovretan::gitops {

// Encodes v as a YAML document ending with a newline. A top-level mapping is written as the
// files hold it ("key: value" lines); an empty mapping gives "{}\n".
// Failure: InvalidArgument when a text (value or key) is not valid UTF-8.
std::string EncodeYAML(const Value& v);

// The YAML 1.2 forms of NaN and the infinities (".nan", ".inf", "-.inf"), which every YAML
// writer of the server uses; nullptr for a finite d.
const char* NonFiniteYAML(double d);

}  // namespace dovretan::gitops
