// Every entry of the seeded catalogs (sources, destinations, processor templates), with its
// default configuration and with every form setting filled in, generates an OpenTelemetry
// Collector configuration that the validator accepts, with no setting left out on the way.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "server/internal/configgen/fixtures_test.h"
#include "server/internal/configgen/forms.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/configgen/yaml_read.h"
#include "server/internal/logging/logging.h"

namespace dovretan::configgen {
namespace {

using namespace fixtures;

// Reads one seeded catalog from the directory that the build passes in as DOVRETAN_CATALOG_DIR.
Value Catalog(const std::string& name) {
  std::ifstream in(std::string(DOVRETAN_CATALOG_DIR) + "/" + name + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  Value v = Value::parse(ss.str());
  // The tests loop over the entries, so an empty catalog would let them pass without checking
  // anything.
  EXPECT_TRUE(v.is_array() && !v.empty()) << name;
  return v;
}

// A value for a form setting that has no usable default.
Value Sample(const std::string& name, const Value& schema) {
  // Settings whose value must have a certain form, such as a pattern, a duration or one of a fixed
  // set of names, where "sample-" plus the name would not do. A new catalog setting of that kind
  // needs a row here. Double braces around a name and a value make an object, as in `renames`;
  // lists are spelled out with Value::array.
  static const std::map<std::string, Value> kNamed = {
      {"mechanism", "SCRAM-SHA-512"},
      {"regex", "^(?P<word>\\w+) (?P<rest>.*)$"},
      {"service_name", "checkout"},
      {"service_namespace", "shop"},
      {"deployment_environment", "production"},
      {"password_env", "SAMPLE_PASSWORD"},
      {"cert_file", "/etc/ssl/client.pem"},
      {"key_file", "/etc/ssl/client.key"},
      {"ca_file", "/etc/ssl/ca.pem"},
      {"line_start_pattern", "^\\d{4}-"},
      {"renames", {{"http.method", "http.request.method"}}},
      {"attributes_to_drop", Value::array({"user.email", "session.id"})},
      {"units", Value::array({"ssh.service"})},
      {"tags", Value::array({"team:core"})},
      {"interval", "5s"},
  };
  // The name wins over the schema's type, so a row above applies to every form that has a setting
  // of that name.
  if (auto it = kNamed.find(name); it != kNamed.end()) return it->second;
  const std::string type = schema.value("type", "string");
  // One above the lower bound: a minimum of 5 gives 6, and no minimum gives 1.
  if (type == "integer" || type == "number") return schema.value("minimum", 0) + 1;
  if (type == "boolean") return true;
  if (type == "array") return Value::array({"sample-" + name});
  if (type == "object") return {{"X-Sample", "v"}};
  return "sample-" + name;
}

// Every setting of a form schema filled: the default where it has a usable one, else a sample.
Value Filled(const Value& schema) {
  // Walks the schema's properties and returns an object with a value for each of them; a schema
  // without properties gives an empty object.
  Value out = Value::object();
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  for (auto it = props->begin(); it != props->end(); ++it) {
    const Value& p = it.value();
    // A group with settings of its own is filled setting by setting, and a default on the group
    // itself is not used. An object that lists no properties, such as a free map of headers, goes
    // on to the default or sample below.
    if (p.value("type", "") == "object" && p.contains("properties") && !p["properties"].empty()) {
      out[it.key()] = Filled(p);
      continue;
    }
    auto d = p.find("default");
    // Missing, null and empty defaults do not count, as they would leave the setting unfilled.
    // `false` and 0 do count and are kept.
    const bool usable = d != p.end() && !d->is_null() && !(d->is_string() && d->empty()) &&
                        !(d->is_array() && d->empty()) && !(d->is_object() && d->empty());
    out[it.key()] = usable ? *d : Sample(it.key(), p);
  }
  return out;
}

// What one run yields. `doc` is read back from the written text, so the tests judge what a
// collector would load.
struct Generated {
  GenerateResult result;
  Value doc;
  std::vector<std::string> logged;  // the warnings
};

// Runs the generator and checks its text with the validator, so every test that goes through here
// also proves that the configuration is accepted, whatever else it looks at.
Generated Generate(const Inputs& in) {
  Generated r;
  // The sink holds a reference to the local `r`, so it must be removed before this function
  // returns.
  logging::SetSinkForTest([&](std::string_view l) { r.logged.emplace_back(l); });
  r.result = GenerateOtel(in, {});
  // Removed before parsing and validating, so `logged` holds only lines written during generation.
  logging::SetSinkForTest(nullptr);
  r.doc = ParseYAML(r.result.Config);
  EXPECT_EQ(ValidateOtelConfig(r.result.Config), std::vector<std::string>{}) << r.result.Config;
  return r;
}

// One source, one destination, and a final route between them with an optional pipeline.
Inputs Wiring(YamlSourceActivation source, YamlDestActivation dest, models::Pipeline* pipe) {
  // Without a pipeline `pid` stays empty, and Route then leaves the route's pipeline unset.
  Inputs in;
  in.sources = {std::move(source)};
  in.dests = {std::move(dest)};
  std::string pid;
  if (pipe != nullptr) {
    pid = pipe->id.Hex();
    // The key is the same hex id that the route below is given; with a different key the route
    // would point to a pipeline not in the map.
    in.pipelines[pid] = *pipe;
  }
  // The route names its destination by the id that Dest builds from the tail 00000001, so callers
  // must pass a destination with that tail.
  in.routes = {Route("00000001", "all", 1, true, {Hex("00000001", 'd')}, pid)};
  return in;
}

// Looks for the text inside each line; an empty list gives false, so a true result also shows that
// something was logged.
bool Mentions(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Catalog, EverySourceGeneratesAnAcceptedReceiver) {
  for (const auto& entry : Catalog("sources")) {
    const std::string type = entry["receiverType"];
    // Two rounds per entry: the defaults as seeded, then every setting of the form filled in.
    for (const bool filled : {false, true}) {
      SCOPED_TRACE(entry["name"].get<std::string>() + (filled ? " filled" : " defaults"));
      const Value config = filled ? Filled(entry["configSchema"]) : entry["defaultConfig"];
      Generated r =
          Generate(Wiring(Source("00000001", type, config), Dest("00000001", "otlp"), nullptr));
      // The component's name comes from the activation's: "src 00000001" appears as
      // input_src_00000001.
      EXPECT_TRUE(r.doc["receivers"].contains(type + "/input_src_00000001"));
      // No line at all may be logged, since a setting the receiver does not have would be dropped
      // with a warning.
      EXPECT_EQ(r.logged, std::vector<std::string>{});
    }
  }
}

TEST(Catalog, EveryDestinationGeneratesAnAcceptedExporter) {
  // Without their required key or token these are left out (logged) until the operator sets it.
  const std::set<std::string> need_secret = {"datadog", "splunk_hec"};
  for (const auto& entry : Catalog("destinations")) {
    const std::string type = entry["exporterType"];
    for (const bool filled : {false, true}) {
      SCOPED_TRACE(entry["name"].get<std::string>() + (filled ? " filled" : " defaults"));
      const Value config = filled ? Filled(entry["configSchema"]) : entry["defaultConfig"];
      Generated r =
          Generate(Wiring(Source("00000001", "otlp"), Dest("00000001", type, config), nullptr));
      // Grafana Cloud and Loki have no exporter of their own in the output; both are written as
      // otlphttp.
      const std::string want_type =
          type == "grafanacloud" || type == "loki" ? std::string("otlphttp") : type;
      const std::string id = want_type + "/output_dst_00000001";
      // Only the defaults round lacks the secret. Filled in, these two must generate like the
      // others, so they go on to the checks below.
      if (!filled && need_secret.count(type)) {
        EXPECT_FALSE(r.doc["exporters"].contains(id));
        EXPECT_TRUE(Mentions(r.logged, "Activation left out")) << r.result.Config;
        continue;
      }
      EXPECT_TRUE(r.doc["exporters"].contains(id)) << r.result.Config;
      // Loki's stream labels have no counterpart on its OTLP endpoint: that one is logged.
      for (const auto& l : r.logged) {
        // Any other warning, or this one for another type, means that a form setting was lost on
        // the way.
        EXPECT_TRUE(type == "loki" && l.find("\"setting\":\"labels\"") != std::string::npos) << l;
      }
      if (filled && entry["configSchema"]["properties"].contains("basic_auth")) {
        // The credentials reach an authenticator extension the service starts.
        EXPECT_EQ(r.doc["exporters"][id]["auth"]["authenticator"], "basicauth/output_dst_00000001");
        // The schema gives no user name, so the value is the one Sample makes: "sample-" plus the
        // setting's name.
        EXPECT_EQ(r.doc["extensions"]["basicauth/output_dst_00000001"]["client_auth"]["username"],
                  "sample-username");
      }
    }
  }
}

TEST(Catalog, EveryProcessorTemplateGeneratesAnAcceptedProcessor) {
  // Templates whose defaults hold no statement, condition or action: left out (logged) until
  // the operator adds some; their form has nothing that adds one.
  const std::set<std::string> empty_by_default = {"custom-filter", "custom-transform",
                                                  "custom-attributes", "rename-attributes",
                                                  "drop-attributes"};
  const std::string pid = Hex("00000001", 'f');
  for (const auto& entry : Catalog("processors")) {
    const std::string slug = entry["slug"];
    models::ProcessorTemplate t = Template(slug, entry["processorType"], entry["defaultConfig"]);
    // Template leaves the signals unset, and the check on pipelines below depends on them.
    t.signalTypes = entry["signalTypes"].get<std::vector<std::string>>();
    for (const bool filled : {false, true}) {
      SCOPED_TRACE(slug + (filled ? " filled" : " defaults"));
      // The defaults round passes no settings, so the result rests on the template's own
      // configuration.
      models::Pipeline pipe =
          Pipe(pid, {Proc(slug, 1, filled ? Filled(entry["configSchema"]) : Value::object())});
      Inputs in = Wiring(Source("00000001", "otlp"), Dest("00000001", "otlp"), &pipe);
      in.templates[slug] = t;
      Generated r = Generate(in);
      std::string id;
      // Searches by part of the key, because the rest of the component's id is not fixed here. An
      // empty `id` afterwards means that the processor was left out.
      for (auto it = r.doc["processors"].begin(); it != r.doc["processors"].end(); ++it) {
        if (it.key().find("_pipe_proc_1") != std::string::npos) id = it.key();
      }
      // Rename and drop are left out only with defaults: filled in, they get `renames` and
      // `attributes_to_drop` from Sample and so have work to do. The three custom templates stay
      // empty in both rounds.
      if (empty_by_default.count(slug) &&
          !(filled && (slug == "rename-attributes" || slug == "drop-attributes"))) {
        EXPECT_EQ(id, "") << r.result.Config;
        EXPECT_TRUE(Mentions(r.logged, "Processor left out"));
        continue;
      }
      ASSERT_NE(id, "") << r.result.Config;
      EXPECT_EQ(r.logged, std::vector<std::string>{});
      // It sits in the pipelines of the template's signals only.
      std::set<std::string> in_signals;
      for (auto p = r.doc["service"]["pipelines"].begin(); p != r.doc["service"]["pipelines"].end();
           ++p) {
        for (const auto& e : p.value()["processors"]) {
          // Pipeline keys may carry a name after a slash: "logs/x" counts as "logs", and a key
          // without a slash is kept whole.
          if (e == id) in_signals.insert(p.key().substr(0, p.key().find('/')));
        }
      }
      std::set<std::string> want;
      for (const auto& s : entry["signalTypes"]) want.insert(s.get<std::string>());
      // Comparing sets ignores order and repeats, so several pipelines of one signal count once,
      // while a missing or extra signal fails.
      EXPECT_EQ(in_signals, want);
      if (!filled && entry["processorType"] == "transform") {
        // The seeded statements are what the form's defaults produce.
        Value got = r.doc["processors"][id];
        EXPECT_EQ(got, entry["defaultConfig"]);
      }
    }
  }
}

// Form settings become the component's own settings.
TEST(Catalog, FormSettingsAreTranslated) {
  const std::string pid = Hex("00000001", 'f');
  // Generates with one template from the catalog under the given settings and returns the
  // processor's configuration. The result is null if the slug is unknown or the processor was left
  // out, so comparisons with a real value fail in both cases.
  auto processor = [&](const std::string& slug, const Value& settings) {
    for (const auto& entry : Catalog("processors")) {
      if (entry["slug"] != slug) continue;
      models::ProcessorTemplate t = Template(slug, entry["processorType"], entry["defaultConfig"]);
      t.signalTypes = entry["signalTypes"].get<std::vector<std::string>>();
      models::Pipeline pipe = Pipe(pid, {Proc(slug, 1, settings)});
      Inputs in = Wiring(Source("00000001", "otlp"), Dest("00000001", "otlp"), &pipe);
      in.templates[slug] = t;
      Value procs = Generate(in).doc["processors"];
      for (auto it = procs.begin(); it != procs.end(); ++it) {
        if (it.key().find("_pipe_proc_1") != std::string::npos) return it.value();
      }
    }
    return Value();
  };
  // WARN begins at severity number 13, and a filter drops what matches, so "< 13" keeps WARN and
  // everything above it.
  EXPECT_EQ(processor("log-level-filter", {{"min_severity", "WARN"}})["logs"]["log_record"],
            Value::array({"severity_number < 13"}));
  // Span times are in nanoseconds: 250 ms times 1,000,000 is 250000000.
  EXPECT_EQ(processor("drop-short-traces", {{"min_duration_ms", 250}})["traces"]["span"],
            Value::array({"end_time_unix_nano - start_time_unix_nano < 250000000"}));
  // The pattern is a literal prefix: the dot is escaped for the regular expression, and that
  // backslash is doubled again inside the quoted string. "app.x" matches and "app-x" does not.
  EXPECT_EQ(processor("drop-internal-metrics", {{"pattern", "app.x"}})["metrics"]["metric"],
            Value::array({"IsMatch(name, \"^app\\\\.x\")"}));
  // GCP is switched off explicitly, while azure stays although the settings do not mention it. The
  // host switch becomes the detector called `system`.
  EXPECT_EQ(
      processor("cloud-resource-detection",
                {{"detect_aws", true}, {"detect_gcp", false}, {"detect_host", true}})["detectors"],
      Value::array({"ec2", "azure", "system"}));
  // One pattern per line, with blanks trimmed and empty lines dropped: four pieces, "a+", "", " b
  // " and "", leave two.
  EXPECT_EQ(processor("cc-masking", {{"blocked_values", "a+\n\n b \n"}})["blocked_values"],
            Value::array({"a+", "b"}));
  Value tail = processor("tail-sampling-errors", {{"success_sampling_percentage", 25}});
  // The percentage goes into the second policy, so the order of the template's policies matters
  // here. The form's own key must not remain beside it, as the processor has no such setting.
  EXPECT_EQ(tail["policies"][1]["probabilistic"]["sampling_percentage"], 25);
  EXPECT_FALSE(tail.contains("success_sampling_percentage"));
  // The names cross over. The form's `delimiter` separates pairs and becomes the third argument of
  // ParseKeyValue; `pair_delimiter` separates a key from its value and becomes the second. With
  // these settings "a:1;b:2" gives a=1 and b=2.
  EXPECT_EQ(
      processor("kv-log-parser", {{"delimiter", ";"},
                                  {"pair_delimiter", ":"}})["log_statements"][0]["statements"][0],
      "merge_maps(attributes, ParseKeyValue(body, \":\", \";\"), \"upsert\") where "
      "IsString(body)");
  // Each switch changes only its own name: the pod name goes, the job name is added, and the three
  // not mentioned stay.
  EXPECT_EQ(
      processor("k8s-enrichment",
                {{"extract_job", true}, {"extract_pod_name", false}})["extract"]["metadata"],
      Value::array({"k8s.namespace.name", "k8s.node.name", "k8s.deployment.name", "k8s.job.name"}));
  // An unknown detector name is no detector; a layout type without a counterpart leaves the
  // processor out.
  EXPECT_TRUE(processor("timestamp-extractor", {{"layout_type", "gotime"}}).is_null());
}

// Destination settings land in the exporter's own keys and nesting.
TEST(Catalog, DestinationSettingsKeepTheirMeaning) {
  // As the processor helper above, but for a destination: null means that no exporter was written
  // for it.
  auto exporter = [](const std::string& type, const Value& overrides) {
    Generated r =
        Generate(Wiring(Source("00000001", "otlp"), Dest("00000001", type, overrides), nullptr));
    for (auto it = r.doc["exporters"].begin(); it != r.doc["exporters"].end(); ++it) {
      if (it.key().find("output_dst_00000001") != std::string::npos) return it.value();
    }
    return Value();
  };
  Value otlp = exporter("otlp", {{"endpoint", "c:4317"},
                                 {"headers", {{"X-Key", "v"}}},
                                 {"compression", "zstd"},
                                 {"timeout", "10s"}});
  // Whole objects are compared, so a key added on the way fails as well as a lost one.
  EXPECT_EQ(otlp, Value({{"endpoint", "c:4317"},
                         {"headers", {{"X-Key", "v"}}},
                         {"compression", "zstd"},
                         {"timeout", "10s"}}));
  Value loki =
      exporter("loki", {{"endpoint", "http://loki:3100/loki/api/v1/push"}, {"tenant_id", "t1"}});
  // The push path is replaced, not extended: Loki takes OTLP under /otlp, and the otlphttp
  // exporter adds the signal's path to that itself.
  EXPECT_EQ(loki["endpoint"], "http://loki:3100/otlp");
  EXPECT_EQ(loki["headers"]["X-Scope-OrgID"], "t1");
  // The flat form settings are spread over two blocks, `api` and `host_metadata`.
  Value dd = exporter("datadog", {{"api_key", "k"}, {"site", "datadoghq.eu"}, {"tags", {"a:b"}}});
  EXPECT_EQ(dd, Value({{"api", {{"key", "k"}, {"site", "datadoghq.eu"}}},
                       {"host_metadata", {{"tags", {"a:b"}}}}}));
  Value kafka = exporter("kafka", {{"brokers", {"k:9092"}},
                                   {"topic", "t"},
                                   {"encoding", "jaeger_proto"},
                                   {"auth", {{"mechanism", "PLAIN"}, {"username", "u"}}}});
  EXPECT_EQ(kafka["auth"], Value({{"sasl", {{"mechanism", "PLAIN"}, {"username", "u"}}}}));
  // jaeger_proto is an encoding for traces only, so it is set there, while logs get the topic
  // alone.
  EXPECT_EQ(kafka["traces"], Value({{"topic", "t"}, {"encoding", "jaeger_proto"}}));
  EXPECT_EQ(kafka["logs"], Value({{"topic", "t"}}));
  Value es =
      exporter("elasticsearch",
               {{"endpoints", {"http://es:9200"}}, {"index", "i"}, {"tls", {{"insecure", true}}}});
  // The single `index` setting is written under the exporter's key for logs.
  EXPECT_EQ(es["logs_index"], "i");
  // The form's `insecure` must arrive as skipping the certificate check, not as the collector's
  // own `insecure` key.
  EXPECT_EQ(es["tls"], Value({{"insecure_skip_verify", true}}));
  Value prw = exporter("prometheusremotewrite",
                       {{"external_labels", {{"env", "p"}}}, {"basic_auth", {{"username", "u"}}}});
  EXPECT_EQ(prw["external_labels"], Value({{"env", "p"}}));
  EXPECT_FALSE(prw.contains("auth"));  // no password: no authenticator
  // Built without the helper, because the password is written to the extension and the helper
  // returns only the exporter.
  Generated secret = Generate(Wiring(
      Source("00000001", "otlp"),
      Dest("00000001", "otlp", {{"basic_auth", {{"username", "u"}, {"password", "p$${x}"}}}}),
      nullptr));
  // The collector expands ${x} and reads $$ as one dollar sign, so every dollar is doubled: the
  // two in the input become four, and the collector reads the original password back.
  EXPECT_EQ(secret.doc["extensions"]["basicauth/output_dst_00000001"]["client_auth"]["password"],
            "p$$$${x}");
  // A value the exporter refuses leaves the destination out instead of the whole file.
  EXPECT_TRUE(exporter("otlp", {{"compression", "brotli"}}).is_null());
}

}  // namespace
}  // namespace dovretan::configgen
