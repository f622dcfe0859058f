/*
 * Hashes, checks and generates passwords. Hashing and checking share one usability test and one
 * crypt helper; hashing passes a newly drawn salt as the setting, checking passes the stored hash.
 * The helper reports failure as an empty string, which hashing turns into an exception and
 * checking into false.
 */
#include "server/internal/auth/password.h"

#include <crypt.h>

#include <memory>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan::auth {
namespace {

void CheckUsable(std::string_view password) {
  if (password.empty()) throw Error::InvalidArgument("password is empty");
  if (password.size() > kMaxPasswordBytes) {
    throw Error::InvalidArgument("password is longer than 72 bytes");
  }
  // crypt_rn takes a C string, so "ab\0cd" would be hashed as just "ab".
  if (password.find('\0') != std::string_view::npos) {
    throw Error::InvalidArgument("password contains a NUL byte");
  }
}

// Runs crypt_rn on a heap buffer (struct crypt_data is about 32 KiB). Returns "" on failure.
std::string Crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return "";
  // out points into data, so the text is copied into the result before data is freed.
  return out;
}

}  // namespace

std::string HashPassword(std::string_view password, int cost) {
  CheckUsable(password);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random-bytes argument makes libxcrypt draw the salt from the system's secure source.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof(setting)) == nullptr) {
    throw Error::Internal("bcrypt: generating salt failed");
  }
  std::string hash = Crypt(std::string(password), setting);
  if (hash.empty()) throw Error::Internal("bcrypt: hashing failed");
  return hash;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  try {
    CheckUsable(password);
  } catch (const Error&) {
    return false;
  }
  if (hash.size() < 7 || hash.substr(0, 2) != "$2") return false;
  // The stored hash carries its own cost and salt, so the right password reproduces the whole
  // string.
  std::string computed = Crypt(std::string(password), std::string(hash));
  return !computed.empty() && ConstantTimeEqual(computed, hash);
}

std::string GeneratePassword(size_t n) {
  std::string text = Base64Encode(RandomBytes(n));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The default 16 bytes encode to 24 characters; stopping at the padding leaves 22, later cut
    // to 16.
    if (c == '=') break;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace dovretan::auth
