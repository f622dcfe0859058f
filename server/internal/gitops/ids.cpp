/*
 * Makes 24-digit hexadecimal identifiers and checks that a string has that form.
 */
#include "server/internal/gitops/ids.h"

#include "common/error.h"
#include "common/gofmt.h"
#include "common/hash.h"

namespace dovretan::gitops {

std::string GenerateID() { return RandomHex(12); }

bool IsHexID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void ValidateHexID(std::string_view id, std::string_view what) {
  if (!IsHexID(id)) {
    // Bounds the error text for oversized input: an id of 64 characters is shown whole, one of 65
    // is cut to its first 32.
    std::string shown = GoQuote(id.size() > 64 ? id.substr(0, 32) : id);
    throw Error::InvalidArgument("invalid " + std::string(what) + " " + shown +
                                 ": must be 24 hexadecimal characters");
  }
}

}  // namespace dovretan::gitops
