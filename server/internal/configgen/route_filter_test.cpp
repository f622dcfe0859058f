#include "server/internal/configgen/route_filter.h"

#include <gtest/gtest.h>

#include "server/internal/configgen/fixtures_test.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/configgen/yaml_read.h"
#include "server/internal/dryrun/route.h"

namespace dovretan::configgen {
namespace {

using namespace fixtures;
namespace pdata = dryrun::pdata;

// Two items per signal, of teams "a" and "b", under a resource of env "prod"; the span of team
// "a" has an error status, the log record of team "a" an error severity.
const char* kLogs = R"j({"resourceLogs":[{"resource":{"attributes":[
    {"key":"env","value":{"stringValue":"prod"}}]},"scopeLogs":[{"logRecords":[
    {"severityNumber":17,"attributes":[{"key":"team","value":{"stringValue":"a"}}]},
    {"severityNumber":9,"attributes":[{"key":"team","value":{"stringValue":"b"}}]}]}]}]})j";
const char* kMetrics = R"j({"resourceMetrics":[{"resource":{"attributes":[
    {"key":"env","value":{"stringValue":"prod"}}]},"scopeMetrics":[{"metrics":[
    {"name":"requests","sum":{"aggregationTemporality":2,"isMonotonic":true,"dataPoints":[
      {"asInt":"1","attributes":[{"key":"team","value":{"stringValue":"a"}}]},
      {"asInt":"2","attributes":[{"key":"team","value":{"stringValue":"b"}}]}]}}]}]}]})j";
const char* kTraces = R"j({"resourceSpans":[{"resource":{"attributes":[
    {"key":"env","value":{"stringValue":"prod"}}]},"scopeSpans":[{"spans":[
    {"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060708","name":"a",
     "status":{"code":2},"attributes":[{"key":"team","value":{"stringValue":"a"}}]},
    {"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060709","name":"b",
     "attributes":[{"key":"team","value":{"stringValue":"b"}}]}]}]}]})j";

dryrun::Data Sample(const std::string& signal) {
  const char* text = signal == "logs" ? kLogs : signal == "metrics" ? kMetrics : kTraces;
  return dryrun::SampleToData(signal, dryrun::kFormatOTLPJSON, text);
}

// One route with the condition before the default route, fed by an otlp source.
GenerateResult GenerateWithRoute(const std::string& condition) {
  Inputs in;
  in.sources = {Source("00000001", "otlp")};
  in.dests = {Dest("00000001", "otlp"), Dest("00000002", "otlp")};
  in.routes = {Route("00000001", "picked", 10, true, {Hex("00000001", 'd')}, "", condition),
               Route("00000002", "default", 1000000, true, {Hex("00000002", 'd')})};
  return GenerateOtel(in, {});
}

struct Case {
  const char* condition;
  // Per signal (logs, metrics, traces): the list holding the condition ("" when the signal cannot
  // evaluate it) and how many of the two items take the route.
  std::array<const char*, 3> list;
  std::array<size_t, 3> matched;
};

const Case kCases[] = {
    // The record's own attributes: a metric has none, its data points do.
    {R"j(attributes["team"] == "a")j", {"log_record", "datapoint", "span"}, {1, 1, 1}},
    // Severity exists only on log records: metrics and spans go on to the next route.
    {"severity_number >= SEVERITY_NUMBER_ERROR", {"log_record", "", ""}, {1, 0, 0}},
    {"status.code == STATUS_CODE_ERROR", {"", "", "span"}, {0, 0, 1}},
    {R"j(resource.attributes["env"] == "prod")j", {"log_record", "metric", "span"}, {2, 2, 2}},
    // Not a condition anywhere: nothing takes the route.
    {R"j(attributes["team"] ==)j", {"", "", ""}, {0, 0, 0}},
};

size_t Items(const dryrun::Data& d) {
  if (auto* l = std::get_if<pdata::Logs>(&d)) return l->RecordCount();
  if (auto* t = std::get_if<pdata::Traces>(&d)) return t->SpanCount();
  return std::get<pdata::Metrics>(d).DataPointCount();
}

TEST(RouteFilter, ConditionOnlyWhereItParsesAndTheDryRunAgrees) {
  const auto& signals = AllSignals();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.condition);
    const GenerateResult r = GenerateWithRoute(c.condition);
    EXPECT_EQ(ValidateOtelConfig(r.Config), std::vector<std::string>{}) << r.Config;
    const Value doc = ParseYAML(r.Config);
    const Value& match = doc["processors"]["filter/route_00000001_match"];
    const Value& skip = doc["processors"]["filter/route_00000001_skip"];
    for (size_t k = 0; k < signals.size(); ++k) {
      const std::string& sig = signals[k];
      SCOPED_TRACE(sig);
      // Exactly one list per signal: the condition where it parses, else true / false.
      ASSERT_EQ(match[sig].size(), 1u) << match.dump();
      ASSERT_EQ(skip[sig].size(), 1u) << skip.dump();
      if (*c.list[k] != '\0') {
        EXPECT_EQ(match[sig][c.list[k]], Value::array({"not (" + std::string(c.condition) + ")"}));
        EXPECT_EQ(skip[sig][c.list[k]], Value::array({c.condition}));
      } else {
        EXPECT_EQ(match[sig].begin().value(), Value::array({"true"}));
        EXPECT_EQ(skip[sig].begin().value(), Value::array({"false"}));
      }
      // The generated filters, run by the dry run's filter step, split a sample as the dry run's
      // route split does.
      dryrun::Data taken = Sample(sig), passed = Sample(sig);
      dryrun::FilterStep(Context::Background(), sig, match, taken);
      dryrun::FilterStep(Context::Background(), sig, skip, passed);
      const dryrun::RouteSplit split =
          dryrun::SplitByRoute(Context::Background(), c.condition, sig, Sample(sig));
      EXPECT_EQ(dryrun::DataToText(taken), dryrun::DataToText(split.matched));
      EXPECT_EQ(dryrun::DataToText(passed), dryrun::DataToText(split.rest));
      EXPECT_EQ(Items(taken), c.matched[k]);
      EXPECT_EQ(Items(passed), 2 - c.matched[k]);
    }
  }
}

TEST(RouteFilter, PlansAreTheSameFromMemory) {
  auto first = PlanRouteFilter("severity_number > 1");
  auto again = PlanRouteFilter("severity_number > 1");
  EXPECT_EQ(first, again);
  EXPECT_TRUE(first->lists[0].applies);
  EXPECT_FALSE(first->lists[1].applies);
  EXPECT_TRUE(first->why.empty());
  auto broken = PlanRouteFilter("severity_number >");
  EXPECT_TRUE(broken->NoSignal());
  EXPECT_FALSE(broken->why.empty());
}

}  // namespace
}  // namespace dovretan::configgen
