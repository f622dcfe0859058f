// The filter processors that carry a route's condition in the OpenTelemetry Collector form.
//
// The collector parses every condition of a filter processor in the context of the list that
// holds it and refuses the whole configuration when one does not parse, so a route's condition is
// written only where it parses. The lists are those of dryrun::RouteFilterFor: each signal
// evaluates the condition in one context (logs: log; metrics: metric, else datapoint; traces:
// span), and a signal whose contexts cannot evaluate it never takes the route: its match filter
// drops all of it ("true") and its skip filter none ("false"), so that signal's data goes on to
// the next route. The dry run splits samples by the same rule (dryrun::SplitByRoute).
#pragma once

#include <array>
#include <memory>
#include <string>

namespace dovretan::configgen {

// Where a route's condition goes in its two filters.
struct RouteFilterPlan {
  struct List {
    std::string key;       // the list's key under the signal's block ("log_record", "metric", ...)
    std::string match;     // the match filter's condition (drops what does not take the route)
    std::string skip;      // the skip filter's condition (drops what takes the route)
    bool applies = false;  // false: the signal cannot evaluate the condition
  };
  std::array<List, 3> lists;  // per signal, in AllSignals() order (logs, metrics, traces)
  std::string why;            // set when no signal can evaluate the condition: a parse error

  bool NoSignal() const { return !lists[0].applies && !lists[1].applies && !lists[2].applies; }
};

// The plan of a condition. Plans are remembered per thread for the (not overly long) texts seen
// recently, so the conditions a fleet shares are parsed once per generating thread. Thread-safe.
std::shared_ptr<const RouteFilterPlan> PlanRouteFilter(const std::string& condition);

// Appends the body of a route filter processor (the lines below its id, each indented by at
// least indent + step): error mode "ignore" and, per signal, the one list of the match or the
// skip filter.
void AppendRouteFilterBody(std::string& out, int indent, int step, const RouteFilterPlan& plan,
                           bool match);

}  // namespace dovretan::configgen
