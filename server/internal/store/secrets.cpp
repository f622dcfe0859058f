/*
 * Encrypts short secret texts for storage and recognises setting names that hold credentials. Seal
 * and Open derive the same key for a label from the one server secret, use it for a single call
 * and wipe it on the way out. Open checks the prefix, the encoding and the length before it
 * derives a key, so malformed text fails early. The sealer keeps the secret in memory for its
 * whole life and wipes it on destruction.
 */
#include "server/internal/store/secrets.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "common/aead.h"
#include "common/ascii.h"
#include "common/error.h"
#include "common/hash.h"
#include "server/internal/store/secret_names.h"

namespace dovretan::store {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Wipes a key held in a std::string when it goes out of scope.
struct KeyWiper {
  // Held by reference, so the wiper must be declared after the key: it is then destroyed first,
  // while the string still exists.
  std::string& key;
  ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
};

[[noreturn]] void LibraryFailure(const char* what) {
  throw Error::Internal(std::string("secret sealing: ") + what + " failed");
}

unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error Unopenable(std::string_view label, std::string_view why) {
  return Error::FailedPrecondition("stored secret (" + std::string(label) +
                                   ") cannot be opened: " + std::string(why));
}

}  // namespace

SecretSealer::SecretSealer(std::string secret) : secret_(std::move(secret)) {
  // Tests the member, because the parameter has already been moved from.
  if (secret_.empty()) throw Error::InvalidArgument("secret sealing: the secret is empty");
}

SecretSealer::~SecretSealer() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

bool SecretSealer::IsSealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

bool IsSecretSettingName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "password",      "passwd",       "api_key",    "apikey",       "token",
      "api_token",     "access_token", "auth_token", "bearer_token", "secret",
      "client_secret", "secret_key",   "private_key"};
  // Whole names are compared: "API_KEY" matches, "my_token" does not.
  for (std::string_view n : kNames) {
    if (EqualFoldAscii(name, n)) return true;
  }
  return false;
}

// Nothing random enters the derivation, so the same secret and label give the same key after a
// restart. Changing the digest, the secret or a label makes values already stored unopenable.
std::string SecretSealer::DeriveKey(std::string_view label) const {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) LibraryFailure("loading HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) LibraryFailure("creating the HKDF context");
  char digest[] = "SHA256";
  // The parameters only point at digest, secret_ and label, which must stay alive until the
  // derivation has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret_.data()),
                                        secret_.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                        label.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(kAESGCMKeySize, '\0');
  if (EVP_KDF_derive(ctx.get(), U(key), key.size(), params) != 1) {
    // The caller has no KeyWiper yet when this throws, so the partial key is wiped here.
    OPENSSL_cleanse(key.data(), key.size());
    LibraryFailure("deriving the key");
  }
  return key;
}

std::string SecretSealer::Seal(std::string_view label, std::string_view plaintext) const {
  if (plaintext.empty()) return {};
  std::string key = DeriveKey(label);
  KeyWiper wipe{key};
  try {
    return std::string(kSealedPrefix) + Base64Encode(SealAES256GCM(key, plaintext));
  } catch (const Error& e) {
    throw e.Wrap("secret sealing");
  }
}

std::string SecretSealer::Open(std::string_view label, std::string_view text) const {
  if (!IsSealed(text)) return std::string(text);
  auto raw = Base64Decode(text.substr(kSealedPrefix.size()));
  if (!raw) throw Unopenable(label, "malformed encoding");
  // The minimum is 12 + 16 = 28 bytes, which would be an empty ciphertext.
  if (raw->size() < kAESGCMNonceSize + kAESGCMTagSize) throw Unopenable(label, "too short");
  std::string key = DeriveKey(label);
  KeyWiper wipe{key};
  std::optional<std::string> plain;
  try {
    plain = OpenAES256GCM(key, *raw);
  } catch (const Error& e) {
    throw e.Wrap("secret sealing");
  }
  // A failed tag check cannot tell altered data from a wrong key, so the message names both.
  if (!plain) throw Unopenable(label, "altered, or sealed under another key");
  return std::move(*plain);
}

}  // namespace dovretan::store
