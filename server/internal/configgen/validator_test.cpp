#include "server/internal/configgen/validator.h"

#include <gtest/gtest.h>

namespace dovretan::configgen {
namespace {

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

TEST(Validator, AcceptsGoodGraph) {
  EXPECT_EQ(ValidateOtelConfig(kGood), std::vector<std::string>{});
}

TEST(Validator, RefusesBrokenGraphs) {
  struct Case {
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
    std::string text = kGood;
    auto pos = text.find(c.from);
    ASSERT_NE(pos, std::string::npos) << c.name;
    text.replace(pos, c.from.size(), c.to);
    EXPECT_FALSE(ValidateOtelConfig(text).empty()) << c.name << "\n" << text;
  }
  EXPECT_FALSE(ValidateOtelConfig("service:\n  pipelines: {}\n").empty());
  EXPECT_FALSE(ValidateOtelConfig("a: [").empty());
  EXPECT_FALSE(ValidateOtelConfig(
                   "receivers:\n  hostmetrics/h:\n    collection_interval: \"60s\"\nexporters:\n"
                   "  debug: {}\nservice:\n  pipelines:\n    metrics:\n      receivers: "
                   "[\"hostmetrics/h\"]\n      exporters: [\"debug\"]\n")
                   .empty());
}

// Receivers bound to one port and processors with an empty required list, each refused with
// its own line; distinct ports, transports or hosts are accepted.
TEST(Validator, PortCollisionsAndEmptyRequiredLists) {
  auto validate = [](const std::string& receivers, const std::string& processors) {
    return ValidateOtelConfig(
        "receivers:\n  otlp/a:\n    protocols:\n      grpc:\n"
        "        endpoint: \"0.0.0.0:4317\"\n" +
        receivers + "processors:\n" + processors +
        "  batch: {}\nexporters:\n  debug: {}\nservice:\n  pipelines:\n"
        "    logs:\n      receivers: [\"otlp/a\"]\n"
        "      exporters: [\"debug\"]\n");
  };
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
    std::vector<std::string> want;
    if (!c.problem.empty()) want.push_back(c.problem);
    EXPECT_EQ(validate(c.receivers, c.processors), want) << c.name;
  }
}

TEST(Validator, RefusesAliasesThatExpandBeyondTheLimit) {
  // Nine levels of ten aliases each: a short text that expands to a billion values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  std::vector<std::string> problems = ValidateOtelConfig(bomb);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "not valid YAML: yaml: line 6, column 45: document has more than 1000000 values");
}

}  // namespace
}  // namespace dovretan::configgen
