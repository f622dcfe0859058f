/*
 * Exercises the token code with literal texts and with keys generated during the run, so no key
 * files are needed. Token assembles any header, claims and signature, which lets the tests build
 * tokens that SignHMAC would never produce. SignRSA stands in for an outside issuer, because the
 * tested code only verifies RSA. Time checks use a fixed "now" and do not depend on the system
 * clock.
 */
#include "server/internal/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/error.h"
#include "common/testing.h"

namespace dovretan::auth::jwt {
namespace {

TEST(Base64URL, RoundTripsAndRefusesNonCanonicalForms) {
  // Lengths 0 to 6 reach each remainder modulo 3 at least twice. The last string covers high bytes
  // and an embedded zero, which is why its length is given.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\xff\xfe\x00", 3)}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  // The bits split into 62, 63 and 60, which hits both characters that differ from standard
  // base64.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // "Zg" and "Zm8" are the accepted spellings of "f" and "fo"; "Zh" and "Zm9" differ from them
  // only in bits that no byte uses.
  struct Case {
    const char* text;
    const char* why;
  } bad[] = {{"Zg==", "padding"},       {"Zg=", "padding"},         {"Z", "length 1 mod 4"},
             {"Zh", "unused bits set"}, {"Zm9", "unused bits set"}, {"a+b/", "standard alphabet"},
             {"ab c", "space"}};
  for (const auto& c : bad) EXPECT_FALSE(Base64URLDecode(c.text).has_value()) << c.why;
}

// The signature is encoded as given and not computed, so these tokens serve for parsing and
// refusal cases only.
std::string Token(const std::string& header, const std::string& claims, const std::string& sig) {
  return Base64URLEncode(header) + "." + Base64URLEncode(claims) + "." + Base64URLEncode(sig);
}

TEST(Decode, RefusesMalformedTokens) {
  const std::string good = SignHMAC("HS256", {{"a", 1}}, "k");
  EXPECT_NO_THROW(Decode(good));
  // The cases cover the number of parts, the JSON type of header, alg and claims, unparsable
  // claims, and padding. "e30" is the encoding of "{}", so in the last case the "=" already fails
  // before the missing alg is looked at.
  const std::string cases[] = {
      "",
      "a.b",
      good + ".x",
      Token("[]", "{}", "s"),
      Token("{\"alg\":1}", "{}", "s"),
      Token("{\"alg\":\"HS256\"}", "[1]", "s"),
      Token("{\"alg\":\"HS256\"}", "not json", "s"),
      "e30=.e30.e30",
  };
  for (const auto& t : cases) {
    EXPECT_EQ(dovretan::testing::CodeOf([&] { Decode(t); }), Code::kUnauthenticated) << t;
  }
}

TEST(HMAC, SignsAndVerifiesEachAllowedAlgorithm) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    std::string t = SignHMAC(alg, {{"id", "x"}}, "secret");
    Decoded d = Decode(t);
    EXPECT_EQ(d.alg, alg);
    EXPECT_TRUE(VerifyHMAC(d, "secret")) << alg;
    EXPECT_FALSE(VerifyHMAC(d, "other")) << alg;
  }
  EXPECT_THROW(SignHMAC("none", {}, "k"), Error);
  // "alg: none" with an empty signature never verifies.
  Decoded none = Decode(Token("{\"alg\":\"none\"}", "{\"id\":\"x\"}", ""));
  // Decode accepts an empty signature, so this refusal comes from the allow-list in VerifyHMAC.
  EXPECT_FALSE(VerifyHMAC(none, "secret"));
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Uses OpenSSL's default RSA signature padding, PKCS #1 v1.5, which is the one VerifyRSA sets.
std::string SignRSA(EVP_PKEY* key, const std::string& alg, const std::string& input) {
  const EVP_MD* md = alg == "RS256" ? EVP_sha256() : alg == "RS384" ? EVP_sha384() : EVP_sha512();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  size_t len = 0;
  // With a null output this call only reports the largest signature size; the second call signs
  // and stores the real length, to which the string is then cut.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

TEST(RSA, VerifiesPKCS1SignaturesAndRefusesSmallKeys) {
  std::unique_ptr<EVP_PKEY, PKeyFree> priv(EVP_RSA_gen(2048));
  ASSERT_TRUE(priv);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // The getter allocates a number when given a null pointer, so the test must free n and e itself.
  ASSERT_TRUE(EVP_PKEY_get_bn_param(priv.get(), "n", &n));
  ASSERT_TRUE(EVP_PKEY_get_bn_param(priv.get(), "e", &e));
  // The byte strings have no leading zeros: a 2048-bit modulus takes exactly 256 bytes.
  std::string nb(BN_num_bytes(n), '\0'), eb(BN_num_bytes(e), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
  BN_free(n);
  BN_free(e);
  auto pub = RSAPublicKey::FromComponents(nb, eb);
  EXPECT_EQ(pub->Bits(), 2048);
  // Raising the minimum makes the same key too small, which saves generating a weaker one.
  EXPECT_THROW(RSAPublicKey::FromComponents(nb, eb, 4096), Error);

  for (std::string alg : {"RS256", "RS384", "RS512"}) {
    std::string input = Base64URLEncode("{\"alg\":\"" + alg + "\",\"kid\":\"k1\"}") + "." +
                        Base64URLEncode("{\"sub\":\"u\"}");
    std::string token = input + "." + Base64URLEncode(SignRSA(priv.get(), alg, input));
    Decoded d = Decode(token);
    EXPECT_EQ(d.kid, "k1");
    EXPECT_TRUE(VerifyRSA(d, *pub)) << alg;
    // Changes the signed text after decoding, so the signature stays genuine but no longer fits.
    // Each round decodes its own token, so the change does not carry over.
    d.signing_input += "x";
    EXPECT_FALSE(VerifyRSA(d, *pub)) << alg;
  }
  // The RSA path refuses an HMAC algorithm whatever the signature.
  std::string input = Base64URLEncode("{\"alg\":\"HS256\"}") + "." + Base64URLEncode("{}");
  // The signature is a real RS256 one over this very input, so only the alg check can make the
  // result false.
  Decoded hs = Decode(input + "." + Base64URLEncode(SignRSA(priv.get(), "RS256", input)));
  EXPECT_FALSE(VerifyRSA(hs, *pub));
}

TEST(CheckTimes, Table) {
  const Time now = Time::FromUnix(1000);
  // The rows sit on the boundaries around now = 1000: an exp of 1000 fails and 1000.5 passes,
  // while an nbf of 1000 passes and 1001 fails.
  struct Case {
    Json claims;
    bool require_exp;
    bool ok;
  } cases[] = {
      {{{"exp", 1001}}, true, true},
      {{{"exp", 1000}}, true, false},
      {{{"exp", 999}}, true, false},
      {{{"exp", "1001"}}, true, false},
      {Json::object(), true, false},
      {Json::object(), false, true},
      {{{"exp", 2000}, {"nbf", 1000}}, true, true},
      {{{"exp", 2000}, {"nbf", 1001}}, true, false},
      {{{"exp", 2000}, {"nbf", "x"}}, true, false},
      {{{"exp", 1000.5}}, true, true},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      CheckTimes(c.claims, now, c.require_exp);
    } catch (const Error& e) {
      // Only Error counts as a refusal; another exception type would escape and fail the test.
      ok = false;
      EXPECT_EQ(e.code(), Code::kUnauthenticated);
    }
    EXPECT_EQ(ok, c.ok) << c.claims.dump();
  }
}

}  // namespace
}  // namespace dovretan::auth::jwt
