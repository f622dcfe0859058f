/*
 * Checks the YAML layer from scalar resolution through parsing and writing to file access below a
 * base directory. Parsing has two readers, a narrow block reader that may decline a text and a
 * general one; wherever the first accepts, both must give the same value. Writer tests mostly go
 * round trip: a value is encoded, parsed again and compared, so a text can't come back as another
 * kind. The file tests use real directories, links and a pipe, with a second directory outside the
 * base as the target that links must not reach.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/internal/gitops/yaml_emit.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/gitops/yaml_parse.h"
#include "server/internal/gitops/yaml_value.h"

namespace dovretan::gitops {
namespace {

namespace fs = std::filesystem;

// Folds "no document" into a null value, which keeps the assertions short. Tests that must tell
// whether a document was present call ParseYAML directly.
Value Parse(std::string_view text) {
  std::optional<Value> v = ParseYAML(text);
  return v ? *v : Value();
}

TEST(YamlResolve, PlainScalarsTakeTheirKinds) {
  // One plain text and the kind it must resolve to. Only the kind is compared for each row;
  // selected values are checked after the loop.
  struct Row {
    std::string text;
    Value::Kind kind;
  };
  // Both sides of each rule are listed. "yes" and "on" stay texts, a date without a time is a
  // text, and 20 nines exceed 64 bits and become a double, while a hexadecimal number that is too
  // wide stays a text.
  const std::vector<Row> rows = {
      {"true", Value::Kind::kBool},
      {"False", Value::Kind::kBool},
      {"TRUE", Value::Kind::kBool},
      {"yes", Value::Kind::kString},
      {"on", Value::Kind::kString},
      {"null", Value::Kind::kNull},
      {"~", Value::Kind::kNull},
      {"NULL", Value::Kind::kNull},
      {"123", Value::Kind::kInt},
      {"-17", Value::Kind::kInt},
      {"+5", Value::Kind::kInt},
      {"0x1F", Value::Kind::kInt},
      {"0o17", Value::Kind::kInt},
      {"0b101", Value::Kind::kInt},
      {"1e3", Value::Kind::kDouble},
      {"1.5", Value::Kind::kDouble},
      {".5", Value::Kind::kDouble},
      {"-.inf", Value::Kind::kDouble},
      {".NaN", Value::Kind::kDouble},
      {"99999999999999999999", Value::Kind::kDouble},
      {"0xFFFFFFFFFFFFFFFFFF", Value::Kind::kString},
      {"2024-01-01T00:00:00Z", Value::Kind::kTimestamp},
      {"2024-01-01t10:00:00.5+02:00", Value::Kind::kTimestamp},
      {"2024-01-01", Value::Kind::kString},
      {"0.0.0.0:4317", Value::Kind::kString},
      {"1h", Value::Kind::kString},
      {"0x", Value::Kind::kString},
      {"-", Value::Kind::kString},
      {"e3", Value::Kind::kString},
      {"localhost", Value::Kind::kString},
  };
  for (const Row& r : rows) {
    Value v = ResolvePlainScalar(r.text);
    EXPECT_EQ(v.kind(), r.kind) << r.text << " read as " << Value::KindName(v.kind());
  }
  // The prefix sets the base: 0x1F is 16 + 15 = 31, and 0o17 is 8 + 7 = 15.
  EXPECT_EQ(*ResolvePlainScalar("0x1F").AsInt(), 31);
  EXPECT_EQ(*ResolvePlainScalar("0o17").AsInt(), 15);
  // The smallest 64-bit integer has no positive counterpart, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(*ResolvePlainScalar("-9223372036854775808").AsInt(), INT64_MIN);
  EXPECT_DOUBLE_EQ(*ResolvePlainScalar("1e3").AsDouble(), 1000.0);
  EXPECT_TRUE(std::isinf(*ResolvePlainScalar("-.inf").AsDouble()));
  // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC. The offset of 7200 seconds is kept beside the
  // instant, so the writer can give the same local form back.
  Timestamp t = *ResolvePlainScalar("2024-01-01t10:00:00.5+02:00").AsTimestamp();
  EXPECT_EQ(t.time, Time::ParseRFC3339("2024-01-01T08:00:00.5Z"));
  EXPECT_EQ(t.offset_seconds, 7200);
}

TEST(YamlParse, QuotedBlockAndTaggedScalars) {
  // Quotes keep a text a text, and a standard tag overrides the resolved kind: 42 becomes text, 3
  // a double and the quoted "7" an integer. An unknown tag such as !custom leaves the content as
  // it is.
  Value v = Parse(
      "a: \"true\"\n"
      "b: '123'\n"
      "c: |\n  line1\n  line2\n"
      "d: !!str 42\n"
      "e: !!float 3\n"
      "f: !!int \"7\"\n"
      "g: !custom yes\n"
      "h:\n"
      "i: [1, two, {k: v}]\n");
  EXPECT_EQ(v.GetString("a"), "true");
  EXPECT_EQ(v.GetString("b"), "123");
  // The block form keeps its line breaks, including the final one, while the two-space indentation
  // is removed.
  EXPECT_EQ(v.GetString("c"), "line1\nline2\n");
  EXPECT_EQ(v.GetString("d"), "42");
  EXPECT_TRUE(v.Find("e")->IsDouble());
  EXPECT_EQ(v.GetInt("f"), 7);
  EXPECT_EQ(v.GetString("g"), "yes");
  // A key without a value is present and holds null, so Find returns a pointer rather than
  // nothing.
  EXPECT_TRUE(v.Find("h")->IsNull());
  const Value::List& list = *v.Find("i")->AsList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*list[0].AsInt(), 1);
  EXPECT_EQ(*list[1].AsString(), "two");
  EXPECT_EQ(list[2].GetString("k"), "v");
}

TEST(YamlParse, DocumentsAnchorsAndMerges) {
  // An empty text, a lone comment and an explicit null all count as no document, so callers can't
  // tell them apart.
  EXPECT_FALSE(ParseYAML("").has_value());
  EXPECT_FALSE(ParseYAML("# only a comment\n").has_value());
  EXPECT_FALSE(ParseYAML("null\n").has_value());
  EXPECT_EQ(Parse("a: 1\n---\na: 2\n").GetInt("a"), 1);  // the first document only
  // A plain "<<" merges the aliased mapping, whereas the quoted one is an ordinary key. So "other"
  // ends up with x from the base, its own y of 3 and a literal "<<" entry.
  Value v = Parse("base: &b {x: 1, y: 2}\nother:\n  <<: *b\n  y: 3\n  \"<<\": lit\n");
  const Value* other = v.Find("other");
  EXPECT_EQ(other->GetInt("x"), 1);
  EXPECT_EQ(other->GetInt("y"), 3);  // own keys win over merged ones
  EXPECT_EQ(other->GetString("<<"), "lit");
  EXPECT_EQ(Parse("123: x\n").GetString("123"), "x");  // plain keys are taken as written
}

TEST(YamlParse, RefusesMalformedAndHostileDocuments) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "[";
  // Builds a short text that grows on expansion: "a" holds ten scalars, and each later line holds
  // ten aliases of the line before. "b" stands for 100 scalars and "j" for ten to the tenth, so
  // the parser must count expanded values rather than bytes.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // The separator is left out before the first alias, which gives "*a, *a" and so on, a
    // well-formed list. The refusal then comes from the budget and not from the syntax.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", " : "") + "*" + prev;
    laughs += "]\n";
  }
  const std::vector<std::string> bad = {
      "a: [1, 2\n",       // syntax
      "a: 1\na: 2\n",     // duplicate key
      "? [1, 2]\n: x\n",  // non-scalar key
      "a: !!int abc\n",   // value does not match its tag
      "a: *nope\n",       // unknown alias
      deep,               // nesting beyond the limit
      laughs,             // alias expansion beyond the value budget
  };
  for (const std::string& text : bad) {
    // A catch block is used because the error code matters too: each of these is the caller's bad
    // input, whether it breaks the syntax or a limit.
    try {
      ParseYAML(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 60);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Code::kInvalidArgument) << text.substr(0, 60);
    }
  }
}

// Where the block reader takes a text, it must give what the general reader gives; texts
// outside its subset are declined (and then read by the general reader).
void ExpectSameAsGeneral(const std::string& text, const ParseOptions& options = {}) {
  // The outer optional is empty when the reader declines, and the inner one when the text holds no
  // document. The two must not be mixed up, since an empty document is still an answer to compare.
  std::optional<std::optional<Value>> fast = internal::ParseBlockSubset(text, options);
  if (!fast) return;
  std::optional<Value> general;
  // Accepting a text that the general reader refuses is as wrong as a differing value, because the
  // result would then depend on which reader ran.
  try {
    general = internal::ParseGeneral(text, options);
  } catch (const Error& e) {
    ADD_FAILURE() << "the block reader took a text the general reader refuses (" << e.what()
                  << "):\n"
                  << text;
    return;
  }
  EXPECT_TRUE(*fast == general) << text;
}

TEST(YamlParse, BlockReaderAgreesWithTheGeneralReader) {
  // The writer's own forms are taken by the block reader.
  Value::Map m{{"name", "edge"},
               {"n", int64_t{-12}},
               {"d", 2.5},
               {"inf", -std::numeric_limits<double>::infinity()},
               {"b", true},
               {"nothing", Value()},
               {"at", Timestamp{Time::ParseRFC3339("2024-01-01T10:00:00Z"), 3600}},
               {"url", "https://backend.example:4317/v1?a=b&c=[d]"},
               {"expr", "attributes[\"kind\"] == \"k1\""},
               {"quoted", "true"},
               {"ctl", std::string("a\x01\tb\\\"", 6)},
               {"empty", Value::List{}},
               {"emptymap", Value::Map{}},
               {"list", Value::List{"a", int64_t{1}, Value::Map{{"k", "v"}, {"k2", Value::List{}}},
                                    Value::List{"nested"}}},
               {"map", Value::Map{{"inner", Value::Map{{"deep", "x"}}}, {"1", "one"}}},
               {"weird key", "v"},
               {"0x10", "hex key"}};
  // The map covers scalar kinds, empty and nested collections, a key with a space and keys that
  // look like numbers.
  const std::string written = EncodeYAML(Value(m));
  std::optional<std::optional<Value>> fast = internal::ParseBlockSubset(written, {});
  // The comparison helper passes quietly when a text is declined. This line makes acceptance of
  // the writer's own output a requirement.
  ASSERT_TRUE(fast.has_value()) << written;
  EXPECT_TRUE(**fast == Value(m)) << written;
  // Runs the same text through the general reader as well, so agreement isn't judged just against
  // the input map.
  ExpectSameAsGeneral(written);

  // Hand-written texts at and past the subset's edges.
  const std::vector<std::string> texts = {
      "a: 1\n",
      "# head\n\na: 1  \n   # indented comment\nb:\n",
      "a:\n- x\n- y\n",
      "a:\n  - x\n  -  y\n",
      "a:\n    - x\n   - y\n",
      "a: b\n  c\n",
      "a:\n  b: 1\n c: 2\n",
      "a: 1\na: 2\n",
      "null: 1\n",
      "\"null\": 1\n",
      "~: 1\n",
      "<<: {a: 1}\n",
      "\"<<\": 1\n",
      "a: [1, 2]\n",
      "a: {b: 1}\n",
      "a: &x 1\nb: *x\n",
      "a: !!str 1\n",
      "a: 'q'\n",
      "a: \"q\" # c\n",
      "a: \"unterminated\n",
      "a: \"\\u00e9\"\n",
      "a: \"\\x41\\x7f\\0\"\n",
      "a: b # c\n",
      "a: b#c\n",
      "a: b:c\n",
      "a: b: c\n",
      "a: |\n  x\n",
      "a: >\n  x\n",
      "a: ...\n",
      "a: ---x\n",
      "---\na: 1\n",
      "a: 1\n...\n",
      "%YAML 1.2\n---\na: 1\n",
      "a: -\n",
      "a: -1\n",
      "a: - 1\n",
      "a: +.5\n",
      "a: .inf\n",
      "a: ~\n",
      "a:\n  - - x\n",
      "a:\n  - - x\n    - y\n  - z\n",
      "a:\n  - - x\n     - y\n",
      "a:\n  - - - x\n      - k: v\n        j: w\n",
      "a:\n  -\n    x: 1\n",
      "a:\n  - x: 1\n    y: 2\n  - z: 3\n",
      "a:\n  - x: 1\n     y: 2\n",
      "a:\n  - x:\n      - 1\n",
      "- a\n- b\n",
      "a\n",
      "a: 1\r\n",
      "a:\t1\n",
      "\xef\xbb\xbf"
      "a: 1\n",
      "a: ü\n",
      "\"k\\\"q\": 1\n",
      "\"k\": 1\nk: 2\n",
      // Keys in and out of the map's own order, and repeated after others.
      "b: 1\na: 2\nc: 3\n",
      "a: 1\nb: 2\na: 3\n",
      "k9: 1\nk10: 2\nk9: 3\n",
      "k10: 1\nk9: 2\nk010: 3\n",
      "a:\n  y: 1\n  x: 2\n  y: 3\n",
      "a :1\n",
      "-a: 1\n",
      ".a: 1\n",
      "a/b.c-d_e: 1\n",
      "a:  two spaces\n",
      "a: x\n b: y\n",
      "",
      "\n\n",
      "# only\n",
  };
  // A text here may be accepted, declined or malformed. The helper compares the two results only
  // if the block reader takes it, so new edge cases can be added without stating which outcome is
  // expected.
  for (const std::string& t : texts) ExpectSameAsGeneral(t);
  // Some of them inside the subset, so the comparison above is not empty.
  for (const char* t : {"a: 1\n", "# head\n\na: 1\n   # indented comment\nb:\n",
                        "a:\n  - x: 1\n    y: 2\n  - z: 3\n", "\"k\\\"q\": 1\n", "a: b:c\n",
                        "a: \"\\x41\\x7f\\0\"\n", "a:\n  - - x\n    - y\n  - z\n", "a: b#c\n",
                        "a/b.c-d_e: 1\n", "\"null\": 1\n", "b: 1\na: 2\nc: 3\n"}) {
    EXPECT_TRUE(internal::ParseBlockSubset(t, {}).has_value()) << t;
  }

  // The limits: the block reader declines where the general reader refuses.
  std::string deep = "a:\n";
  // Gives 70 nested mappings, one for "a" and one for each of the 69 "b" keys, which is deeper
  // than all the limits tried below.
  for (int i = 1; i < 70; ++i) deep += std::string(2 * i, ' ') + "b:\n";
  // Ends right at the limits: "a", 62 "b" keys and "c" make 64 nested mappings, with an empty list
  // innermost. It checks that both readers count an empty collection as a level in the same way.
  std::string deep_empty = "a:\n";
  for (int i = 1; i < 63; ++i) deep_empty += std::string(2 * i, ' ') + "b:\n";
  deep_empty += std::string(2 * 63, ' ') + "c: []\n";
  // Forty keys with an empty list each. One mapping, 40 keys and 40 lists make 81 nodes, so the
  // limits 80, 81 and 82 lie just below, at and just above the count.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "k" + std::to_string(i) + ": [" + "]\n";
  for (size_t limit : {size_t{62}, size_t{63}, size_t{64}, size_t{65}}) {
    ParseOptions o;
    o.max_depth = limit;
    ExpectSameAsGeneral(deep, o);
    ExpectSameAsGeneral(deep_empty, o);
  }
  for (size_t limit : {size_t{80}, size_t{81}, size_t{82}}) {
    ParseOptions o;
    o.max_nodes = limit;
    ExpectSameAsGeneral(wide, o);
  }
  ParseOptions small;
  // States the exact budget for the public entry point: 80 is refused and 81 accepted, so the
  // limit is inclusive.
  small.max_nodes = 80;
  EXPECT_THROW(ParseYAML(wide, small), Error);
  small.max_nodes = 81;
  EXPECT_NO_THROW(ParseYAML(wide, small));
}

TEST(YamlEmit, WritesTheTreeFormat) {
  Value::Map processor;
  processor["templateId"] = "000000000000000000000000";
  processor["order"] = 0;
  processor["enabled"] = true;
  processor["config"] = Value::Map{{"timeout", "5s"}, {"nested", Value::Map{{"k", "v"}}}};
  Value::Map m;
  m["sourceName"] = "OTLP Input";
  m["signalTypes"] = Value::List{"logs", "metrics", "traces"};
  m["configOverrides"] = Value::Map{};
  m["filters"] = Value::List{};
  m["processors"] = Value::List{processor};
  // The trailing zero of the fraction is dropped, so .250 is written as .25.
  m["createdAt"] = Time::ParseRFC3339("2025-03-01T10:15:30.250Z");
  m["nothing"] = Value();
  // Written as 2.0, not 2, as the shorter form would be read back as an integer.
  m["ratio"] = 2.0;
  m["matrix"] = Value::List{Value::List{1, 2}, Value::List{}};
  // Keys come out in natural order, not in the order they were set. Inside a list item the keys
  // start at column 6, after the dash, but their nested mappings go to columns 8 and 12, the next
  // multiples of four.
  EXPECT_EQ(EncodeYAML(m),
            "configOverrides: {}\n"
            "createdAt: 2025-03-01T10:15:30.25Z\n"
            "filters: []\n"
            "matrix:\n"
            "    - - 1\n"
            "      - 2\n"
            "    - []\n"
            "nothing: null\n"
            "processors:\n"
            "    - config:\n"
            "        nested:\n"
            "            k: v\n"
            "        timeout: 5s\n"
            "      enabled: true\n"
            "      order: 0\n"
            "      templateId: \"000000000000000000000000\"\n"
            "ratio: 2.0\n"
            "signalTypes:\n"
            "    - logs\n"
            "    - metrics\n"
            "    - traces\n"
            "sourceName: OTLP Input\n");
  EXPECT_EQ(EncodeYAML(Value::Map{}), "{}\n");
  // The exact text alone wouldn't show that it can be read, so the value is also compared after a
  // round trip.
  EXPECT_EQ(Parse(EncodeYAML(m)), Value(m));
}

TEST(YamlEmit, NaturalKeyOrder) {
  std::vector<std::string> keys = {"b", "a10", "a2", "B", "_x", "a", "1", "10", "2", "Z"};
  std::sort(keys.begin(), keys.end(), NaturalKeyLess());
  // Digit runs compare as numbers, so 2 comes before 10 and a2 before a10. In this set digits come
  // first, then the underscore, then upper case before lower case.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"1", "2", "10", "_x", "B", "Z", "a", "a2", "a10", "b"}));
  // Texts that share a prefix ending inside a number compare the whole numbers.
  const std::pair<std::string, std::string> less[] = {{"a12", "a13"},
                                                      {"a12x", "a13"},
                                                      {"a9", "a10"},
                                                      {"id19c", "id100a"},
                                                      {"a1x", "a12"},
                                                      {"a1", "a1x"},
                                                      {"a01", "a1"},
                                                      {"x.2.b", "x.10.a"},
                                                      {"pipe_7b", "pipe_7c"},
                                                      {"k007", "k08"},
                                                      {"route_1_skip", "route_10_match"}};
  // Each pair is tried in both directions. For id19c and id100a the first difference is 9 against
  // 0, which would give the wrong order; the whole numbers 19 and 100 decide. For a01 and a1 the
  // numbers are equal, and the extra leading zero goes first.
  for (const auto& [a, b] : less) {
    EXPECT_TRUE(NaturalKeyLess()(a, b)) << a << " < " << b;
    EXPECT_FALSE(NaturalKeyLess()(b, a)) << b << " !< " << a;
  }
  // An ordering used for sorting must not place a key before itself, or the sort has undefined
  // behaviour.
  EXPECT_FALSE(NaturalKeyLess()("same10", "same10"));
}

TEST(YamlEmit, TextsSurviveWriteAndReadAsTexts) {
  const std::vector<std::string> texts = {
      "true",
      "123",
      "1e3",
      "null",
      "2024-01-01T00:00:00Z",
      "",
      "yes",
      "No",
      "~",
      "0x10",
      "1_000",
      ".inf",
      "-",
      "- item",
      "a: b",
      "a #b",
      "#c",
      "key:",
      " lead",
      "trail ",
      "'q'",
      "\"dq\"",
      "back\\slash",
      "tab\there",
      "line1\nline2",
      "line1\nline2\n",
      "\nlead nl",
      "two nl\n\n",
      "ctl\x01",
      "<<",
      "[x]",
      "{y}",
      "*star",
      "&amp",
      "!bang",
      "%pct",
      "@at",
      "`tick",
      "|bar",
      ">gt",
      "ü ünïcode",
      "2024-01-01",
      "1:20",
      "=",
      "line\r\nwin",
      "\xe2\x80\xa8sep",
      std::string(1500, 'k'),
      std::string(1500, '1'),
  };
  // Each text is used as a value and as a key, since the two positions have different quoting
  // needs. The texts of 1500 characters exceed the 1024 that YAML allows for a key on one line
  // with its colon, so they test another way of writing keys.
  for (const std::string& s : texts) {
    Value::Map m;
    m["v"] = s;
    m[s] = "as key";
    std::string text = EncodeYAML(m);
    Value back;
    ASSERT_NO_THROW(back = Parse(text)) << text;
    const Value* v = back.Find("v");
    ASSERT_NE(v, nullptr) << text;
    // The kind is checked before the content: an unquoted "123" would come back as an integer, and
    // dereferencing its text would be invalid.
    ASSERT_TRUE(v->IsString()) << "\"" << s << "\" came back as " << Value::KindName(v->kind())
                               << " from:\n"
                               << text;
    EXPECT_EQ(*v->AsString(), s) << text;
    EXPECT_EQ(back.GetString(s), "as key") << text;
  }
  Value::Map m;
  m["v"] = "multi\nline\n";
  // A text with line breaks is written as an indented literal block, which keeps it readable in
  // the file.
  EXPECT_EQ(EncodeYAML(m), "v: |\n    multi\n    line\n");
  // A byte sequence that isn't UTF-8 is refused when writing, so no file is produced that the
  // parser could not read.
  EXPECT_THROW(EncodeYAML(Value::Map{{"v", "\xff"}}), Error);
}

TEST(YamlEmit, RandomTextsSurviveWriteAndRead) {
  // Texts built from the characters YAML treats specially, as values, keys and list items.
  const std::vector<std::string> pieces = {
      " ",
      "  ",
      "\t",
      "\n",
      "\r",
      ":",
      ": ",
      "#",
      " #",
      "-",
      "- ",
      "?",
      ",",
      "[",
      "]",
      "{",
      "}",
      "'",
      "\"",
      "\\",
      "&",
      "*",
      "!",
      "|",
      ">",
      "%",
      "@",
      "`",
      "~",
      "0",
      "1",
      "e",
      "x",
      ".",
      "true",
      "null",
      "a",
      "Z",
      "_",
      "ü",
      "\xe2\x80\xa8",
      "\x01",
      "---",
      "...",
      "<<",
      "=",
  };
  // The fixed seed makes each run produce the same texts, so a failing round can be repeated.
  uint64_t state = 42;
  auto next = [&state] {
    // A linear congruential step whose unsigned arithmetic wraps at 64 bits by definition. The
    // upper bits are returned because the low bits of such a generator repeat after short cycles.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Zero to five pieces are joined, so the empty text turns up as well.
    size_t n = next() % 6;
    for (size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    // No combination of pieces gives exactly "v" or "l", so the random key can't collide with the
    // fixed ones. The text stands as a value, a key, a list item and a mapping inside a list.
    Value::Map m{{"v", text}, {text, "k"}, {"l", Value::List{text, Value::Map{{text, text}}}}};
    std::string yaml = EncodeYAML(m);
    ExpectSameAsGeneral(yaml);
    std::optional<Value> back;
    try {
      back = ParseYAML(yaml);
    } catch (const Error& e) {
      // Stops at the first failure and prints the text in escaped form, since control characters
      // and blanks would be invisible otherwise.
      FAIL() << "unreadable output for " << ::testing::PrintToString(text) << ": " << e.what()
             << "\n"
             << yaml;
    }
    ASSERT_TRUE(back.has_value()) << yaml;
    ASSERT_EQ(*back, Value(m)) << ::testing::PrintToString(text) << "\n" << yaml;
  }
}

TEST(YamlEmit, OtherKindsSurviveWriteAndRead) {
  // Values at the edges of their kinds: the smallest integer, whole doubles that must not turn
  // into integers, infinity, and a leap-day timestamp with nanoseconds and a negative offset.
  const std::vector<Value> values = {
      Value(true),
      Value(int64_t{-42}),
      Value(INT64_MIN),
      Value(1000.0),
      Value(0.1),
      Value(1e300),
      Value(-0.0),
      Value(std::numeric_limits<double>::infinity()),
      Value(),
      Value(Timestamp{Time::ParseRFC3339("2024-02-29T23:59:59.123456789Z"), -5 * 3600}),
      Value(Value::List{Value(), Value(Value::Map{})}),
  };
  for (const Value& v : values) {
    Value back = Parse(EncodeYAML(Value::Map{{"v", v}}));
    EXPECT_EQ(*back.Find("v"), v) << EncodeYAML(Value::Map{{"v", v}});
  }
  // Kept out of the table because NaN is not equal to itself, so the equality check in the loop
  // would fail even on a correct round trip.
  Value nan = Parse(EncodeYAML(Value::Map{{"v", std::nan("")}}));
  EXPECT_TRUE(std::isnan(*nan.Find("v")->AsDouble()));
}

TEST(YamlJson, ConvertsBothWays) {
  nlohmann::json j = nlohmann::json::parse(
      R"({"s":"2024-01-01T00:00:00Z","i":5,"u":18446744073709551615,"d":1.5,"b":true,"n":null,"l":[1,"x"],"m":{"k":"v"}})");
  Value v = FromJSON(j);
  // JSON has no timestamp kind, so a text that looks like one must stay a text.
  EXPECT_TRUE(v.Find("s")->IsString());
  EXPECT_EQ(v.GetInt("i"), 5);
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, so it becomes a double and
  // is printed below as 1.8446744073709552e+19.
  EXPECT_TRUE(v.Find("u")->IsDouble());
  EXPECT_EQ(
      nlohmann::json(ToJSON(v)).dump(),
      R"({"b":true,"d":1.5,"i":5,"l":[1,"x"],"m":{"k":"v"},"n":null,"s":"2024-01-01T00:00:00Z","u":1.8446744073709552e+19})");
  // In the other direction a timestamp becomes a text, so passing a value through JSON and back
  // changes its kind.
  EXPECT_EQ(ToJSON(Value(Time::ParseRFC3339("2024-01-01T00:00:00Z"))), "2024-01-01T00:00:00Z");
}

// Provides a base directory and a sibling outside it. Links placed in the base point to the
// sibling, so following one by mistake has a visible effect there.
class TreeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. As ids can be reused, leftovers at
    // the same path are removed before the directory is created.
    base_ = fs::temp_directory_path() /
            ("yamlfile-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    outside_ = base_.string() + "-outside";
    fs::remove_all(outside_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    fs::remove_all(base_);
    fs::remove_all(outside_);
  }
  std::string base() const { return base_.string(); }
  fs::path base_;
  fs::path outside_;
};

TEST_F(TreeFileTest, WritesAtomicallyAndReadsBack) {
  // The parents a and b don't exist yet, so the write has to create them.
  WriteYAMLFile(base(), "a/b/c.yaml", Value::Map{{"k", "v"}});
  struct stat st;
  ASSERT_EQ(::stat((base_ / "a/b/c.yaml").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadYAMLMapFile(base(), "a/b/c.yaml")->at("k"), Value("v"));
  WriteYAMLFile(base(), "a/b/c.yaml", Value::Map{{"k", "w"}});
  EXPECT_EQ(ReadYAMLMapFile(base(), "a/b/c.yaml")->at("k"), Value("w"));
  std::vector<DirEntry> entries = ListDirNoFollow(base(), "a/b");
  // Two writes have gone to this directory. A single entry shows that neither left its
  // intermediate file, which a later listing would otherwise have to ignore.
  ASSERT_EQ(entries.size(), 1u);  // no temporary file left behind
  EXPECT_EQ(entries[0].name, "c.yaml");
  try {
    ReadYAMLFile(base(), "a/missing.yaml");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsNotFound());
  }
  // The stream is a temporary and is closed at the end of the statement, so the content is on disk
  // before the next line reads it.
  std::ofstream(base_ / "list.yaml") << "- 1\n";
  EXPECT_THROW(ReadYAMLMapFile(base(), "list.yaml"), Error);
  std::ofstream(base_ / "empty.yaml") << "";
  EXPECT_FALSE(ReadYAMLMapFile(base(), "empty.yaml").has_value());
  // A path must consist of plain components: a parent step is refused, and so is the empty
  // component between two slashes.
  EXPECT_THROW(ReadFileNoFollow(base(), "../x"), Error);
  EXPECT_THROW(ReadFileNoFollow(base(), "a//b"), Error);
}

TEST_F(TreeFileTest, NeverFollowsLinksInsideTheTree) {
  std::ofstream(outside_ / "secret.yaml") << "secret: 1\n";
  fs::create_directory_symlink(outside_, base_ / "linkdir");
  fs::create_symlink(outside_ / "secret.yaml", base_ / "link.yaml");
  // Reading through a link fails.
  EXPECT_THROW(ReadFileNoFollow(base(), "link.yaml"), Error);
  // Here the link is a directory in the middle of the path, so checking just the last component
  // would not be enough.
  EXPECT_THROW(ReadFileNoFollow(base(), "linkdir/secret.yaml"), Error);
  EXPECT_THROW(ListDirNoFollow(base(), "linkdir"), Error);
  // Writing through a linked directory fails; writing at a link replaces the link only.
  EXPECT_THROW(WriteYAMLFile(base(), "linkdir/new.yaml", Value::Map{}), Error);
  EXPECT_FALSE(fs::exists(outside_ / "new.yaml"));
  // The link's name is taken over by a new regular file. Opening the link for writing would have
  // changed the outside file instead, which is compared below.
  WriteYAMLFile(base(), "link.yaml", Value::Map{{"k", 1}});
  EXPECT_FALSE(fs::is_symlink(base_ / "link.yaml"));
  std::ifstream in(outside_ / "secret.yaml");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "secret: 1\n");
  // Removing a tree that holds a link removes the link, not its target.
  fs::create_directories(base_ / "tree/sub");
  fs::create_directory_symlink(outside_, base_ / "tree/sub/out");
  EXPECT_TRUE(RemoveTreeNoFollow(base(), "tree"));
  EXPECT_FALSE(fs::exists(base_ / "tree"));
  EXPECT_TRUE(fs::exists(outside_ / "secret.yaml"));
  // The first removal reports true and this one false, as nothing was left to remove; an absent
  // tree is not an error.
  EXPECT_FALSE(RemoveTreeNoFollow(base(), "tree"));
  // The link itself is reported, not the directory it points to. A path with a missing parent
  // gives no value instead of an error.
  EXPECT_EQ(StatNoFollow(base(), "linkdir"), EntryType::kSymlink);
  EXPECT_FALSE(StatNoFollow(base(), "nope/deeper").has_value());
}

TEST_F(TreeFileTest, OpenDirectoriesListAndReadWithoutFollowingLinks) {
  // This directory has the name of a YAML file, so listings have to look at the entry type as well
  // as the name.
  fs::create_directories(base_ / "a/b/c/dir.yaml");
  std::ofstream(base_ / "a/b/c/2.yaml") << "two";
  std::ofstream(base_ / "a/b/c/1.yaml") << "one";
  std::ofstream(base_ / "a/b/c/notes.txt") << "x";
  std::ofstream(base_ / "a/b/c/.yaml") << "x";
  std::ofstream(outside_ / "secret.yaml") << "secret";
  fs::create_symlink(outside_ / "secret.yaml", base_ / "a/b/c/0.yaml");
  fs::create_directory_symlink(outside_, base_ / "a/link");

  std::optional<TreeDir> root = TreeDir::OpenBase(base());
  ASSERT_TRUE(root);
  // The whole path at once and step by step: the same directory.
  std::optional<TreeDir> whole = root->OpenSub("a/b/c");
  std::optional<TreeDir> a = root->OpenSub("a");
  ASSERT_TRUE(whole && a);
  std::optional<TreeDir> stepped = a->OpenSub("b/c");
  ASSERT_TRUE(stepped);
  // Runs the same checks on both handles, so a directory reached in two steps must behave like one
  // opened by its whole path.
  for (const TreeDir* d : {&*whole, &*stepped}) {
    std::vector<std::string> names;
    for (const DirEntry& e : d->List()) {
      // Marks directories with "/" and links with "@", so one comparison checks names, types and
      // order together.
      names.push_back(e.name + (e.type == EntryType::kDirectory ? "/"
                                : e.type == EntryType::kSymlink ? "@"
                                                                : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{".yaml", "0.yaml@", "1.yaml", "2.yaml", "dir.yaml/",
                                               "notes.txt"}));
    // Listing again reads the directory from its start; the same names as the path-based list.
    EXPECT_EQ(d->ListYAMLFiles(), (std::vector<std::string>{"0.yaml", "1.yaml", "2.yaml"}));
    EXPECT_EQ(d->List().size(), ListDirNoFollow(base(), "a/b/c").size());
    EXPECT_EQ(d->ReadFile("1.yaml"), "one");
    // ReadFile takes a single name within the open directory. "../c/1.yaml" would lead back to an
    // existing file and is still refused.
    for (const char* bad : {"0.yaml", "dir.yaml", "missing.yaml", "../c/1.yaml", "x/1.yaml"}) {
      SCOPED_TRACE(bad);
      EXPECT_THROW(d->ReadFile(bad), Error);
    }
    try {
      // The file holds three bytes and the limit is two, so the read must fail rather than return
      // a shortened text.
      d->ReadFile("2.yaml", 2);
      ADD_FAILURE() << "read a file larger than allowed";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument()) << e.what();
    }
  }
  // The directory opened again has a read position of its own.
  std::optional<TreeDir> again = whole->OpenSub("");
  ASSERT_TRUE(again);
  // If both handles shared one read position, the listing made by the first would leave the second
  // at the end of the directory.
  EXPECT_EQ(again->ListYAMLFiles(), whole->ListYAMLFiles());
  // A changed file is read afresh.
  std::ofstream(base_ / "a/b/c/1.yaml") << "changed";
  EXPECT_EQ(whole->ReadFile("1.yaml"), "changed");

  // Missing components give nothing; links, files and bad paths are refused.
  EXPECT_FALSE(root->OpenSub("a/missing/c").has_value());
  EXPECT_FALSE(TreeDir::OpenBase((base_ / "nothing").string()).has_value());
  // "b/../b" and "./b" lead to a real directory, yet dot components are refused by form without
  // resolving them. "b/c/1.yaml" exists but is a file.
  for (const char* rel : {"link", "link/x", "b/c/1.yaml", "..", "b/../b", "b//c", "./b"}) {
    SCOPED_TRACE(rel);
    try {
      a->OpenSub(rel);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument()) << e.what();
    }
  }
}

// Reading a listed directory's files: small and large files whole, each failure with the file.
TEST_F(TreeFileTest, ReadYAMLFilesReadsEveryListedFileOrSaysWhyNot) {
  // A directory with a YAML name, which must not appear among the files read.
  fs::create_directories(base_ / "d/sub.yaml");
  const std::string large(70 * 1024, 'x');  // beyond one read into the stack buffer
  const std::string exact(16 * 1024, 'y');  // exactly the buffer
  std::ofstream(base_ / "d/a.yaml") << "a: 1\n";
  std::ofstream(base_ / "d/b.yaml") << large;
  std::ofstream(base_ / "d/c.yaml") << exact;
  std::ofstream(base_ / "d/e.yaml");  // empty
  std::ofstream(base_ / "d/notes.txt") << "skipped";
  std::ofstream(outside_ / "secret.yaml") << "secret";
  fs::create_symlink(outside_ / "secret.yaml", base_ / "d/l.yaml");
  // Opening a pipe for reading normally waits for a writer, and none exists here, so a reader that
  // doesn't guard against that would hang the test.
  ASSERT_EQ(::mkfifo((base_ / "d/p.yaml").c_str(), 0600), 0);

  // The handle for the base is a temporary and is gone after this statement, so the opened
  // subdirectory has to work on its own.
  std::optional<TreeDir> d = TreeDir::OpenBase(base())->OpenSub("d");
  ASSERT_TRUE(d);
  std::vector<TreeDir::YAMLFile> files = d->ReadYAMLFiles();
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.yaml", "b.yaml", "c.yaml", "e.yaml", "l.yaml", "p.yaml"}));
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].text, "a: 1\n");
  EXPECT_EQ(files[1].text, large);
  EXPECT_EQ(files[2].text, exact);
  // An empty file has a text of length zero, which differs from the absent text that marks a
  // failed read.
  EXPECT_EQ(files[3].text, "");
  for (size_t i : {4, 5}) {  // a link is not followed; a pipe is not a regular file
    SCOPED_TRACE(files[i].name);
    EXPECT_FALSE(files[i].text.has_value());
    // The error names the file, because failures are returned inside the list and not thrown, so a
    // caller can log one and go on with the rest.
    EXPECT_NE(files[i].error.find(files[i].name), std::string::npos) << files[i].error;
  }
  // The size limit holds on both paths: a file within one read and a larger one.
  for (size_t limit : {size_t{3}, size_t{20 * 1024}}) {
    SCOPED_TRACE(limit);
    files = d->ReadYAMLFiles(limit);
    ASSERT_EQ(files.size(), 6u);
    EXPECT_FALSE(files[1].text.has_value());
    EXPECT_NE(files[1].error.find("larger than"), std::string::npos) << files[1].error;
    // With limit 3 even a.yaml is refused, as it has 5 bytes. With 20480 both a.yaml and the 16384
    // bytes of c.yaml fit, while b.yaml with 71680 exceeds either limit.
    EXPECT_EQ(files[0].text.has_value(), limit > 5);
    EXPECT_EQ(files[2].text.has_value(), limit > 16 * 1024);
  }
}

}  // namespace
}  // namespace dovretan::gitops
