// Reading YAML text into the tree's value model (yaml_value.h).
//
// The reader takes the first YAML document of the text and resolves plain scalars as the
// value model describes (booleans, null, integers incl. 0x/0o/0b, floats incl. .inf/.nan,
// RFC 3339 date-times); quoted and block scalars stay texts. Explicit core tags (!!str, !!int,
// !!float, !!bool, !!null, !!timestamp) are honoured; other tags are ignored. Anchors and
// aliases are expanded. Mapping keys are texts: a plain key is taken as written ("123" stays
// "123"); a key that is a list or mapping, or a key given twice, is an error.
//
// Limits keep hostile files (for example from an external repository) from exhausting the
// server: nesting deeper than `max_depth` lists/mappings and documents that expand (aliases
// included) to more than `max_nodes` values are refused.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/internal/gitops/yaml_value.h"

namespace dovretan::gitops {

struct ParseOptions {
  size_t max_depth = 64;       // nested lists and mappings
  size_t max_nodes = 1000000;  // values in the expanded document
};

// Parses the first document of text. Result: nullopt when the text holds no document (empty,
// only comments) or its document is a bare null; otherwise the document's value.
// Failure: InvalidArgument with the parser's message (syntax error, limit exceeded, duplicate
// or non-scalar key, a value that does not match its explicit tag).
std::optional<Value> ParseYAML(std::string_view text, const ParseOptions& options = {});

namespace internal {
// The reader's two paths, exposed for tests. ParseYAML first tries the block reader, which
// reads the block subset the tree writer produces (block mappings and sequences, plain and
// double-quoted scalars, [] and {}, comment lines; ASCII only) several times faster, and
// declines (nullopt) anything outside that subset, which the general reader then parses. Where
// the block reader accepts a text it gives exactly what the general reader gives.
std::optional<std::optional<Value>> ParseBlockSubset(std::string_view text,
                                                     const ParseOptions& options);
std::optional<Value> ParseGeneral(std::string_view text, const ParseOptions& options);
}  // namespace internal

// Resolves one plain scalar as the reader does (exposed for tests and for code that must
// decide whether a text would change kind when written unquoted).
Value ResolvePlainScalar(std::string_view text);

}  // namespace dovretan::gitops
