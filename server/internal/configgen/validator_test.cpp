/*
 * Drives ValidateOtelConfig with whole YAML texts and checks the lines it returns. The tests go
 * from a correct graph, through single edits that break it, to generated documents that vary
 * receivers, processors, exporters or service settings, and end with a text that grows enormously
 * when its aliases are expanded. How strictly a result is compared differs: broken graphs need
 * just some problem, port and required-list cases need the exact list, and component-table cases
 * need one exact line among at most two.
 */
#include "server/internal/configgen/validator.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dovretan::configgen {
namespace {

// The smallest graph that uses each kind of pipeline component: logs/in exports to forward/c, and
// logs/out receives from it, filters and exports to debug/d. The connector is thus used on both
// sides and within one signal. RefusesBrokenGraphs edits this text by exact match, so a change of
// spacing or quoting here must be repeated in its rows.
const char* kGood = R"(receivers:
  otlp/a:
    protocols:
      grpc: {}
processors:
  filter/m:
    logs:
      log_record: ["false"]
connectors:
  forward/c: {}
exporters:
  debug/d: {}
service:
  pipelines:
    logs/in:
      receivers: ["otlp/a"]
      exporters: ["forward/c"]
    logs/out:
      receivers: ["forward/c"]
      processors: ["filter/m"]
      exporters: ["debug/d"]
)";

// Also the baseline for the next test: a broken copy proves something only while the unedited text
// gives no problem.
TEST(Validator, AcceptsGoodGraph) {
  EXPECT_EQ(ValidateOtelConfig(kGood), std::vector<std::string>{});
}

// Each row makes one replacement in kGood and expects at least one problem. Which rule speaks is
// not checked, since one edit can break several: renaming the definition to 9debug/d gives an
// invalid type and also leaves the pipeline's debug/d undefined.
TEST(Validator, RefusesBrokenGraphs) {
  struct Case {
    // from must occur in kGood; its first occurrence is replaced by to, so it has to be long
    // enough to hit the intended place.
    const char* name;
    std::string from, to;
  } cases[] = {
      {"undefined processor", "processors: [\"filter/m\"]", "processors: [\"filter/x\"]"},
      {"processor twice", "processors: [\"filter/m\"]", "processors: [\"filter/m\", \"filter/m\"]"},
      {"connector only exported", "receivers: [\"forward/c\"]", "receivers: [\"otlp/a\"]"},
      {"connector across signals", "logs/out:", "metrics/out:"},
      {"unknown signal", "logs/out:", "profiles/out:"},
      {"no exporters", "      exporters: [\"debug/d\"]\n", ""},
      {"otlp without protocols", "      grpc: {}\n", "      {}\n"},
      {"bad type", "debug/d: {}", "9debug/d: {}"},
  };
  for (const auto& c : cases) {
    // Copied anew for each row, so edits do not add up.
    std::string text = kGood;
    auto pos = text.find(c.from);
    // Without this a from that no longer matches would pass npos to replace, which throws
    // std::out_of_range and hides the name of the row.
    ASSERT_NE(pos, std::string::npos) << c.name;
    text.replace(pos, c.from.size(), c.to);
    EXPECT_FALSE(ValidateOtelConfig(text).empty()) << c.name << "\n" << text;
  }
  // An empty pipelines mapping is refused, as at least one pipeline is required.
  EXPECT_FALSE(ValidateOtelConfig("service:\n  pipelines: {}\n").empty());
  // The flow list is never closed, so this is a YAML syntax error; it has to come back as a
  // problem line and not as an exception.
  EXPECT_FALSE(ValidateOtelConfig("a: [").empty());
  // A complete graph whose one fault is a hostmetrics receiver without scrapers.
  EXPECT_FALSE(ValidateOtelConfig(
                   "receivers:\n  hostmetrics/h:\n    collection_interval: \"60s\"\nexporters:\n"
                   "  debug: {}\nservice:\n  pipelines:\n    metrics:\n      receivers: "
                   "[\"hostmetrics/h\"]\n      exporters: [\"debug\"]\n")
                   .empty());
}

// Receivers bound to one port and processors with an empty required list, each refused with
// its own line; distinct ports, transports or hosts are accepted.
TEST(Validator, PortCollisionsAndEmptyRequiredLists) {
  // Builds a document in which otlp/a listens on port 4317 of the wildcard host. The added
  // receivers and processors are defined but used by no pipeline, so these rules must work on
  // definitions alone. The fixed batch entry keeps the processors section a mapping in rows that
  // add none.
  auto validate = [](const std::string& receivers, const std::string& processors) {
    return ValidateOtelConfig(
        "receivers:\n  otlp/a:\n    protocols:\n      grpc:\n"
        "        endpoint: \"0.0.0.0:4317\"\n" +
        receivers + "processors:\n" + processors +
        "  batch: {}\nexporters:\n  debug: {}\nservice:\n  pipelines:\n"
        "    logs:\n      receivers: [\"otlp/a\"]\n"
        "      exporters: [\"debug\"]\n");
  };
  // For a collision the expected line names the earlier receiver first and quotes both addresses
  // as written. localhost:4317 and :4317 clash with otlp/a because a wildcard host overlaps every
  // host; udplog on the same number does not, as its transport is udp. The two tcplog receivers
  // share port 9000 but name different hosts, so they are accepted.
  struct Case {
    const char* name;
    std::string receivers, processors, problem;  // problem "": accepted
  } cases[] = {
      {"otlp twice",
       "  otlp/b:\n    protocols:\n      grpc:\n        endpoint: \"localhost:4317\"\n", "",
       "receivers otlp/a and otlp/b both bind tcp port 4317 (0.0.0.0:4317, localhost:4317)"},
      {"syslog on a grpc port",
       "  syslog/s:\n    protocol: \"rfc5424\"\n    tcp:\n      listen_address: \":4317\"\n", "",
       "receivers otlp/a and syslog/s both bind tcp port 4317 (0.0.0.0:4317, :4317)"},
      {"other transport", "  udplog/u:\n    listen_address: \"0.0.0.0:4317\"\n", "", ""},
      {"other port", "  tcplog/t:\n    listen_address: \"0.0.0.0:4318\"\n", "", ""},
      {"two hosts",
       "  tcplog/t:\n    listen_address: \"10.0.0.1:9000\"\n"
       "  tcplog/u:\n    listen_address: \"10.0.0.2:9000\"\n",
       "", ""},
      {"attributes", "", "  attributes/x:\n    actions: []\n",
       "processor attributes/x: missing required field \"actions\""},
      {"resource", "", "  resource/x: {}\n",
       "processor resource/x: missing required field \"attributes\""},
      {"transform", "", "  transform/x:\n    error_mode: \"ignore\"\n",
       "processor transform/x: no statements"},
      {"transform group", "",
       "  transform/x:\n    log_statements:\n      - context: \"log\"\n        statements: []\n",
       "processor transform/x: log_statements: a statement group has no statements"},
      {"filter", "", "  filter/x:\n    error_mode: \"ignore\"\n    logs:\n      log_record: []\n",
       "processor filter/x: no conditions"},
      {"full lists", "",
       "  transform/x:\n    log_statements: [\"set(body, \\\"x\\\")\"]\n"
       "  attributes/x:\n    actions:\n      - key: \"k\"\n        action: \"delete\"\n",
       ""},
  };
  for (const auto& c : cases) {
    // Holds no line or exactly one. Comparing whole lists also catches a second line for the same
    // fault: an empty actions list must be reported once, although both the required-list rule and
    // the component table look at that processor.
    std::vector<std::string> want;
    if (!c.problem.empty()) want.push_back(c.problem);
    EXPECT_EQ(validate(c.receivers, c.processors), want) << c.name;
  }
}

// Hand-written configurations that break one rule of the component table each: refused with a
// line that names the component and the setting.
TEST(Validator, RefusesSettingsTheComponentsDoNotTake) {
  // components: more receivers, then other sections; "exporters:\n" in it adds exporters.
  auto doc = [](std::string components, const std::string& pipeline = "logs",
                const std::string& processors = "[]", const std::string& service = "") {
    // The pipeline built below exports to debug, so it has to be defined in each document.
    std::string exporters = "exporters:\n  debug: {}\n";
    // The text may bring its own exporters section, but a second exporters key must not appear in
    // the document. What follows the marker is therefore moved under the section that already
    // holds debug.
    if (auto at = components.find("exporters:\n"); at != std::string::npos) {
      // 11 is the length of "exporters:\n", so the copy starts at the first exporter entry.
      exporters += components.substr(at + 11);
      // Must follow the copy, since it cuts the marker and everything after it. For the datadog
      // row, "processors: {}\n" is what remains.
      components.resize(at);
    }
    // components comes right after otlp/a, so its indentation decides where it lands: text
    // indented by two spaces adds receivers, and text at column zero opens a new section. service
    // goes in ahead of pipelines and needs the same two-space indentation.
    return "receivers:\n  otlp/a:\n    protocols:\n      grpc: {}\n" + components + exporters +
           "service:\n" + service + "  pipelines:\n    " + pipeline +
           ":\n      receivers: [\"otlp/a\"]\n      processors: " + processors +
           "\n      exporters: [\"debug\"]\n";
  };
  // problem is the complete line. Empty quotes in it, as in '' has invalid keys, stand for the top
  // level of the component's settings. The spike limit row gives 100 for both values, so it fixes
  // the boundary: equal is refused, not just larger. Rows about signals pass the processor to the
  // pipeline as well, because a definition alone would not break that rule.
  struct Case {
    const char* name;
    std::string text, problem;
  } cases[] = {
      {"datadog key at the top level",
       doc("processors: {}\nexporters:\n  datadog/d:\n    api_key: \"k\"\n"),
       "exporter datadog/d: '' has invalid keys: api_key"},
      {"kafka authentication shape",
       doc("exporters:\n  kafka/k:\n    brokers: [\"k:9092\"]\n    auth:\n      mechanism: "
           "\"PLAIN\"\n"),
       "exporter kafka/k: 'auth' has invalid keys: mechanism"},
      {"prometheus scrape settings at the top level",
       doc("  prometheus/p:\n    targets: [\"h:9090\"]\n"),
       "receiver prometheus/p: '' has invalid keys: targets"},
      {"prometheus job without name",
       doc("  prometheus/p:\n    config:\n      scrape_configs:\n        - scrape_interval: "
           "\"5s\"\n"),
       "receiver prometheus/p: missing required setting 'config.scrape_configs.[].job_name'"},
      {"syslog transport as protocol",
       doc("  syslog/s:\n    protocol: \"tcp\"\n    tcp:\n      listen_address: \":514\"\n"),
       "receiver syslog/s: 'protocol' is \"tcp\", expected one of rfc3164, rfc5424"},
      {"syslog without format", doc("  syslog/s:\n    udp:\n      listen_address: \":514\"\n"),
       "receiver syslog/s: missing required setting 'protocol'"},
      {"splunk without token",
       doc("exporters:\n  splunk_hec/s:\n    endpoint: \"https://s:8088\"\n"),
       "exporter splunk_hec/s: missing required setting 'token'"},
      {"hostmetrics scrapers as a list",
       doc("  hostmetrics/h:\n    scrapers: [\"cpu\"]\n", "metrics"),
       "receiver hostmetrics/h: must specify at least one scraper"},
      {"redaction patterns as one text",
       doc("processors:\n  redaction/r:\n    blocked_values: \"a\\nb\"\n"),
       "processor redaction/r: 'blocked_values' must be a list"},
      {"detector that does not exist",
       doc("processors:\n  resourcedetection/r:\n    detectors: [\"aws\"]\n"),
       "processor resourcedetection/r: 'detectors' is \"aws\", expected one of env, system, "
       "docker, gcp, ec2, ecs, eks, elasticbeanstalk, lambda, azure, aks, consul, heroku, "
       "hetzner, openshift, oraclecloud, k8snode, kubeadm, akamai, scaleway, vultr"},
      {"spike limit above the limit",
       doc("processors:\n  memory_limiter/m:\n    check_interval: \"1s\"\n    limit_mib: 100\n"
           "    spike_limit_mib: 100\n"),
       "processor memory_limiter/m: 'spike_limit_mib' must be smaller than 'limit_mib'"},
      {"logstransform", doc("processors:\n  logstransform/l:\n    operators: []\n"),
       "processor logstransform/l: the contrib distribution has no processor of type "
       "logstransform"},
      {"loki exporter", doc("exporters:\n  loki/l:\n    endpoint: \"http://l:3100\"\n"),
       "exporter loki/l: the contrib distribution has no exporter of type loki"},
      {"tail sampling in a logs pipeline",
       doc("processors:\n  tail_sampling/t:\n    decision_wait: \"10s\"\n", "logs",
           "[\"tail_sampling/t\"]"),
       "pipeline logs: processor tail_sampling/t does not support the logs signal"},
      {"sampler in a metrics pipeline",
       doc("processors:\n  probabilistic_sampler/p:\n    sampling_percentage: 5\n", "metrics",
           "[\"probabilistic_sampler/p\"]"),
       "pipeline metrics: processor probabilistic_sampler/p does not support the metrics signal"},
      {"authenticator not defined",
       doc("exporters:\n  otlp/o:\n    endpoint: \"o:4317\"\n    auth:\n      authenticator: "
           "\"basicauth/x\"\n"),
       "authenticator basicauth/x is not a configured extension"},
      {"authenticator not started",
       doc("extensions:\n  basicauth/x:\n    client_auth:\n      username: \"u\"\n"
           "exporters:\n  otlp/o:\n    endpoint: \"o:4317\"\n    auth:\n      authenticator: "
           "\"basicauth/x\"\n"),
       "authenticator basicauth/x is not listed in service::extensions"},
      {"service extension not defined", doc("", "logs", "[]", "  extensions: [\"pprof\"]\n"),
       "service::extensions: references extension \"pprof\" which is not configured"},
      {"unknown service key", doc("", "logs", "[]", "  extras: {}\n"),
       "service: '' has invalid keys: extras"},
      {"bad compression",
       doc("exporters:\n  otlp/o:\n    endpoint: \"o:4317\"\n    compression: \"brotli\"\n"),
       "exporter otlp/o: 'compression' is \"brotli\", expected one of gzip, zlib, deflate, "
       "snappy, x-snappy-framed, zstd, lz4, none"},
  };
  for (const auto& c : cases) {
    // The rule's line is there; a broken setting may break a second rule (a key written at the
    // wrong place is also missing at the right one).
    std::vector<std::string> problems = ValidateOtelConfig(c.text);
    // Compares whole elements, so the line must match in full, but its position among the problems
    // is free.
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
        << c.name << "\n"
        << c.text << "\n"
        << ::testing::PrintToString(problems);
    // Leaves room for one knock-on line besides the expected one; more would mean a single mistake
    // is reported too often.
    EXPECT_LE(problems.size(), 2u) << c.name;
  }
  // Renamed types are the same components; what the distribution carries is accepted.
  EXPECT_EQ(ValidateOtelConfig(doc("exporters:\n  otlp_grpc/o:\n    endpoint: \"o:4317\"\n"
                                   "    tls:\n      insecure: true\n")),
            std::vector<std::string>{});
  // The accepted counterpart of the two authenticator rows above: basicauth/x is both defined and
  // listed in service.extensions. The password given as an environment reference is taken as it
  // stands.
  EXPECT_EQ(
      ValidateOtelConfig(doc("extensions:\n  basicauth/x:\n    client_auth:\n      username: "
                             "\"u\"\n      password: \"${env:P}\"\nexporters:\n  otlphttp/o:\n"
                             "    endpoint: \"https://o\"\n    auth:\n      authenticator: "
                             "\"basicauth/x\"\n",
                             "logs", "[]", "  extensions: [\"basicauth/x\"]\n")),
      std::vector<std::string>{});
}

// The limit has to act while aliases are being expanded; a count made afterwards would come too
// late to save the memory.
TEST(Validator, RefusesAliasesThatExpandBeyondTheLimit) {
  // Nine levels of ten aliases each: a short text that expands to a billion values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Starts at 1 because a0 is already written. Level i holds ten aliases of level i - 1, so a1
  // stands for 100 scalars, a2 for 1000 and a8 for 1,000,000,000.
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Writes "*a0, *a0, ..." for a1, with the comma left out before the first alias.
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  std::vector<std::string> problems = ValidateOtelConfig(bomb);
  // The one line replaces all graph checks: a text that cannot be read yields no missing-section
  // problems on top.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "not valid YAML: yaml: line 6, column 45: document has more than 1000000 values");
}

}  // namespace
}  // namespace dovretan::configgen
