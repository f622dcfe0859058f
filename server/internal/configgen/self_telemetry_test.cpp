/*
 * Checks the injection mostly through its text entry point: a test changes a copy of the shared
 * options, merges into a small base configuration and parses the output again, so most assertions
 * look at the document and not at its layout. Raw text is compared only where the header, the
 * indentation, the key order or an unchanged return matters. The last test runs the in-memory
 * merge on the same input and expects the same text.
 */
#include "server/internal/configgen/self_telemetry.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/configgen/yaml_read.h"
#include "server/internal/configgen/yaml_writer.h"

namespace dovretan::configgen {
namespace {

// Both switches are on, while Environment and Interval stay empty so that their defaults show up
// in the results. The two trailing slashes of the URL matter: the expected endpoints have none,
// which proves they are cut before "/v1/metrics" is appended.
SelfTelemetryOpts Opts() {
  SelfTelemetryOpts o;
  o.ServerURL = "https://dovretan.example:8080//";
  o.CollectorID = "col-1";
  o.HostMetrics = true;
  o.ServiceTelemetry = true;
  return o;
}

// Begins with the generated header, so the output must begin with it too, and holds one complete
// logs pipeline, so the merged result can pass ValidateOtelConfig.
const std::string kBase =
    std::string(kGeneratedHeader) +
    "\n\nreceivers:\n  otlp/input_src_1:\n    protocols:\n      grpc:\n"
    "        endpoint: \"0.0.0.0:4317\"\nexporters:\n  debug/output_dst_1: {}\n"
    "service:\n  pipelines:\n    logs/source_1:\n"
    "      receivers: [\"otlp/input_src_1\"]\n"
    "      exporters: [\"debug/output_dst_1\"]\n";

TEST(SelfTelemetry, AddsComponentsWithAuthAndUtilization) {
  std::string out = InjectSelfTelemetry(kBase, Opts());
  EXPECT_EQ(out.rfind(std::string(kGeneratedHeader) + "\n\n", 0), 0u);
  Value doc = ParseYAML(out);
  const Value& exp = doc["exporters"]["otlphttp/self"];
  EXPECT_EQ(exp["endpoint"], "https://dovretan.example:8080");
  EXPECT_EQ(exp["metrics_endpoint"], "https://dovretan.example:8080/v1/metrics");
  EXPECT_EQ(exp["headers"]["Authorization"], "Bearer ${env:DOVRETAN_OTLP_TOKEN}");
  const Value& hm = doc["receivers"]["hostmetrics/self"];
  EXPECT_EQ(hm["collection_interval"], "30s");
  EXPECT_EQ(hm["scrapers"]["cpu"]["metrics"]["system.cpu.utilization"]["enabled"], true);
  EXPECT_EQ(hm["scrapers"]["memory"]["metrics"]["system.memory.utilization"]["enabled"], true);
  EXPECT_EQ(hm["scrapers"]["process"]["include"]["names"],
            Value::array({"otelcol-contrib", "otelcol", "alloy"}));
  EXPECT_EQ(hm["scrapers"]["process"]["include"]["match_type"], "strict");
  const Value& res = doc["processors"]["resource/self"]["attributes"];
  EXPECT_EQ(res[0]["key"], "dovretan.collector.id");
  EXPECT_EQ(res[0]["value"], "col-1");
  EXPECT_EQ(res[1]["value"], "production");
  EXPECT_EQ(res[1]["action"], "upsert");
  EXPECT_EQ(doc["service"]["pipelines"]["metrics/self"]["receivers"],
            Value::array({"hostmetrics/self"}));
  const Value& reader = doc["service"]["telemetry"]["metrics"]["readers"][0]["periodic"];
  // The reader takes a whole number of milliseconds, whereas the host-metrics receiver above takes
  // the interval as text: "30s" there, 30000 here.
  EXPECT_EQ(reader["interval"], 30000);
  EXPECT_EQ(reader["exporter"]["otlp"]["protocol"], "http/protobuf");
  EXPECT_EQ(reader["exporter"]["otlp"]["endpoint"], "https://dovretan.example:8080/v1/metrics");
  EXPECT_EQ(reader["exporter"]["otlp"]["headers"][0]["value"], "Bearer ${env:DOVRETAN_OTLP_TOKEN}");
  // Original content survives; four-space indentation.
  EXPECT_EQ(doc["receivers"]["otlp/input_src_1"]["protocols"]["grpc"]["endpoint"], "0.0.0.0:4317");
  // The base text indents by two spaces, so finding four shows that the document was written anew.
  EXPECT_NE(out.find("\n    otlp/input_src_1:\n"), std::string::npos);
  EXPECT_EQ(ValidateOtelConfig(out), std::vector<std::string>{});
  // Deterministic.
  EXPECT_EQ(InjectSelfTelemetry(kBase, Opts()), out);
}

// Each row gives the option, the reader's milliseconds and the receiver's text. The receiver gets
// a non-empty text exactly as entered, blanks included, while the reader gets the ToMillis value:
// "1h" gives "1h" and 30000.
TEST(SelfTelemetry, Intervals) {
  struct Case {
    std::string interval;
    int64_t ms;
    std::string collection;
  } cases[] = {{"", 30000, "30s"},  {"500ms", 500, "500ms"},   {"2m", 120000, "2m"},
               {"1h", 30000, "1h"}, {" 10s ", 10000, " 10s "}, {"-5s", 30000, "-5s"},
               {"xs", 30000, "xs"}};
  for (const auto& c : cases) {
    SelfTelemetryOpts o = Opts();
    o.Interval = c.interval;
    Value doc = ParseYAML(InjectSelfTelemetry(kBase, o));
    EXPECT_EQ(doc["service"]["telemetry"]["metrics"]["readers"][0]["periodic"]["interval"], c.ms)
        << c.interval;
    EXPECT_EQ(doc["receivers"]["hostmetrics/self"]["collection_interval"], c.collection);
  }
}

TEST(SelfTelemetry, SwitchesAndNoInjection) {
  SelfTelemetryOpts only_service = Opts();
  only_service.HostMetrics = false;
  Value doc = ParseYAML(InjectSelfTelemetry(kBase, only_service));
  EXPECT_FALSE(doc["receivers"].contains("hostmetrics/self"));
  EXPECT_FALSE(doc["service"]["pipelines"].contains("metrics/self"));
  // The resource processor and the exporter do not depend on the host-metrics switch; only the
  // receiver and its pipeline do.
  EXPECT_TRUE(doc["processors"].contains("resource/self"));
  EXPECT_TRUE(doc["exporters"].contains("otlphttp/self"));

  SelfTelemetryOpts only_host = Opts();
  only_host.ServiceTelemetry = false;
  doc = ParseYAML(InjectSelfTelemetry(kBase, only_host));
  EXPECT_FALSE(doc["service"].contains("telemetry"));

  // The unary plus turns each lambda into a plain function pointer. Without it the three closures
  // would have different types and the braced list could not be deduced.
  for (auto change : {+[](SelfTelemetryOpts& o) { o.CollectorID.clear(); },
                      +[](SelfTelemetryOpts& o) { o.ServerURL.clear(); },
                      +[](SelfTelemetryOpts& o) { o.HostMetrics = o.ServiceTelemetry = false; }}) {
    SelfTelemetryOpts o = Opts();
    change(o);
    // The input is broken YAML on purpose: getting it back proves that nothing is parsed when
    // there is no injection, since parsing would throw.
    EXPECT_EQ(InjectSelfTelemetry("not: [valid", o), "not: [valid");
  }
}

TEST(SelfTelemetry, ReplacesNonMappingsAndHandlesBareInput) {
  // The list, the number and the text standing where mappings belong give way to mappings holding
  // just the injected entry, and the old reader list is replaced. Sibling keys under "telemetry"
  // survive.
  Value doc = ParseYAML(InjectSelfTelemetry(
      "receivers: [a, b]\nprocessors: 3\nservice:\n  pipelines: x\n  telemetry:\n"
      "    logs:\n      level: debug\n    metrics:\n      level: detailed\n      readers: [1]\n",
      Opts()));
  EXPECT_EQ(doc["receivers"].size(), 1u);
  EXPECT_TRUE(doc["receivers"].contains("hostmetrics/self"));
  EXPECT_EQ(doc["processors"].size(), 1u);
  EXPECT_EQ(doc["service"]["pipelines"].size(), 1u);
  EXPECT_EQ(doc["service"]["telemetry"]["logs"]["level"], "debug");
  EXPECT_EQ(doc["service"]["telemetry"]["metrics"]["level"], "detailed");
  EXPECT_EQ(doc["service"]["telemetry"]["metrics"]["readers"].size(), 1u);

  std::string bare = InjectSelfTelemetry("  \n ", Opts());
  // Blank input counts as an empty document; with sorted keys "exporters" comes first.
  EXPECT_EQ(bare.rfind("exporters:\n", 0), 0u);  // no header line
  EXPECT_EQ(InjectSelfTelemetry("receivers: {}\n", Opts()).rfind("#", 0), std::string::npos);

  try {
    InjectSelfTelemetry("receivers: [1,", Opts());
    FAIL();
  } catch (const Error& e) {
    // Only the prefix is compared, because the rest is the YAML parser's own wording.
    EXPECT_EQ(std::string(e.what()).rfind("parse base config: ", 0), 0u);
  }
}

TEST(SelfTelemetry, DocumentPathEqualsTextPath) {
  Value doc = ParseYAML(kBase);
  // The in-memory merge knows nothing of the header, so the expected text adds it by hand.
  InjectSelfTelemetryDoc(doc, Opts());
  EXPECT_EQ(std::string(kGeneratedHeader) + "\n\n" + RenderYAMLSorted(doc, 4),
            InjectSelfTelemetry(kBase, Opts()));
}

}  // namespace
}  // namespace dovretan::configgen
