// Reads YAML text into the Value model used by generation.
//
// Plain scalars are resolved the YAML 1.2 core way (null, booleans, decimal/0x/0o integers,
// floats including .inf and .nan); quoted scalars stay texts; mapping keys become texts.
// Nesting deeper than kMaxYAMLDepth is refused, so hostile files cannot exhaust the stack, and so
// are documents that expand (aliases included) to more than kMaxYAMLNodes values, so they cannot
// exhaust memory.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/internal/configgen/text.h"

namespace dovretan::configgen {

inline constexpr int kMaxYAMLDepth = 64;
inline constexpr size_t kMaxYAMLNodes = 1000000;

// Parses one YAML document. An empty text (or one holding only comments) gives null.
// Throws InvalidArgument with the parser's message when the text is not valid YAML, is nested
// too deeply or expands to too many values.
Value ParseYAML(std::string_view text);

// Reads a file with ParseYAML. Throws (kNotFound, kIO, ...) when the file cannot be read.
Value ReadYAMLFile(const std::string& path);

}  // namespace dovretan::configgen
