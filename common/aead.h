// AES-256-GCM authenticated encryption (OpenSSL underneath), the one cipher core behind every
// encrypted value the server stores. Callers choose the key derivation and the text envelope
// (hex, base64 with a prefix); the binary form is always nonce | ciphertext | tag.
//
// Thread-safe; no state is kept between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovretan {

inline constexpr size_t kAESGCMKeySize = 32;
inline constexpr size_t kAESGCMNonceSize = 12;
inline constexpr size_t kAESGCMTagSize = 16;

// Encrypts plaintext under key (kAESGCMKeySize bytes) with a fresh random nonce and returns
// nonce | ciphertext (as long as plaintext) | tag. Throws InvalidArgument for a key of another
// size and Internal "AES-256-GCM: <step> failed" when the library fails.
std::string SealAES256GCM(std::string_view key, std::string_view plaintext);

// Reverses SealAES256GCM. nullopt when sealed is shorter than nonce plus tag or does not
// authenticate under key (altered, or sealed under another key); nothing decrypted is kept
// then. Throws as SealAES256GCM for a bad key size or a library failure.
std::optional<std::string> OpenAES256GCM(std::string_view key, std::string_view sealed);

}  // namespace dovretan
