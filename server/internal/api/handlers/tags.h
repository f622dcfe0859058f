// The one rule for user tags and tag selectors.
//
// Operators label routes and destination activations with tags (tag key -> tag value), and
// routes choose destination activations with a selector (pairs a destination's tags must all
// hold). Keys, and values that are not empty, must match the tag pattern: 1 to 63 ASCII
// letters, digits, ".", "_" or "-", beginning and ending with a letter or digit. The key
// "role" (exact, case-sensitive) is reserved for the system in tag maps: the default route of
// every collector selects its destinations by role = "default-egress". Selectors may use it.
//
// Callers answer 400 with the returned text and store nothing. Pure functions over one pattern
// compiled at first use; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "server/internal/models/codec.h"

namespace dovretan::api::handlers {

// The first fault of a tag map (pairs in key order), or nullopt when it is valid:
//   "tag key %q is reserved for system use"
//   "invalid tag key %q: must be alphanumeric with -, _, . and at most 63 chars"
//   "invalid tag value %q for key %q: must be alphanumeric with -, _, . and at most 63 chars"
std::optional<std::string> ValidateUserTags(const models::TextMap& tags);

// The first fault of a selector map, or nullopt when it is valid (no reserved keys):
//   "invalid selector key %q: must be alphanumeric with -, _, . and at most 63 chars"
//   "invalid selector value %q for key %q: must be alphanumeric with -, _, . and at most 63
//   chars"
std::optional<std::string> ValidateTagSelector(const models::TextMap& selector);

}  // namespace dovretan::api::handlers
