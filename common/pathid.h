// The one validator for identifiers that come from outside (REST paths and bodies, the agent
// channel, OpAMP enrollment, Alloy) and become file or directory names.
//
// An identifier that passes is a single, visible path element: it cannot name a path outside its
// directory, hide itself from listings, be read as a command-line option, or show differently
// from what it is (white space, control and bidirectional-control characters are refused).
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace dovretan {

// Longest identifier accepted as a path element, in bytes.
inline constexpr size_t kMaxPathIDBytes = 128;

// True when id can be one path element: not empty, at most kMaxPathIDBytes bytes, well-formed
// UTF-8, not beginning with ".", "-" or white space, and free of "/", "\", white space, control
// characters (C0, DEL, C1) and bidirectional controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069). "." and ".." are refused by the first-character rule.
bool IsValidPathID(std::string_view id);

// Throws InvalidArgument ("invalid <what> \"<id>\": <reason>") unless IsValidPathID(id).
// The id is shown escaped (and cut when long), so control characters never reach logs raw.
void ValidatePathID(std::string_view id, std::string_view what);

}  // namespace dovretan
