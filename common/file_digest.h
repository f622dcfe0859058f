// SHA-256 of a file, read in pieces (never held whole).
#pragma once

#include <string>

namespace dovretan {

// Lowercase hexadecimal SHA-256 of the bytes of an open descriptor from its start. Throws IO when
// reading fails.
std::string Sha256HexOfFile(int fd);
// The same for a path; NotFound for a missing file, IO for other failures.
std::string Sha256HexOfFile(const std::string& path);

}  // namespace dovretan
