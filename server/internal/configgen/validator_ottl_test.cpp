/*
 * Checks the OTTL problems of single processors through a table of configurations, then two things
 * a table row cannot show: that several bad entries are all reported in a fixed order, and that
 * the full validator includes these checks. The table feeds JSON straight to CheckProcessorOttl,
 * while the last test sends a complete YAML text through ValidateOtelConfig. Expected lines are
 * compared by their start, so the parser's own explanation may change without breaking the tests.
 */
#include "server/internal/configgen/validator_ottl.h"

#include <gtest/gtest.h>

#include "server/internal/configgen/validator.h"

namespace dovretan::configgen {
namespace {

// One processor and what CheckProcessorOttl must say about it. Refused rows may break just one
// entry, because the loop asserts exactly one problem.
struct Case {
  const char* id;
  const char* config;  // JSON
  // The problem's start ("" when the configuration is valid) and a text it must also hold.
  const char* problem = "";
  // Ties the line to the right cause: a row sets it to the offending name, such as "Nope", so a
  // failure for some other reason does not pass on the prefix alone.
  const char* holds = "";
};

// The raw strings use the delimiter j because some conditions hold a closing parenthesis followed
// by a quote, as in the IsMatch row, which would end a plain raw string early. Backslashes reach
// the JSON parser unchanged, which turns \" into the quote the condition needs. Many refused rows
// mirror an accepted one: attributes parses under datapoint and fails under metric, where that
// path does not exist.
const Case kCases[] = {
    // Valid in their contexts.
    {"filter/f", R"j({"logs":{"log_record":["severity_number >= SEVERITY_NUMBER_WARN",
        "IsMatch(body, \"x\")"], "resource":["attributes[\"service.name\"] == \"a\""]}})j"},
    {"filter/f", R"j({"metrics":{"metric":["name == \"cpu\""],
        "datapoint":["attributes[\"a\"] == 1", "metric.name == \"cpu\""],
        "resource":["attributes[\"x\"] != nil"]}})j"},
    {"filter/f", R"j({"traces":{"span":["status.code == STATUS_CODE_ERROR", "kind == 2"],
        "spanevent":["name == \"exception\""], "resource":["attributes[\"x\"] == nil"]}})j"},
    {"filter/f", R"j({"error_mode":"ignore","logs":{"include":{"match_type":"strict"}}})j"},
    {"filter/f", R"j({"log_conditions":["log.severity_number < 9",
        "resource.attributes[\"x\"] == nil"]})j"},
    {"filter/f", R"j({"metric_conditions":[{"context":"datapoint",
        "conditions":["attributes[\"a\"] == 1"]}, {"conditions":["metric.name == \"cpu\""]}]})j"},
    {"filter/f", R"j({"trace_conditions":[{"conditions":["spanevent.name == \"e\""]}]})j"},
    {"transform/t", R"j({"log_statements":[{"context":"log",
        "statements":["set(attributes[\"a\"], 1)"], "conditions":["severity_number > 0"]}]})j"},
    {"transform/t", R"j({"metric_statements":["set(metric.description, \"x\")",
        "set(datapoint.attributes[\"a\"], 1)"]})j"},
    {"transform/t", R"j({"trace_statements":[{"context":"spanevent",
        "statements":["set(attributes[\"a\"], span.name)"]}]})j"},
    // Types other than filter and transform are left alone.
    {"attributes/a", R"j({"actions":[{"key":"severity_number >","action":"delete"}]})j"},

    // Paths that do not exist in the list's context.
    {"filter/f", R"j({"metrics":{"metric":["attributes[\"a\"] == 1"]}})j",
     "processor filter/f: metrics: metric[0]: unable to parse OTTL condition", "attributes"},
    {"filter/f", R"j({"traces":{"span":["true", "severity_number > 1"]}})j",
     "processor filter/f: traces: span[1]: unable to parse OTTL condition", "severity_number > 1"},
    {"filter/f", R"j({"metrics":{"datapoint":["body == \"x\""]}})j",
     "processor filter/f: metrics: datapoint[0]:", "body"},
    {"filter/f", R"j({"logs":{"resource":["severity_number > 1"]}})j",
     "processor filter/f: logs: resource[0]:", "severity_number"},
    // Not a condition: syntax, unknown function, unknown enum.
    {"filter/f", R"j({"logs":{"log_record":["attributes[\"a\"] =="]}})j",
     "processor filter/f: logs: log_record[0]: unable to parse OTTL condition"},
    {"filter/f", R"j({"logs":{"log_record":["Nope(body)"]}})j",
     "processor filter/f: logs: log_record[0]:", "Nope"},
    {"filter/f", R"j({"logs":{"log_record":["severity_number > SEVERITY_NUMBER_LOUD"]}})j",
     "processor filter/f: logs: log_record[0]:", "SEVERITY_NUMBER_LOUD"},
    // Enum symbols of another context.
    {"filter/f", R"j({"traces":{"span":["attributes[\"a\"] == SEVERITY_NUMBER_WARN"]}})j",
     "processor filter/f: traces: span[0]:", "SEVERITY_NUMBER_WARN"},
    // Shapes.
    {"filter/f", R"j({"logs":{"log_record":"true"}})j",
     "processor filter/f: logs: log_record: expected a list"},
    {"filter/f", R"j({"logs":{"log_record":[1]}})j",
     "processor filter/f: logs: log_record[0]: expected a condition text"},
    // Context-inferred lists: the context must be one of the signal's.
    {"filter/f", R"j({"log_conditions":["span.name == \"x\""]})j",
     "processor filter/f: logs: log_conditions[0]: context \"span\""},
    {"filter/f", R"j({"metric_conditions":[{"context":"log","conditions":["true"]}]})j",
     "processor filter/f: metrics: metric_conditions[0].context: unknown context"},
    {"filter/f", R"j({"trace_conditions":[{"context":"span","conditions":["body == nil"]}]})j",
     "processor filter/f: traces: trace_conditions[0].conditions[0]:", "body"},
    // Transform statements.
    {"transform/t", R"j({"log_statements":[{"context":"log","statements":["set(name, \"x\")"]}]})j",
     "processor transform/t: logs: log_statements[0]: unable to parse OTTL statement", "set(name"},
    {"transform/t",
     R"j({"metric_statements":[{"context":"metric","statements":["set(attributes[\"x\"], 1)"]}]})j",
     "processor transform/t: metrics: metric_statements[0]:", "attributes"},
    {"transform/t", R"j({"trace_statements":["set(span.name, \"a\")", "nonsense"]})j",
     "processor transform/t: traces: trace_statements[1]:", "nonsense"},
    {"transform/t",
     R"j({"log_statements":[{"context":"log","statements":["set(body, 1)"],
        "conditions":["status.code == 1"]}]})j",
     "processor transform/t: logs: log_statements[0]:", "status.code"},
    {"transform/t",
     R"j({"log_statements":[{"context":"span","statements":["set(name, \"x\")"]}]})j",
     "processor transform/t: logs: log_statements[0]: unknown context \"span\""},
    {"transform/t", R"j({"log_statements":[{"context":"log","statements":"set(body, 1)"}]})j",
     "processor transform/t: unmarshal config:"},
};

TEST(ValidatorOttl, ParsesEveryConditionAndStatementInItsContext) {
  for (const Case& c : kCases) {
    // Rows have no name, so the id and configuration are attached to any failure to show which row
    // it came from.
    SCOPED_TRACE(std::string(c.id) + " " + c.config);
    // A fresh vector for each row is needed because CheckProcessorOttl appends and does not clear.
    std::vector<std::string> problems;
    CheckProcessorOttl(c.id, Value::parse(c.config), problems);
    if (std::string_view(c.problem).empty()) {
      // Comparing with an empty vector, not just testing empty(), prints the unexpected lines on
      // failure.
      EXPECT_EQ(problems, std::vector<std::string>{});
      continue;
    }
    // ASSERT, not EXPECT, because problems[0] is read next and would be out of range on an empty
    // vector. A failure here ends the test, so the rows after it are not run.
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    // rfind with position 0 can match at the start and nowhere else, which makes it a prefix test.
    EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
    EXPECT_NE(problems[0].find(c.holds), std::string::npos) << problems[0];
  }
}

// The valid "true" between two bad conditions shows that checking goes on after a failure and that
// indexes count all entries: the second bad one is log_record[2], not [1].
TEST(ValidatorOttl, ReportsEveryBadEntry) {
  std::vector<std::string> problems;
  CheckProcessorOttl("filter/f",
                     Value::parse(R"j({"logs":{"log_record":["bad(", "true", "body =="]},
                       "traces":{"span":["body == nil"]}})j"),
                     problems);
  // Two lines from logs and one from traces; the valid entry adds none.
  ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0].rfind("processor filter/f: logs: log_record[0]:", 0), 0u);
  EXPECT_EQ(problems[1].rfind("processor filter/f: logs: log_record[2]:", 0), 0u);
  // Last because the table of filter blocks puts traces after logs.
  EXPECT_EQ(problems[2].rfind("processor filter/f: traces: span[0]:", 0), 0u);
}

// Guards the wiring: the direct tests above would still pass if ValidateOtelConfig stopped calling
// the OTTL check.
TEST(ValidatorOttl, TheValidatorRefusesAnUnparsableCondition) {
  // Everything but the filter's condition is valid, so the single line must come from that
  // condition. In the metric context attributes is no path; the same text would parse under
  // datapoint.
  const std::string text = R"(receivers:
  otlp/a:
    protocols:
      grpc: {}
processors:
  filter/m:
    metrics:
      metric: ["attributes[\"a\"] == 1"]
exporters:
  debug/d: {}
service:
  pipelines:
    metrics/in:
      receivers: ["otlp/a"]
      processors: ["filter/m"]
      exporters: ["debug/d"]
)";
  std::vector<std::string> problems = ValidateOtelConfig(text);
  // Exactly one line also shows that filter/m is not reported twice, although it is both defined
  // and named by a pipeline.
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0].rfind("processor filter/m: metrics: metric[0]: unable to parse", 0), 0u)
      << problems[0];
}

}  // namespace
}  // namespace dovretan::configgen
