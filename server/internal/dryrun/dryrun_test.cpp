/*
 * Tests whole chains through Run on small log, metric and trace samples, and checks the per-step
 * outcomes, the final data and the JSON answer. Step builds a chain entry, Out parses a snapshot
 * for comparison and CountLogs counts the records left in it. The expected counts follow from the
 * severities, bodies, codes and durations in the three sample constants, so a change there shifts
 * results in many tests. The last tests run the processor catalog's default configurations and
 * call the step functions directly, without Run.
 */
#include "server/internal/dryrun/dryrun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace dovretan::dryrun {
namespace {

using nlohmann::json;

// Leaves index and order at 0; tests that look at them set them afterwards. The default
// configuration is an empty object, with which the filter and transform steps change nothing.
ProcessorSpec Step(std::string slug, json config = json::object(), bool enabled = true) {
  ProcessorSpec s;
  s.templateSlug = std::move(slug);
  s.config = std::move(config);
  s.enabled = enabled;
  return s;
}

// Three records with severities 9, 17 and 5, in that order. "severity_number < 9" therefore
// removes only the last, and "< 17" the first and last. Only the middle record has attributes, and
// the bodies are 15, 14 and 10 characters long, which decides where a Substring runs past the end.
const char* kLogsSample = R"j({"resourceLogs":[{"resource":{"attributes":[
    {"key":"service.name","value":{"stringValue":"checkout"}}]},
  "scopeLogs":[{"scope":{"name":"app"},"logRecords":[
    {"timeUnixNano":"1700000000000000000","severityNumber":9,"severityText":"INFO","body":{"stringValue":"GET /health 200"}},
    {"timeUnixNano":"1700000000000000001","severityNumber":17,"severityText":"ERROR","body":{"stringValue":"payment failed"},
     "attributes":[{"key":"http.url","value":{"stringValue":"/pay"}}]},
    {"timeUnixNano":"1700000000000000002","severityNumber":5,"severityText":"DEBUG","body":{"stringValue":"GET /ready"}}
  ]}]}]})j";

// Three metrics: a sum with one point of code 200 and one of code 500, a gauge whose point has no
// attributes, and a histogram whose only point has code 500. A condition on code 500 thus thins
// out the first, spares the second and empties the third.
const char* kMetricsSample = R"j({"resourceMetrics":[{"resource":{"attributes":[
    {"key":"service.name","value":{"stringValue":"checkout"}}]},
  "scopeMetrics":[{"scope":{"name":"meter"},"metrics":[
    {"name":"http.requests","sum":{"aggregationTemporality":2,"isMonotonic":true,"dataPoints":[
      {"asInt":"5","timeUnixNano":"1","attributes":[{"key":"http.url","value":{"stringValue":"/a"}},{"key":"code","value":{"intValue":"200"}}]},
      {"asInt":"2","timeUnixNano":"1","attributes":[{"key":"http.url","value":{"stringValue":"/b"}},{"key":"code","value":{"intValue":"500"}}]}]}},
    {"name":"otelcol_exporter_sent","gauge":{"dataPoints":[{"asDouble":1.5,"timeUnixNano":"1"}]}},
    {"name":"latency","histogram":{"aggregationTemporality":2,"dataPoints":[
      {"count":"2","sum":3,"bucketCounts":["1","1"],"explicitBounds":[1],"attributes":[{"key":"code","value":{"intValue":"500"}}]}]}}
  ]}]}]})j";

// Two spans in one scope: "fast" lasts 50,000,000 ns and has status code 2, "slow" lasts
// 500,000,000 ns, has no status and carries the only event. Duration filters at 100,000,000 ns
// separate them.
const char* kTracesSample = R"j({"resourceSpans":[{"resource":{"attributes":[
    {"key":"service.name","value":{"stringValue":"checkout"}}]},
  "scopeSpans":[{"scope":{"name":"tracer"},"spans":[
    {"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060708","name":"fast",
     "kind":2,"startTimeUnixNano":"1000000000","endTimeUnixNano":"1050000000","status":{"code":2}},
    {"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060709","name":"slow",
     "kind":3,"startTimeUnixNano":"1000000000","endTimeUnixNano":"1500000000",
     "events":[{"name":"exception","timeUnixNano":"1100000000"}]}
  ]}]}]})j";

// Returns the sample as decoded JSON, not as text. A signal other than logs and metrics gets the
// trace sample.
json Sample(std::string_view signal) {
  if (signal == kSignalLogs) return json::parse(kLogsSample);
  if (signal == kSignalMetrics) return json::parse(kMetricsSample);
  return json::parse(kTracesSample);
}

// A null snapshot becomes JSON null, so a missing snapshot and an empty object stay
// distinguishable in comparisons.
Json Out(const Snapshot& s) { return s ? Json::parse(*s) : Json(nullptr); }

// Missing arrays count as empty. JSON null from Out holds no "resourceLogs" either, so a step
// without `after` counts 0 instead of failing the test.
size_t CountLogs(const Json& j) {
  size_t n = 0;
  if (!j.contains("resourceLogs")) return 0;
  for (const auto& rl : j["resourceLogs"])
    for (const auto& sl : rl.value("scopeLogs", Json::array()))
      n += sl.value("logRecords", Json::array()).size();
  return n;
}

TEST(DryRun, RawTextHealthCheckIsDroppedAndLaterStepsSkipped) {
  std::vector<ProcessorSpec> steps = {
      Step(
          "custom-filter",
          json::parse(
              R"j({"error_mode":"ignore","logs":{"log_record":["IsMatch(body, \".*/health.*\")"]}})j")),
      Step(
          "custom-transform",
          json::parse(
              R"j({"log_statements":[{"context":"log","statements":["set(attributes[\"x\"], 1)"]}]})j")),
      Step("batch"),
  };
  // The raw text becomes one record whose body matches the filter. With that record gone nothing
  // is left, so the filter step reports a drop and the two steps behind it must not run.
  Result r =
      dryrun::Run(Context::Background(), steps, kSignalLogs, kFormatRawText, json("GET /health"));
  ASSERT_EQ(r.steps.size(), 3u);
  const StepResult& f = r.steps[0];
  EXPECT_TRUE(f.supported);
  EXPECT_TRUE(f.dropped);
  EXPECT_EQ(f.after, nullptr);
  EXPECT_TRUE(f.errors.empty());
  EXPECT_EQ(
      Out(f.before)["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["body"]["stringValue"],
      "GET /health");
  // Run looks at the earlier drop before anything else. Even "batch", which would otherwise count
  // as a supported pass-through, therefore shows supported false and the dropped reason.
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const StepResult& s = r.steps[i];
    EXPECT_FALSE(s.supported);
    EXPECT_EQ(s.skipReason, kSkipPreviousStepDropped);
    EXPECT_EQ(s.after, nullptr);
    EXPECT_EQ(s.durationMs, 0);
    EXPECT_EQ(Out(s.before), Json::object());  // no resource entries left
    EXPECT_EQ(s.index, int(i));
  }
  EXPECT_EQ(r.final, nullptr);
  Json j = ToJson(r);
  // A null snapshot must leave the key out entirely rather than write it as null.
  EXPECT_FALSE(j.contains("final"));
  EXPECT_FALSE(j["steps"][0].contains("after"));
  EXPECT_EQ(j["steps"][1]["skipReason"], "previous_step_dropped");
}

TEST(DryRun, TransformSetsAttributeVisibleInAfter) {
  // Three spellings of the same change, which must all end in the same attribute on each record.
  const char* configs[] = {
      R"j({"error_mode":"ignore","log_statements":[{"context":"log","statements":["set(attributes[\"env\"], \"prod\")"]}]})j",
      R"j({"log_statements":["set(log.attributes[\"env\"], \"prod\")"]})j",  // plain statement,
                                                                             // inferred context
      R"j({"log_statements":["set(attributes[\"env\"], \"prod\")"]})j",  // plain statement, record
                                                                         // context
  };
  for (const char* cfg : configs) {
    SCOPED_TRACE(cfg);
    Result r = dryrun::Run(Context::Background(), {Step("custom-transform", json::parse(cfg))},
                           kSignalLogs, kFormatOTLPJSON, json(kLogsSample));
    ASSERT_EQ(r.steps.size(), 1u);
    const StepResult& s = r.steps[0];
    EXPECT_TRUE(s.errors.empty()) << s.errors[0];
    EXPECT_FALSE(s.dropped);
    ASSERT_NE(s.after, nullptr);
    const Json after = Out(s.after);
    for (const auto& rec : after["resourceLogs"][0]["scopeLogs"][0]["logRecords"]) {
      const Json& attrs = rec["attributes"];
      // The new attribute is looked up at the back because the middle record already has
      // "http.url"; on the other two records "env" is the only one.
      EXPECT_EQ(attrs.back(), Json::parse(R"j({"key":"env","value":{"stringValue":"prod"}})j"));
    }
    // The first record has no attributes in the sample. Finding none in `before` shows that the
    // snapshot was taken ahead of the change and is not touched by it, although the step works on
    // the data in place.
    EXPECT_FALSE(
        Out(s.before)["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0].contains("attributes"));
    EXPECT_EQ(Out(r.final), Out(s.after));
  }
}

TEST(DryRun, TransformConfigFailures) {
  struct Case {
    const char* config;
    const char* prefix;
  };
  // The first four are refused while the configuration is read: a misspelled key, an unknown key
  // in a group, an unknown error mode, and a text where a list belongs. The next three fail
  // validation, the metric one even though the run is on logs. The last parses but fails while
  // running, as the first body has 15 characters and the statement asks for 100.
  const Case cases[] = {
      {R"j({"error_mode":"ignore","log_statement":[]})j", "unmarshal config: "},
      {R"j({"log_statements":[{"context":"log","statements":[],"bogus":1}]})j",
       "unmarshal config: "},
      {R"j({"error_mode":"sometimes"})j", "unmarshal config: "},
      {R"j({"log_statements":"set(attributes[\"a\"], 1)"})j", "unmarshal config: "},
      {R"j({"log_statements":[{"context":"span","statements":["set(attributes[\"a\"], 1)"]}]})j",
       "validate config: "},
      {R"j({"log_statements":[{"context":"log","statements":["set(attributes[\"a\"], Nope())"]}]})j",
       "validate config: "},
      {R"j({"metric_statements":[{"context":"metric","statements":["bogus(name)"]}]})j",
       "validate config: "},
      {R"j({"error_mode":"propagate","log_statements":[{"context":"log","statements":["set(attributes[\"n\"], Substring(body, 0, 100))"]}]})j",
       "consume: failed to execute statement: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Result r = dryrun::Run(Context::Background(),
                           {Step("transform", json::parse(c.config)), Step("batch")}, kSignalLogs,
                           kFormatOTLPJSON, json(kLogsSample));
    const StepResult& s = r.steps[0];
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_TRUE(s.errors[0].starts_with(c.prefix)) << s.errors[0];
    // A failed step shows `before` again as `after`. The "batch" step's `before` below comes from
    // a fresh encoding, so it shows that the data itself is unchanged too.
    EXPECT_EQ(Out(s.after), Out(s.before));
    EXPECT_FALSE(s.dropped);
    EXPECT_EQ(Out(r.steps[1].before), Out(s.before));  // the chain goes on with the same data
    // A failure is not a drop: the chain goes on and the final data is still reported.
    EXPECT_NE(r.final, nullptr);
  }
  // The same failing statement in "ignore" mode is passed over.
  Result r = dryrun::Run(
      Context::Background(),
      {Step("transform",
            json::parse(R"j({"error_mode":"ignore","log_statements":[{"context":"log","statements":[
                   "set(attributes[\"n\"], Substring(body, 0, 100))", "set(attributes[\"after\"], true)"]}]})j"))},
      kSignalLogs, kFormatOTLPJSON, json(kLogsSample));
  EXPECT_TRUE(r.steps[0].errors.empty());
  // "after" comes first in the list, so the failed statement left no "n" attribute on this record
  // and the statement behind it still ran.
  EXPECT_EQ(
      Out(r.final)["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["attributes"][0]["key"],
      "after");
}

TEST(DryRun, StepOutcomesBySlug) {
  std::vector<ProcessorSpec> steps = {
      Step("batch"),
      Step("memory_limiter", json::parse(R"j({"limit_mib":512})j")),
      Step("k8s-enrichment"),
      Step("no-such-processor", json::object(), /*enabled=*/false),
      Step("custom-filter", json::object(), /*enabled=*/false),
      Step("custom-transform"),  // empty configuration: unchanged
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // Every spec carries 42 to show that results are numbered by position, 0 to 5, and not by this
    // field. The order values 0, 10, 20 and so on must come back as given.
    steps[i].index = 42;
    steps[i].order = int(i) * 10;
  }
  Result r = dryrun::Run(Context::Background(), steps, kSignalTraces, kFormatOTLPJSON,
                         json(kTracesSample));
  ASSERT_EQ(r.steps.size(), steps.size());
  struct Want {
    bool supported;
    std::string_view reason;
  };
  // The fourth row is an unknown slug that is disabled. It counts as supported because Run tests
  // the enabled flag before it looks the slug up; the third row, unknown but enabled, does not.
  // The last row is the only step whose function is called, so it has no skip reason.
  const Want want[] = {{true, kSkipPassthrough},  {true, kSkipPassthrough},
                       {false, kSkipUnsupported}, {true, kSkipDisabled},
                       {true, kSkipDisabled},     {true, ""}};
  // Decoded and encoded again, so the comparison uses the encoder's own form of the sample rather
  // than the spelling of the constant above.
  Json sample = pdata::Encode(pdata::DecodeTraces(std::string_view(kTracesSample)));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const StepResult& s = r.steps[i];
    EXPECT_EQ(s.index, int(i));
    EXPECT_EQ(s.order, int(i) * 10);
    EXPECT_EQ(s.supported, want[i].supported);
    EXPECT_EQ(s.skipReason, want[i].reason);
    EXPECT_EQ(Out(s.before), sample);
    EXPECT_EQ(Out(s.after), sample);
    EXPECT_FALSE(s.dropped);
    EXPECT_TRUE(s.errors.empty());
    // Skipped steps leave the duration at its default of 0. The step that runs is left out because
    // its time is not fixed.
    if (!want[i].reason.empty()) {
      EXPECT_EQ(s.durationMs, 0);
    }
  }
  EXPECT_EQ(Out(r.final), sample);

  Json j = ToJson(r.steps[0]);
  std::vector<std::string> keys;
  // The document type keeps insertion order, so this checks the order of the keys as well as their
  // names. "errors" is absent because the step has none.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"index", "templateSlug", "order", "supported", "skipReason",
                                      "before", "after", "dropped", "durationMs"}));
}

TEST(DryRun, WholeRunFailures) {
  // 100 steps is the largest chain accepted; 101 is the smallest refused.
  std::vector<ProcessorSpec> hundred(100, Step("batch"));
  EXPECT_EQ(dryrun::Run(Context::Background(), hundred, kSignalLogs, kFormatRawText, json("x"))
                .steps.size(),
            100u);
  std::vector<ProcessorSpec> too_many(101, Step("batch"));
  try {
    // The sample is malformed as well. Getting the chain error shows that the length is checked
    // before the sample is converted.
    dryrun::Run(Context::Background(), too_many, kSignalLogs, kFormatOTLPJSON,
                json("not even json"));
    ADD_FAILURE() << "101 steps accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(IsChainTooLong(e));
    EXPECT_EQ(std::string(e.what()), "dryrun: chain exceeds executor cap");
  }
  struct Case {
    std::string_view signal, format;
    json sample;
    const char* cause;
  };
  // A null cause means that the text comes from further down, from parsing or decoding, so only
  // the malformed-sample prefix is checked. The other rows fix the full wording, including the
  // quotes around refused names.
  const Case cases[] = {
      {kSignalMetrics, kFormatRawText, json("x"),
       "raw-text format only valid with signalType=logs (got \"metrics\")"},
      {kSignalLogs, kFormatRawText, json::object(),
       "raw-text format requires Data to be a string (got object)"},
      {kSignalLogs, kFormatOTLPJSON, json(nullptr), "sample data is empty"},
      {kSignalLogs, kFormatOTLPJSON, json("{not json"), nullptr},
      {kSignalLogs, kFormatOTLPJSON, json::parse(R"j({"resourceLogs":[{"scopeLogs":7}]})j"),
       nullptr},
      {"profiles", kFormatOTLPJSON, json::object(), "unknown signalType \"profiles\""},
      {kSignalLogs, "protobuf", json("x"), "unknown sample format \"protobuf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample.dump());
    try {
      // The chain is empty, so the error can only come from converting the sample, which happens
      // even when there are no steps to run.
      dryrun::Run(Context::Background(), {}, c.signal, c.format, c.sample);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(IsSampleMalformed(e)) << e.what();
      // Both whole-run failures carry the same error code, so the two predicates must be told
      // apart by the text alone.
      EXPECT_FALSE(IsChainTooLong(e));
      if (c.cause) {
        EXPECT_EQ(std::string(e.what()),
                  "dryrun: sample event is malformed: " + std::string(c.cause));
      }
    }
  }
}

TEST(DryRun, SampleForms) {
  // Two lines become one record.
  Result raw = dryrun::Run(Context::Background(), {}, kSignalLogs, kFormatRawText,
                           json("line one\nline two"));
  EXPECT_TRUE(raw.steps.empty());
  // The resource and scope appear as empty objects, and the line break stays inside the one body.
  // With no steps, the final data is simply the converted sample.
  EXPECT_EQ(
      Out(raw.final),
      Json::parse(
          R"j({"resourceLogs":[{"resource":{},"scopeLogs":[{"scope":{},"logRecords":[{"body":{"stringValue":"line one\nline two"}}]}]}]})j"));
  // Text, binary and decoded objects give the same data; the empty chain's final is the sample.
  Json want = pdata::Encode(pdata::DecodeLogs(std::string_view(kLogsSample)));
  std::string text = kLogsSample;
  // The text and binary forms are parsed from their bytes, the third is handed over already
  // decoded. All three must meet in the same document.
  for (const json& sample :
       {json(text), json::binary(std::vector<uint8_t>(text.begin(), text.end())),
        json::parse(text)}) {
    EXPECT_EQ(
        Out(dryrun::Run(Context::Background(), {}, kSignalLogs, kFormatOTLPJSON, sample).final),
        want);
  }
}

TEST(DryRun, FilterConditionsAndErrorModes) {
  // The "batch" step behind the filter changes nothing. Its `before` shows what the filter really
  // left in the data, also when the filter failed.
  auto run_logs = [](const char* config) {
    return dryrun::Run(Context::Background(), {Step("filter", json::parse(config)), Step("batch")},
                       kSignalLogs, kFormatOTLPJSON, json(kLogsSample));
  };
  // No conditions for the signal: unchanged, also for a sample without records.
  for (const char* cfg :
       {R"j({})j", R"j({"traces":{"span":["true"]}})j", R"j({"logs":{"log_record":"x"}})j",
        R"j({"logs":{"log_record":[1, ""]}})j"}) {
    // None of the four gives the logs a usable condition: an empty configuration, conditions for
    // another signal, a text where a list belongs, and a list without a non-empty text. All three
    // records must stay.
    Result r = run_logs(cfg);
    EXPECT_FALSE(r.steps[0].dropped) << cfg;
    EXPECT_EQ(CountLogs(Out(r.steps[0].after)), 3u) << cfg;
  }
  Result empty = dryrun::Run(Context::Background(), {Step("filter", json::object())}, kSignalLogs,
                             kFormatOTLPJSON, json("{}"));
  // Having no records at the end is not enough for a drop: this sample starts without any and the
  // filter has no conditions.
  EXPECT_FALSE(empty.steps[0].dropped);
  // Mixed lists keep their non-empty texts; the first true condition removes the record.
  Result mixed = run_logs(R"j({"logs":{"log_record":[1, "", "severity_number < 9"]}})j");
  // The number and the empty text are passed over. The remaining condition removes only the record
  // of severity 5, which leaves 2 of 3.
  EXPECT_EQ(CountLogs(Out(mixed.steps[0].after)), 2u);
  // A condition that cannot be parsed fails the step and leaves the data.
  Result bad = run_logs(R"j({"logs":{"log_record":["severity_number <"]}})j");
  ASSERT_EQ(bad.steps[0].errors.size(), 1u);
  EXPECT_TRUE(bad.steps[0].errors[0].starts_with("parse log conditions: "))
      << bad.steps[0].errors[0];
  // Read from the next step's `before` because a failed step's own `after` merely repeats its
  // `before`.
  EXPECT_EQ(CountLogs(Out(bad.steps[1].before)), 3u);
  // A first condition that fails to evaluate: "ignore" goes on to the true second condition,
  // "propagate" keeps the record.
  const char* two = R"j(["Substring(body, 0, 12) == \"payment fail\"", "severity_number >= 17"])j";
  Result ignore = run_logs(
      (std::string(R"j({"error_mode":"ignore","logs":{"log_record":)j") + two + "}}").c_str());
  Result silent = run_logs(
      (std::string(R"j({"error_mode":"silent","logs":{"log_record":)j") + two + "}}").c_str());
  Result propagate = run_logs(
      (std::string(R"j({"error_mode":"propagate","logs":{"log_record":)j") + two + "}}").c_str());
  // Record 0 ("GET /health 200", 15 chars) evaluates fine and is kept; record 1 matches the first
  // condition; record 2 ("GET /ready", 10 chars) fails the first condition.
  EXPECT_EQ(CountLogs(Out(ignore.steps[0].after)), 2u);
  EXPECT_EQ(CountLogs(Out(silent.steps[0].after)), 2u);
  EXPECT_EQ(CountLogs(Out(propagate.steps[0].after)), 2u);
  // Above, the second condition is false for the short record of severity 5, so it stays under all
  // three modes and the counts agree at 2. Here the second condition is true for it, so the modes
  // must differ: 2 records left against 3.
  const char* second_true = R"j(["Substring(body, 0, 12) == \"nothing\"", "severity_number < 9"])j";
  // No error_mode is given here, so this also covers the default, which behaves like "ignore".
  Result ignore2 =
      run_logs((std::string(R"j({"logs":{"log_record":)j") + second_true + "}}").c_str());
  Result propagate2 = run_logs(
      (std::string(R"j({"error_mode":"propagate","logs":{"log_record":)j") + second_true + "}}")
          .c_str());
  // The DEBUG record (short body) fails the first condition: "ignore" removes it by the second,
  // "propagate" keeps it.
  EXPECT_EQ(CountLogs(Out(ignore2.steps[0].after)), 2u);
  EXPECT_EQ(CountLogs(Out(propagate2.steps[0].after)), 3u);
  EXPECT_TRUE(propagate2.steps[0].errors.empty());  // evaluation failures are not reported
}

TEST(DryRun, MetricAndDataPointFilters) {
  auto run = [](const char* config) {
    return dryrun::Run(Context::Background(), {Step("otel-filter", json::parse(config))},
                       kSignalMetrics, kFormatOTLPJSON, json(kMetricsSample));
  };
  // Gives an empty list when the step has no `after` or no resource entries are left, so a dropped
  // sample compares as no names.
  auto names = [](const Result& r) {
    std::vector<std::string> out;
    Json data = r.steps[0].after ? Out(r.steps[0].after) : Json::object();
    if (!data.contains("resourceMetrics")) return out;
    for (const auto& m : data["resourceMetrics"][0]["scopeMetrics"][0]["metrics"])
      out.push_back(m["name"]);
    return out;
  };
  Result metric = run(R"j({"metrics":{"metric":["IsMatch(name, \"otelcol_.*\")"]}})j");
  EXPECT_EQ(names(metric), (std::vector<std::string>{"http.requests", "latency"}));

  // Points with code 500 go; "latency" had only such points and goes with them.
  Result dp = run(R"j({"metrics":{"datapoint":["attributes[\"code\"] == 500"]}})j");
  // The gauge's point has no "code" attribute, so the comparison with 500 is false and the metric
  // stays.
  EXPECT_EQ(names(dp), (std::vector<std::string>{"http.requests", "otelcol_exporter_sent"}));
  const Json points = Out(dp.steps[0].after)["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0]
                                            ["sum"]["dataPoints"];
  ASSERT_EQ(points.size(), 1u);
  // The value 5 belongs to the point with code 200, which shows that the right one of the two was
  // kept. Integer values are written as text in OTLP/JSON.
  EXPECT_EQ(points[0]["asInt"], "5");
  EXPECT_FALSE(dp.steps[0].dropped);

  // The condition reads the enclosing metric's name from the data point context and is true for
  // each point in the sample. Every metric loses its points and goes, so the step counts as a
  // drop.
  Result all = run(R"j({"metrics":{"datapoint":["metric.name != \"\""]}})j");
  EXPECT_TRUE(all.steps[0].dropped);
  EXPECT_EQ(all.final, nullptr);

  Result bad = run(R"j({"metrics":{"datapoint":["value_int =="]}})j");
  ASSERT_EQ(bad.steps[0].errors.size(), 1u);
  EXPECT_TRUE(bad.steps[0].errors[0].starts_with("parse datapoint conditions: "));
}

TEST(DryRun, TraceFiltersAndTransforms) {
  // The filter removes "fast", as 50,000,000 is below 100,000,000, and keeps "slow". The transform
  // then works on what is left, in the span, span event and resource contexts, one group after
  // another.
  Result r = dryrun::Run(
      Context::Background(),
      {Step(
           "filter",
           json::parse(
               R"j({"traces":{"span":["end_time_unix_nano - start_time_unix_nano < 100000000"]}})j")),
       Step("transform", json::parse(R"j({"trace_statements":[
                      {"context":"span","statements":["set(attributes[\"kind\"], kind.string)"]},
                      {"context":"spanevent","statements":["set(attributes[\"span\"], span.name)"]},
                      {"context":"resource","conditions":["attributes[\"service.name\"] == \"checkout\""],
                       "statements":["set(attributes[\"team\"], \"payments\")"]}]})j"))},
      kSignalTraces, kFormatOTLPJSON, json(kTracesSample));
  ASSERT_TRUE(r.steps[1].errors.empty()) << r.steps[1].errors[0];
  Json out = Out(r.final);
  const Json& spans = out["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "slow");
  // Kind 3 reads as "Client" through kind.string. Index 0 is right because the span had no
  // attributes before.
  EXPECT_EQ(spans[0]["attributes"][0]["value"]["stringValue"], "Client");
  // The event took this value from the span that contains it.
  EXPECT_EQ(spans[0]["events"][0]["attributes"][0]["value"]["stringValue"], "slow");
  // "team" sits at index 1 behind the existing "service.name". It is set only because the group's
  // condition on that name holds.
  EXPECT_EQ(out["resourceSpans"][0]["resource"]["attributes"][1]["value"]["stringValue"],
            "payments");
}

TEST(DryRun, SpanEventStatementsSeeTheEventIndex) {
  // The two events of the first span have equal names, so only the index can tell them apart. The
  // second span is there to show that counting starts again at 0 for each span.
  Result r = dryrun::Run(
      Context::Background(),
      {Step("transform", json::parse(R"j({"trace_statements":[{"context":"spanevent","statements":[
          "set(name, Concat([name, String(event_index)], \"#\"))"]}]})j"))},
      kSignalTraces, kFormatOTLPJSON, json(R"j({"resourceSpans":[{"scopeSpans":[{"spans":[
        {"name":"a","events":[{"name":"retry"},{"name":"retry"}]},
        {"name":"b","events":[{"name":"exception"}]}]}]}]})j"));
  ASSERT_TRUE(r.steps[0].errors.empty()) << r.steps[0].errors[0];
  Json out = Out(r.final);
  const Json& spans = out["resourceSpans"][0]["scopeSpans"][0]["spans"];
  EXPECT_EQ(spans[0]["events"][0]["name"], "retry#0");
  EXPECT_EQ(spans[0]["events"][1]["name"], "retry#1");
  EXPECT_EQ(spans[1]["events"][0]["name"], "exception#0");
}

TEST(DryRun, PathologicalPatternFinishes) {
  // With a backtracking matcher the nested repetition takes time that explodes with the length of
  // the run of "a", because the final "!" rules out a match only at the very end. The second
  // pattern needs a "c" that the body does not have.
  std::string body(50000, 'a');
  body += "!";
  Result r = dryrun::Run(
      Context::Background(),
      {Step(
          "custom-filter",
          json::parse(
              R"j({"logs":{"log_record":["IsMatch(body, \"^(a+)+$\")", "IsMatch(body, \"(a|aa)*c\")"]}})j"))},
      kSignalLogs, kFormatRawText, json(body));
  // No errors means that both patterns finished within the default budget of 2 seconds. A match
  // would have removed the only record and shown up as a drop.
  EXPECT_TRUE(r.steps[0].errors.empty());
  EXPECT_FALSE(r.steps[0].dropped);
}

TEST(DryRun, StepOverBudgetReportsBudgetMessage) {
  // A caller whose deadline has already passed bounds every step.
  CancelSource caller(Context::Background().WithTimeout(std::chrono::nanoseconds(0)));
  std::vector<ProcessorSpec> steps = {
      Step(
          "custom-transform",
          json::parse(
              R"j({"log_statements":[{"context":"log","statements":["set(attributes[\"a\"], 1)"]}]})j")),
      Step("custom-filter", json::parse(R"j({"logs":{"log_record":["true"]}})j")),
  };
  Result r = dryrun::Run(caller.context(), steps, kSignalLogs, kFormatOTLPJSON, json(kLogsSample));
  for (const auto& s : r.steps) {
    ASSERT_EQ(s.errors.size(), 1u);
    // The message names the step budget of 2s although the caller's deadline ended the step. Run
    // treats an expired caller deadline like its own and makes an exception only for cancellation.
    EXPECT_EQ(s.errors[0], "step exceeded 2s budget");
    EXPECT_EQ(Out(s.after), Out(s.before));
    // The second step's condition is true for every record, so it would have dropped the sample
    // had it finished. Its error also shows that the first step's failure did not stop the chain.
    EXPECT_FALSE(s.dropped);
  }
  // A configured budget names itself.
  RunOptions opts;
  opts.step_budget = std::chrono::nanoseconds(1);
  // The caller sets no deadline here, so the error can only come from the step's own budget of 1
  // ns.
  Result r2 = dryrun::Run(Context::Background(), steps, kSignalLogs, kFormatOTLPJSON,
                          json(kLogsSample), opts);
  EXPECT_EQ(r2.steps[0].errors, std::vector<std::string>{"step exceeded 1ns budget"});
}

// Data that cannot be encoded (text that is not UTF-8) leaves `before` null and is reported by
// the steps that run; the run goes on.
TEST(DryRun, DataThatCannotBeEncodedIsReportedPerStep) {
  // The first step puts the lone byte 0xFF in each body, which is not valid UTF-8. "batch" then
  // passes along data that cannot be shown, and the third step overwrites the bodies with valid
  // text, so encoding works again.
  std::vector<ProcessorSpec> steps = {
      Step("custom-transform", json::parse(R"j({"log_statements":["set(log.body, \"\\xff\")"]})j")),
      Step("batch"),
      Step("custom-transform", json::parse(R"j({"log_statements":["set(log.body, \"ok\")"]})j")),
  };
  Result r =
      dryrun::Run(Context::Background(), steps, kSignalLogs, kFormatOTLPJSON, json(kLogsSample));
  ASSERT_EQ(r.steps.size(), 3u);
  const std::string invalid = "string field contains invalid UTF-8";
  // The step function itself succeeded, so the only error is about encoding its output.
  EXPECT_EQ(r.steps[0].errors, std::vector<std::string>{"encode-after: " + invalid});
  ASSERT_NE(r.steps[0].before, nullptr);
  // Compares the pointers: `after` is the very snapshot of `before`, not an equal copy.
  EXPECT_EQ(r.steps[0].after, r.steps[0].before);
  EXPECT_FALSE(r.steps[0].dropped);
  EXPECT_EQ(r.steps[1].before, nullptr);
  EXPECT_EQ(r.steps[1].after, nullptr);
  // A step that is passed over does not report the encoding problem, although both of its
  // snapshots are null.
  EXPECT_TRUE(r.steps[1].errors.empty());
  EXPECT_EQ(r.steps[2].before, nullptr);
  // Only the input could not be encoded. The step ran and its output encodes, so nothing else is
  // reported.
  EXPECT_EQ(r.steps[2].errors, std::vector<std::string>{"encode-before: " + invalid});
  EXPECT_EQ(Out(r.final)["resourceLogs"][0]["scopeLogs"][0]["logRecords"][1]["body"]["stringValue"],
            "ok");
  Json answer = Json::parse(ToJsonText(r));
  // A missing `before` is written as null, while a missing `after` loses its key.
  EXPECT_TRUE(answer["steps"][1]["before"].is_null());
  EXPECT_FALSE(answer["steps"][1].contains("after"));

  // A raw line that is not UTF-8: nothing can be shown, nothing fails the run.
  Result raw = dryrun::Run(Context::Background(), {Step("batch")}, kSignalLogs, kFormatRawText,
                           json(std::string("\xff")));
  EXPECT_EQ(raw.steps[0].before, nullptr);
  EXPECT_EQ(raw.final, nullptr);
}

// The answer text splices the shared snapshots and is exactly the JSON library's dump of the
// same document.
TEST(DryRun, AnswerTextIsTheDumpOfTheAnswer) {
  // Chosen to cover the parts of a step's text that vary: a filter that keeps some records, a
  // value with a quote, a non-ASCII letter and a line break, an unknown slug that itself needs
  // escaping, a failing configuration, a drop, and a step skipped because of it.
  std::vector<ProcessorSpec> steps = {
      Step("custom-filter", json::parse(R"j({"logs":{"log_record":["severity_number < 9"]}})j")),
      Step("custom-transform",
           json::parse(R"j({"log_statements":["set(log.attributes[\"q\"], \"a\\\"é\\n\")"]})j")),
      Step("sl\u00fcg \"x\"\t"),
      Step("custom-transform", json::parse(R"j({"bogus":1})j")),
      Step("custom-filter", json::parse(R"j({"logs":{"log_record":["true"]}})j")),
      Step("batch"),
  };
  Result r =
      dryrun::Run(Context::Background(), steps, kSignalLogs, kFormatOTLPJSON, json(kLogsSample));
  std::string text = ToJsonText(r);
  Json answer = Json::parse(text);
  // Parsing keeps the key order, so the dump equals the text only if spacing, escapes and number
  // forms match those of the JSON library throughout.
  EXPECT_EQ(answer.dump(), text);
  EXPECT_EQ(answer, ToJson(r));
  ASSERT_EQ(answer["steps"].size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answer["steps"][i], ToJson(r.steps[i]));
    // Shows that each snapshot landed in the right step and unchanged, as the text is spliced in
    // without being parsed.
    EXPECT_EQ(answer["steps"][i]["before"], Out(r.steps[i].before));
  }
  EXPECT_EQ(answer["steps"][2]["templateSlug"], "sl\u00fcg \"x\"\t");
  EXPECT_EQ(answer["steps"][3]["errors"].size(), 1u);
  EXPECT_TRUE(r.steps[4].dropped);
  EXPECT_FALSE(answer.contains("final"));
  // Neighbouring steps share one snapshot instead of copies.
  EXPECT_EQ(r.steps[1].after.get(), r.steps[2].before.get());
  // The third step has an unknown slug and is skipped, so its `after` is the same object as its
  // `before`.
  EXPECT_EQ(r.steps[2].after.get(), r.steps[2].before.get());
}

TEST(DryRun, ConcurrentRunsAreIndependent) {
  std::vector<ProcessorSpec> steps = {
      Step("custom-filter", json::parse(R"j({"logs":{"log_record":["severity_number < 9"]}})j")),
      Step("custom-transform",
           json::parse(R"j({"log_statements":["set(log.attributes[\"env\"], \"prod\")"]})j")),
  };
  // The reference comes from a run made before the threads start.
  const Json want =
      Out(dryrun::Run(Context::Background(), steps, kSignalLogs, kFormatOTLPJSON, json(kLogsSample))
              .final);
  // Guards the comparison below: the filter must have removed the record of severity 5, or the
  // threads could agree on a wrong result.
  ASSERT_EQ(CountLogs(want), 2u);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Four threads with 20 runs each make 80 runs. They share the steps and the reference, which
    // they only read, and the atomic counter; all are joined before these leave scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Result r = dryrun::Run(Context::Background(), steps, kSignalLogs, kFormatOTLPJSON,
                               json(kLogsSample));
        if (Out(r.final) != want) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(DryRun, RegistryRefusesDuplicates) {
  Registry reg;
  reg.Register("x", FactorySupport::kRun, FilterStep);
  try {
    // The refusal depends on the slug alone, so a different support level does not help.
    reg.Register("x", FactorySupport::kPassthrough, FilterStep);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(Code::kInternal));
    EXPECT_EQ(std::string(e.what()), "dryrun: duplicate factory registration for slug x");
  }
  const char* run_slugs[] = {"otel-filter",    "filter",    "custom-filter",
                             "otel-transform", "transform", "custom-transform"};
  for (const char* s : run_slugs)
    EXPECT_EQ(DefaultRegistry().Lookup(s)->support, FactorySupport::kRun) << s;
  const char* pass_slugs[] = {"otel-batch", "batch", "otel-memory-limiter", "memory_limiter"};
  for (const char* s : pass_slugs)
    EXPECT_EQ(DefaultRegistry().Lookup(s)->support, FactorySupport::kPassthrough) << s;
  // A slug that is not registered gives a null entry, which Run reports as unsupported.
  EXPECT_EQ(DefaultRegistry().Lookup("cc-masking"), nullptr);
}

// Every filter and transform template of the seeded catalog parses and runs on a sample of each
// of its signals.
TEST(DryRun, CatalogTemplatesRunOnTheirSignals) {
  // The environment variable takes precedence over the directory built into the test, so the
  // catalog can be read from another place at run time.
  const char* dir = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  std::string root = dir ? dir : DOVRETAN_SOURCE_DIR;
  std::ifstream in(root + "/server/data/processors.json");
  ASSERT_TRUE(in) << "cannot read the processor catalog under " << root;
  std::stringstream buf;
  buf << in.rdbuf();
  json catalog = json::parse(buf.str());
  size_t ran = 0;
  for (const auto& entry : catalog) {
    std::string type = entry.value("processorType", "");
    // The processor type is used below as the step's slug. That works because "filter" and
    // "transform" are themselves registered slugs.
    if (type != "filter" && type != "transform") continue;
    for (const auto& signal_json : entry["signalTypes"]) {
      std::string signal = signal_json;
      SCOPED_TRACE(entry["slug"].get<std::string>() + " on " + signal);
      // Each template runs with its default configuration on the sample of the signal it names.
      // The checks ask only that it is supported and reports no errors, not what it changes.
      Result r = dryrun::Run(Context::Background(), {Step(type, entry["defaultConfig"])}, signal,
                             kFormatOTLPJSON, Sample(signal));
      ASSERT_EQ(r.steps.size(), 1u);
      EXPECT_TRUE(r.steps[0].supported);
      EXPECT_TRUE(r.steps[0].errors.empty()) << r.steps[0].errors[0];
      ++ran;
    }
  }
  // Without a lower bound the test would pass on a catalog in which the loop finds nothing to run.
  EXPECT_GE(ran, 20u);
}

TEST(DryRun, CatalogTemplateEffects) {
  struct Case {
    const char* slug_config;  // the template's default configuration
    std::string_view signal;
    size_t items_left;  // log records, metrics or spans
  };
  // The log filters leave 1 (the health and ready bodies go), 2 (severity 5 goes) and 1
  // (severities 5 and 9 go). The metric filter removes one of three. The status filter keeps
  // "fast", which has code 2, while the duration filter keeps "slow". The last removes nothing,
  // since the resource has a service name.
  const Case cases[] = {
      {R"j({"error_mode":"ignore","logs":{"log_record":["IsMatch(body, \".*/health.*\") or IsMatch(body, \".*/ready.*\") or IsMatch(body, \".*/live.*\")"]}})j",
       kSignalLogs, 1},
      {R"j({"error_mode":"ignore","logs":{"log_record":["severity_number < 9"]}})j", kSignalLogs,
       2},
      {R"j({"error_mode":"ignore","logs":{"log_record":["severity_number < 17"]}})j", kSignalLogs,
       1},
      {R"j({"error_mode":"ignore","metrics":{"metric":["IsMatch(name, \"otelcol_.*\")"]}})j",
       kSignalMetrics, 2},
      {R"j({"error_mode":"ignore","traces":{"span":["status.code != 2"]}})j", kSignalTraces, 1},
      {R"j({"error_mode":"ignore","traces":{"span":["end_time_unix_nano - start_time_unix_nano < 100000000"]}})j",
       kSignalTraces, 1},
      {R"j({"error_mode":"ignore","logs":{"log_record":["resource.attributes[\"service.name\"] == nil"]}})j",
       kSignalLogs, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug_config);
    Data data = SampleToData(c.signal, kFormatOTLPJSON, Sample(c.signal));
    // Calls the step function directly, so an error would be thrown into the test instead of being
    // recorded in a StepResult.
    FilterStep(Context::Background(), c.signal, json::parse(c.slug_config), data);
    // Counts in the decoded data itself, without encoding it. The branches are chosen at compile
    // time because each signal's type has its own counting method.
    size_t left = std::visit(
        [](const auto& d) -> size_t {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, pdata::Logs>)
            return d.RecordCount();
          else if constexpr (std::is_same_v<T, pdata::Metrics>)
            return d.MetricCount();
          else
            return d.SpanCount();
        },
        data);
    EXPECT_EQ(left, c.items_left);
  }
  // metric-cardinality removes the two attributes from data points.
  Data m = SampleToData(kSignalMetrics, kFormatOTLPJSON, Sample(kSignalMetrics));
  TransformStep(Context::Background(), kSignalMetrics,
                json::parse(R"j({"error_mode":"ignore","metric_statements":[
      {"context":"datapoint","statements":["delete_key(attributes, \"http.url\")","delete_key(attributes, \"http.target\")"]}]})j"),
                m);
  Json out = DataToJson(m);
  // Both points start with "http.url" and "code". The first key is deleted and the second
  // statement names a key they do not have, so one attribute is left on each.
  for (const auto& p :
       out["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0]["sum"]["dataPoints"])
    EXPECT_EQ(p["attributes"].size(), 1u);
  // set-resource-attributes fills a missing service name only.
  Data l = SampleToData(kSignalLogs, kFormatRawText, json("x"));
  // A raw text sample has an empty resource, so the where clause holds and the name is filled in.
  TransformStep(Context::Background(), kSignalLogs,
                json::parse(R"j({"error_mode":"ignore","log_statements":[{"context":"resource",
      "statements":["set(attributes[\"service.name\"], \"unknown-service\") where attributes[\"service.name\"] == nil"]}]})j"),
                l);
  EXPECT_EQ(DataToJson(l)["resourceLogs"][0]["resource"]["attributes"][0]["value"]["stringValue"],
            "unknown-service");
}

}  // namespace
}  // namespace dovretan::dryrun
