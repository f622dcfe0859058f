/*
 * Checks the sealer through its public methods: round trips, a fixed stored value, texts that pass
 * through unsealed, and inputs that must be refused. The refusal cases start from one properly
 * sealed text and change a single thing each, either the secret, the label or the payload, or
 * replace the payload outright. FlipBit builds the damaged payloads.
 */
#include "server/internal/store/secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan::store {
namespace {

constexpr std::string_view kLabel = "dovretan git authToken";

TEST(SecretSealerTest, RoundTripsAndHidesThePlaintext) {
  SecretSealer sealer("server-secret");
  // The samples cover an ordinary token, a lone NUL byte, a text spanning many cipher blocks and
  // multi-byte UTF-8, so code that stops at a NUL or assumes ASCII would fail.
  for (std::string plain : {std::string("ghp_abc123"), std::string(1, '\0'), std::string(5000, 'x'),
                            std::string("Bearer \xe2\x80\xa2 token")}) {
    std::string sealed = sealer.Seal(kLabel, plain);
    EXPECT_TRUE(SecretSealer::IsSealed(sealed));
    EXPECT_EQ(sealed.find(plain), std::string::npos);
    EXPECT_EQ(sealer.Open(kLabel, sealed), plain);
    // A fresh nonce every time: two seals of one text differ, both open.
    std::string again = sealer.Seal(kLabel, plain);
    EXPECT_NE(again, sealed);
    EXPECT_EQ(sealer.Open(kLabel, again), plain);
    // Another sealer built from the same secret opens it (the key is derived, not random).
    EXPECT_EQ(SecretSealer("server-secret").Open(kLabel, sealed), plain);
  }
}

// The stored envelope is fixed: a value sealed earlier (HKDF-SHA256 key from the secret with
// the label as info, then "enc:v1:" + base64 of nonce | ciphertext | tag) opens unchanged.
TEST(SecretSealerTest, OpensAValueSealedEarlier) {
  // A literal is used because a change made to both Seal and Open would still pass the round trip,
  // yet would make stored values unreadable.
  EXPECT_EQ(
      SecretSealer("server-secret")
          .Open(kLabel, "enc:v1:AAECAwQFBgcICQoLnCY3xisXVqsEAGsWNYbcaU1h9a+ptF56dlp8e6lnTaam"),
      "ghp_stored_before");
}

TEST(SecretSealerTest, EmptyAndUnsealedTextsPassThrough) {
  SecretSealer sealer("server-secret");
  EXPECT_EQ(sealer.Seal(kLabel, ""), "");
  // Empty text carries no prefix, so it comes back by the same route as a legacy value.
  EXPECT_EQ(sealer.Open(kLabel, ""), "");
  EXPECT_EQ(sealer.Open(kLabel, "legacy-plain-token"), "legacy-plain-token");
  EXPECT_FALSE(SecretSealer::IsSealed("legacy-plain-token"));
}

TEST(SecretSealerTest, RejectsAnEmptySecret) {
  try {
    SecretSealer sealer("");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kInvalidArgument);
  }
}

// Flips one bit of the decoded payload at offset i (counted from the end when negative).
std::string FlipBit(const std::string& sealed, int i) {
  std::string raw = *Base64Decode(sealed.substr(kSealedPrefix.size()));
  // With 52 decoded bytes, -1 selects offset 51, the last tag byte.
  size_t at = i >= 0 ? static_cast<size_t>(i) : raw.size() - static_cast<size_t>(-i);
  // The result is encoded again as valid Base64, so the refusal comes from authentication and not
  // from decoding.
  raw[at] = static_cast<char>(raw[at] ^ 0x01);
  return std::string(kSealedPrefix) + Base64Encode(raw);
}

TEST(SecretSealerTest, RefusesAlteredOrForeignValues) {
  const std::string plain = "super-secret-token-value";
  SecretSealer sealer("server-secret");
  const std::string sealed = sealer.Seal(kLabel, plain);
  std::string raw = *Base64Decode(sealed.substr(kSealedPrefix.size()));

  struct Case {
    const char* name;
    std::string secret;
    std::string label;
    std::string text;
  };
  const std::string other_label = "dovretan git webhookSecret";
  // The 24-character plaintext decodes to 12 + 24 + 16 = 52 bytes, so offset 0 lies in the nonce
  // and 14 in the ciphertext. Cutting one byte leaves 51, which passes the length check and fails
  // authentication; 27 bytes is one short of the minimum.
  std::vector<Case> cases = {
      {"wrong secret", "another-secret", std::string(kLabel), sealed},
      {"wrong label", "server-secret", other_label, sealed},
      {"nonce bit flipped", "server-secret", std::string(kLabel), FlipBit(sealed, 0)},
      {"ciphertext bit flipped", "server-secret", std::string(kLabel), FlipBit(sealed, 14)},
      {"tag bit flipped", "server-secret", std::string(kLabel), FlipBit(sealed, -1)},
      {"truncated", "server-secret", std::string(kLabel),
       std::string(kSealedPrefix) + Base64Encode(raw.substr(0, raw.size() - 1))},
      {"shorter than nonce and tag", "server-secret", std::string(kLabel),
       std::string(kSealedPrefix) + Base64Encode(raw.substr(0, 27))},
      {"not base64", "server-secret", std::string(kLabel), std::string(kSealedPrefix) + "%%%"},
      {"prefix only", "server-secret", std::string(kLabel), std::string(kSealedPrefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sealer per case lets the secret vary along with the label and text.
    SecretSealer s(c.secret);
    try {
      std::string got = s.Open(c.label, c.text);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "opened an altered or foreign value";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Code::kFailedPrecondition);
      std::string msg = e.what();
      // Error texts may reach logs, so neither the plaintext nor the secret may appear in them.
      EXPECT_EQ(msg.find(plain), std::string::npos);
      EXPECT_EQ(msg.find(c.secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dovretan::store
