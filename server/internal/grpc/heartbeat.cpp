/*
 * Applies one agent heartbeat to the store in a fixed order. The latest configuration and the old
 * record are read first, then the heartbeat is written, and after that come the callback, events,
 * drift flag, throughput rows and sampled history. Status changes are found by comparing the old
 * record with the new status, so that read must precede the write. Changes in health and restart
 * count are found against maps shared by all calls under mu_. The heartbeat write is the one store
 * call whose failure leaves Process.
 */
#include "server/internal/grpc/heartbeat.h"

#include <optional>

#include "common/error.h"
#include "server/internal/grpc/events.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/store.h"

namespace dovretan::grpc {
namespace {

// Least time between two history samples of one collector: a heartbeat 59 seconds after the last
// sample is skipped, one after 60 is stored.
constexpr auto kMetricHistoryInterval = std::chrono::seconds(60);

// Shortens hashes for the log line only; drift is decided on the full strings. Shorter input is
// returned whole.
std::string Cut12(const std::string& s) { return s.size() > 12 ? s.substr(0, 12) : s; }

}  // namespace

// The order sets the priority: a crash loop at 95 % CPU is "error", not "warning". Exactly 80.0 %
// and 1024.0 MB still count as "healthy".
std::string HeartbeatStatus(const ::pelistrand::agent::v1::Heartbeat& hb) {
  if (hb.crash_loop() || !hb.collector_health_error().empty()) return "error";
  if (hb.cpu_percent() > 80.0 || hb.memory_mb() > 1024.0) return "warning";
  return "healthy";
}

// A null clock is replaced here, so Process can use clock_ without checking it.
HeartbeatHandler::HeartbeatHandler(store::DataStore& store, std::shared_ptr<const Clock> clock)
    : store_(store), clock_(clock ? std::move(clock) : SystemClock::Default()) {}

void HeartbeatHandler::Process(const Context& ctx, const std::string& collector_id,
                               const ::pelistrand::agent::v1::Heartbeat& hb) {
  const Time now = clock_->Now();
  const std::string status = HeartbeatStatus(hb);

  bool drift = false;
  // A heartbeat without a hash has nothing to compare, so drift stays false.
  if (!hb.config_hash().empty()) {
    try {
      const auto latest = store_.CollectorConfigs().FindLatest(ctx, collector_id);
      drift = latest.configHash != hb.config_hash();
      if (drift) {
        logging::Warn("Config drift detected", {{"collectorId", collector_id},
                                                {"agentHash", Cut12(hb.config_hash())},
                                                {"expectedHash", Cut12(latest.configHash)}});
      }
    } catch (const std::exception&) {
      // No row, or a failed lookup: no drift.
    }
  }

  // Holds the state before this heartbeat. It stays empty when the lookup fails, and the write
  // below is tried all the same.
  std::optional<models::Collector> record;
  try {
    record = store_.Collectors().Get(ctx, collector_id);
  } catch (const std::exception&) {
    // Status-change callback, events and the per-collector memory are skipped.
  }

  store::HeartbeatData data;
  data.status = status;
  data.lastSeenAt = now;
  data.metrics.cpuPercent = hb.cpu_percent();
  data.metrics.memoryMb = hb.memory_mb();
  data.metrics.diskUsageMb = hb.disk_usage_mb();
  data.metrics.uptimeSeconds = hb.uptime_seconds();
  data.metrics.restartCount = hb.restart_count();
  data.metrics.crashLoop = hb.crash_loop();
  data.metrics.hostCpuPercent = hb.host_cpu_percent();
  data.metrics.hostMemoryPercent = hb.host_memory_percent();
  // Depends on the error text alone: a crash loop without one gives status "error" while
  // collectorHealthy is true.
  data.metrics.collectorHealthy = hb.collector_health_error().empty();
  data.metrics.collectorHealthError = hb.collector_health_error();
  data.version = hb.version();
  data.hostname = hb.hostname();
  // Not caught on purpose of order: an exception here leaves before the callback, the events and
  // the maps, so a failed heartbeat does not become the baseline for the next one.
  store_.Collectors().UpdateHeartbeat(ctx, collector_id, data);

  // Only a stored heartbeat changes the timeline or reaches the status callback.
  if (record) {
    // An empty std::function throws when called, so it is tested first. The name and old status
    // come from the record read before the write.
    if (OnStatusChange && record->status != status) {
      OnStatusChange(collector_id, record->name, record->status, status);
    }
    // Needs a direct step from "offline" to "healthy"; going from "offline" to "warning" writes no
    // event.
    if (record->status == "offline" && status == "healthy") {
      LogEvent(ctx, collector_id, "reconnected", "Agent reconnected after offline period", now);
    }
    const bool ok = hb.collector_health_error().empty();
    // Both stay empty on the first heartbeat this handler sees from a collector. With nothing to
    // compare, that one only sets the baseline.
    std::optional<bool> prev_ok;
    std::optional<int32_t> prev_restarts;
    {
      // Old values are read and replaced under one lock, so two parallel heartbeats of a collector
      // cannot both compare with the same predecessor. The scope ends before the events, which
      // call the store.
      std::lock_guard lock(mu_);
      if (auto it = last_collector_ok_.find(collector_id); it != last_collector_ok_.end()) {
        prev_ok = it->second;
      }
      last_collector_ok_[collector_id] = ok;
      if (auto it = last_restart_count_.find(collector_id); it != last_restart_count_.end()) {
        prev_restarts = it->second;
      }
      last_restart_count_[collector_id] = hb.restart_count();
    }
    // Only a change counts: the verdicts ok, bad, bad, ok write one "collector_unhealthy" and one
    // "collector_healthy".
    if (prev_ok && *prev_ok != ok) {
      if (ok) {
        LogEvent(ctx, collector_id, "collector_healthy", "OTel collector is healthy", now);
      } else {
        LogEvent(ctx, collector_id, "collector_unhealthy",
                 "OTel collector unhealthy: " + hb.collector_health_error(), now);
      }
    }
    // Going from 2 to 5 writes one event, not three. A drop from 3 to 0 writes none, but 0 is now
    // the baseline, so a following 1 counts as a restart.
    if (prev_restarts && *prev_restarts < hb.restart_count()) {
      LogEvent(ctx, collector_id, "collector_restarted", "OTel collector restarted by agent", now);
    }
  }

  try {
    // Written for false as well, so the flag clears once the hashes match again.
    store_.Collectors().UpdateFields(ctx, collector_id, {{"configDrift", drift}});
  } catch (const std::exception& e) {
    logging::Error("Failed to update configDrift",
                   {{"collectorId", collector_id}, {"error", e.what()}});
  }

  if (hb.component_metrics_size() > 0) StoreComponentThroughput(ctx, collector_id, hb, now);

  bool sample = false;
  {
    std::lock_guard lock(mu_);
    auto it = last_metric_write_at_.find(collector_id);
    // The check and the new time share one lock, so parallel heartbeats of a collector yield one
    // sample per interval. The time is set before the write, so a sample that fails to store is
    // not retried until the interval has passed.
    if (it == last_metric_write_at_.end() || now - it->second >= kMetricHistoryInterval) {
      last_metric_write_at_[collector_id] = now;
      sample = true;
    }
  }
  // Runs after the lock is released, so a slow store does not hold up other collectors.
  if (sample) StoreMetricHistory(ctx, collector_id, hb, now);

  logging::Info("Heartbeat processed", {{"collectorId", collector_id},
                                        {"status", status},
                                        {"cpu", hb.cpu_percent()},
                                        {"mem", hb.memory_mb()},
                                        {"componentMetrics", hb.component_metrics_size()},
                                        {"components", hb.component_metrics_size()}});
}

// Collects all components into one batch with a shared timestamp, so the rows of one heartbeat can
// be matched by time. A failed insert is logged and Process continues.
void HeartbeatHandler::StoreComponentThroughput(const Context& ctx, const std::string& collector_id,
                                                const ::pelistrand::agent::v1::Heartbeat& hb,
                                                Time now) {
  std::vector<models::ComponentThroughput> rows;
  rows.reserve(hb.component_metrics_size());
  for (const auto& cm : hb.component_metrics()) {
    logging::Info("Component throughput", {{"collectorId", collector_id},
                                           {"key", cm.component_key()},
                                           {"type", cm.component_type()},
                                           {"rps", cm.records_per_sec()}});
    models::ComponentThroughput row;
    row.collectorId = collector_id;
    row.componentKey = cm.component_key();
    row.componentType = cm.component_type();
    row.recordsPerSec = cm.records_per_sec();
    row.bytesPerSec = cm.bytes_per_sec();
    row.errorsPerSec = cm.errors_per_sec();
    row.incomingPerSec = cm.incoming_per_sec();
    row.queueSize = cm.queue_size();
    row.queueCapacity = cm.queue_capacity();
    row.timestamp = now;
    row.source = "agent";
    rows.push_back(std::move(row));
  }
  try {
    store_.ComponentThroughput().InsertBatch(ctx, rows);
  } catch (const std::exception& e) {
    logging::Error("Failed to store component throughput",
                   {{"collectorId", collector_id}, {"error", e.what()}});
  }
}

// Stores one sample of the current readings, not an average over the interval. A failure is logged
// and does not reach Process.
void HeartbeatHandler::StoreMetricHistory(const Context& ctx, const std::string& collector_id,
                                          const ::pelistrand::agent::v1::Heartbeat& hb, Time now) {
  models::CollectorMetricDoc doc;
  doc.collectorId = collector_id;
  doc.cpuPercent = hb.cpu_percent();
  doc.memoryMb = hb.memory_mb();
  doc.hostCpuPercent = hb.host_cpu_percent();
  doc.hostMemoryPercent = hb.host_memory_percent();
  doc.networkRecvBytesPerSec = hb.network_recv_bytes_per_sec();
  doc.networkSendBytesPerSec = hb.network_send_bytes_per_sec();
  doc.timestamp = now;
  try {
    store_.CollectorMetrics().Create(ctx, doc);
  } catch (const std::exception& e) {
    logging::Error("Failed to store metric history",
                   {{"collectorId", collector_id}, {"error", e.what()}});
  }
}

// Events from heartbeats carry no metadata, and a failed write is logged as a warning.
void HeartbeatHandler::LogEvent(const Context& ctx, const std::string& collector_id,
                                const std::string& type, const std::string& message, Time now) {
  models::CollectorEvent ev;
  ev.collectorId = collector_id;
  ev.type = type;
  ev.message = message;
  ev.createdAt = now;  // updatedAt keeps the zero time
  WriteCollectorEvent(store_, ctx, std::move(ev), logging::Level::kWarn);
}

}  // namespace dovretan::grpc
