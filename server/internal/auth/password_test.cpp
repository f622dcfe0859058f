#include "server/internal/auth/password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/error.h"

namespace dovretan::auth {
namespace {

TEST(PasswordTest, HashThenCheck) {
  // Cost 4 keeps the test fast; the cost is part of the hash and checked by the same code.
  const std::string hash = HashPassword("s3cret \"quoted\" \\ back", 4);
  EXPECT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
  EXPECT_TRUE(CheckPassword("s3cret \"quoted\" \\ back", hash));
  EXPECT_FALSE(CheckPassword("s3cret \"quoted\" \\ bacK", hash));
  EXPECT_FALSE(CheckPassword("", hash));
  // Two hashes of one password differ by their salt.
  EXPECT_NE(hash, HashPassword("s3cret \"quoted\" \\ back", 4));
}

TEST(PasswordTest, DefaultCostIsTwelve) { EXPECT_EQ(HashPassword("pw").rfind("$2b$12$", 0), 0u); }

TEST(PasswordTest, RefusesUnusablePasswords) {
  const std::string at_limit(72, 'a');
  EXPECT_TRUE(CheckPassword(at_limit, HashPassword(at_limit, 4)));
  const struct {
    std::string password;
  } cases[] = {{""}, {std::string(73, 'a')}, {std::string("ab\0cd", 5)}};
  for (const auto& c : cases) {
    try {
      HashPassword(c.password, 4);
      ADD_FAILURE() << "accepted password of " << c.password.size() << " bytes";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument());
    }
  }
  // A 73-byte password whose first 72 bytes match must not pass the check.
  EXPECT_FALSE(CheckPassword(at_limit + "b", HashPassword(at_limit, 4)));
}

TEST(PasswordTest, MalformedHashIsNoMatch) {
  for (const char* hash : {"", "plain", "$2b$", "$1$abc$def", "*0"}) {
    EXPECT_FALSE(CheckPassword("pw", hash)) << hash;
  }
}

TEST(PasswordTest, GeneratedPasswordsAreSixteenUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string pw = GeneratePassword();
    ASSERT_EQ(pw.size(), 16u);
    EXPECT_EQ(
        pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << pw;
    seen.insert(pw);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace dovretan::auth
