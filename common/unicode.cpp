/*
 * Decodes UTF-8 with ICU's U8_NEXT, which advances an index and yields a negative value for an
 * ill-formed sequence. The case mappers share a template that re-encodes each mapped code point.
 * Validation stops at the first negative value, while mapping and counting carry on past it.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace dovretan {

namespace {

template <typename Map>
std::string MapCodePoints(std::string_view text, Map map) {
  std::string out;
  // Only a starting capacity: mapping can change the byte length, as U+023A (two bytes) lowercases
  // to U+2C65 (three).
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {  // not valid UTF-8: keep the bytes U8_NEXT stepped over
      out.append(text.data() + start, static_cast<size_t>(i - start));
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, map(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

}  // namespace

std::string ToLowerUTF8(std::string_view text) {
  return MapCodePoints(text, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpperUTF8(std::string_view text) {
  return MapCodePoints(text, [](UChar32 c) { return u_toupper(c); });
}

bool IsValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  if (static_cast<size_t>(n) != text.size()) return false;  // beyond ICU's index range
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

size_t CountCodePoints(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t count = 0;
  for (size_t start = 0; start < text.size();) {
    // The window keeps ICU's 32-bit index in range for texts of any size. It restarts at every
    // code point, so its end cannot split one.
    const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size() - start, 1 << 20));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s + start, i, n, c);
    // An invalid sequence counts its first byte alone; the rest are looked at afresh.
    start += c < 0 ? 1 : static_cast<size_t>(i);
    ++count;
  }
  return count;
}

}  // namespace dovretan
