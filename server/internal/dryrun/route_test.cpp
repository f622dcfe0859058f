/*
 * Runs route conditions against small samples of logs, metrics and traces and checks which context
 * is chosen, how many items land on each side of the split, and what filter configuration comes
 * out. A table drives most of it: each condition is tried on all three signals, with the expected
 * context and counts beside it. The remaining tests cover the exact configuration text, the
 * explanation for a condition that cannot apply, and the refusal of mismatched or unknown signals.
 */
#include "server/internal/dryrun/route.h"

#include <gtest/gtest.h>

namespace dovretan::dryrun {
namespace {

using ottl::ContextKind;

// Two items per signal: one of team "a", one of team "b"; every resource is env "prod".
const char* kLogs = R"j({"resourceLogs":[{"resource":{"attributes":[
    {"key":"env","value":{"stringValue":"prod"}}]},
  "scopeLogs":[{"scope":{"name":"app"},"logRecords":[
    {"severityNumber":17,"body":{"stringValue":"payment failed"},
     "attributes":[{"key":"team","value":{"stringValue":"a"}}]},
    {"severityNumber":9,"body":{"stringValue":"ok"},
     "attributes":[{"key":"team","value":{"stringValue":"b"}}]}]}]}]})j";

// Both data points belong to one metric, so a decision in the metric context moves them together,
// while the datapoint context can separate them.
const char* kMetrics = R"j({"resourceMetrics":[{"resource":{"attributes":[
    {"key":"env","value":{"stringValue":"prod"}}]},
  "scopeMetrics":[{"scope":{"name":"meter"},"metrics":[
    {"name":"cpu","gauge":{"dataPoints":[
      {"asDouble":0.5,"attributes":[{"key":"team","value":{"stringValue":"a"}}]},
      {"asDouble":0.7,"attributes":[{"key":"team","value":{"stringValue":"b"}}]}]}}]}]}]})j";

// Only the first span has an error status, which lets a status condition tell the two apart.
const char* kTraces = R"j({"resourceSpans":[{"resource":{"attributes":[
    {"key":"env","value":{"stringValue":"prod"}}]},
  "scopeSpans":[{"scope":{"name":"tracer"},"spans":[
    {"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060708","name":"op",
     "status":{"code":2},"attributes":[{"key":"team","value":{"stringValue":"a"}}]},
    {"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060709","name":"op",
     "attributes":[{"key":"team","value":{"stringValue":"b"}}]}]}]}]})j";

Data Sample(std::string_view signal) {
  if (signal == kSignalLogs) return SampleToData(signal, kFormatOTLPJSON, kLogs);
  if (signal == kSignalMetrics) return SampleToData(signal, kFormatOTLPJSON, kMetrics);
  return SampleToData(signal, kFormatOTLPJSON, kTraces);
}

// Log records, metric data points or spans.
size_t Items(const Data& d) {
  // Metrics are counted by data point, so a metric judged whole counts as 2 and every sample has
  // two items.
  if (auto* l = std::get_if<pdata::Logs>(&d)) return l->RecordCount();
  if (auto* t = std::get_if<pdata::Traces>(&d)) return t->SpanCount();
  return std::get<pdata::Metrics>(d).DataPointCount();
}

// The two counts normally add up to 2. They add up to 4 when evaluation fails, because both items
// are then kept on both sides.
struct PerSignal {
  std::optional<ContextKind> context;
  size_t matched, rest;
};

struct Case {
  const char* condition;
  PerSignal logs, metrics, traces;
};

constexpr auto kLog = ContextKind::kLog;
constexpr auto kMetric = ContextKind::kMetric;
constexpr auto kDataPoint = ContextKind::kDataPoint;
constexpr auto kSpan = ContextKind::kSpan;
constexpr std::nullopt_t kNone = std::nullopt;

// In the severity row the records have 17 and 9, and SEVERITY_NUMBER_ERROR is 17, so one matches.
// The name row separates two reasons for no match: log records have no such path and get no
// context, while spans do but are called "op". "true) or (true" would turn into valid text once
// wrapped in "not (...)", so it must be refused on its own. In the last row "team" is a string,
// and indexing it parses but fails when evaluated.
const Case kCases[] = {
    // The record's own attributes: metrics have none, their data points do.
    {R"j(attributes["team"] == "a")j", {kLog, 1, 1}, {kDataPoint, 1, 1}, {kSpan, 1, 1}},
    // Severity exists only on log records: metrics and spans never take the route.
    {"severity_number >= SEVERITY_NUMBER_ERROR", {kLog, 1, 1}, {kNone, 0, 2}, {kNone, 0, 2}},
    {R"j(IsMatch(body, "fail"))j", {kLog, 1, 1}, {kNone, 0, 2}, {kNone, 0, 2}},
    {"status.code == STATUS_CODE_ERROR", {kNone, 0, 2}, {kNone, 0, 2}, {kSpan, 1, 1}},
    // Resource paths exist everywhere; metrics are then judged whole.
    {R"j(resource.attributes["env"] == "prod")j", {kLog, 2, 0}, {kMetric, 2, 0}, {kSpan, 2, 0}},
    {R"j(name == "cpu")j", {kNone, 0, 2}, {kMetric, 2, 0}, {kSpan, 0, 2}},
    {"true", {kLog, 2, 0}, {kMetric, 2, 0}, {kSpan, 2, 0}},
    {"false", {kLog, 0, 2}, {kMetric, 0, 2}, {kSpan, 0, 2}},
    // Not a condition anywhere: nothing takes the route.
    {R"j(attributes["team"] ==)j", {kNone, 0, 2}, {kNone, 0, 2}, {kNone, 0, 2}},
    {"true) or (true", {kNone, 0, 2}, {kNone, 0, 2}, {kNone, 0, 2}},
    // A failing evaluation keeps the item in both filters, as the collector's "ignore" mode does.
    {R"j(attributes["team"]["x"] == "a")j", {kLog, 2, 2}, {kDataPoint, 2, 2}, {kSpan, 2, 2}},
};

TEST(RouteTest, ConditionContextAndSplitPerSignal) {
  for (const Case& c : kCases) {
    const std::pair<std::string_view, PerSignal> rows[] = {
        {kSignalLogs, c.logs}, {kSignalMetrics, c.metrics}, {kSignalTraces, c.traces}};
    for (const auto& [signal, want] : rows) {
      SCOPED_TRACE(std::string(c.condition) + " / " + std::string(signal));
      EXPECT_EQ(RouteConditionContext(c.condition, signal), want.context);
      // Each row decodes a fresh sample, so no split can affect the next.
      RouteSplit split = SplitByRoute(Context::Background(), c.condition, signal, Sample(signal));
      EXPECT_EQ(Items(split.matched), want.matched);
      EXPECT_EQ(Items(split.rest), want.rest);
    }
  }
}

TEST(RouteTest, FilterConfigsCarryTheConditionOnlyWhereItParses) {
  RouteFilters logs = RouteFilterConfigs("severity_number < 9", kSignalLogs);
  // The dumped text is compared whole, which also pins the list key and the error mode.
  EXPECT_EQ(logs.match.dump(),
            R"j({"error_mode":"ignore","logs":{"log_record":["not (severity_number < 9)"]}})j");
  EXPECT_EQ(logs.skip.dump(),
            R"j({"error_mode":"ignore","logs":{"log_record":["severity_number < 9"]}})j");
  // The condition parses in neither metrics context, so the constants go into the list of the
  // first one, "metric".
  RouteFilters metrics = RouteFilterConfigs("severity_number < 9", kSignalMetrics);
  EXPECT_EQ(metrics.match.dump(), R"j({"error_mode":"ignore","metrics":{"metric":["true"]}})j");
  EXPECT_EQ(metrics.skip.dump(), R"j({"error_mode":"ignore","metrics":{"metric":["false"]}})j");
  // Metrics have no attributes of their own, so this condition moves on to the datapoint list.
  RouteFilters points = RouteFilterConfigs(R"j(attributes["a"] == 1)j", kSignalMetrics);
  EXPECT_EQ(points.skip.dump(),
            R"j({"error_mode":"ignore","metrics":{"datapoint":["attributes[\"a\"] == 1"]}})j");
}

TEST(RouteTest, ExplainsWhyAConditionCannotApply) {
  std::string why;
  EXPECT_EQ(RouteConditionContext("severity_number < 9", kSignalTraces, &why), std::nullopt);
  // Checks only that the message names the offending path, leaving the parser's wording free.
  EXPECT_NE(why.find("severity_number"), std::string::npos) << why;
  // The same string is reused: the unknown signal must replace the earlier parse error.
  EXPECT_EQ(RouteConditionContext("true", "profiles", &why), std::nullopt);
  EXPECT_NE(why.find("profiles"), std::string::npos) << why;
}

TEST(RouteTest, RefusesDataOfAnotherSignalAndUnknownSignals) {
  const Data logs = Sample(kSignalLogs);
  // The condition parses for spans, so the refusal comes from the check of the data's type.
  EXPECT_THROW(SplitByRoute(Context::Background(), "true", kSignalTraces, logs), Error);
  // Here the refusal comes earlier, while the filters are built and before the data is looked at.
  EXPECT_THROW(SplitByRoute(Context::Background(), "true", "profiles", logs), Error);
}

}  // namespace
}  // namespace dovretan::dryrun
