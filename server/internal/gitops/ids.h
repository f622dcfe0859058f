// Identifiers of the working tree: generation and the one validator for identifiers that
// become file or directory names.
//
// Every identifier that arrives from outside (REST, agent channel, OpAMP, Alloy, hand-edited
// files) and is used as a path element passes ValidatePathID before any file access, so no
// identifier can name a path outside its directory. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace dovretan::gitops {

// Longest identifier accepted as a path element, in bytes.
inline constexpr size_t kMaxPathIDBytes = 128;

// A new identifier: 12 bytes from the system's secure random source as 24 lowercase hex digits.
std::string GenerateID();

// True when id can be one path element: not empty, at most kMaxPathIDBytes bytes, not "." or
// "..", and free of "/", "\", NUL and other control characters (bytes below 0x20 and 0x7F).
bool IsValidPathID(std::string_view id);

// Throws InvalidArgument ("invalid <what> \"<id>\": <reason>") unless IsValidPathID(id).
// The id is shown escaped, so control characters never reach logs raw.
void ValidatePathID(std::string_view id, std::string_view what);

// True when id is exactly 24 lowercase or uppercase hexadecimal characters.
bool IsHexID(std::string_view id);

// Throws InvalidArgument unless IsHexID(id).
void ValidateHexID(std::string_view id, std::string_view what);

}  // namespace dovretan::gitops
