/*
 * Compares each listing of collectors with the statuses remembered from the check before, and
 * pushes the differences to the sink. A check runs in fixed stages over one listing: offline
 * marking edits the listed copies, then the comparison and the summary read them, so a collector
 * marked now is also reported and counted as offline now. The remembered statuses live only in
 * memory and carry over from check to check. The loop thread runs the checks, and cancelling its
 * context ends it.
 */
#include "server/internal/livefeed/status_monitor.h"

#include <set>
#include <vector>

#include "server/internal/logging/logging.h"
#include "server/internal/models/models.h"
#include "server/internal/store/store.h"

namespace dovretan::livefeed {

// options_ is const, so the missing clock is filled in on the parameter before it is moved into
// the member.
StatusMonitor::StatusMonitor(store::DataStore& ds, EventSink& sink, StatusMonitorOptions options)
    : ds_(ds), sink_(sink), options_([&] {
        if (!options.clock) options.clock = SystemClock::Default();
        return std::move(options);
      }()) {}

StatusMonitor::~StatusMonitor() { Stop(); }

void StatusMonitor::Start(const Context& ctx) {
  // The source derives from ctx, so the caller's context and Stop both end the loop.
  stop_ = std::make_unique<CancelSource>(ctx);
  loop_ = std::thread([this, ctx = stop_->context()] {
    logging::Info("Status monitor started", {{"interval", FormatDuration(options_.interval)}});
    do {
      Check(ctx);
    } while (ctx.SleepFor(options_.interval));
    logging::Info("Status monitor stopped");
  });
}

void StatusMonitor::Stop() {
  // Cancel must come before the join, which would otherwise wait for a loop that nobody has told
  // to end.
  if (stop_) stop_->Cancel();
  if (loop_.joinable()) loop_.join();
}

void StatusMonitor::Check(const Context& ctx) {
  std::vector<models::Collector> collectors;
  try {
    collectors = ds_.Collectors().List(ctx, {.deregistered = false});
  } catch (const std::exception&) {
    // Leaving before the comparison keeps last_seen_ intact; going on with an empty list would
    // announce every known collector as removed.
    return;  // the next tick tries again
  }
  if (after_list_) after_list_();

  // Offline marking.
  const Time now = options_.clock->Now();
  for (auto& c : collectors) {
    if (c.status == "offline" || c.status == "awaiting_connection" || !c.lastSeenAt) continue;
    const Duration cutoff = c.managementMode == "alloy-remotecfg" ? options_.alloy_offline_after
                                                                  : options_.offline_after;
    // Strictly older: with a cut-off of 60 s, a contact exactly 60 s ago is still in time.
    if (!(*c.lastSeenAt < now - cutoff)) continue;
    try {
      if (!ds_.Collectors().UpdateStatusIfLastSeen(ctx, c.collectorId, "offline", c.lastSeenAt)) {
        continue;  // a contact arrived since the listing
      }
    } catch (const std::exception& e) {
      logging::Warn("Failed to mark collector offline",
                    {{"collectorId", c.collectorId}, {"error", e.what()}});
      continue;
    }
    // Changes the listed copy only after the write succeeded; the stages below work from it.
    c.status = "offline";
    logging::Info("Collector marked offline (no heartbeat)",
                  {{"collectorId", c.collectorId}, {"lastSeen", c.lastSeenAt->RFC3339()}});
    const auto silent =
        std::chrono::duration_cast<std::chrono::seconds>(now - *c.lastSeenAt).count();
    LogEvent(ctx, c.collectorId, "disconnected",
             "Agent went offline (no heartbeat for " + std::to_string(silent) + "s)");
  }

  // Appearance and change.
  std::set<std::string> seen;
  for (const auto& c : collectors) {
    seen.insert(c.collectorId);
    auto it = last_seen_.find(c.collectorId);
    if (it == last_seen_.end()) {
      // A collector first seen and marked offline in the same check gets only this event, with
      // status "offline".
      sink_.Broadcast("collector.registered", {{"collectorId", c.collectorId},
                                               {"name", c.name},
                                               {"status", c.status},
                                               {"hostname", c.hostname}});
    } else if (it->second != c.status) {
      sink_.Broadcast("collector.status_changed", {{"collectorId", c.collectorId},
                                                   {"name", c.name},
                                                   {"oldStatus", it->second},
                                                   {"newStatus", c.status},
                                                   {"hostname", c.hostname}});
    }
    last_seen_[c.collectorId] = c.status;
  }

  // Disappearance.
  for (auto it = last_seen_.begin(); it != last_seen_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    sink_.Broadcast("collector.removed", {{"collectorId", it->first}});
    // erase returns the next element, so the loop stays valid while it removes entries.
    it = last_seen_.erase(it);
  }

  // Summary.
  nlohmann::json statuses = nlohmann::json::object();
  for (const auto& c : collectors) {
    // Statuses healthy, healthy, offline give {"healthy":2,"offline":1}.
    statuses[c.status] = statuses.value(c.status, 0) + 1;
  }
  sink_.Broadcast("fleet.summary",
                  {{"total", static_cast<int64_t>(collectors.size())}, {"statuses", statuses}});
}

void StatusMonitor::LogEvent(const Context& ctx, const std::string& collector_id,
                             const std::string& type, const std::string& message) {
  models::CollectorEvent ev;
  ev.collectorId = collector_id;
  ev.type = type;
  ev.message = message;
  ev.createdAt = options_.clock->Now();
  try {
    ds_.CollectorEvents().Create(ctx, ev);
  } catch (const std::exception& e) {
    // The offline status is already stored, so a failure here must not end the check.
    logging::Warn("Failed to log collector event",
                  {{"collectorId", collector_id}, {"type", type}, {"error", e.what()}});
  }
}

}  // namespace dovretan::livefeed
