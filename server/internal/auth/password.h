// Password hashing (bcrypt through libxcrypt) and generated passwords.
//
// All functions are thread-safe: every call uses its own crypt buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovretan::auth {

// bcrypt reads at most this many bytes of a password; longer ones are refused so that two
// passwords sharing their first 72 bytes can never both match one hash.
inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr int kBcryptCost = 12;

// Returns a bcrypt hash ("$2b$12$...") of password with a fresh random salt.
// Throws InvalidArgument for an empty password, one longer than kMaxPasswordBytes or one holding
// a NUL byte; Internal when libxcrypt fails.
std::string HashPassword(std::string_view password, int cost = kBcryptCost);

// True when password matches the stored bcrypt hash (compared in constant time). A malformed
// hash or an unusable password (see HashPassword) gives false, never an exception.
bool CheckPassword(std::string_view password, std::string_view hash);

// A random password: n bytes from the secure random source, encoded in the URL-safe base64
// alphabet without padding, cut to its first n characters (n <= 16 keeps it printable as is).
std::string GeneratePassword(size_t n = 16);

}  // namespace dovretan::auth
