#include "server/internal/connect/gzip.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace dovretan::connect {
namespace {

TEST(Gzip, RoundTripAndMembers) {
  const std::string text(100000, 'a');
  EXPECT_EQ(GzipDecompress(GzipCompress(text), text.size()), text);
  EXPECT_EQ(GzipDecompress(GzipCompress(""), 0), "");
  // Two members one after another read as one stream.
  EXPECT_EQ(GzipDecompress(GzipCompress("ab") + GzipCompress("cd"), 4), "abcd");
}

TEST(Gzip, LimitHoldsWhateverTheStreamClaims) {
  const std::string bomb = GzipCompress(std::string(8 << 20, '\0'));
  ASSERT_LT(bomb.size(), 64u << 10);
  EXPECT_EQ(GzipDecompress(bomb, 8 << 20).size(), 8u << 20);  // exactly at the limit
  EXPECT_THROW(GzipDecompress(bomb, (8 << 20) - 1), GzipTooLarge);
  EXPECT_THROW(GzipDecompress(bomb, 1024), GzipTooLarge);
}

TEST(Gzip, MalformedStreamsAreInvalidArgument) {
  const std::string good = GzipCompress("hello, world");
  const std::string cases[] = {
      "",                               // nothing
      "not gzip at all",                // no header
      good.substr(0, good.size() / 2),  // cut short
      good.substr(0, good.size() - 1),  // trailer cut
      good + "trailing",                // other bytes after the member
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.size());
    try {
      GzipDecompress(c, 1 << 20);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument()) << e.what();
    }
  }
}

}  // namespace
}  // namespace dovretan::connect
