// Hashing, hex text, secure random bytes and constant-time comparison (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovretan {

std::array<uint8_t, 32> Sha256(std::string_view data);
// Lowercase hexadecimal SHA-256 of data (64 characters).
std::string Sha256Hex(std::string_view data);

std::string HexEncode(std::string_view bytes);  // lowercase
// Decodes hex text (either case); nullopt on odd length or a non-hex character.
std::optional<std::string> HexDecode(std::string_view hex);

// n bytes from a cryptographically secure source. Throws Internal on failure.
std::string RandomBytes(size_t n);
// 2*n lowercase hex characters of RandomBytes(n).
std::string RandomHex(size_t n);

// Compares without an early exit on the first differing byte (lengths may leak).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; nullopt on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);
// Accepts what producers of base64 write in practice: the standard or the URL-safe alphabet
// (also mixed), with or without "=" padding. nullopt for other characters, "=" before the end,
// or a length that cannot carry whole bytes.
std::optional<std::string> Base64DecodeLenient(std::string_view text);

}  // namespace dovretan
