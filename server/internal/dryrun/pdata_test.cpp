#include "server/internal/dryrun/pdata.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace dovretan::dryrun::pdata {
namespace {

TEST(PdataJson, LogsRoundTripKeepsValuesOrderAndForms) {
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
  ASSERT_EQ(attrs.size(), 8u);
  EXPECT_EQ(attrs.items()[0].key, "service.name");
  EXPECT_EQ(attrs.items()[7].key, "g.empty");
  EXPECT_EQ(std::get<int64_t>(attrs.Find("a.int")->v), 10);
  EXPECT_EQ(std::get<Bytes>(attrs.Find("d.bytes")->v).data, std::string("\x01\x02\x03"));
  const LogRecord& r = logs.resource_logs[0].scope_logs[0].log_records[0];
  EXPECT_EQ(r.observed_time_unix_nano, 1700000000000000001u);
  EXPECT_EQ(r.trace_id.size(), 16u);

  Json out = Encode(logs);
  const Json& rec = out["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0];
  EXPECT_EQ(rec["timeUnixNano"], "1700000000000000000");
  EXPECT_EQ(rec["observedTimeUnixNano"], "1700000000000000001");
  EXPECT_EQ(rec["severityNumber"], 9);
  EXPECT_EQ(rec["traceId"], "5b8efff798038103d269b633813fc60c");
  EXPECT_EQ(rec["spanId"], "eee19b7ec3c1b174");
  EXPECT_FALSE(rec.contains("unknownField"));
  EXPECT_FALSE(rec.contains("droppedAttributesCount"));  // defaults are left out
  const Json& oattrs = out["resourceLogs"][0]["resource"]["attributes"];
  EXPECT_EQ(oattrs[1]["value"], Json::parse(R"({"intValue":"10"})"));
  EXPECT_EQ(oattrs[4]["value"], Json::parse(R"({"bytesValue":"AQID"})"));
  EXPECT_EQ(oattrs[7]["value"], Json::object());
  // Decoding the encoding yields the same JSON again.
  EXPECT_EQ(Encode(DecodeLogs(std::string_view(out.dump()))), out);
}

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
  EXPECT_EQ(ms[2].histogram_points[0].max, std::numeric_limits<double>::infinity());
  Json out = Encode(m);
  const Json& mo = out["resourceMetrics"][0]["scopeMetrics"][0]["metrics"];
  EXPECT_EQ(mo[0]["gauge"]["dataPoints"][0]["asDouble"], 1.5);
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
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument());
    }
  }
}

TEST(PdataJson, BytesAcceptBothBase64AlphabetsWithOrWithoutPadding) {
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

TEST(PdataJson, EmptyDataEncodesToEmptyObject) {
  EXPECT_EQ(Encode(Logs{}), Json::object());
  EXPECT_EQ(Encode(DecodeTraces(std::string_view("{}"))), Json::object());
  EXPECT_EQ(Encode(DecodeMetrics(std::string_view(R"({"resourceMetrics":null})"))), Json::object());
}

}  // namespace
}  // namespace dovretan::dryrun::pdata

namespace dovretan::dryrun::pdata {
namespace {

TEST(PdataJson, DeeplyNestedValuesAreRefused) {
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += R"({"arrayValue":{"values":[)";
  deep += "{}";
  for (int i = 0; i < 3000; ++i) deep += "]}}";
  std::string doc = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":)" + deep + "}]}]}]}";
  EXPECT_THROW(DecodeLogs(std::string_view(doc)), Error);
}

}  // namespace
}  // namespace dovretan::dryrun::pdata
