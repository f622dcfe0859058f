// Dry run of processor chains: runs a chain's steps one after another over one sample of
// telemetry inside the server and reports, per step, the data before and after it, whether it
// dropped everything, how long it took and what went wrong.
//
// Filter steps evaluate the filter's conditions; transform steps run the transform processor's
// statements; batch and memory-limiter steps pass data through; other kinds are reported as not
// supported. Runs share nothing but the read-only step registry, so `Run` may be called from many
// threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "server/internal/dryrun/pdata.h"

namespace dovretan::dryrun {

using Json = nlohmann::ordered_json;

// Signal types.
inline constexpr std::string_view kSignalLogs = "logs";
inline constexpr std::string_view kSignalMetrics = "metrics";
inline constexpr std::string_view kSignalTraces = "traces";
// Sample formats.
inline constexpr std::string_view kFormatOTLPJSON = "otlp-json";
inline constexpr std::string_view kFormatRawText = "raw-text";
// Skip reasons.
inline constexpr std::string_view kSkipPreviousStepDropped = "previous_step_dropped";
inline constexpr std::string_view kSkipDisabled = "disabled";
inline constexpr std::string_view kSkipUnsupported = "unsupported_in_dryrun";
inline constexpr std::string_view kSkipPassthrough = "passthrough_in_dryrun";

// Texts of the two whole-run failures.
inline constexpr std::string_view kErrChainTooLong = "dryrun: chain exceeds executor cap";
inline constexpr std::string_view kErrSampleMalformed = "dryrun: sample event is malformed";
inline constexpr size_t kMaxChainSteps = 100;

// True for the error Run throws for a chain over kMaxChainSteps steps.
bool IsChainTooLong(const Error& e);
// True for the error Run throws for a sample that cannot be converted (with any cause).
bool IsSampleMalformed(const Error& e);

// One step of a chain, in execution order.
struct ProcessorSpec {
  int index = 0;             // carried; results are numbered by position
  std::string templateSlug;  // selects the handling
  int order = 0;             // echoed in the result
  bool enabled = true;
  nlohmann::json config = nlohmann::json::object();  // the processor's configuration mapping
  std::string condition;                             // carried, not evaluated
};

// The OTLP/JSON text of the data at one point of a run. Each snapshot is encoded once and shared,
// not copied, between the steps that see it (a step's `after` is usually the next step's
// `before`).
using Snapshot = std::shared_ptr<const std::string>;

// The outcome of one step.
struct StepResult {
  int index = 0;
  std::string templateSlug;
  int order = 0;
  bool supported = false;
  std::string skipReason;  // empty: none
  Snapshot before;         // null: could not be encoded
  Snapshot after;          // null: absent
  bool dropped = false;
  int64_t durationMs = 0;
  std::vector<std::string> errors;
};

struct Result {
  std::vector<StepResult> steps;
  Snapshot final;  // null: left out
  int64_t totalDurationMs = 0;
};

// The answer's JSON text: an object with the keys steps, final, totalDurationMs; each step an
// object with the keys index, templateSlug, order, supported, skipReason, before, after, dropped,
// durationMs, errors (empty skipReason/errors and absent or empty `after` left out). Snapshots are
// spliced in as they are. Compact, the same text the JSON library dumps for the same document.
// Throws kInvalidArgument when a slug, reason or error text is not valid UTF-8.
std::string ToJsonText(const Result& result);
// The same as JSON documents (keys in the order above).
Json ToJson(const StepResult& step);
Json ToJson(const Result& result);

// Telemetry of one signal.
using Data = std::variant<pdata::Logs, pdata::Metrics, pdata::Traces>;

// A step function: changes data in place; returns true when the step dropped everything. Throws
// Error on failure (kDeadlineExceeded once ctx's deadline passed).
using FactoryFn = std::function<bool(const Context& ctx, std::string_view signal,
                                     const nlohmann::json& config, Data& data)>;

enum class FactorySupport { kRun = 0, kPassthrough = 1, kUnsupported = 2 };

// Slug → step function and support level. Filled before use, read-only afterwards (reads are
// thread-safe then).
class Registry {
 public:
  struct Entry {
    FactoryFn fn;
    FactorySupport support = FactorySupport::kUnsupported;
  };
  // Adds a slug. Throws Error kInternal "dryrun: duplicate factory registration for slug <slug>"
  // when the slug is already registered.
  void Register(std::string slug, FactorySupport support, FactoryFn fn);
  // The entry of a slug, or nullptr.
  const Entry* Lookup(std::string_view slug) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide registry: "otel-filter", "filter", "custom-filter" run the filter step;
// "otel-transform", "transform", "custom-transform" the transform step; "otel-batch", "batch",
// "otel-memory-limiter", "memory_limiter" pass through.
const Registry& DefaultRegistry();

struct RunOptions {
  // Each step's deadline, counted from its start (also bounded by the caller's context).
  std::chrono::nanoseconds step_budget = std::chrono::seconds(2);
  const Registry* registry = nullptr;  // null: DefaultRegistry()
};

// Runs the steps over the sample. `sample` is, for "otlp-json", a text or binary value holding
// OTLP/JSON or any other JSON value (such as a decoded object); for "raw-text", a text that becomes
// one log record. Step failures land in their StepResult. Data that cannot be encoded (a text that
// is not UTF-8) leaves the snapshot null: a step that runs on it reports "encode-before: …" first,
// a step whose output cannot be encoded reports "encode-after: …" and shows `before` as `after`.
// Throws only kErrChainTooLong (more than kMaxChainSteps steps) and kErrSampleMalformed (wrapped
// with the cause), both kInvalidArgument.
Result Run(const Context& ctx, const std::vector<ProcessorSpec>& steps, std::string_view signal,
           std::string_view format, const nlohmann::json& sample, const RunOptions& options = {});

// Converts a sample into data (the conversion Run does). Throws kInvalidArgument with the cause.
Data SampleToData(std::string_view signal, std::string_view format, const nlohmann::json& sample);
// The OTLP/JSON text of data. Throws kInvalidArgument when a text in the data is not valid UTF-8.
std::string DataToText(const Data& data);
// The same as a JSON document.
Json DataToJson(const Data& data);

// The step functions themselves (also used by the registry).
// Filter: conditions under logs.log_record, traces.span, metrics.metric, metrics.datapoint;
// error_mode "propagate", "silent" or (anything else) "ignore". Removes what matches.
bool FilterStep(const Context& ctx, std::string_view signal, const nlohmann::json& config,
                Data& data);
// Transform: error_mode and log_statements / metric_statements / trace_statements as statement
// groups ({context, statements, conditions, error_mode}) or plain statements with inferred
// contexts. Unknown keys fail with "unmarshal config: …", invalid statements with
// "validate config: …", statement failures in "propagate" mode with "consume: …".
bool TransformStep(const Context& ctx, std::string_view signal, const nlohmann::json& config,
                   Data& data);

// The statements of a transform configuration that the transform step would refuse, each parsed
// in the context the step gives it: one text per statement group that does not parse,
// "<signal>: <list>[<i>]: <why>" (for example "logs: log_statements[0]: unable to parse OTTL
// statement ..."), or the one "unmarshal config: ..." problem of a configuration whose lists cannot
// be read (unknown keys are not looked at). Empty when every statement parses.
std::vector<std::string> TransformConfigProblems(const nlohmann::json& config);

}  // namespace dovretan::dryrun
