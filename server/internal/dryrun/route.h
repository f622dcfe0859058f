// How a route's condition selects telemetry, shared by configuration generation and the dry run.
//
// A route's condition is one transformation-language condition written once for every signal.
// Each signal evaluates it in one item context:
//  - logs in the log context;
//  - metrics in the metric context when it parses there, otherwise in the datapoint context (a
//    condition on a data point's own `attributes`, which metrics do not have);
//  - traces in the span context.
// When it parses in none of a signal's contexts (it names a path, function or enum that the
// signal's items do not have, such as `severity_number` or `body` outside logs, or it is not a
// valid condition at all), no item of that signal matches the route: all of that signal's data
// goes on to the next route, as when the condition is false.
//
// An item whose condition fails to evaluate (a type error inside it) is kept by both of the
// collector's route filters, which run in "ignore" error mode: it takes the route and also goes on
// to the next one. SplitByRoute reproduces that.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "server/internal/dryrun/dryrun.h"
#include "server/internal/dryrun/ottl.h"

namespace dovretan::dryrun {

// The context a route condition is evaluated in for signal ("logs", "metrics" or "traces"), or
// nullopt when the signal cannot evaluate it (then nothing of the signal matches the route; an
// unknown signal gives nullopt too). When why is given and the result is nullopt, *why receives
// the parse error of the signal's last context tried.
std::optional<ottl::ContextKind> RouteConditionContext(std::string_view condition,
                                                       std::string_view signal,
                                                       std::string* why = nullptr);

// The key of the filter processor's condition list for an item context under its signal's block:
// "log_record", "metric", "datapoint", "span", "spanevent"; "resource" and "scope" give "".
std::string_view FilterListKey(ottl::ContextKind kind);

// The condition list of a route's filters for one signal: the filter list of the signal's context
// holding, in the match filter (which drops what does not take the route), "not (condition)" and,
// in the skip filter (which drops what takes it), the condition; or, when the signal cannot
// evaluate the condition, "true" and "false" in the signal's first context's list. Throws Error
// kInvalidArgument for an unknown signal.
struct RouteSignalFilter {
  std::optional<ottl::ContextKind> context;  // nullopt: the signal cannot evaluate the condition
  std::string_view key;                      // "log_record", "metric", "datapoint" or "span"
  std::string match;
  std::string skip;
  std::string why;  // without a context: the parse error of the last context tried
};
RouteSignalFilter RouteFilterFor(std::string_view condition, std::string_view signal);

// The same as filter processor configurations (error mode "ignore" and the one list).
struct RouteFilters {
  nlohmann::json match;
  nlohmann::json skip;
};
RouteFilters RouteFilterConfigs(std::string_view condition, std::string_view signal);

// The data of one signal split by a route's condition: `matched` is what takes the route, `rest`
// what goes on to the next route (resource and scope entries left empty are removed). Throws
// Error kInvalidArgument for an unknown signal or data of another signal, kDeadlineExceeded once
// ctx's deadline passed.
struct RouteSplit {
  Data matched;
  Data rest;
};
RouteSplit SplitByRoute(const Context& ctx, std::string_view condition, std::string_view signal,
                        const Data& data);

}  // namespace dovretan::dryrun
