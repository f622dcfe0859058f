/*
 * Compares alert rules with recent collector throughput and moves stored notifications between
 * their states. Start runs Evaluate in a loop on its own thread; Stop cancels and joins it.
 * Evaluate first gathers its input (live collectors, routes, rules, notifications, throughput) and
 * then walks each rule over its collectors, using one `now` for the whole pass. Aggregate, ValueOf
 * and Holds turn a collector's rows into a yes or no, and the firing and acknowledged maps decide
 * whether that means create, refresh, resolve or nothing. Changes to a stored notification are
 * conditional on its status, which may have moved since it was read.
 */
#include "server/internal/alerting/evaluator.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/internal/alerting/notification_writes.h"
#include "server/internal/logging/logging.h"

namespace dovretan::alerting {
namespace {

constexpr size_t kCooldownLookback = 10;  // resolved notifications of a collector looked at

// A collector's throughput in the window: the newest row of every component, summed.
struct CollectorMetric {
  double recordsPerSec = 0, bytesPerSec = 0, errorsPerSec = 0;
  int64_t queueSize = 0;
};

// Components may report at different times, so each contributes its own newest row. With otlp at
// 0.5 and a minute later 2, and kafka once at 0.25, errorsPerSec is 2 + 0.25 = 2.25. The map's
// keys and pointers refer into rows, but the result is plain numbers and may outlive them.
std::optional<CollectorMetric> Aggregate(const std::vector<models::ComponentThroughput>& rows) {
  if (rows.empty()) return std::nullopt;
  // Of every component key the row with the latest timestamp; on equal times the first met.
  std::unordered_map<std::string_view, const models::ComponentThroughput*> latest;
  for (const auto& r : rows) {
    auto [it, inserted] = latest.try_emplace(r.componentKey, &r);
    if (!inserted && r.timestamp > it->second->timestamp) it->second = &r;
  }
  CollectorMetric m;
  bool first = true;
  for (const auto& [key, r] : latest) {
    m.recordsPerSec += r->recordsPerSec;
    m.bytesPerSec += r->bytesPerSec;
    m.errorsPerSec += r->errorsPerSec;
    // The first row sets the size outright, so the result is the largest of the real rows and not
    // of those rows and the default 0.
    m.queueSize = first ? r->queueSize : std::max(m.queueSize, r->queueSize);
    first = false;
  }
  return m;
}

// An unknown metric is not an error but the value 0, so a rule such as "nonsense" lt 1 holds and
// fires.
double ValueOf(const std::string& metric, const CollectorMetric& m) {
  if (metric == "recordsPerSec" || metric == "throughput") return m.recordsPerSec;
  if (metric == "bytesPerSec") return m.bytesPerSec;
  if (metric == "errorsPerSec" || metric == "error_rate") return m.errorsPerSec;
  if (metric == "queueSize" || metric == "queue_depth") return static_cast<double>(m.queueSize);
  return 0;
}

// Equality is exact on doubles: 0.5 + 0.25 matches 0.75, but 0.1 + 0.2 does not match 0.3. An
// unknown operator gives false, which Evaluate treats like a condition that is gone, so open
// notifications of such a rule are resolved.
bool Holds(const std::string& op, double value, double threshold) {
  if (op == ">" || op == "gt") return value > threshold;
  if (op == "<" || op == "lt") return value < threshold;
  if (op == ">=" || op == "gte") return value >= threshold;
  if (op == "<=" || op == "lte") return value <= threshold;
  if (op == "==" || op == "eq") return value == threshold;
  return false;
}

// (rule id hex, collector id)
using PairKey = std::pair<std::string, std::string>;

// The standard library has no hash for pairs. The factor 31 makes the order of the two strings
// count; collisions are settled by the pair's own equality.
struct PairKeyHash {
  size_t operator()(const PairKey& k) const {
    return std::hash<std::string>{}(k.first) * 31 + std::hash<std::string>{}(k.second);
  }
};

}  // namespace

std::string FormatAlertMessage(const models::AlertRule& rule, double value,
                               const std::string& collector_name) {
  char numbers[128];
  // Just the two numbers go through the fixed buffer; the strings are joined outside it and may
  // have any length. Two decimals round small values, so a threshold of 0.004 reads 0.00.
  std::snprintf(numbers, sizeof numbers, "%.2f (current: %.2f)", rule.threshold, value);
  return rule.severity + ": " + rule.metric + " " + rule.operator_ + " " + numbers + " on " +
         (collector_name.empty() ? "unknown collector" : collector_name);
}

Evaluator::Evaluator(store::DataStore& ds, EvaluatorOptions options)
    : ds_(ds), options_([&] {
        // options_ is const, so the default clock has to be filled in before the member is
        // initialised.
        if (!options.clock) options.clock = SystemClock::Default();
        return std::move(options);
      }()) {}

Evaluator::~Evaluator() { Stop(); }

void Evaluator::Start(const Context& ctx) {
  // Derived from the caller's context, so the loop ends when either that context or Stop cancels
  // it.
  stop_ = std::make_unique<CancelSource>(ctx);
  loop_ = std::thread([this, ctx = stop_->context()] {
    logging::Info("Alert evaluator started", {{"interval", FormatDuration(options_.interval)}});
    auto next = std::chrono::steady_clock::now() + options_.interval;
    while (ctx.SleepFor(next - std::chrono::steady_clock::now())) {
      // An exception leaving the thread function would end the process, so a failed pass is caught
      // here and the loop goes on.
      try {
        const PassSummary s = Evaluate(ctx);
        logging::Debug("Alert evaluator: pass complete", {{"rules", s.rules},
                                                          {"evaluated", s.evaluated},
                                                          {"fired", s.fired},
                                                          {"refreshed", s.refreshed},
                                                          {"resolved", s.resolved}});
      } catch (const std::exception& e) {
        if (!ctx.Done()) logging::Warn("Alert evaluator: pass failed", {{"error", e.what()}});
      }
      // Ticks are counted from the previous due time, so short passes do not make the schedule
      // drift. With a 60 s interval, a pass due at 60 that ends at 210 moves next to 120, which
      // the max lifts to 210; the pass after that is due at 270.
      next += options_.interval;
      // A pass longer than the interval: the one tick that waited runs at once, the rest are
      // dropped.
      next = std::max(next, std::chrono::steady_clock::now());
    }
    logging::Info("Alert evaluator stopped");
  });
}

void Evaluator::Stop() {
  // Cancel has to come before join, or join would wait for a loop that nobody has told to end. The
  // joinable check makes a second call harmless.
  if (stop_) stop_->Cancel();
  if (loop_.joinable()) loop_.join();
}

PassSummary Evaluator::Evaluate(const Context& ctx) {
  PassSummary summary;
  try {
    summary.rules = ds_.AlertRules().FindAllEnabled(ctx).size();
  } catch (const std::exception& e) {
    logging::Warn("Alert evaluator: failed to load rules", {{"error", e.what()}});
    return summary;
  }
  if (summary.rules == 0) return summary;

  std::map<std::string, std::string> names;  // live collector id -> name
  try {
    for (auto& c : ds_.Collectors().List(ctx, {.deregistered = false})) {
      names.emplace(std::move(c.collectorId), std::move(c.name));
    }
  } catch (const std::exception&) {
    // Also drops a half-filled map. With no names no collector counts as live, so wanted stays
    // empty and the pass returns before it reads notifications.
    names.clear();  // nothing to evaluate this pass
  }

  // The rules of every pipeline that live collectors route, with those collectors.
  std::map<std::string, std::set<std::string>> by_pipeline;
  try {
    if (options_.pipeline_collectors) by_pipeline = options_.pipeline_collectors(ctx);
  } catch (const std::exception& e) {
    logging::Warn("Alert evaluator: failed to read routes", {{"error", e.what()}});
    return summary;
  }
  std::vector<models::AlertRule> rules;
  // Runs parallel to rules: both get one entry per rule in the same step, and the main loop relies
  // on equal indexes.
  std::vector<std::vector<std::string>> targets;  // per rule: its collectors
  std::set<std::string> wanted;
  for (const auto& [pipeline, collectors] : by_pipeline) {
    std::vector<std::string> live;
    for (const auto& id : collectors) {
      // This filter is also what lets names.at(collector) below succeed for each target.
      if (names.count(id)) live.push_back(id);
    }
    if (live.empty()) continue;
    std::vector<models::AlertRule> of_pipeline;
    try {
      of_pipeline = ds_.AlertRules().FindEnabledByPipeline(ctx, pipeline);
    } catch (const std::exception& e) {
      logging::Warn("Alert evaluator: failed to load rules",
                    {{"pipelineId", pipeline}, {"error", e.what()}});
      continue;
    }
    if (of_pipeline.empty()) continue;
    // Added after the rules are known to exist, so collectors whose pipelines have no rules cost
    // no throughput read.
    wanted.insert(live.begin(), live.end());
    for (auto& rule : of_pipeline) {
      rules.push_back(std::move(rule));
      targets.push_back(live);
    }
  }
  if (wanted.empty()) return summary;

  std::vector<models::AlertNotification> stored;
  try {
    stored = ds_.AlertNotifications().List(ctx, {});
  } catch (const std::exception& e) {
    logging::Warn("Alert evaluator: failed to load notifications", {{"error", e.what()}});
    return summary;
  }
  std::unordered_map<PairKey, models::AlertNotification*, PairKeyHash> firing, acknowledged;
  std::map<std::string, std::vector<const models::AlertNotification*>> recent_resolved;
  // The maps keep pointers into stored, which must not grow or shrink from here on. try_emplace
  // keeps the first entry of a key, which is the newest.
  for (auto& n : stored) {  // newest firedAt first
    PairKey key{n.ruleId.Hex(), n.collectorId};
    if (n.status == "firing") {
      firing.try_emplace(std::move(key), &n);
    } else if (n.status == "acknowledged") {
      acknowledged.try_emplace(std::move(key), &n);
    } else if (n.status == "resolved") {
      auto& list = recent_resolved[n.collectorId];
      if (list.size() < kCooldownLookback) list.push_back(&n);
    }
  }

  // One throughput read per collector, for every rule.
  const Time now = options_.clock->Now();
  const Time since = now - options_.window;
  std::map<std::string, std::optional<CollectorMetric>> metrics;  // absent: the read failed
  std::set<std::string> unreadable;
  for (const auto& id : wanted) {
    try {
      metrics.emplace(id, Aggregate(ds_.ComponentThroughput().FindByCollector(
                              ctx, {.collectorId = id, .since = since})));
    } catch (const std::exception&) {
      // On a cancelled context the pass ends here by exception instead of marking the remaining
      // collectors unreadable one by one.
      ctx.ThrowIfDone();
      unreadable.insert(id);
    }
  }

  auto in_cooldown = [&](const std::string& rule_id, const std::string& collector) {
    auto it = recent_resolved.find(collector);
    if (it == recent_resolved.end()) return false;
    for (const auto* n : it->second) {
      // The comparison is strict: with a cooldown of 5 minutes, a resolution at 12:00:00 holds the
      // rule back at 12:04:59 but no longer at 12:05:00.
      if (n->ruleId.Hex() == rule_id && n->resolvedAt && *n->resolvedAt > now - options_.cooldown) {
        return true;
      }
    }
    return false;
  };
  // Writes n when the stored one still has status `was`; false otherwise or on failure.
  auto write_if = [&](const models::AlertNotification& n, const std::string& was,
                      const char* failure_log) {
    try {
      return UpdateNotificationIfStatus(ds_, ctx, n, was);
    } catch (const std::exception& e) {
      if (failure_log != nullptr) logging::Warn(failure_log, {{"error", e.what()}});
      return false;
    }
  };
  auto resolve = [&](const models::AlertRule& rule, models::AlertNotification& n, double value) {
    // Works on a copy, so n keeps the status that write_if compares with, and stays unchanged in
    // memory if the write does not go through.
    models::AlertNotification next = n;
    next.status = "resolved";
    next.resolvedAt = now;
    next.updatedAt = now;
    next.currentValue = value;
    if (!write_if(next, n.status, "Alert evaluator: failed to resolve notification")) return;
    n = next;
    ++summary.resolved;
    logging::Info("Alert resolved", {{"rule", rule.name},
                                     {"collector", n.collectorId},
                                     {"metric", rule.metric},
                                     {"value", value}});
    if (options_.on_resolve) options_.on_resolve(n);
  };

  for (size_t i = 0; i < rules.size(); ++i) {
    const models::AlertRule& rule = rules[i];
    const std::vector<std::string>& collectors = targets[i];
    // One unreadable collector holds back the rule for its readable ones too. Past this check
    // metrics.at cannot throw, because each target was either read or marked unreadable.
    if (std::any_of(collectors.begin(), collectors.end(),
                    [&](const std::string& id) { return unreadable.count(id) > 0; })) {
      continue;  // evaluated again next pass
    }
    const std::string rule_id = rule.id.Hex();
    for (const std::string& collector : collectors) {
      const std::optional<CollectorMetric>& m = metrics.at(collector);
      if (!m) continue;  // no rows in the window
      ++summary.evaluated;
      const double value = ValueOf(rule.metric, *m);
      const bool holds = Holds(rule.operator_, value, rule.threshold);
      const PairKey key{rule_id, collector};
      auto f = firing.find(key);
      auto a = acknowledged.find(key);
      if (!holds) {
        if (f != firing.end()) resolve(rule, *f->second, value);
        if (a != acknowledged.end()) resolve(rule, *a->second, value);
        continue;
      }
      if (f != firing.end()) {
        models::AlertNotification next = *f->second;
        next.currentValue = value;
        next.updatedAt = now;
        // The result does not matter for what follows: even when an acknowledgement got in first,
        // the continue below keeps a second notification from being created.
        if (write_if(next, "firing", nullptr)) {
          *f->second = next;
          ++summary.refreshed;
        }
        continue;
      }
      if (a != acknowledged.end() || in_cooldown(rule_id, collector)) continue;
      const std::string& name = names.at(collector);
      models::AlertNotification n{.id = ObjectID::New(),
                                  .ruleId = rule.id,
                                  .ruleName = rule.name,
                                  .collectorId = collector,
                                  .collectorName = name,
                                  .metric = rule.metric,
                                  .operator_ = rule.operator_,
                                  .threshold = rule.threshold,
                                  .currentValue = value,
                                  .severity = rule.severity,
                                  .status = "firing",
                                  .message = FormatAlertMessage(rule, value, name),
                                  .firedAt = now,
                                  .createdAt = now,
                                  .updatedAt = now};
      try {
        // On failure nothing is remembered, so a later pass that still finds the condition holding
        // tries again with a new id.
        ds_.AlertNotifications().Create(ctx, n);
      } catch (const std::exception& e) {
        logging::Warn("Alert evaluator: failed to create notification", {{"error", e.what()}});
        continue;
      }
      ++summary.fired;
      logging::Info("Alert fired", {{"rule", rule.name},
                                    {"collector", collector},
                                    {"metric", rule.metric},
                                    {"value", value},
                                    {"threshold", rule.threshold},
                                    {"severity", rule.severity}});
      if (options_.on_fire) options_.on_fire(n);
    }
  }
  return summary;
}

}  // namespace dovretan::alerting
