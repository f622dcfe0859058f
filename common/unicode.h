// UTF-8 texts through ICU: case mapping one code point at a time (the simple mappings of the
// Unicode character database): "ÉCOLE" -> "école", "σ" -> "Σ", with bytes that are not valid
// UTF-8 kept as they are; validation; counting characters. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace dovretan {

std::string ToLowerUTF8(std::string_view text);
std::string ToUpperUTF8(std::string_view text);

// True when text is well-formed UTF-8: no stray or truncated sequences, overlong forms,
// surrogates or code points above U+10FFFF.
bool IsValidUTF8(std::string_view text);

// The number of code points in text; each byte that is not part of valid UTF-8 counts as one.
size_t CountCodePoints(std::string_view text);

}  // namespace dovretan
