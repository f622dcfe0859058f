/*
 * Substring search that ignores case by lower-casing both sides.
 */
#include "server/internal/store/bolt/fleet_util.h"

#include "common/unicode.h"

namespace dovretan::store::bolt {

bool ContainsFold(std::string_view text, std::string_view part) {
  // Without this, find would match an empty part at 0.
  if (text.empty() || part.empty()) return false;
  return ToLowerUTF8(text).find(ToLowerUTF8(part)) != std::string::npos;
}

}  // namespace dovretan::store::bolt
