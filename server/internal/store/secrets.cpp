#include "server/internal/store/secrets.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan::store {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes a key held in a std::string when it goes out of scope.
struct KeyWiper {
  std::string& key;
  ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
};

[[noreturn]] void LibraryFailure(const char* what) {
  throw Error::Internal(std::string("secret sealing: ") + what + " failed");
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error Unopenable(std::string_view label, std::string_view why) {
  return Error::FailedPrecondition("stored secret (" + std::string(label) +
                                   ") cannot be opened: " + std::string(why));
}

}  // namespace

SecretSealer::SecretSealer(std::string secret) : secret_(std::move(secret)) {
  if (secret_.empty()) throw Error::InvalidArgument("secret sealing: the secret is empty");
}

SecretSealer::~SecretSealer() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

bool SecretSealer::IsSealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

std::string SecretSealer::DeriveKey(std::string_view label) const {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) LibraryFailure("loading HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) LibraryFailure("creating the HKDF context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret_.data()),
                                        secret_.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                        label.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(kKeySize, '\0');
  if (EVP_KDF_derive(ctx.get(), U(key), key.size(), params) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    LibraryFailure("deriving the key");
  }
  return key;
}

std::string SecretSealer::Seal(std::string_view label, std::string_view plaintext) const {
  if (plaintext.empty()) return {};
  std::string key = DeriveKey(label);
  KeyWiper wipe{key};
  std::string nonce = RandomBytes(kNonceSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) LibraryFailure("creating the cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1) {
    LibraryFailure("starting encryption");
  }
  // nonce | ciphertext (same length as plaintext for GCM) | tag
  std::string out = nonce;
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* body = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int n = 0;
  if (EVP_EncryptUpdate(ctx.get(), body, &n, U(plaintext), static_cast<int>(plaintext.size())) !=
      1) {
    LibraryFailure("encrypting");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1) LibraryFailure("encrypting");
  if (static_cast<size_t>(n + tail) != plaintext.size()) LibraryFailure("encrypting");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) !=
      1) {
    LibraryFailure("reading the tag");
  }
  return std::string(kSealedPrefix) + Base64Encode(out);
}

std::string SecretSealer::Open(std::string_view label, std::string_view text) const {
  if (!IsSealed(text)) return std::string(text);
  auto raw = Base64Decode(text.substr(kSealedPrefix.size()));
  if (!raw) throw Unopenable(label, "malformed encoding");
  if (raw->size() < kNonceSize + kTagSize) throw Unopenable(label, "too short");
  const size_t body_size = raw->size() - kNonceSize - kTagSize;
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceSize);
  std::string_view body = all.substr(kNonceSize, body_size);
  std::string tag(all.substr(kNonceSize + body_size));

  std::string key = DeriveKey(label);
  KeyWiper wipe{key};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) LibraryFailure("creating the cipher context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1) {
    LibraryFailure("starting decryption");
  }
  std::string plain(body_size, '\0');
  int n = 0;
  if (body_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), U(plain), &n, U(body), static_cast<int>(body_size)) != 1) {
    LibraryFailure("decrypting");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1) {
    LibraryFailure("setting the tag");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), U(plain) + n, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw Unopenable(label, "altered, or sealed under another key");
  }
  plain.resize(static_cast<size_t>(n + tail));
  return plain;
}

}  // namespace dovretan::store
