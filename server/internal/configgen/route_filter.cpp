/*
 * Turns a route's condition into one filter list per signal and writes those lists as the YAML
 * body of the match or the skip filter. Plans are shared and read-only, kept in a memory each
 * thread has to itself, so no lock is needed. Planning and writing both pair lists with signals by
 * AllSignals() index.
 */
#include "server/internal/configgen/route_filter.h"

#include <unordered_map>

#include "server/internal/configgen/text.h"
#include "server/internal/dryrun/route.h"

namespace dovretan::configgen {

namespace {

// Plans remembered per thread before the memory is cleared, and the longest condition remembered.
constexpr size_t kPlanMemory = 1024;
constexpr size_t kLongestRemembered = 4096;

std::shared_ptr<const RouteFilterPlan> MakePlan(const std::string& condition) {
  auto plan = std::make_shared<RouteFilterPlan>();
  const auto& signals = AllSignals();
  for (size_t k = 0; k < plan->lists.size(); ++k) {
    dryrun::RouteSignalFilter f = dryrun::RouteFilterFor(condition, signals[k]);
    RouteFilterPlan::List& list = plan->lists[k];
    list.key = f.key;
    list.match = std::move(f.match);
    list.skip = std::move(f.skip);
    list.applies = f.context.has_value();
    if (!list.applies) plan->why = std::move(f.why);
  }
  // The loop keeps the reason of the last signal that failed; it stands only when all three
  // failed.
  if (!plan->NoSignal()) plan->why.clear();
  return plan;
}

void Pad(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

}  // namespace

std::shared_ptr<const RouteFilterPlan> PlanRouteFilter(const std::string& condition) {
  if (condition.size() > kLongestRemembered) return MakePlan(condition);
  thread_local std::unordered_map<std::string, std::shared_ptr<const RouteFilterPlan>> memory;
  if (auto it = memory.find(condition); it != memory.end()) return it->second;
  // The 1025th distinct condition empties the whole map; plans callers still hold survive through
  // their shared_ptr.
  if (memory.size() >= kPlanMemory) memory.clear();
  return memory.emplace(condition, MakePlan(condition)).first->second;
}

void AppendRouteFilterBody(std::string& out, int indent, int step, const RouteFilterPlan& plan,
                           bool match) {
  const auto& signals = AllSignals();
  Pad(out, indent + step);
  out += "error_mode: \"ignore\"\n";
  for (size_t k = 0; k < plan.lists.size(); ++k) {
    const RouteFilterPlan::List& list = plan.lists[k];
    Pad(out, indent + step);
    out += signals[k];
    out += ":\n";
    // With indent 4 and step 2, the signal key sits at column 6 and its list at 8.
    Pad(out, indent + 2 * step);
    out += list.key;
    out += ": [";
    AppendQuoted(out, match ? list.match : list.skip);
    out += "]\n";
  }
}

}  // namespace dovretan::configgen
