// The alert evaluator: a background task that checks, every `interval` (60 s at start-up), every
// enabled alert rule against the recent component throughput of the collectors it applies to,
// and keeps one alert notification per rule and collector up to date.
//
// A rule belongs to a pipeline and applies only to the live collectors whose enabled routes use
// that pipeline, directly or through one of their groups (`PipelineCollectors`). Per collector the
// evaluator takes, of every component key, the newest throughput row of the last `window` (5
// minutes), and sums their records, bytes and errors per second and takes their largest queue size.
// The rule's metric picks the value
// ("recordsPerSec"/"throughput", "bytesPerSec", "errorsPerSec"/"error_rate",
// "queueSize"/"queue_depth"; any other name compares 0) and its operator the comparison with the
// threshold (">"/"gt", "<"/"lt", ">="/"gte", "<="/"lte", "=="/"eq"; any other never holds).
//
// Notification states: none -> "firing" (created, `onFire`) -> "resolved" (condition gone,
// `onResolve`); the REST API may move a firing notification to "acknowledged". While the
// condition holds a firing notification has its currentValue refreshed, an acknowledged one is
// left alone and nothing new fires; once it no longer holds either is resolved. A rule resolved
// for a collector less than `cooldown` (5 minutes) ago, among that collector's ten resolved
// notifications with the newest firedAt, does not fire again for it yet. Every change of a
// stored notification is conditional on the status the pass read (UpdateNotificationIfStatus),
// so an acknowledgement made meanwhile is never overwritten (the change is then left to the next
// pass). Collectors without
// rows in the window are not evaluated and keep their notifications as they are.
//
// One pass reads the enabled rules once (none: the pass ends there), the live collectors once, the
// routes once, the enabled rules of each routed pipeline once, the notifications once, and the
// throughput of each collector that some rule applies to once. Failures: rules unreadable -> the
// pass ends, or that pipeline's rules are skipped ("Alert evaluator: failed to load rules");
// routes unreadable -> the pass ends ("Alert evaluator: failed to read routes"); notifications
// unreadable -> the pass ends ("Alert evaluator: failed to load notifications"); a collector
// whose throughput cannot be read -> the rules that apply to it are skipped. A failed create or
// resolve is logged and calls no callback; a failed refresh is silent. Nothing ends the task but
// its context.
//
// Thread-safety: Start and Stop from one owning thread. Evaluate must not run concurrently with
// itself (the running loop calls it; tests call it directly on an evaluator they did not start).
// The callbacks run on the evaluator's thread, after the notification was stored.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/alerting/dispatcher.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::alerting {

// Pipeline id (24 hex) -> the collector ids whose enabled routes use it; throws when the routes
// cannot be read.
using PipelineCollectors =
    std::function<std::map<std::string, std::set<std::string>>(const Context&)>;

struct EvaluatorOptions {
  Duration interval = std::chrono::seconds(60);
  Duration window = std::chrono::minutes(5);
  Duration cooldown = std::chrono::minutes(5);
  std::shared_ptr<const Clock> clock;  // the system clock when null
  // Without it no rule applies to any collector.
  PipelineCollectors pipeline_collectors;
  NotificationCallback on_fire;     // may be empty
  NotificationCallback on_resolve;  // may be empty
};

// What one pass did, for tests and the benchmark.
struct PassSummary {
  size_t rules = 0;      // enabled rules read
  size_t evaluated = 0;  // (rule, collector) pairs compared
  size_t fired = 0;      // notifications created
  size_t refreshed = 0;  // firing notifications refreshed
  size_t resolved = 0;   // notifications resolved
};

// "%s: %s %s %.2f (current: %.2f) on %s": severity, metric, operator, threshold, value and the
// collector's name ("unknown collector" when empty).
std::string FormatAlertMessage(const models::AlertRule& rule, double value,
                               const std::string& collector_name);

class Evaluator {
 public:
  // ds must outlive the evaluator.
  Evaluator(store::DataStore& ds, EvaluatorOptions options);
  ~Evaluator();  // Stop()
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Runs passes on a thread of its own until ctx ends or Stop: logs "Alert evaluator started"
  // (attribute interval), runs the first pass one interval after the start and then one per
  // interval (a pass longer than the interval is followed at once by the next one), and logs
  // "Alert evaluator stopped" at the end; each pass ends with the debug line "Alert evaluator:
  // pass complete" and its PassSummary. Call once.
  void Start(const Context& ctx);
  // Ends the loop and waits for it; a pass under way finishes first (its store calls see the
  // cancelled context). Repeated calls, and a call without Start, do nothing.
  void Stop();

  // One pass (see the header comment).
  PassSummary Evaluate(const Context& ctx);

 private:
  store::DataStore& ds_;
  const EvaluatorOptions options_;
  std::unique_ptr<CancelSource> stop_;
  std::thread loop_;
};

}  // namespace dovretan::alerting
