// Compact JSON Web Signatures (JWT) on OpenSSL: strict base64url, HMAC and RSA PKCS #1 v1.5
// signatures, and an explicit algorithm allow-list chosen by the caller for each token kind
// (session tokens: HS256/384/512; identity-provider tokens: RS256/384/512).
//
// Decoding is strict: three dot-separated parts, each unpadded base64url whose unused trailing
// bits are zero, a JSON object header with a text "alg" and a JSON object payload. Every failure
// throws Error(kUnauthenticated) with a short reason; nothing here logs.
//
// All functions are stateless and thread-safe. RSAPublicKey is immutable once built and may be
// shared between threads.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/time.h"

namespace dovretan::auth::jwt {

using Json = nlohmann::json;

// Unpadded base64url. Decode refuses "=", characters outside the URL-safe alphabet, a length of
// 1 modulo 4 and non-zero unused bits in the last character (so each text has one byte form).
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);

// An RSA public key usable for verification.
class RSAPublicKey {
 public:
  // Builds a key from the big-endian bytes of the modulus and the exponent. Throws
  // InvalidArgument when the numbers do not form a key or the modulus has fewer than min_bits.
  static std::shared_ptr<const RSAPublicKey> FromComponents(std::string_view modulus,
                                                            std::string_view exponent,
                                                            int min_bits = 2048);
  // Reads a PEM "PUBLIC KEY". Throws InvalidArgument.
  static std::shared_ptr<const RSAPublicKey> FromPEM(std::string_view pem);

  EVP_PKEY* get() const { return key_.get(); }
  int Bits() const;

  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  explicit RSAPublicKey(std::unique_ptr<EVP_PKEY, Free> key) : key_(std::move(key)) {}

 private:
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// A token split into its parts; nothing verified yet.
struct Decoded {
  Json header;                // a JSON object
  Json claims;                // a JSON object
  std::string alg;            // header "alg"
  std::string kid;            // header "kid" when it is a text, else ""
  std::string signing_input;  // "<header>.<payload>" as received
  std::string signature;      // raw signature bytes
};

// Splits and decodes a compact token. Throws Unauthenticated ("malformed token: ...").
Decoded Decode(std::string_view token);

// Signs claims with HMAC under key; alg is "HS256", "HS384" or "HS512". The header is
// {"alg":alg,"typ":"JWT"}. Throws InvalidArgument for another algorithm.
std::string SignHMAC(std::string_view alg, const nlohmann::ordered_json& claims,
                     std::string_view key);

// True when the HMAC of the token's signing input under key equals its signature (compared in
// constant time). alg must be one of the HMAC algorithms, else false.
bool VerifyHMAC(const Decoded& token, std::string_view key);
// True when the RSA PKCS #1 v1.5 signature verifies under key with the digest of alg
// (RS256/RS384/RS512), else false.
bool VerifyRSA(const Decoded& token, const RSAPublicKey& key);

// Checks the time claims: "exp" must be present (when require_exp) and a number after now;
// "nbf", when present, a number not after now; "iat" is not checked. Throws Unauthenticated
// ("token is expired", "token is not valid yet", "token has no exp claim", ...).
void CheckTimes(const Json& claims, Time now, bool require_exp = true);

// The HMAC and RSA allow-lists.
inline const std::set<std::string, std::less<>> kHMACAlgorithms = {"HS256", "HS384", "HS512"};
inline const std::set<std::string, std::less<>> kRSAAlgorithms = {"RS256", "RS384", "RS512"};

}  // namespace dovretan::auth::jwt
