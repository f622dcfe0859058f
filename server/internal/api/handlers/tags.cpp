/*
 * Checks tag maps and selectors in one loop that stops at the first fault; the two public
 * functions differ only in the noun of the message and in whether "role" is refused.
 */
#include "server/internal/api/handlers/tags.h"

#include <re2/re2.h>

#include "common/gofmt.h"

namespace dovretan::api::handlers {
namespace {

constexpr const char* kRule = ": must be alphanumeric with -, _, . and at most 63 chars";

bool MatchesTagPattern(const std::string& text) {
  // First character, up to 61 in the middle, last character: 1 + 61 + 1 = 63; the optional group
  // lets a single character pass.
  static const RE2 pattern("^[a-zA-Z0-9]([a-zA-Z0-9._-]{0,61}[a-zA-Z0-9])?$");
  return RE2::FullMatch(text, pattern);
}

std::optional<std::string> Validate(const models::TextMap& m, bool reserve, const char* what) {
  for (const auto& [key, value] : m) {
    if (reserve && key == "role") return "tag key " + GoQuote(key) + " is reserved for system use";
    if (!MatchesTagPattern(key)) {
      return std::string("invalid ") + what + " key " + GoQuote(key) + kRule;
    }
    if (!value.empty() && !MatchesTagPattern(value)) {
      return std::string("invalid ") + what + " value " + GoQuote(value) + " for key " +
             GoQuote(key) + kRule;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ValidateUserTags(const models::TextMap& tags) {
  return Validate(tags, true, "tag");
}

std::optional<std::string> ValidateTagSelector(const models::TextMap& selector) {
  return Validate(selector, false, "selector");
}

}  // namespace dovretan::api::handlers
