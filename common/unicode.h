// Unicode case mapping of UTF-8 texts, one code point at a time (the simple mappings of the
// Unicode character database, through ICU): "ÉCOLE" -> "école", "σ" -> "Σ". Bytes that are not
// valid UTF-8 are kept as they are. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace dovretan {

std::string ToLowerUTF8(std::string_view text);
std::string ToUpperUTF8(std::string_view text);

}  // namespace dovretan
