/*
 * Tests ParseByteRange, ParseHTTPDate and FormatHTTPDate as pure functions: tables of inputs run
 * against expected results, with no file, request or server involved.
 */
#include "server/internal/api/file_answer.h"

#include <gtest/gtest.h>

namespace dovretan::api {
namespace {

TEST(FileAnswer, ByteRanges) {
  struct Row {
    const char* header;
    uint64_t size;
    RangeParse want;
    uint64_t offset, length;
  };
  // With a size of 100, "bytes=90-" runs from offset 90 to the last byte, 99, so its length is 10;
  // "bytes=-10" counts back from the end and gives the same range.
  const Row rows[] = {
      {"bytes=0-9", 100, RangeParse::kRange, 0, 10},
      {"bytes=90-", 100, RangeParse::kRange, 90, 10},
      {"bytes=90-500", 100, RangeParse::kRange, 90, 10},  // the end is clamped to the file
      {"bytes=-10", 100, RangeParse::kRange, 90, 10},
      {"bytes=-500", 100, RangeParse::kRange, 0, 100},
      {"bytes= 5 - 6 ", 100, RangeParse::kRange, 5, 2},
      {"bytes=100-", 100, RangeParse::kUnsatisfiable, 0, 0},  // starts past the end
      {"bytes=-0", 100, RangeParse::kUnsatisfiable, 0, 0},
      {"bytes=9-3", 100, RangeParse::kUnsatisfiable, 0, 0},
      {"bytes=x-3", 100, RangeParse::kUnsatisfiable, 0, 0},
      {"bytes=5", 100, RangeParse::kUnsatisfiable, 0, 0},
      {"bytes=0-0", 0, RangeParse::kUnsatisfiable, 0, 0},  // an empty file has no bytes
      {"bytes=0-1,5-6", 100, RangeParse::kMultiple, 0, 0},
      {"items=0-1", 100, RangeParse::kNone, 0, 0},
      {"bytes=18446744073709551616-", 100, RangeParse::kUnsatisfiable, 0, 0},  // overflows
  };
  for (const Row& row : rows) {
    ByteRange got;
    EXPECT_EQ(ParseByteRange(row.header, row.size, got), row.want) << row.header;
    // Offset and length are compared for kRange alone; the zeros in the other rows only fill the
    // columns.
    if (row.want == RangeParse::kRange) {
      EXPECT_EQ(got.offset, row.offset) << row.header;
      EXPECT_EQ(got.length, row.length) << row.header;
    }
  }
}

TEST(FileAnswer, HTTPDates) {
  // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT, in each of the three forms HTTP allows.
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(text), std::optional<std::time_t>(784111777)) << text;
  }
  // The first two are no dates at all; the others each break one thing: the zone must be GMT, the
  // month a real one, the hour below 24, and nothing may follow the date.
  for (const char* text :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_EQ(ParseHTTPDate(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace dovretan::api
