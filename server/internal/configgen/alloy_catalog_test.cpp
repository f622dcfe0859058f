// The Alloy form of every catalog source, destination and processor template, with the
// catalog's defaults and with every setting of its schema filled, is accepted by the Alloy
// validator.
#include <gtest/gtest.h>

#include <fstream>

#include "common/strings.h"
#include "server/internal/configgen/alloy.h"
#include "server/internal/configgen/alloy_validator.h"
#include "server/internal/configgen/fixtures_test.h"
#include "server/internal/logging/logging.h"

namespace dovretan::configgen {
namespace {

using namespace fixtures;

// Reads a catalog JSON file found by a path relative to the test data directory. The stream check
// is non-fatal because the function must return a value, so it names the file before the parse
// runs on whatever was opened.
Value Catalog(const std::string& name) {
  std::ifstream in(std::string(DOVRETAN_CONFIGGEN_TESTDATA) + "/../../../data/" + name);
  EXPECT_TRUE(in.good()) << name;
  return Value::parse(in);
}

// A value for every property of a schema: its default, else one of the kind asked for.
Value Filled(const Value& schema, const std::string& name) {
  // A schema without a type is handled as a string. The order of the checks below sets precedence:
  // objects recurse first, an enum beats a default, and a made-up value is the last resort.
  const std::string type = schema.value("type", "string");
  if (type == "object") {
    Value out = Value::object();
    auto props = schema.find("properties");
    // An object with no listed properties is a free-form map, so it gets one entry to make it
    // non-empty: a property called headers becomes {"X-Filled": "v-headers"}.
    if (props == schema.end() || props->empty()) return {{"X-Filled", "v-" + name}};
    for (auto it = props->begin(); it != props->end(); ++it)
      out[it.key()] = Filled(it.value(), it.key());
    return out;
  }
  // The last allowed value is taken even when a default exists, so an enum of a, b, c with default
  // a yields c and the generator sees something other than the default.
  if (auto e = schema.find("enum"); e != schema.end() && !e->empty()) return e->back();
  if (type == "array") {
    const Value items = schema.value("items", Value::object());
    // Here the enum is itself the array of allowed items, so returning it whole fills the list
    // with every permitted value at once.
    if (auto e = items.find("enum"); e != items.end()) return *e;
    if (auto d = schema.find("default"); d != schema.end() && !d->empty()) return *d;
    // Two items rather than one, so that separators between list elements are generated too:
    // topics gives filled-topics-1 and filled-topics-2.
    return Value::array({"filled-" + name + "-1", "filled-" + name + "-2"});
  }
  // An empty string default counts as no default, since it would leave the setting unfilled; such
  // a property falls through to the made-up value for its type.
  if (auto d = schema.find("default"); d != schema.end() && !(d->is_string() && d->empty()))
    return *d;
  if (type == "boolean") return true;
  // Adding to the minimum keeps the number within the lower bound: a minimum of 1 gives 8, and no
  // minimum gives 7.
  if (type == "integer") return schema.value("minimum", 0) + 7;
  if (type == "number") return 12.5;
  return "filled-" + name;
}

// One configuration to try for a catalog entry. The name appears in failure traces, and the
// processor test also compares it with "filled" to choose what it passes.
struct Variant {
  std::string name;
  Value config;
};

// The defaults variant shows what a user gets without touching anything; the filled one makes the
// generator write as many settings as the schema offers.
std::vector<Variant> Variants(const Value& entry) {
  return {{"defaults", entry.value("defaultConfig", Value::object())},
          {"filled", Filled(entry.value("configSchema", Value::object()), "")}};
}

// A failed format assertion leaves this helper but not the calling test, so callers still run
// their own checks afterwards. On rejection the text of all files is printed, because the problems
// refer to file names and lines.
void ExpectAccepted(const GenerateResult& r) {
  ASSERT_EQ(r.Format, "alloy");
  std::string all;
  for (const auto& [name, text] : r.Files) all += "==> " + name + "\n" + text + "\n";
  EXPECT_EQ(ValidateAlloyFiles(r.Files), std::vector<std::string>{}) << all;
}

// Captures log lines so that tests can tell why something was left out or whether listeners
// clashed.
class AlloyCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetSinkForTest([this](std::string_view l) { log_.emplace_back(l); });
  }
  // The sink captures this fixture, which is destroyed after its test, so it has to be removed
  // here or later logging would write into a dead object.
  void TearDown() override { logging::SetSinkForTest(nullptr); }
  std::vector<std::string> log_;
};

TEST_F(AlloyCatalog, EverySource) {
  for (const auto& entry : Catalog("sources.json")) {
    for (const auto& v : Variants(entry)) {
      SCOPED_TRACE(entry["name"].get<std::string>() + " / " + v.name + " " + v.config.dump());
      Inputs in;
      in.sources = {Source("00000001", entry["receiverType"], v.config)};
      in.dests = {Dest("00000001", "otlp")};
      in.routes = {Route("00000001", "all", 1, true, {Hex("00000001", 'd')})};
      // Cleared for each variant so that the lines printed on failure belong to this variant
      // alone.
      log_.clear();
      GenerateResult r = GenerateAlloy(in);
      ExpectAccepted(r);
      // Acceptance by itself is not enough: a source that was skipped could still leave a valid
      // file set, so the source's own file must be there.
      EXPECT_TRUE(r.Files.count("input_src_" + Hex("00000001", 'c') + ".alloy"))
          << Join(log_, "\n");
    }
  }
}

TEST_F(AlloyCatalog, EveryDestination) {
  for (const auto& entry : Catalog("destinations.json")) {
    for (const auto& v : Variants(entry)) {
      const std::string type = entry["exporterType"];
      SCOPED_TRACE(entry["name"].get<std::string>() + " / " + v.name + " " + v.config.dump());
      Inputs in;
      in.sources = {Source("00000001", "otlp")};
      in.dests = {Dest("00000001", type, v.config)};
      in.routes = {Route("00000001", "all", 1, true, {Hex("00000001", 'd')})};
      log_.clear();
      GenerateResult r = GenerateAlloy(in);
      ExpectAccepted(r);
      const bool written = r.Files.count("output_dst_" + Hex("00000001", 'd') + ".alloy") > 0;
      // Left out only where Alloy cannot send there, with the reason logged.
      const std::string why = AlloyExporterUnsupported(type, v.config);
      // Checks both directions: a supported destination must have its file, and an unsupported one
      // must not.
      EXPECT_EQ(written, why.empty()) << why;
      if (!written) {
        // Fatal because the next line indexes the first log entry.
        ASSERT_EQ(log_.size(), 1u);
        // Comparing the first 20 characters of the reason ties the log line to it without fixing
        // the full wording.
        EXPECT_NE(log_[0].find(why.substr(0, 20)), std::string::npos) << log_[0];
      }
    }
  }
  // Elasticsearch is the one catalog destination Alloy has no component for.
  EXPECT_NE(AlloyExporterUnsupported("elasticsearch", Value::object()), "");
  EXPECT_EQ(AlloyExporterUnsupported("datadog", {{"api_key", "k"}}), "");
  // Credentials combined with an insecure connection are refused for otlp but accepted for
  // otlphttp, so the same settings are tried against both.
  const Value plain_auth = {{"basic_auth", {{"username", "u"}}}, {"tls", {{"insecure", true}}}};
  EXPECT_NE(AlloyExporterUnsupported("otlp", plain_auth).find("needs TLS"), std::string::npos);
  EXPECT_EQ(AlloyExporterUnsupported("otlphttp", plain_auth), "");
}

// Settings Alloy has no counterpart for are named, never dropped silently.
TEST(AlloySettings, UnwrittenSettingsAreNamed) {
  EXPECT_EQ(AlloyUnwrittenSettings("source", "journald",
                                   {{"units", Value::array({"a"})}, {"priority", "info"}}),
            std::vector<std::string>{"priority"});
  // The channel has a counterpart and is absent from the result; the other two are expected in
  // exactly this order.
  EXPECT_EQ(AlloyUnwrittenSettings("source", "windowseventlog",
                                   {{"channel", "System"}, {"max_reads", 5}, {"start_at", "end"}}),
            (std::vector<std::string>{"max_reads", "start_at"}));
  // A nested setting is reported by its dotted path, while its sibling endpoint is not reported.
  EXPECT_EQ(AlloyUnwrittenSettings("destination", "prometheusremotewrite",
                                   {{"endpoint", "http://p"}, {"tls", {{"insecure", true}}}}),
            std::vector<std::string>{"tls.insecure"});
  // When everything can be written the result is empty, which keeps the warning from appearing for
  // ordinary configurations.
  EXPECT_EQ(AlloyUnwrittenSettings("destination", "otlp",
                                   {{"endpoint", "e"}, {"timeout", "5s"}, {"compression", "gzip"}}),
            std::vector<std::string>{});
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  Inputs in;
  in.sources = {Source("00000077", "journald", {{"priority", "err"}})};
  // Both calls receive the same inputs and share no other argument, so the memory of what was
  // already logged has to outlive a single call.
  GenerateAlloy(in);
  GenerateAlloy(in);  // logged once
  // The sink refers to the local vector, so it is removed before that vector goes out of scope and
  // before the fatal assertion can return.
  logging::SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"settings\":\"priority\""), std::string::npos) << lines[0];
}

TEST_F(AlloyCatalog, EveryProcessorTemplate) {
  const std::string pid = Hex("00000001", 'f');
  for (const auto& entry : Catalog("processors.json")) {
    for (const auto& v : Variants(entry)) {
      const std::string slug = entry["slug"];
      SCOPED_TRACE(slug + " / " + v.name + " " + v.config.dump());
      Inputs in;
      in.sources = {Source("00000001", "otlp")};
      in.dests = {Dest("00000001", "otlp")};
      std::vector<std::string> signals = entry.value("signalTypes", std::vector<std::string>{});
      // The defaults variant gives the processor an empty configuration, so its settings have to
      // come from the template below; the filled variant supplies them on the processor itself. A
      // batch step follows, which gives the first processor a next stage to send to.
      in.pipelines[pid] = Pipe(
          pid, {Proc(slug, 1, v.name == "filled" ? v.config : Value::object()), Proc("batch", 2)},
          signals);
      models::ProcessorTemplate t =
          Template(slug, entry["processorType"], entry.value("defaultConfig", Value::object()));
      t.signalTypes = signals;
      in.templates[slug] = t;
      in.templates["batch"] = Template("batch", "batch", Value::object());
      // The route names the pipeline by its id; that link is what brings the processors under test
      // into the generated files.
      in.routes = {Route("00000001", "all", 1, true, {Hex("00000001", 'd')}, pid)};
      GenerateResult r = GenerateAlloy(in);
      ExpectAccepted(r);
    }
  }
}

// Every catalog source and destination on one collector: the listeners do not collide and the
// whole file set is one acceptable configuration.
TEST_F(AlloyCatalog, EverythingOnOneCollector) {
  Inputs in;
  int n = 0;
  std::vector<std::string> dest_ids;
  for (const auto& entry : Catalog("sources.json")) {
    char tail[9];
    // Eight digits and the terminator fill the nine bytes exactly; the first source gets 00000001.
    snprintf(tail, sizeof tail, "%08d", ++n);
    // Sources keep their default configuration here, because the default listening addresses are
    // the ones that could clash on a shared collector.
    in.sources.push_back(Source(tail, entry["receiverType"], entry["defaultConfig"]));
  }
  n = 0;
  for (const auto& entry : Catalog("destinations.json")) {
    char tail[9];
    snprintf(tail, sizeof tail, "%08d", ++n);
    in.dests.push_back(Dest(tail, entry["exporterType"], Filled(entry["configSchema"], "")));
    dest_ids.push_back(Hex(tail, 'd'));
  }
  // Both routes send to all destinations, so every destination is referenced from more than one
  // place.
  in.routes = {Route("00000001", "errors", 1, false, dest_ids, "", "severity_number >= 17"),
               Route("00000002", "rest", 2, true, dest_ids)};
  GenerateResult r = GenerateAlloy(in);
  ExpectAccepted(r);
  // A clash would be logged with these words, so their absence shows that no listener was found to
  // conflict.
  for (const auto& l : log_) EXPECT_EQ(l.find("both bind"), std::string::npos) << l;
  int sources = 0;
  // Counts the files whose name begins with the prefix; matching the number of sources proves that
  // none was left out.
  for (const auto& [name, text] : r.Files) sources += name.rfind("input_src_meta_", 0) == 0;
  EXPECT_EQ(sources, static_cast<int>(in.sources.size()));
}

// A route condition reaches only the filter contexts where it parses; where it cannot apply,
// the match filter drops the whole signal ("true") and the skip filter passes it on ("false"),
// as in the OpenTelemetry form and the dry run.
TEST(AlloyRouteFilter, ConditionsOnlyWhereTheyParse) {
  // One route condition with the blocks expected in the two filters made from it.
  struct Case {
    std::string condition;
    std::string match, skip;  // the filter blocks, as written
  };
  // A filter drops what its conditions match, so the match side negates: "severity_number >= 17"
  // becomes "not (severity_number >= 17)" for logs. That field exists for log records only, so
  // metrics and traces get the constants. The attribute condition parses for log records,
  // datapoints and spans, so it is written in all three.
  const Case cases[] = {
      {"attributes[\"http.route\"] == \"/x\"",
       "  logs {\n    log_record = [\"not (attributes[\\\"http.route\\\"] == \\\"/x\\\")\"]\n  }\n"
       "  metrics {\n    datapoint = [\"not (attributes[\\\"http.route\\\"] == \\\"/x\\\")\"]\n  "
       "}\n"
       "  traces {\n    span = [\"not (attributes[\\\"http.route\\\"] == \\\"/x\\\")\"]\n  }",
       "  logs {\n    log_record = [\"attributes[\\\"http.route\\\"] == \\\"/x\\\"\"]\n  }\n"
       "  metrics {\n    datapoint = [\"attributes[\\\"http.route\\\"] == \\\"/x\\\"\"]\n  }\n"
       "  traces {\n    span = [\"attributes[\\\"http.route\\\"] == \\\"/x\\\"\"]\n  }"},
      {"severity_number >= 17",
       "  logs {\n    log_record = [\"not (severity_number >= 17)\"]\n  }\n"
       "  metrics {\n    metric = [\"true\"]\n  }\n  traces {\n    span = [\"true\"]\n  }",
       "  logs {\n    log_record = [\"severity_number >= 17\"]\n  }\n"
       "  metrics {\n    metric = [\"false\"]\n  }\n  traces {\n    span = [\"false\"]\n  }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    Inputs in;
    in.sources = {Source("00000001", "otlp")};
    in.dests = {Dest("00000001", "otlp")};
    in.routes = {Route("00000001", "r", 1, true, {Hex("00000001", 'd')}, "", c.condition)};
    GenerateResult r = GenerateAlloy(in);
    ExpectAccepted(r);
    const std::string id = Hex("00000001", 'e');
    // The search text runs from the error mode to the start of the output block, so an extra or
    // missing filter block between them fails the test. Indexing the map gives an empty text for
    // an absent file, which also fails.
    EXPECT_NE(r.Files["route_" + id + "_match.alloy"].find("  error_mode = \"ignore\"\n" + c.match +
                                                           "\n  output {"),
              std::string::npos)
        << r.Files["route_" + id + "_match.alloy"];
    // With a single route there is no later one to pass the remainder to, hence the empty output
    // block.
    EXPECT_NE(r.Files["route_" + id + "_skip.alloy"].find("  error_mode = \"ignore\"\n" + c.skip +
                                                          "\n  output {}"),
              std::string::npos)
        << r.Files["route_" + id + "_skip.alloy"];
  }
}

// Processors receive only the signals they take: a traces-only sampler is passed by logs and
// metrics, which go straight to the next stage.
TEST(AlloyRouteFilter, ProcessorsOnlyForTheirSignals) {
  const std::string pid = Hex("00000001", 'f');
  Inputs in;
  in.sources = {Source("00000001", "otlp")};
  in.dests = {Dest("00000001", "otlp"), Dest("00000002", "loki")};
  // The steps run in the order of their numbers: the traces-only sampler first, then a batch step
  // that takes all three signals.
  in.pipelines[pid] = Pipe(pid, {Proc("tail", 1), Proc("batch", 2)});
  in.templates["tail"] =
      Template("tail", "tail_sampling",
               {{"policies", Value::array({{{"name", "all"}, {"type", "always_sample"}}})}});
  in.templates["batch"] = Template("batch", "batch", Value::object());
  in.routes = {
      Route("00000001", "all", 1, true, {Hex("00000001", 'd'), Hex("00000002", 'd')}, pid)};
  GenerateResult r = GenerateAlloy(in);
  ExpectAccepted(r);
  const std::string match = r.Files["route_" + Hex("00000001", 'e') + "_match.alloy"];
  // Logs bypass step 1 and enter at step 2, while traces in the next check enter at step 1.
  EXPECT_NE(match.find("    logs = [otelcol.processor.batch.route_00000001_pipe_proc_2.input]"),
            std::string::npos)
      << match;
  EXPECT_NE(
      match.find("traces = [otelcol.processor.tail_sampling.route_00000001_pipe_proc_1.input]"),
      std::string::npos)
      << match;
  const std::string tail = r.Files["route_00000001_pipe_proc_1.alloy"];
  EXPECT_NE(tail.find("  policy {\n    name = \"all\"\n    type = \"always_sample\"\n  }"),
            std::string::npos)
      << tail;
  // The sampler's own output lists traces alone, since no other signal reaches it.
  EXPECT_NE(tail.find("  output {\n    traces = "
                      "[otelcol.processor.batch.route_00000001_pipe_proc_2.input]\n  }"),
            std::string::npos)
      << tail;
  // Loki takes logs only.
  const std::string out = r.Files["route_00000001_pipe_out.alloy"];
  // Both destinations appear under logs, but only otlp under metrics; sending metrics to Loki
  // would be rejected by the validator.
  EXPECT_NE(out.find("    logs = [otelcol.exporter.otlp.output_dst_00000001.input, "
                     "otelcol.exporter.loki.output_dst_00000002.input]\n    metrics = "
                     "[otelcol.exporter.otlp.output_dst_00000001.input]"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace dovretan::configgen
