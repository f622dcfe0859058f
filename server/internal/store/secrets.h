// SecretSealer: encryption at rest of the few secret texts the stores keep (git access token
// and webhook secret, notification-channel header values).
//
// A sealed text reads "enc:v1:" followed by the standard Base64 (with padding) of
// nonce (12 random bytes) | ciphertext | tag (16 bytes), AES-256-GCM. Each purpose has its own
// key: HKDF-SHA256 of the server secret with the purpose label as info (no salt), so a value
// sealed for one purpose does not open under another.
//
//   SecretSealer sealer(cfg.jwt.secret);
//   std::string stored = sealer.Seal("dovretan git authToken", token);
//   std::string token2 = sealer.Open("dovretan git authToken", stored);
//
// Texts without the "enc:v1:" prefix are taken as written before sealing was enabled: Open
// returns them unchanged (they are sealed on their next write). The empty text is never sealed.
//
// Thread-safety: immutable after construction; every method may be called concurrently.
#pragma once

#include <string>
#include <string_view>

namespace dovretan::store {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// Purpose labels of the secrets the stores seal.
inline constexpr std::string_view kGitAuthTokenLabel = "dovretan git authToken";
inline constexpr std::string_view kGitWebhookSecretLabel = "dovretan git webhookSecret";
inline constexpr std::string_view kNotificationHeadersLabel = "dovretan notification headers";

class SecretSealer {
 public:
  // Keys are derived from secret (the server's jwt.secret). Throws Error(kInvalidArgument)
  // when secret is empty.
  explicit SecretSealer(std::string secret);
  ~SecretSealer();
  SecretSealer(const SecretSealer&) = delete;
  SecretSealer& operator=(const SecretSealer&) = delete;

  // Returns the sealed form of plaintext under label's key, with a fresh random nonce (two
  // seals of one text differ). The empty text is returned as is. Throws Error(kInternal) when
  // the crypto library fails.
  std::string Seal(std::string_view label, std::string_view plaintext) const;

  // Returns the plaintext of a sealed text; a text without the prefix is returned unchanged.
  // Throws Error(kFailedPrecondition) when the text is malformed, was altered, or was sealed
  // under another secret or label (the message names neither the value nor the key), and
  // Error(kInternal) when the crypto library fails.
  std::string Open(std::string_view label, std::string_view text) const;

  // True when text carries the sealed prefix.
  static bool IsSealed(std::string_view text);

 private:
  // The 32-byte key of label.
  std::string DeriveKey(std::string_view label) const;

  std::string secret_;
};

}  // namespace dovretan::store
