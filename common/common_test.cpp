/*
 * Pins down the behaviour of the common helpers: errors, times and durations, Go-style formatting,
 * digests and encodings, encryption, files, Unicode, identifiers, contexts, PEM and the agent's
 * systemd unit. Many tests run a table of inputs and expected results in a loop, with the input or
 * the expected text attached to a failure so the row can be found. Tests that touch the disk share
 * the FileTest fixture, which gives them an empty directory of their own and removes it
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/aead.h"
#include "common/agent_unit.h"
#include "common/ascii.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/file.h"
#include "common/file_digest.h"
#include "common/gofmt.h"
#include "common/hash.h"
#include "common/objectid.h"
#include "common/pathid.h"
#include "common/pem.h"
#include "common/strings.h"
#include "common/testing.h"
#include "common/time.h"
#include "common/unicode.h"

namespace dovretan {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Wrap puts its text in front, so the outermost step reads first, while the code of the innermost
// error stays. A foreign exception has no code to keep and becomes kUnknown.
TEST(ErrorTest, WrapKeepsCodeAndBuildsContextChain) {
  Error e = Error::NotFound().Wrap("loading collector").Wrap("reconnect");
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_STREQ(e.what(), "reconnect: loading collector: not found");
  try {
    try {
      throw std::runtime_error("boom");
    } catch (...) {
      throw WrapCurrent("reading config");
    }
  } catch (const Error& w) {
    EXPECT_EQ(w.code(), Code::kUnknown);
    EXPECT_STREQ(w.what(), "reading config: boom");
  }
  // An errno value is turned into a code, so callers can ask for "not found" without looking at
  // ENOENT.
  EXPECT_TRUE(ErrnoError("open /x", ENOENT).IsNotFound());
}

// Output is in UTC and drops trailing zeros of the fraction. In the leap-day row, 23:59:59 at
// -01:30 means adding an hour and a half, which carries the time past 29 February to 1 March
// 01:29:59.
TEST(TimeTest, RFC3339RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2025-03-01T10:15:30.25Z", "2025-03-01T10:15:30.25Z"},
      {"2025-03-01T10:15:30.250000000Z", "2025-03-01T10:15:30.25Z"},
      {"2025-03-01T12:15:30+02:00", "2025-03-01T10:15:30Z"},
      {"2024-02-29T23:59:59.000000001-01:30", "2024-03-01T01:29:59.000000001Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Time::ParseRFC3339(c.in).RFC3339(), c.out);
  }
  // A default Time is the first instant of year 1, not the Unix epoch, and parsing that text gives
  // a zero time again.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z").IsZero());
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1700000000).RFC3339(), "2023-11-14T22:13:20Z");
  // One nanosecond before the epoch must borrow from the second before it; rounding towards zero
  // would put the time in 1970.
  EXPECT_EQ(Time::FromUnixNano(-1).RFC3339(), "1969-12-31T23:59:59.999999999Z");
}

// The offset is given in minutes: -330 is -05:30, so 22:13:20 becomes 16:43:20 on the same day,
// while +120 passes midnight into the 15th. Offset 0 is written as Z.
TEST(TimeTest, RFC3339InAnOffset) {
  const Time t = Time::FromUnix(1700000000);  // 2023-11-14T22:13:20Z
  EXPECT_EQ(t.RFC3339In(0), "2023-11-14T22:13:20Z");
  EXPECT_EQ(t.RFC3339In(120), "2023-11-15T00:13:20+02:00");
  EXPECT_EQ(t.RFC3339In(-330), "2023-11-14T16:43:20-05:30");
  EXPECT_EQ(Time::FromUnix(1700000000, 250000000).RFC3339In(60), "2023-11-14T23:13:20.25+01:00");
  // The text names the same instant.
  EXPECT_EQ(Time::ParseRFC3339(t.RFC3339In(-330)), t);
}

// The rows cover a missing time or zone, a month and a day that do not exist, a point without
// digits, trailing text, a space in place of T, and an offset without its colon.
TEST(TimeTest, RejectsMalformedTimes) {
  for (const char* bad : {"", "2025-03-01", "2025-03-01T10:15:30", "2025-13-01T00:00:00Z",
                          "2025-02-30T00:00:00Z", "2025-03-01T10:15:30.Z", "2025-03-01T10:15:30Zx",
                          "2025-03-01 10:15:30Z", "2025-03-01T10:15:30+0200"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Time::TryParseRFC3339(bad).has_value());
  }
  EXPECT_THROW(Time::ParseRFC3339("x"), Error);
}

TEST(TimeTest, ArithmeticAndTruncate) {
  Time t = Time::ParseRFC3339("2025-03-01T10:15:30.25Z");
  EXPECT_EQ((t + hours(24)).RFC3339(), "2025-03-02T10:15:30.25Z");
  EXPECT_EQ((t - Time::ParseRFC3339("2025-03-01T10:15:00Z")), milliseconds(30250));
  EXPECT_EQ(t.Truncate(minutes(1)).RFC3339(), "2025-03-01T10:15:00Z");
  // Truncation goes down to a multiple of the step: 114 = 7 * 15 + 9, so 105 remains.
  EXPECT_EQ(Time::FromUnix(114).Truncate(seconds(15)).Unix(), 105);
  EXPECT_LT(Time(), t);
  auto c = t.Civil();
  EXPECT_EQ(c.year, 2025);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.weekday, 6);  // Saturday
  // The day of the year counts from 1: 31 days of January and 28 of February put 1 March at 60.
  EXPECT_EQ(c.yearday, 60);
}

// Units may be chained and may have fractions, and a sign stands only in front of the whole text.
// Zero is the one number accepted without a unit, which is why "0" parses and "1" does not.
TEST(DurationTest, ParseTable) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"24h", hours(24)},
      {"1m30s", seconds(90)},
      {"1.5h", minutes(90)},
      {"-2ms", milliseconds(-2)},
      {"300us", nanoseconds(300000)},
      {"300\xC2\xB5s", nanoseconds(300000)},
      {"0", nanoseconds(0)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {".5s", milliseconds(500)},
      {"0.000000001s", nanoseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDuration(c.in), c.want);
  }
  // The long hour count is well formed but comes to about 3.6e22 nanoseconds, more than 64 bits
  // hold, so it has to be refused rather than wrap round.
  for (const char* bad : {"", "h", "1", "1x", "-", "9999999999h", "1h-1m"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TryParseDuration(bad).has_value());
  }
}

// From one second up, the text runs down to the seconds even when they are zero, as in "1m0s".
// Below a second a single smaller unit is chosen, so 100 ms is not "0.1s". Days are not used: 24
// hours stay "24h".
TEST(DurationTest, FormatTable) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {minutes(1), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(100), "100ms"},
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(1), "1ns"},
      {-seconds(5), "-5s"},
      {hours(24) + nanoseconds(1), "24h0m0.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// Printable characters beyond ASCII stay as they are, but the no-break space is escaped as a code
// point and a byte that is not UTF-8 as \xff, so the two remain distinguishable.
TEST(GoFmtTest, QuoteMatchesGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff", "\"\\xff\""},
      {"\xC2\xA0", "\"\\u00a0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoQuote(c.in), c.want);
  }
}

// Digits are the fewest that read back as the same number. The exponent form begins at a decimal
// exponent of 6 or below -4: 123456 and 0.0001 are written out, 1234567 and 0.00001 are not.
TEST(GoFmtTest, FloatMatchesGoDefaultFormat) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {-0.5, "-0.5"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {1.0 / 3, "0.3333333333333333"},
      {std::nan(""), "NaN"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoFormatFloat(c.in), c.want);
  }
}

TEST(HashTest, DigestsHexAndBase64) {
  // This is the well-known SHA-256 test vector, so the digest is checked against the standard and
  // not just against itself.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("cc-masking").substr(0, 24), "094e384e1864319c66a898a5");
  EXPECT_EQ(HexDecode("0aFF"), std::string("\x0a\xff", 2));
  // Hex needs whole bytes: three digits are refused although each is valid, and "zz" is refused
  // for its characters.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(Base64Decode("aGk="), "hi");
  EXPECT_FALSE(Base64Decode("a").has_value());
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // The argument counts random bytes, and each byte takes two hex digits.
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

// Simple (one code point to one) Unicode case mappings; bytes that are not UTF-8 stay.
TEST(HashTest, LenientBase64TakesBothAlphabetsWithOrWithoutPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Four characters carry three bytes, so a last group of two or three still holds one or two
  // whole bytes, but a group of one holds only 6 bits and is refused. In "-_-_" the values 62, 63,
  // 62, 63 join to the bits of fb ff bf. Surplus padding, as in "aGk==", is tolerated.
  const std::vector<Case> cases = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGk", "hi"},
      {"aGk==", "hi"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"+_-/", "\xfb\xff\xbf"},
      {"a", std::nullopt},      // one character carries no whole byte
      {"aGVsb", std::nullopt},  // nor does a fifth
      {"aG=k", std::nullopt},   // padding only at the end
      {"aG k", std::nullopt},
      {"aGk*", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeLenient(c.in), c.out) << c.in;
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('b'), 11);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

TEST(AEADTest, SealedBoxOpensOnlyUnchangedUnderItsKey) {
  const std::string key(32, 'k'), other(32, 'o');
  // The empty text is included because its box is nothing but nonce and tag, 28 bytes, and must
  // still open to an empty string instead of failing.
  for (const std::string& plain : {std::string(), std::string("secret"), std::string(1000, 'x')}) {
    const std::string box = SealAES256GCM(key, plain);
    ASSERT_EQ(box.size(), kAESGCMNonceSize + plain.size() + kAESGCMTagSize);
    EXPECT_EQ(OpenAES256GCM(key, box), plain);
    EXPECT_NE(SealAES256GCM(key, plain), box);  // a fresh nonce every time
    EXPECT_FALSE(OpenAES256GCM(other, box));
    // Flips one bit in the nonce, in the byte after it and in the last byte of the tag. With an
    // empty plaintext the middle index already falls on the tag.
    for (size_t i : {size_t{0}, kAESGCMNonceSize, box.size() - 1}) {
      std::string altered = box;
      altered[i] ^= 1;
      EXPECT_FALSE(OpenAES256GCM(key, altered)) << i;
    }
  }
  // With 27 bytes the box is one short of the minimum. That counts as a box that does not open,
  // not as a caller's mistake, so there is no exception.
  EXPECT_FALSE(OpenAES256GCM(key, std::string(kAESGCMNonceSize + kAESGCMTagSize - 1, 'x')));
  EXPECT_EQ(testing::CodeOf([&] { SealAES256GCM("short", "x"); }), Code::kInvalidArgument);
  // The 40-byte box is long enough to be a real one, so the key size alone causes this error.
  EXPECT_EQ(testing::CodeOf([&] { OpenAES256GCM("short", std::string(40, 'x')); }),
            Code::kInvalidArgument);
}

// Join accepts different containers and keeps their iteration order, so the set comes out sorted.
// TrimSpace cuts only at the ends and leaves the inner space of "a b".
TEST(StringsTest, JoinAndTrimSpace) {
  EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(Join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(Join(std::set<std::string>{"b", "a"}, ", "), "a, b");
  // Empty items keep their separators, as in Go.
  EXPECT_EQ(Join(std::vector<std::string_view>{"", "x", ""}, "/"), "/x/");
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
}

// Gives each test a directory named after the process id and the test, so that test processes
// running at the same time do not disturb one another.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("common-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be used again, so leftovers of an earlier run that ended before TearDown
    // are removed first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Directory iteration includes names that begin with a dot, so a temporary file left behind
  // would show up here. The order is unspecified; the callers compare against a single name.
  std::vector<std::string> Names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::filesystem::path dir_;
};

// A regular file at the path itself or at one of its parents must be an error, since no directory
// can be made there.
TEST_F(FileTest, MakeDirsCreatesParentsAndRefusesAFile) {
  const std::string deep = (dir_ / "a" / "b" / "c").string();
  MakeDirs(deep);
  MakeDirs(deep);  // existing is fine
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(MakeDirs((dir_ / "file").string()), Error);
  EXPECT_THROW(MakeDirs((dir_ / "file" / "below").string()), Error);
  // A bare name lies in the current directory, so its parent is "." and not an empty text.
  EXPECT_EQ(ParentDir("name"), ".");
  EXPECT_EQ(ParentDir("/a/b"), "/a");
}

TEST_F(FileTest, WriteFileAtomicReplacesWholeWithTheModeAndLeavesNoTemporary) {
  const std::string path = (dir_ / "server.key").string();
  // The old text is longer than the new one, so a write over it in place would leave a tail
  // behind. Its mode, 0644, differs from the one asked for, so keeping the old mode would show as
  // well.
  std::ofstream(path) << "old contents that are longer";
  ::chmod(path.c_str(), 0644);
  // With no umask the system removes no permission bits, so the 0600 found below must come from
  // the call itself. The mask belongs to the whole process and is therefore put back right after
  // the write.
  const mode_t old_umask = ::umask(0);
  WriteFileAtomic(path, "new", 0600);
  ::umask(old_umask);
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected one of
  // these would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"server.key"});

  // A missing directory fails and creates nothing.
  EXPECT_EQ(testing::CodeOf([&] { WriteFileAtomic((dir_ / "no" / "f").string(), "x", 0644); }),
            Code::kNotFound);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"server.key"});
}

// Both marks are required: the leading dot and the ".tmp-" inside. ".hidden" has only the first
// and "a.tmp-b" only the second, so neither is taken for a temporary file.
TEST(AtomicTempNameTest, ShapeIsRecognisedAndUnique) {
  const std::string a = AtomicTempName("x.yaml"), b = AtomicTempName("x.yaml");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(".x.yaml.tmp-", 0), 0u);
  EXPECT_TRUE(IsAtomicTempName(a));
  for (const char* name : {"x.yaml", ".hidden", ".", "tmp-x", "a.tmp-b"}) {
    EXPECT_FALSE(IsAtomicTempName(name)) << name;
  }
}

TEST(UnicodeTest, CaseMappings) {
  struct Case {
    std::string in, lower, upper;
  };
  // The mapping ignores the place in a word: the last capital sigma becomes the ordinary small
  // one, not the final form. The title-case letter in the seventh row has both a small and a
  // capital partner and so changes in both directions.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Hello-1", "hello-1", "HELLO-1"},
      {"ÉCOLE", "école", "ÉCOLE"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ"},
      {"Привет", "привет", "ПРИВЕТ"},
      {"straße", "straße", "STRAßE"},  // no single-code-point capital of ß
      {"ǅ", "ǆ", "Ǆ"},
      {"𐐀", "𐐨", "𐐀"},  // outside the basic plane
      // Invalid bytes pass through unchanged and the ASCII letters around them still map.
      // Octal escapes end after three digits, so each letter stands on its own after the
      // invalid byte 0xff and before the truncated sequence 0xc3.
      {"a\377B\303", "a\377b\303", "A\377B\303"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerUTF8(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpperUTF8(c.in), c.upper) << c.in;
  }
}

TEST(UnicodeTest, ValidationAndCodePointCount) {
  struct Case {
    std::string in;
    bool valid;
    size_t count;
  };
  // Bytes of an invalid sequence count one by one, so the four bytes above U+10FFFF give 4. The
  // literal with 0xff is split because a hex escape would otherwise take the following "b" as one
  // more digit.
  const std::vector<Case> cases = {
      {"", true, 0},
      {"admin@example.com", true, 17},
      {"Åsa Öberg", true, 9},
      {"日本語", true, 3},
      {"𐐀x", true, 2},
      {"a\xff"
       "b",
       false, 3},                         // stray byte
      {"\xc3", false, 1},                 // truncated sequence
      {"\xe6\x97", false, 2},             // truncated three-byte sequence: each byte alone
      {"\xc0\xaf", false, 2},             // overlong "/"
      {"\xed\xa0\x80", false, 3},         // surrogate U+D800
      {"\xf4\x90\x80\x80", false, 4},     // above U+10FFFF
      {std::string("a\0b", 3), true, 3},  // NUL is a character like any other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << ::testing::PrintToString(c.in);
    EXPECT_EQ(CountCodePoints(c.in), c.count) << ::testing::PrintToString(c.in);
  }
}

TEST(ObjectIDTest, HexRoundTripAndValidation) {
  ObjectID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Hex(), "000000000000000000000000");
  ObjectID a = ObjectID::New(), b = ObjectID::New();
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.IsZero());
  EXPECT_EQ(ObjectID::FromHex(a.Hex()), a);
  // Capital digits are accepted, but Hex writes small ones, so the text form of an id need not
  // equal the text it was read from.
  EXPECT_EQ(ObjectID::FromHex("094E384E1864319C66A898A5").Hex(), "094e384e1864319c66a898a5");
  // The rows are empty, 23 digits, 25 digits, 24 characters with one that is not hex, and a path
  // of exactly 24 characters, which the length alone would let through.
  for (const char* bad : {"", "094e384e1864319c66a898a", "094e384e1864319c66a898a5a",
                          "098q041s7442656z02x170tv", "../../../../etc/passwd00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ObjectID::FromHex(bad), Error);
  }
}

// A child context sees the values and the cancellation of its parent, while its own cancellation
// does not travel upwards.
TEST(ContextTest, CancellationFlowsToChildrenAndWakesSleepers) {
  CancelSource root;
  Context ctx = root.context().WithValue("user", std::string("ann"));
  CancelSource child(ctx);
  EXPECT_FALSE(child.context().Done());
  ASSERT_NE(child.context().Value<std::string>("user"), nullptr);
  EXPECT_EQ(*child.context().Value<std::string>("user"), "ann");
  // Value returns a pointer, and a null one stands for a key that is not set.
  EXPECT_EQ(child.context().Value<int>("missing"), nullptr);

  // The sleep returns false whether the cancellation comes before or during it, so the thread
  // needs no synchronised start. If cancelling the root did not reach the child, the join below
  // would wait for an hour.
  std::thread sleeper([c = child.context()] { EXPECT_FALSE(c.SleepFor(hours(1))); });
  root.Cancel();
  sleeper.join();
  EXPECT_TRUE(child.context().Done());
  try {
    child.context().ThrowIfDone();
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kCancelled);
  }
  // Cancelling a child leaves the parent alone.
  CancelSource parent;
  CancelSource kid(parent.context());
  kid.Cancel();
  EXPECT_FALSE(parent.context().Done());
}

// A later timeout can shorten the deadline: one millisecond inside one hour leaves at most one
// millisecond. Running out of time has its own error code, distinct from being cancelled.
TEST(ContextTest, DeadlinesTakeTheEarlierAndExpire) {
  Context c = Context::Background().WithTimeout(hours(1)).WithTimeout(milliseconds(1));
  EXPECT_LE(*c.Remaining(), milliseconds(1));
  EXPECT_FALSE(c.SleepFor(hours(1)));  // cut short by the deadline
  EXPECT_TRUE(c.Done());
  try {
    c.ThrowIfDone();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kDeadlineExceeded);
  }
  // True means the full time was slept. The background context has no deadline that could cut it
  // short.
  EXPECT_TRUE(Context::Background().SleepFor(milliseconds(1)));
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(PathIDTest, OneVisiblePathElement) {
  // Letters beyond ASCII and dots inside the name are allowed, even two in a row. The last row
  // sits exactly on the limit of 128 bytes.
  for (const std::string& id :
       std::vector<std::string>{"host-01.example_com", "a", "köln-01", "日本", "a.b-c_d", "x..y",
                                std::string(128, 'a')}) {
    EXPECT_TRUE(IsValidPathID(id)) << id;
    EXPECT_NO_THROW(ValidatePathID(id, "id"));
  }
  // Where two reasons could fit, the table fixes which one is reported: a leading space is named
  // as a bad beginning, a tab as a control character instead of white space, and "." and ".." have
  // a message apart from other names with a leading dot.
  struct Case {
    std::string id, reason;
  } bad[] = {
      {"", "must not be empty"},
      {std::string(129, 'a'), "longer than 128 bytes"},
      {".", "must not be \".\" or \"..\""},
      {"..", "must not be \".\" or \"..\""},
      {".hidden", "must not begin with \".\""},
      {"-dash", "must not begin with \"-\""},
      {" lead", "must not begin with white space"},
      {"\u3000ideographic", "must not begin with white space"},
      {"in side", "must not contain white space"},
      {"nb\u00a0sp", "must not contain white space"},
      {"line\u2028sep", "must not contain white space"},
      {"a/b", "must not contain a path separator"},
      {"a\\b", "must not contain a path separator"},
      {std::string("a\0b", 3), "must not contain control characters"},
      {"tab\tx", "must not contain control characters"},
      {"c1\u0085x", "must not contain control characters"},
      {"gpj\u202eexe", "must not contain bidirectional control characters"},
      {"a\u200eb", "must not contain bidirectional control characters"},
      {"a\u2066b", "must not contain bidirectional control characters"},
      {"ar\u061cb", "must not contain bidirectional control characters"},
      {"bad\xff", "must be valid UTF-8"},
      {"cut\xe2\x82", "must be valid UTF-8"},
      {"over\xc0\xafx", "must be valid UTF-8"},
      {"sur\xed\xa0\x80", "must be valid UTF-8"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(IsValidPathID(c.id)) << GoQuote(c.id);
    try {
      ValidatePathID(c.id, "collector id");
      // Records the failure and goes on with the next row, where FAIL would leave the test.
      ADD_FAILURE() << GoQuote(c.id);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Code::kInvalidArgument);
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("invalid collector id ", 0), 0u) << msg;
      EXPECT_TRUE(msg.ends_with(": " + c.reason)) << msg;
      EXPECT_TRUE(IsValidUTF8(msg)) << "the id is shown escaped";
    }
  }
}

// Leading text is skipped; reading stops at the first block whose body is no base64.
TEST(PEMTest, BlocksWithTheirLabels) {
  // The bodies decode to known bytes: "AAEC" to 00 01 02 and "Aw==" to the single byte 03.
  const std::string two =
      "x\n-----BEGIN THING-----\nAAEC\n-----END THING-----\n"
      "-----BEGIN CERTIFICATE-----\nAw==\n-----END CERTIFICATE-----\n";
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  for (const std::string& none : {std::string("no pem here"), std::string(), broken}) {
    EXPECT_FALSE(FirstPEMBlock(none).has_value()) << none;
    EXPECT_TRUE(PEMBlocks(none).empty()) << none;
  }
  const std::optional<PEMBlock> first = FirstPEMBlock(two + broken);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->label, "THING");
  // The expected bytes begin with a zero, so the length is given explicitly; a plain C string
  // would end there and be empty.
  EXPECT_EQ(first->der, std::string("\x00\x01\x02", 3));
  // Four good blocks surround the broken one, but only the two in front of it are returned, which
  // shows that reading does not resume after the error.
  const std::vector<PEMBlock> all = PEMBlocks(two + broken + two);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].label, "CERTIFICATE");
  EXPECT_EQ(all[1].der, "\x03");
}

// The fake clock moves by exactly the given step, 100 + 14 = 114, whereas the system clock is only
// checked for giving a time that is set.
TEST(ClockTest, FakeClockAdvances) {
  FakeClock clock(Time::FromUnix(100));
  clock.Advance(seconds(14));
  EXPECT_EQ(clock.Now().Unix(), 114);
  EXPECT_FALSE(SystemClock::Default()->Now().IsZero());
}

}  // namespace
}  // namespace dovretan

namespace dovretan {
namespace {

TEST(AgentUnit, QuotesPathsForSystemd) {
  // Traces the escapes: the percent and dollar signs are doubled, the backslash becomes two, and
  // the quote gets a backslash in front. The space in the program path stays as it is because the
  // argument is quoted.
  const std::string unit = AgentServiceUnit("/opt/my agent/dovretan-agent", "/etc/a%b$c\\\"d.yaml");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my agent/dovretan-agent\" --config "
                      "\"/etc/a%%b$$c\\\\\\\"d.yaml\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=always\nRestartSec=5\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  // The first two rows fail the check for an absolute path, by a relative program and an empty
  // configuration path. The third passes it and is refused during quoting, for its line break.
  for (auto [program, config] : std::vector<std::pair<std::string, std::string>>{
           {"relative/agent", "/etc/c.yaml"}, {"/bin/agent", ""}, {"/bin/agent\n", "/c"}}) {
    EXPECT_THROW(AgentServiceUnit(program, config), Error) << program << " " << config;
  }
}

TEST_F(FileTest, FileDigestMatchesTheTextDigest) {
  const std::string path = (dir_ / "f").string();
  std::string text(300 * 1024 + 7, 'x');  // more than one read
  // The unnamed stream is closed at the end of this statement, so the text is completely written
  // before the file is hashed.
  std::ofstream(path) << text;
  EXPECT_EQ(Sha256HexOfFile(path), Sha256Hex(text));
  try {
    Sha256HexOfFile((dir_ / "missing").string());
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsNotFound());
  }
}

}  // namespace
}  // namespace dovretan
