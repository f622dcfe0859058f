/*
 * Checks an identifier in one routine that returns the reason for refusal, or null when there is
 * none. The boolean and the throwing function both rest on it, so they cannot disagree. Checks on
 * length and first byte come before the pass over the decoded characters.
 */
#include "common/pathid.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/gofmt.h"

namespace dovretan {
namespace {

bool IsWhiteSpace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

bool IsControl(UChar32 c) { return u_charType(c) == U_CONTROL_CHAR; }

bool IsBidiControl(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) != 0; }

const char* PathIDProblem(std::string_view id) {
  if (id.empty()) return "must not be empty";
  if (id.size() > kMaxPathIDBytes) return "longer than 128 bytes";
  if (id == "." || id == "..") return "must not be \".\" or \"..\"";
  if (id[0] == '.') return "must not begin with \".\"";
  if (id[0] == '-') return "must not begin with \"-\"";
  const auto* s = reinterpret_cast<const uint8_t*>(id.data());
  const auto n = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character and sets c negative for malformed UTF-8, so start keeps
    // where the character began.
    U8_NEXT(s, i, n, c);
    if (c < 0) return "must be valid UTF-8";
    if (c == '/' || c == '\\') return "must not contain a path separator";
    // Tested before white space, so a tab is reported as a control character.
    if (IsControl(c)) return "must not contain control characters";
    if (IsWhiteSpace(c)) {
      return start == 0 ? "must not begin with white space" : "must not contain white space";
    }
    if (IsBidiControl(c)) return "must not contain bidirectional control characters";
  }
  return nullptr;
}

}  // namespace

bool IsValidPathID(std::string_view id) { return PathIDProblem(id) == nullptr; }

void ValidatePathID(std::string_view id, std::string_view what) {
  if (const char* problem = PathIDProblem(id)) {
    // The cut at 32 bytes may split a character; GoQuote then shows the partial bytes as \x
    // escapes.
    std::string shown =
        id.size() > kMaxPathIDBytes ? GoQuote(id.substr(0, 32)) + "..." : GoQuote(id);
    throw Error::InvalidArgument("invalid " + std::string(what) + " " + shown + ": " + problem);
  }
}

}  // namespace dovretan
