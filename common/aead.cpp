/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * get their cipher context from StartCipher, which fixes the order of the set-up calls, then run
 * the update, final and tag steps themselves. Sealing builds its result in one buffer that begins
 * with the nonce; opening cuts the same layout apart by fixed offsets and returns plaintext only
 * after the tag check has passed.
 */
#include "common/aead.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan {
namespace {

// Lets the smart pointer free the context on the throwing paths as well.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Empties this thread's OpenSSL error queue before throwing, so that leftover entries are not
// taken for the failure of a later, unrelated call.
[[noreturn]] void LibraryFailure(const char* step) {
  ERR_clear_error();
  throw Error::Internal(std::string("AES-256-GCM: ") + step + " failed");
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A context set up for AES-256-GCM with key and nonce, for encrypting or decrypting.
CipherCtx StartCipher(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != kAESGCMKeySize) {
    throw Error::InvalidArgument("AES-256-GCM: the key must be 32 bytes");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) LibraryFailure("creating the cipher context");
  // The order matters: cipher first, then nonce length, then key and nonce, because the last call
  // reads as many nonce bytes as the length set before it.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAESGCMNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce), encrypt) != 1) {
    LibraryFailure("starting the cipher");
  }
  return ctx;
}

}  // namespace

std::string SealAES256GCM(std::string_view key, std::string_view plaintext) {
  std::string out = RandomBytes(kAESGCMNonceSize);
  CipherCtx ctx = StartCipher(key, out, true);
  // A 6-byte plaintext gives 12 + 6 + 16 = 34 bytes with the tag at offset 18. The body pointer is
  // taken after this resize, which may move the buffer.
  out.resize(kAESGCMNonceSize + plaintext.size() + kAESGCMTagSize);
  unsigned char* body = U(out) + kAESGCMNonceSize;
  int n = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), body, &n, U(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    LibraryFailure("encrypting");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1 ||
      static_cast<size_t>(n + tail) != plaintext.size()) {
    LibraryFailure("encrypting");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAESGCMTagSize,
                          body + plaintext.size()) != 1) {
    LibraryFailure("reading the tag");
  }
  return out;
}

std::optional<std::string> OpenAES256GCM(std::string_view key, std::string_view sealed) {
  if (key.size() != kAESGCMKeySize) {
    throw Error::InvalidArgument("AES-256-GCM: the key must be 32 bytes");
  }
  if (sealed.size() < kAESGCMNonceSize + kAESGCMTagSize) return std::nullopt;
  const size_t body_size = sealed.size() - kAESGCMNonceSize - kAESGCMTagSize;
  const std::string_view nonce = sealed.substr(0, kAESGCMNonceSize);
  const std::string_view body = sealed.substr(kAESGCMNonceSize, body_size);
  std::string tag(sealed.substr(kAESGCMNonceSize + body_size));

  CipherCtx ctx = StartCipher(key, nonce, false);
  std::string plain(body_size, '\0');
  int n = 0;
  if (body_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), U(plain), &n, U(body), static_cast<int>(body_size)) != 1) {
    LibraryFailure("decrypting");
  }
  // The expected tag has to be in place before the final call, which compares against it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAESGCMTagSize, tag.data()) != 1) {
    LibraryFailure("setting the tag");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), U(plain) + n, &tail) != 1) {
    ERR_clear_error();
    // Scrub what was decrypted before the tag check failed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(n + tail));
  return plain;
}

}  // namespace dovretan
