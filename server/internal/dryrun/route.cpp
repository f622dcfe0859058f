/*
 * Turns a route's condition into a pair of filters for one signal and applies them to split that
 * signal's data. The condition is tried in the signal's contexts in order, the first that parses
 * fixes the filter list, and the resulting configurations run on separate copies of the data.
 * Generated configuration and dry run thus share one decision. No state outlives a call.
 */
#include "server/internal/dryrun/route.h"

#include <span>

namespace dovretan::dryrun {
namespace {

using ottl::ContextKind;

// The contexts a signal tries, in order of preference.
std::span<const ContextKind> SignalContexts(std::string_view signal) {
  // The arrays are static because the returned span only refers to them.
  static constexpr ContextKind kLogs[] = {ContextKind::kLog};
  static constexpr ContextKind kMetrics[] = {ContextKind::kMetric, ContextKind::kDataPoint};
  static constexpr ContextKind kTraces[] = {ContextKind::kSpan};
  if (signal == kSignalLogs) return kLogs;
  if (signal == kSignalMetrics) return kMetrics;
  if (signal == kSignalTraces) return kTraces;
  return {};
}

// The item context whose list a signal's filter holds when the condition cannot be evaluated.
ContextKind FirstContext(std::string_view signal) {
  auto contexts = SignalContexts(signal);
  // An unknown signal has an empty list, on which front() would be undefined.
  if (contexts.empty()) throw Error::InvalidArgument("unknown signalType " + std::string(signal));
  return contexts.front();
}

nlohmann::json FilterConfig(std::string_view signal, std::string_view key, std::string condition) {
  nlohmann::json list = nlohmann::json::array({std::move(condition)});
  // For logs this yields {"error_mode":"ignore","logs":{"log_record":[condition]}}.
  return {{"error_mode", "ignore"}, {std::string(signal), {{std::string(key), std::move(list)}}}};
}

bool HoldsSignal(std::string_view signal, const Data& data) {
  if (signal == kSignalLogs) return std::holds_alternative<pdata::Logs>(data);
  if (signal == kSignalMetrics) return std::holds_alternative<pdata::Metrics>(data);
  // Anything but logs and metrics is taken as traces, so the caller must have ruled out unknown
  // signals first.
  return std::holds_alternative<pdata::Traces>(data);
}

}  // namespace

std::optional<ContextKind> RouteConditionContext(std::string_view condition,
                                                 std::string_view signal, std::string* why) {
  auto contexts = SignalContexts(signal);
  if (contexts.empty() && why != nullptr) *why = "unknown signal " + std::string(signal);
  for (ContextKind kind : contexts) {
    try {
      // The parsed result is dropped; only whether parsing throws matters here.
      ottl::ParseCondition(condition, kind);
      return kind;
    } catch (const Error& e) {
      // Each failure overwrites the last, and the text stays in place even if a later context
      // succeeds.
      if (why != nullptr) *why = e.what();
    }
  }
  return std::nullopt;
}

std::string_view FilterListKey(ContextKind kind) {
  switch (kind) {
    case ContextKind::kLog:
      return "log_record";
    case ContextKind::kMetric:
      return "metric";
    case ContextKind::kDataPoint:
      return "datapoint";
    case ContextKind::kSpan:
      return "span";
    case ContextKind::kSpanEvent:
      return "spanevent";
    case ContextKind::kResource:
    case ContextKind::kScope:
      break;
  }
  return "";
}

RouteSignalFilter RouteFilterFor(std::string_view condition, std::string_view signal) {
  RouteSignalFilter out;
  // Throws for an unknown signal, so a missing context below can only mean that the condition does
  // not parse.
  const ContextKind first = FirstContext(signal);
  out.context = RouteConditionContext(condition, signal, &out.why);
  if (out.context) {
    // A datapoint condition has already left the metric context's parse error here.
    out.why.clear();
    out.key = FilterListKey(*out.context);
    // The filter drops what its condition matches, hence the negation. The parentheses make it
    // cover the whole condition: "a or b" becomes "not (a or b)".
    out.match = "not (" + std::string(condition) + ")";
    out.skip = std::string(condition);
  } else {
    out.key = FilterListKey(first);
    // "true" drops every item from the match side and "false" drops none from the rest.
    out.match = "true";
    out.skip = "false";
  }
  return out;
}

RouteFilters RouteFilterConfigs(std::string_view condition, std::string_view signal) {
  RouteSignalFilter f = RouteFilterFor(condition, signal);
  return {FilterConfig(signal, f.key, std::move(f.match)),
          FilterConfig(signal, f.key, std::move(f.skip))};
}

RouteSplit SplitByRoute(const Context& ctx, std::string_view condition, std::string_view signal,
                        const Data& data) {
  const RouteFilters filters = RouteFilterConfigs(condition, signal);
  if (!HoldsSignal(signal, data))
    throw Error::InvalidArgument("the data is not of signal " + std::string(signal));
  // The filters edit their data in place, so each gets its own full copy; running one after the
  // other on the same copy would lose items.
  RouteSplit out{data, data};
  FilterStep(ctx, signal, filters.match, out.matched);
  FilterStep(ctx, signal, filters.skip, out.rest);
  return out;
}

}  // namespace dovretan::dryrun
