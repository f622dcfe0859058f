// Reads YAML text into the Value model used by generation, through the tree's one YAML reader
// (gitops/yaml_parse.h): the same scalar resolution (YAML 1.2 core: null, booleans, integers in
// decimal, 0x, 0o and 0b, floats with .inf and .nan, RFC 3339 timestamps; quoted and block
// scalars stay texts; explicit core tags honoured), the same anchors, aliases and merges, and
// the same limits (nesting depth, values after alias expansion). Timestamps become their
// RFC 3339 text; NaN and infinities stay doubles.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "server/internal/configgen/text.h"
#include "server/internal/gitops/yaml_value.h"

namespace dovretan::configgen {

// Parses the first YAML document of text. An empty text (or one holding only comments, or a
// bare null) gives null. Throws InvalidArgument with the reader's message when the text is not
// valid YAML, has a duplicate key, is nested too deeply or expands to too many values.
Value ParseYAML(std::string_view text);

// A tree value in generation's model (as ParseYAML converts it).
Value FromTreeValue(const gitops::Value& v);

}  // namespace dovretan::configgen
