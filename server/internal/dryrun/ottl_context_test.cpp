// Which conditions parse in which context: paths and enum symbols exist only in the contexts of
// the items that have them.
#include <gtest/gtest.h>

#include "common/error.h"
#include "server/internal/dryrun/ottl.h"

namespace dovretan::dryrun::ottl {
namespace {

// The parsed condition is thrown away, as the outcome alone counts. Catching just Error keeps a
// crash or some other exception type from passing as an ordinary "does not parse".
bool Parses(const char* text, ContextKind kind) {
  try {
    ParseCondition(text, kind);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Each row's string has one character per entry of kKinds in the same order, so a new context
// needs a new column in every row. The name row "-y-yy-y", for example, expects a parse for
// metric, span, spanevent and scope and an error for log, datapoint and resource.
TEST(OttlContexts, PathsAndEnumsParseOnlyWhereTheyExist) {
  // Columns: log, metric, datapoint, span, spanevent, resource, scope.
  constexpr ContextKind kKinds[] = {
      ContextKind::kLog,       ContextKind::kMetric,   ContextKind::kDataPoint, ContextKind::kSpan,
      ContextKind::kSpanEvent, ContextKind::kResource, ContextKind::kScope};
  struct Row {
    const char* condition;
    const char* parses;  // one character per column: 'y' or '-'
  } rows[] = {
      {R"j(resource.attributes["a"] == "x")j", "yyyyyyy"},
      {R"j(instrumentation_scope.name == "x")j", "yyyyy-y"},
      {R"j(attributes["a"] == "x")j", "y-yyyyy"},
      {R"j(cache["a"] == nil)j", "yyyyyyy"},
      {R"j(body == "x")j", "y------"},
      {"severity_number >= 9", "y------"},
      {R"j(severity_text == "x")j", "y------"},
      {R"j(name == "x")j", "-y-yy-y"},
      {"status.code == 2", "---y---"},
      {"kind == 2", "---y---"},
      {"end_time_unix_nano > 0", "---y---"},
      {"event_index >= 0", "----y--"},
      {"span.event_index >= 0", "-------"},
      {"value_int > 0", "--y----"},
      {R"j(metric.name == "x")j", "-yy----"},
      {R"j(span.name == "x")j", "---yy--"},
      {R"j(log.body == "x")j", "y------"},
      // Enum symbols belong to the contexts of their items.
      {"severity_number >= SEVERITY_NUMBER_WARN", "y------"},
      {R"j(attributes["a"] == SEVERITY_NUMBER_WARN)j", "y------"},
      {R"j(attributes["a"] == SPAN_KIND_SERVER)j", "---yy--"},
      {R"j(attributes["a"] == STATUS_CODE_ERROR)j", "---yy--"},
      {"true == (METRIC_DATA_TYPE_SUM == 2)", "-yy----"},
      {"true == (AGGREGATION_TEMPORALITY_DELTA == 1)", "-yy----"},
      {R"j(attributes["a"] == FLAG_NO_RECORDED_VALUE)j", "--y----"},
      {"true", "yyyyyyy"},
  };
  for (const Row& r : rows) {
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      // Comparing the two booleans checks both directions: a condition that parses where the table
      // has '-' fails the test just like one that is refused where it has 'y'. The streamed text
      // names the pair that broke.
      EXPECT_EQ(Parses(r.condition, kKinds[i]), r.parses[i] == 'y')
          << r.condition << " in the " << ContextName(kKinds[i]) << " context";
    }
  }
}

TEST(OttlContexts, AnEnumOfAnotherContextIsNamedInTheError) {
  try {
    // The first half is valid for a span, since kind and SPAN_KIND_SERVER both parse there, so the
    // error has to come from the severity half.
    ParseCondition("kind == SPAN_KIND_SERVER and severity_number > SEVERITY_NUMBER_WARN",
                   ContextKind::kSpan);
    // Without this line a successful parse would skip the catch block and the test would pass
    // without checking anything.
    ADD_FAILURE() << "parsed";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("SEVERITY_NUMBER_WARN"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace dovretan::dryrun::ottl
