#include "server/internal/configgen/validator.h"

#include <gtest/gtest.h>

namespace dovretan::configgen {
namespace {

const char* kGood = R"(receivers:
  otlp/a:
    protocols:
      grpc: {}
processors:
  filter/m: {}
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
