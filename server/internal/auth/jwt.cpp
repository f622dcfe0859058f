/*
 * Converts compact tokens to and from their parsed parts, and checks signatures through OpenSSL.
 * Decode splits a token and keeps the received text of its first two parts; VerifyHMAC or
 * VerifyRSA then runs that text through the digest named by alg. Each verifier tests alg against
 * its own allow-list first, so a token cannot steer one kind of key into the other check. Decode
 * proves nothing about the sender, so a verifier must pass before the claims are used. Signing
 * shares HMACBytes and DigestFor with VerifyHMAC.
 */
#include "server/internal/auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <array>
#include <cmath>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan::auth::jwt {
namespace {

// The position of a character is its six-bit value, and DecodeChar computes the inverse by ranges,
// so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps 'b' to 27, '0' to 52 and '_' to 63. The -1 for anything else, "=" included, is what makes
// Base64URLDecode refuse the text.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

[[noreturn]] void Malformed(std::string_view why) {
  throw Error::Unauthenticated("malformed token: " + std::string(why));
}

// Looks only at the last three characters, so "HS256" and "RS256" both give SHA-256. Callers must
// therefore check the family against an allow-list first, which also rules out the null result.
// The length test keeps substr(2) from throwing on a shorter name.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg.size() != 5) return nullptr;
  std::string_view bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

// Returns the raw digest, 32 bytes for SHA-256. It may contain zero bytes, so the string is built
// with the length that HMAC reports.
std::string HMACBytes(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr) {
    throw Error::Internal("hmac failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// These deleters let unique_ptr release OpenSSL objects on every exit, including the throws
// between allocation and use.
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Separates a missing claim from one of the wrong type: "exp":"1001" sets present to true yet
// returns nullopt, while no exp at all sets present to false.
std::optional<double> NumericClaim(const Json& claims, const char* name, bool* present) {
  auto it = claims.find(name);
  *present = it != claims.end();
  if (!*present || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 1 byte needs 2 characters, 2 need 3 and 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 0x7F would otherwise extend its
    // sign over the higher bits. "foo" becomes 0x666F6F, which splits into 25, 38, 61, 47 and
    // gives "Zm9v".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // A single byte fills one character and two bits of the next; the other four bits stay zero, as
  // Base64URLDecode demands. "f" gives "Zg".
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return std::nullopt;
    // The accumulator is never cleared: old bits drift upwards and fall off the unsigned value,
    // and only the lowest "bits" bits still count. For "Zh" it holds 25 * 64 + 33 = 1633 after
    // twelve bits; 0x66 is emitted and the remaining four bits are 0001, so the text is refused.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero so that every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::shared_ptr<const RSAPublicKey> RSAPublicKey::FromComponents(std::string_view modulus,
                                                                 std::string_view exponent,
                                                                 int min_bits) {
  if (modulus.empty() || exponent.empty()) throw Error::InvalidArgument("empty RSA component");
  std::unique_ptr<BIGNUM, BNFree> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BNFree> e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()),
                static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) throw Error::Internal("RSA: allocating numbers failed");
  // Counts from the highest set bit, so leading zero bytes in the modulus do not help it reach the
  // minimum.
  if (BN_num_bits(n.get()) < min_bits) {
    throw Error::InvalidArgument("RSA modulus of " + std::to_string(BN_num_bits(n.get())) +
                                 " bits is below " + std::to_string(min_bits));
  }
  // The exponent must share no factor with (p-1)(q-1), which is even, so an even one can never
  // work.
  if (BN_is_zero(e.get()) || !BN_is_odd(e.get())) {
    throw Error::InvalidArgument("RSA exponent is not a valid public exponent");
  }
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param has run, so both must stay alive
  // up to that call.
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    throw Error::Internal("RSA: building parameters failed");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    throw Error::InvalidArgument("RSA: the numbers do not form a public key");
  }
  return std::make_shared<RSAPublicKey>(std::unique_ptr<EVP_PKEY, Free>(raw));
}

std::shared_ptr<const RSAPublicKey> RSAPublicKey::FromPEM(std::string_view pem) {
  // The BIO reads the caller's memory without copying it, and the explicit size means pem needs no
  // terminating zero.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  EVP_PKEY* raw = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (raw == nullptr) throw Error::InvalidArgument("not a PEM public key");
  return std::make_shared<RSAPublicKey>(std::unique_ptr<EVP_PKEY, Free>(raw));
}

int RSAPublicKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }

Decoded Decode(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) Malformed("expected three parts");
  size_t second = token.find('.', first + 1);
  // A third dot is refused too, so extra parts cannot hide inside the signature.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    Malformed("expected three parts");
  }
  auto header_bytes = Base64URLDecode(token.substr(0, first));
  auto payload_bytes = Base64URLDecode(token.substr(first + 1, second - first - 1));
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!header_bytes || !payload_bytes || !signature) Malformed("bad base64url");
  Decoded out;
  // With exceptions turned off, bad JSON yields a discarded value. That is not an object, so the
  // checks below cover both unparsable text and the wrong JSON type.
  out.header = Json::parse(*header_bytes, nullptr, false);
  out.claims = Json::parse(*payload_bytes, nullptr, false);
  if (!out.header.is_object()) Malformed("header is not a JSON object");
  if (!out.claims.is_object()) Malformed("claims are not a JSON object");
  auto alg = out.header.find("alg");
  if (alg == out.header.end() || !alg->is_string()) Malformed("header has no alg");
  out.alg = alg->get<std::string>();
  auto kid = out.header.find("kid");
  if (kid != out.header.end() && kid->is_string()) out.kid = kid->get<std::string>();
  // Keeps the text as received, because dumping the parsed JSON again could change spacing or key
  // order and so break the signature.
  out.signing_input = std::string(token.substr(0, second));
  out.signature = std::move(*signature);
  return out;
}

std::string SignHMAC(std::string_view alg, const nlohmann::ordered_json& claims,
                     std::string_view key) {
  if (!kHMACAlgorithms.contains(alg)) {
    throw Error::InvalidArgument("unsupported signing algorithm " + std::string(alg));
  }
  // ordered_json keeps insertion order, so the same claims and key give the same token text.
  nlohmann::ordered_json header = {{"alg", alg}, {"typ", "JWT"}};
  std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
  std::string sig = HMACBytes(DigestFor(alg), key, input);
  return input + "." + Base64URLEncode(sig);
}

bool VerifyHMAC(const Decoded& token, std::string_view key) {
  if (!kHMACAlgorithms.contains(token.alg)) return false;
  std::string expected = HMACBytes(DigestFor(token.alg), key, token.signing_input);
  return ConstantTimeEqual(expected, token.signature);
}

bool VerifyRSA(const Decoded& token, const RSAPublicKey& key) {
  if (!kRSAAlgorithms.contains(token.alg)) return false;
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  // Points into ctx, which owns it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), &pctx, DigestFor(token.alg), nullptr, key.get()) <= 0) {
    return false;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for an error. Comparing
  // with 1 keeps a negative value from turning into true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(token.signature.data()),
                          token.signature.size(),
                          reinterpret_cast<const unsigned char*>(token.signing_input.data()),
                          token.signing_input.size()) == 1;
}

void CheckTimes(const Json& claims, Time now, bool require_exp) {
  // Keeps the fraction of a second, since exp and nbf may be fractional: at 1000 an exp of 1000.5
  // is still good.
  double now_s = static_cast<double>(now.Unix()) + now.Nanosecond() / 1e9;
  bool present = false;
  auto exp = NumericClaim(claims, "exp", &present);
  if (present && !exp) throw Error::Unauthenticated("token has an invalid exp claim");
  if (!present && require_exp) throw Error::Unauthenticated("token has no exp claim");
  // The token is already expired at the very second of exp, while nbf below admits its own second.
  // No leeway is given for clock skew.
  if (exp && !(now_s < *exp)) throw Error::Unauthenticated("token is expired");
  auto nbf = NumericClaim(claims, "nbf", &present);
  if (present && !nbf) throw Error::Unauthenticated("token has an invalid nbf claim");
  if (nbf && now_s < *nbf) throw Error::Unauthenticated("token is not valid yet");
}

}  // namespace dovretan::auth::jwt
