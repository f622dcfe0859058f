// The telemetry transformation language: statements ("editor(args) where condition") and
// conditions parsed once into an evaluation tree and run against one telemetry item at a time.
//
// A statement or condition is parsed for one context (resource, scope, log, span, spanevent,
// metric, datapoint), which fixes what its paths mean: `attributes` in the log context is the log
// record's attributes, `resource.attributes` its resource's. Parsing checks function names,
// argument counts and literal regular expressions, so unknown functions and bad patterns are parse
// errors. Regular expressions use RE2 (linear time). Parsed statements and conditions are immutable
// and may be shared between threads; evaluation state lives in the EvalContext the caller owns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/internal/dryrun/pdata.h"

namespace dovretan::dryrun::ottl {

enum class ContextKind { kResource, kScope, kLog, kSpan, kSpanEvent, kMetric, kDataPoint };

// "resource", "scope" (also "instrumentation_scope"), "log", "span", "spanevent", "metric",
// "datapoint"; nullopt for anything else.
std::optional<ContextKind> ContextFromName(std::string_view name);
std::string_view ContextName(ContextKind kind);

// An instant (nanoseconds since the Unix epoch) and a span of time, as the language's time values.
struct TimeValue {
  int64_t unix_nano = 0;
  friend bool operator==(const TimeValue&, const TimeValue&) = default;
};
struct DurationValue {
  int64_t ns = 0;
  friend bool operator==(const DurationValue&, const DurationValue&) = default;
};

// A trace id (16 bytes) or span id (8 bytes), as the id paths and the TraceID and SpanID
// converters give it: a fixed-size array of bytes, distinct from a byte string. Ids equal only
// ids with the same bytes; their text form is a JSON array of the byte values ("[1,2,...]"),
// the hex form is the `.string` path's.
struct IdValue {
  std::string bytes;
  friend bool operator==(const IdValue&, const IdValue&) = default;
};

// A value during evaluation: nil, text, bool, int, double, bytes, list, map, time, duration or
// id. The first eight alternatives are those of pdata::Value, in the same order.
using Value = std::variant<std::monostate, std::string, bool, int64_t, double, pdata::Bytes,
                           pdata::Array, pdata::Map, TimeValue, DurationValue, IdValue>;

// The item being evaluated and its surroundings. Pointers that do not apply to the context stay
// null. `cache` is the per-item scratch map reachable as the `cache` path.
struct EvalContext {
  pdata::Resource* resource = nullptr;
  std::string* resource_schema_url = nullptr;
  pdata::Scope* scope = nullptr;
  std::string* scope_schema_url = nullptr;
  pdata::LogRecord* log = nullptr;
  pdata::Span* span = nullptr;
  pdata::SpanEvent* span_event = nullptr;
  int64_t span_event_index = -1;  // position of span_event among its span's events
  pdata::Metric* metric = nullptr;
  std::variant<std::monostate, pdata::NumberDataPoint*, pdata::HistogramDataPoint*,
               pdata::ExponentialHistogramDataPoint*, pdata::SummaryDataPoint*>
      datapoint;
  pdata::Map cache;
};

class Expr;

// A parsed condition. Evaluate throws Error (kInvalidArgument) when the expression cannot be
// evaluated (a type error, a bad index) or does not yield a boolean.
class Condition {
 public:
  bool Evaluate(EvalContext& ctx) const;
  const std::string& text() const { return text_; }

 private:
  friend Condition ParseCondition(std::string_view, ContextKind);
  std::string text_;
  std::shared_ptr<const Expr> expr_;
};

// A parsed statement. Execute evaluates the `where` clause (absent: true) and, when it holds,
// runs the editor; returns whether the editor ran. Throws Error on an evaluation failure.
class Statement {
 public:
  bool Execute(EvalContext& ctx) const;
  const std::string& text() const { return text_; }

 private:
  friend Statement ParseStatement(std::string_view, ContextKind);
  std::string text_;
  std::shared_ptr<const Expr> editor_;
  std::shared_ptr<const Expr> where_;
};

// Parse one condition or statement for a context. Throw Error kInvalidArgument
// ("unable to parse OTTL condition \"...\": <why>" / "unable to parse OTTL statement ...") on
// syntax errors, unknown functions, paths or enums, wrong arguments and invalid literal patterns.
Condition ParseCondition(std::string_view text, ContextKind kind);
Statement ParseStatement(std::string_view text, ContextKind kind);

// The most specific context named by the path prefixes in a statement or condition
// ("log.attributes" names log), or nullopt when no path carries a context prefix.
std::optional<ContextKind> InferContext(std::string_view text);

// How evaluation failures are treated by sequences.
enum class ErrorMode { kIgnore, kSilent, kPropagate };

// Conditions tried in order; the first true one makes the sequence true. A condition that fails
// is passed over in kIgnore and kSilent; in kPropagate its error is thrown.
bool EvaluateAny(const std::vector<Condition>& conditions, ErrorMode mode, EvalContext& ctx);

// Helpers exposed for tests and the runners.
pdata::Value ToPdata(const Value& v);  // time and duration become int nanoseconds, ids bytes
Value FromPdata(const pdata::Value& v);
// Type name for messages: "nil", "string", "bool", "int64", "float64", "[]byte", "pcommon.Slice",
// "pcommon.Map", "time.Time", "time.Duration", "pcommon.TraceID", "pcommon.SpanID".
std::string_view TypeName(const Value& v);

}  // namespace dovretan::dryrun::ottl
