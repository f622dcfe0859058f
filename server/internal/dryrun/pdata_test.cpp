/*
 * Checks the OTLP JSON decoders and encoders for logs, traces and metrics by feeding literal
 * documents through them and inspecting both the decoded structures and the JSON written back.
 * Input may spell the same thing in several ways while output has one form, so a round trip is
 * judged by encoding, decoding and encoding again. Logs and metrics are also read by two routes,
 * from text and from the JSON library's parsed document, and the routes must agree. Bad input has
 * to surface as Error. The tests share no state and can run in any order.
 */
#include "server/internal/dryrun/pdata.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace dovretan::dryrun::pdata {
namespace {

TEST(PdataJson, LogsRoundTripKeepsValuesOrderAndForms) {
  // The two timestamps differ in form on purpose: one is a quoted 64-bit integer, the other a
  // plain JSON number. The IDs are in upper case, and one member is unknown to the decoder, so the
  // checks on the output below can show what gets normalized or dropped.
  const char* in = R"({"resourceLogs":[{"resource":{"attributes":[
      {"key":"service.name","value":{"stringValue":"svc"}},
      {"key":"a.int","value":{"intValue":"10"}},
      {"key":"b.double","value":{"doubleValue":1.5}},
      {"key":"c.bool","value":{"boolValue":true}},
      {"key":"d.bytes","value":{"bytesValue":"AQID"}},
      {"key":"e.list","value":{"arrayValue":{"values":[{"stringValue":"x"},{"intValue":"2"}]}}},
      {"key":"f.map","value":{"kvlistValue":{"values":[{"key":"k","value":{"stringValue":"v"}}]}}},
      {"key":"g.empty","value":{}}]},
    "scopeLogs":[{"scope":{"name":"lib","version":"1"},"logRecords":[{
      "timeUnixNano":"1700000000000000000","observedTimeUnixNano":1700000000000000001,
      "severityNumber":9,"severityText":"INFO","body":{"stringValue":"hello"},
      "flags":1,"traceId":"5B8EFFF798038103D269B633813FC60C","spanId":"EEE19B7EC3C1B174",
      "eventName":"ev","unknownField":{"x":1}}]}]}]})";
  Logs logs = DecodeLogs(std::string_view(in));
  ASSERT_EQ(logs.RecordCount(), 1u);
  const auto& attrs = logs.resource_logs[0].resource.attributes;
  // The attribute with the empty value object counts too: it is kept as a key without a value, not
  // skipped.
  ASSERT_EQ(attrs.size(), 8u);
  EXPECT_EQ(attrs.items()[0].key, "service.name");
  EXPECT_EQ(attrs.items()[7].key, "g.empty");
  EXPECT_EQ(std::get<int64_t>(attrs.Find("a.int")->v), 10);
  // "AQID" is the base64 of the three bytes 1, 2 and 3; the decoded structure holds raw bytes, not
  // the text.
  EXPECT_EQ(std::get<Bytes>(attrs.Find("d.bytes")->v).data, std::string("\x01\x02\x03"));
  const LogRecord& r = logs.resource_logs[0].scope_logs[0].log_records[0];
  // This value is above 2^53, so a detour through double would lose its final digit. The exact
  // match shows that a plain number is read as an integer.
  EXPECT_EQ(r.observed_time_unix_nano, 1700000000000000001u);
  // The 32 hex digits become 16 raw bytes.
  EXPECT_EQ(r.trace_id.size(), 16u);

  Json out = Encode(logs);
  const Json& rec = out["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0];
  // 64-bit integers are written as strings whichever form they were read from, whereas the 32-bit
  // severity number stays a JSON number.
  EXPECT_EQ(rec["timeUnixNano"], "1700000000000000000");
  EXPECT_EQ(rec["observedTimeUnixNano"], "1700000000000000001");
  EXPECT_EQ(rec["severityNumber"], 9);
  EXPECT_EQ(rec["traceId"], "5b8efff798038103d269b633813fc60c");
  EXPECT_EQ(rec["spanId"], "eee19b7ec3c1b174");
  EXPECT_FALSE(rec.contains("unknownField"));
  EXPECT_FALSE(rec.contains("droppedAttributesCount"));  // defaults are left out
  const Json& oattrs = out["resourceLogs"][0]["resource"]["attributes"];
  // Indexes follow the input order: 1 is a.int, 4 is d.bytes and 7 is g.empty, so these checks
  // would also fail if the encoder reordered the attributes.
  EXPECT_EQ(oattrs[1]["value"], Json::parse(R"({"intValue":"10"})"));
  EXPECT_EQ(oattrs[4]["value"], Json::parse(R"({"bytesValue":"AQID"})"));
  EXPECT_EQ(oattrs[7]["value"], Json::object());
  // Decoding the encoding yields the same JSON again.
  EXPECT_EQ(Encode(DecodeLogs(std::string_view(out.dump()))), out);
}

// Field names in snake case and enum values given by name are accepted on input, but the encoder
// writes camelCase names and numeric enums, so this output is not the same text as the input.
TEST(PdataJson, ReadsSnakeCaseEnumNamesAndLenientForms) {
  const char* in = R"({"resource_spans":[{"scope_spans":[{"spans":[{
      "trace_id":"0102030405060708090a0b0c0d0e0f10","span_id":"0102030405060708",
      "name":"GET","kind":"SPAN_KIND_SERVER","start_time_unix_nano":"100","end_time_unix_nano":250,
      "status":{"code":"STATUS_CODE_ERROR","message":"boom"},
      "events":[{"name":"e1","time_unix_nano":"5"}],
      "links":[{"trace_id":"0102030405060708090a0b0c0d0e0f10","span_id":"0102030405060708"}]}]}]}]})";
  Traces t = DecodeTraces(std::string_view(in));
  ASSERT_EQ(t.SpanCount(), 1u);
  const Span& s = t.resource_spans[0].scope_spans[0].spans[0];
  // SPAN_KIND_SERVER and STATUS_CODE_ERROR both stand for 2 in their own enums.
  EXPECT_EQ(s.kind, 2);
  EXPECT_EQ(s.status.code, 2);
  EXPECT_EQ(s.end_time_unix_nano, 250u);
  ASSERT_EQ(s.events.size(), 1u);
  Json out = Encode(t);
  const Json& span = out["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(span["kind"], 2);
  EXPECT_EQ(span["status"]["code"], 2);
  EXPECT_EQ(span["startTimeUnixNano"], "100");
  EXPECT_EQ(span["events"][0]["timeUnixNano"], "5");
}

// One metric of each of the five data kinds goes through a single document, so the indexes 0 to 4
// below mean gauge, sum, histogram, exponential histogram and summary.
TEST(PdataJson, MetricsOfEveryKindRoundTrip) {
  const char* in = R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[
    {"name":"g","gauge":{"dataPoints":[{"asDouble":1.5,"timeUnixNano":"1","attributes":[{"key":"k","value":{"stringValue":"v"}}],
      "exemplars":[{"asInt":"3","spanId":"0102030405060708","filteredAttributes":[{"key":"x","value":{"boolValue":false}}]}]}]}},
    {"name":"s","sum":{"dataPoints":[{"asInt":"7"}],"aggregationTemporality":"AGGREGATION_TEMPORALITY_CUMULATIVE","isMonotonic":true}},
    {"name":"h","histogram":{"dataPoints":[{"count":"2","sum":0,"bucketCounts":["1","1"],"explicitBounds":[1],"min":0,"max":"Infinity"}],"aggregationTemporality":1}},
    {"name":"e","exponentialHistogram":{"dataPoints":[{"count":"3","scale":2,"zeroCount":"1","positive":{"offset":-1,"bucketCounts":["1","1"]}}],"aggregationTemporality":2}},
    {"name":"q","summary":{"dataPoints":[{"count":"4","sum":10,"quantileValues":[{"quantile":0.5,"value":2}]}]}}
  ]}]}]})";
  Metrics m = DecodeMetrics(std::string_view(in));
  ASSERT_EQ(m.MetricCount(), 5u);
  const auto& ms = m.resource_metrics[0].scope_metrics[0].metrics;
  EXPECT_EQ(ms[1].aggregation_temporality, 2);
  // JSON has no number for infinity, so it travels as the string "Infinity" and becomes a real
  // double infinity in between.
  EXPECT_EQ(ms[2].histogram_points[0].max, std::numeric_limits<double>::infinity());
  Json out = Encode(m);
  const Json& mo = out["resourceMetrics"][0]["scopeMetrics"][0]["metrics"];
  EXPECT_EQ(mo[0]["gauge"]["dataPoints"][0]["asDouble"], 1.5);
  // Integer points and exemplars are quoted like other 64-bit integers, while asDouble stays a
  // plain number.
  EXPECT_EQ(mo[0]["gauge"]["dataPoints"][0]["exemplars"][0]["asInt"], "3");
  EXPECT_EQ(mo[1]["sum"]["dataPoints"][0]["asInt"], "7");
  EXPECT_EQ(mo[1]["sum"]["isMonotonic"], true);
  EXPECT_EQ(mo[2]["histogram"]["dataPoints"][0]["sum"], 0);  // optional fields are kept at zero
  EXPECT_EQ(mo[2]["histogram"]["dataPoints"][0]["max"], "Infinity");
  EXPECT_EQ(mo[2]["histogram"]["dataPoints"][0]["bucketCounts"], Json::parse(R"(["1","1"])"));
  EXPECT_EQ(mo[3]["exponentialHistogram"]["dataPoints"][0]["positive"]["offset"], -1);
  EXPECT_EQ(mo[4]["summary"]["dataPoints"][0]["quantileValues"][0]["quantile"], 0.5);
  EXPECT_EQ(Encode(DecodeMetrics(std::string_view(out.dump()))), out);
}

TEST(PdataJson, MalformedInputIsRejected) {
  // Each entry breaks one rule: no JSON at all, an object where a list belongs, a non-digit in a
  // number, a trace ID of 4 digits instead of 32, one of the right length with non-hex letters, an
  // unknown enum name, bad base64, and an attribute key that is not a string.
  const char* cases[] = {
      "not json",
      R"({"resourceLogs":{}})",
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":"12x"}]}]}]})",
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"traceId":"abcd"}]}]}]})",
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"traceId":"zz02030405060708090a0b0c0d0e0f10"}]}]}]})",
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"severityNumber":"LOUD"}]}]}]})",
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"bytesValue":"!!"}}]}]}]})",
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":1}]}]}]}]})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    try {
      DecodeLogs(std::string_view(c));
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument());
    }
  }
}

TEST(PdataJson, BytesAcceptBothBase64AlphabetsWithOrWithoutPadding) {
  // The last character picks the alphabet: "/" and "_" are both 63, giving "?" (0x3f) as the third
  // byte, and "+" and "-" are both 62, giving ">" (0x3e). Surplus padding at the end is tolerated.
  // A lone "a" carries 6 bits, too few for a byte, and a space, a newline, a foreign character or
  // padding in the middle is refused.
  struct Row {
    const char* text;
    const char* want;  // nullptr: refused
  } rows[] = {
      {"aGk/", "hi?"},   {"aGk_", "hi?"},   {"aGk+", "hi>"},   {"aGk-", "hi>"},     {"aGk=", "hi"},
      {"aGk", "hi"},     {"aGk===", "hi"},  {"", ""},          {"aA", "h"},         {"a", nullptr},
      {"aG k", nullptr}, {"aG=k", nullptr}, {"aGk*", nullptr}, {"aGk=\n", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Dumping the text through the JSON library escapes it, so the newline row stays valid JSON
    // and is refused for its base64 rather than its syntax. The literal before it already ends in
    // a quote, hence substr(1) to drop the dumped opening quote.
    std::string doc = std::string(R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":)") +
                      R"({"bytesValue":")" + Json(row.text).dump().substr(1) + "}}]}]}]}";
    if (!row.want) {
      EXPECT_THROW(DecodeLogs(std::string_view(doc)), Error);
      continue;
    }
    Logs logs = DecodeLogs(std::string_view(doc));
    EXPECT_EQ(logs.resource_logs[0].scope_logs[0].log_records[0].body,
              Value(Bytes{std::string(row.want)}));
  }
}

// Reading the text and reading the library's parsed document of it give the same data or the
// same error, whatever the order, repetition, spelling and escaping of keys and values.
TEST(PdataJson, TextAndParsedDocumentReadTheSame) {
  // The shared prefix opens the document up to the list of log records; each case adds its records
  // and the closing brackets.
  const char* rec = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[)";
  // The library's objects are sorted by key and keep only the last value of a repeated key, so the
  // text reader must give results that do not depend on the order written. For instance
  // "timeUnixNano" sorts before "time_unix_nano", because "U" (0x55) is below "_" (0x5f). Among
  // the numbers, 18446744073709551615 is the largest unsigned 64-bit value and the next one no
  // longer fits.
  const std::string cases[] = {
      // key order decides which of two spellings or repeats wins, and which fault is reported
      std::string(rec) + R"({"time_unix_nano":"1","timeUnixNano":"2"}]}]}]})",
      std::string(rec) + R"({"timeUnixNano":"2","time_unix_nano":"1"}]}]}]})",
      std::string(rec) + R"({"flags":"bad","flags":3}]}]}]})",
      std::string(rec) + R"({"flags":3,"flags":"bad"}]}]}]})",
      std::string(rec) + R"({"timeUnixNano":"x","severityNumber":"LOUD"}]}]}]})",
      std::string(rec) + R"({"body":{"stringValue":"a","intValue":"1"}}]}]}]})",
      std::string(rec) + R"({"body":{"intValue":"1","string_value":"a","stringValue":"b"}}]}]}]})",
      // escapes, non-ASCII text, nulls, unknown members, white space
      std::string(rec) +
          R"({"body":{"stringValue":"\u00e9\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t \u0000 é"},)"
          R"("attributes":[{"key":"k\u002e1","value":{"stringValue":"x"}},null,{"key":null}],)"
          R"("unknown":{"a":[[{"b":[1,-2.5e-3,true,false,null,"s"]}]]}}]}]}]})",
      "\t {\"resourceLogs\" : [ {\"scopeLogs\" : [ ] } ] } \r\n",
      // numbers in every form the library reads
      std::string(rec) +
          R"({"timeUnixNano":1E2,"flags":4.0,"body":{"doubleValue":-0}},)"
          R"({"body":{"intValue":-9223372036854775808}},{"body":{"doubleValue":1e-320}},)"
          R"({"observedTimeUnixNano":18446744073709551615},{"timeUnixNano":18446744073709551616}]}]}]})",
      // malformed documents
      std::string(rec) + R"({"body":{"stringValue":"\ud800"}}]}]}]})",
      std::string(rec) + R"({"body":{"stringValue":"x"}},]}]}]})",
      std::string(rec) + R"({"body":{"doubleValue":1e400}}]}]}]})",
      std::string(rec) + "{\"body\":{\"stringValue\":\"\xff\"}}]}]}]}",
      std::string(rec) + "{\"body\":{\"stringValue\":\"a\tb\"}}]}]}]}",
      "\xEF\xBB\xBF{\"resourceLogs\":[]}",
      R"({"resourceLogs":[]} x)",
      R"({"resourceLogs":[01]})",
      "",
      "null",
      "[]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string from_text, from_doc;
    try {
      // Comparing encoded text rather than structures lets data and error messages share one
      // string comparison.
      from_text = EncodeText(DecodeLogs(std::string_view(text)));
    } catch (const Error& e) {
      from_text = std::string("error: ") + e.what();
    }
    // With exceptions turned off the library returns a discarded value for bad syntax. It has no
    // message of ours, so the one expected from the text reader is filled in by hand.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
      from_doc = "error: invalid JSON";
    } else {
      try {
        from_doc = EncodeText(DecodeLogs(doc));
      } catch (const Error& e) {
        from_doc = std::string("error: ") + e.what();
      }
    }
    EXPECT_EQ(from_text, from_doc);
  }
  // Escaped keys, in every kind of field list.
  const std::string metrics =
      R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"n\u0061me":"m","s\u0075m":{)"
      R"("data\u0050oints":[{"attributes":[{"k\u0065y":"a","v\u0061lue":{"int\u0056alue":"1"}}],)"
      R"("exemplars":[{"filtered\u0041ttributes":[],"as\u0049nt":"3","spanId":"0102030405060708"}],)"
      R"("as\u0044ouble":2.5}],"is\u004donotonic":true}}]}]}]})";
  EXPECT_EQ(EncodeText(DecodeMetrics(std::string_view(metrics))),
            EncodeText(DecodeMetrics(nlohmann::json::parse(metrics))));
  // The comparison above would also hold if both reads came back empty; the count rules that out.
  EXPECT_EQ(DecodeMetrics(std::string_view(metrics)).MetricCount(), 1u);

  // A repeated key counts once, with its last value; the first fault in key order is reported.
  EXPECT_EQ(DecodeLogs(std::string_view(std::string(rec) + R"({"flags":"bad","flags":3}]}]}]})"))
                .resource_logs[0]
                .scope_logs[0]
                .log_records[0]
                .flags,
            3u);
  // "severityNumber" sorts before "timeUnixNano", so its fault is the one reported although it
  // comes second in the text. The message carries the full path with list indexes.
  try {
    DecodeLogs(std::string_view(std::string(rec) +
                                R"({"timeUnixNano":"x","severityNumber":"LOUD"}]}]}]})"));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "resourceLogs[0].scopeLogs[0].logRecords[0].severityNumber: unknown enum value "
                 "\"LOUD\"");
  }
}

// The encoder writes exactly the text the JSON library dumps for the same document.
TEST(PdataJson, EncodedTextIsTheLibrarysDump) {
  Logs logs;
  // Each emplace_back returns a reference to the new element, so rec points into logs. It stays
  // valid because no further elements are added to these lists, and it is used again at the end to
  // spoil the body.
  auto& rec =
      logs.resource_logs.emplace_back().scope_logs.emplace_back().log_records.emplace_back();
  rec.body = Value(std::string("tab\t \"q\" \\ \x01 \x7f \xc3\xa9 \xe2\x80\xa8 <&>"));
  Map nested;
  nested.Put("d1", Value(0.1));
  nested.Put("d2", Value(1e300));
  nested.Put("d3", Value(-0.0));
  nested.Put("d4", Value(100.0));
  // NaN and the infinities are encoded as strings, since a JSON number cannot express them.
  nested.Put("d5", Value(std::numeric_limits<double>::quiet_NaN()));
  nested.Put("d6", Value(-std::numeric_limits<double>::infinity()));
  nested.Put("i", Value(int64_t{-42}));
  nested.Put("b", Value(Bytes{"\x00\xff"}));
  nested.Put("empty", Value());
  nested.Put("list", Value(Array{Value(true), Value(Array{}), Value(Map{})}));
  rec.attributes.Put("m", Value(std::move(nested)));
  rec.severity_number = -3;
  rec.trace_id = std::string(16, '\xab');
  std::string text = EncodeText(logs);
  // Parsing and dumping again reproduces the text only if key order, spacing, escapes and number
  // formatting all match the library's, for example 100.0 with its fraction.
  EXPECT_EQ(Json::parse(text).dump(), text);
  EXPECT_NE(text.find(R"("body":{"stringValue":"tab\t \"q\" \\ \u0001 )"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"key":"d5","value":{"doubleValue":"NaN"}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"key":"d3","value":{"doubleValue":-0.0}})"), std::string::npos) << text;

  // Text that is not UTF-8 cannot be encoded.
  rec.body = Value(std::string("\xff"));
  try {
    EncodeText(logs);
    ADD_FAILURE() << "encoded";
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsInvalidArgument());
    EXPECT_STREQ(e.what(), "string field contains invalid UTF-8");
  }
}

TEST(PdataJson, EmptyDataEncodesToEmptyObject) {
  EXPECT_EQ(Encode(Logs{}), Json::object());
  EXPECT_EQ(Encode(DecodeTraces(std::string_view("{}"))), Json::object());
  // A null list reads as an absent one.
  EXPECT_EQ(Encode(DecodeMetrics(std::string_view(R"({"resourceMetrics":null})"))), Json::object());
}

}  // namespace
}  // namespace dovretan::dryrun::pdata

namespace dovretan::dryrun::pdata {
namespace {

TEST(PdataJson, DeeplyNestedValuesAreRefused) {
  std::string deep;
  // Each pass opens two objects and an array, so 3000 passes put 9000 levels around the innermost
  // empty value. The syntax is balanced, which leaves the depth as the reason for refusal.
  for (int i = 0; i < 3000; ++i) deep += R"({"arrayValue":{"values":[)";
  deep += "{}";
  for (int i = 0; i < 3000; ++i) deep += "]}}";
  std::string doc = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":)" + deep + "}]}]}]}";
  EXPECT_THROW(DecodeLogs(std::string_view(doc)), Error);
}

}  // namespace
}  // namespace dovretan::dryrun::pdata
