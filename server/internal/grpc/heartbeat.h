// Heartbeat processing: turns each agent heartbeat into the collector's status, drift flag,
// timeline events, heartbeat fields, throughput rows and (at most once a minute) a metric
// history sample, and reports status changes to one callback.
//
// Thread-safe: heartbeats of different agents are processed in parallel; the per-collector
// memory (last sample time, last restart count, last health verdict) is guarded by one lock
// held only for map lookups and stores, never across a store call or the callback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/proto/agent.pb.h"

namespace dovretan::store {
class DataStore;
}

namespace dovretan::grpc {

namespace agentpb = ::pelistrand::agent::v1;

// The status a heartbeat reports: "error" for a crash loop or a health error, "warning" above
// 80 % CPU or 1024 MB memory (strictly), otherwise "healthy".
std::string HeartbeatStatus(const ::pelistrand::agent::v1::Heartbeat& hb);

class HeartbeatHandler {
 public:
  // (collector id, collector name, old status, new status); called synchronously.
  using StatusChangeFunc = std::function<void(const std::string&, const std::string&,
                                              const std::string&, const std::string&)>;

  // store must outlive the handler.
  explicit HeartbeatHandler(store::DataStore& store, std::shared_ptr<const Clock> clock = nullptr);

  StatusChangeFunc OnStatusChange;  // optional; set before the first heartbeat

  // Applies one heartbeat. Throws only when the heartbeat write fails (NotFound for a collector
  // without a record); then nothing else is written and no callback or event fires. Every
  // other store failure is logged and skipped.
  void Process(const Context& ctx, const std::string& collector_id,
               const ::pelistrand::agent::v1::Heartbeat& hb);

 private:
  void StoreComponentThroughput(const Context& ctx, const std::string& collector_id,
                                const ::pelistrand::agent::v1::Heartbeat& hb, Time now);
  void StoreMetricHistory(const Context& ctx, const std::string& collector_id,
                          const ::pelistrand::agent::v1::Heartbeat& hb, Time now);
  void LogEvent(const Context& ctx, const std::string& collector_id, const std::string& type,
                const std::string& message, Time now);

  store::DataStore& store_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex mu_;
  std::map<std::string, Time> last_metric_write_at_;   // guarded by mu_
  std::map<std::string, int32_t> last_restart_count_;  // guarded by mu_
  std::map<std::string, bool> last_collector_ok_;      // guarded by mu_
};

}  // namespace dovretan::grpc
