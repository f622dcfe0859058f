// Identifiers of the working tree: generation and the one validator for identifiers that
// become file or directory names.
//
// Every identifier that arrives from outside (REST, agent channel, OpAMP, Alloy, hand-edited
// files) and is used as a path element passes ValidatePathID before any file access, so no
// identifier can name a path outside its directory or hide in it. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/pathid.h"

namespace dovretan::gitops {

// A new identifier: 12 bytes from the system's secure random source as 24 lowercase hex digits.
std::string GenerateID();

// The path-element validator shared by every channel (common/pathid.h).
using ::dovretan::IsValidPathID;
using ::dovretan::kMaxPathIDBytes;
using ::dovretan::ValidatePathID;

// True when id is exactly 24 lowercase or uppercase hexadecimal characters.
bool IsHexID(std::string_view id);

// Throws InvalidArgument unless IsHexID(id).
void ValidateHexID(std::string_view id, std::string_view what);

}  // namespace dovretan::gitops
