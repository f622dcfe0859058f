// The collector status monitor: every `interval` it reads the collectors that are not
// deregistered, marks offline those whose last contact is too old, and turns what it sees into
// live-feed events: "collector.registered" for an id it has not seen before (so every collector
// at the first check after a start), "collector.status_changed" for a status that differs from
// the one it saw last, "collector.removed" for an id that left the list, and one
// "fleet.summary" at the end of every check.
//
// Offline marking: a collector whose status is neither "offline" nor "awaiting_connection" and
// whose last contact (lastSeenAt) lies strictly before now minus the cut-off (60 s; 180 s for
// "alloy-remotecfg" collectors, which only poll) is stored as "offline" in one conditional write
// that succeeds only while its last contact is still the one the check read, so a heartbeat that
// arrives in between is never overwritten. A marked collector is logged ("Collector marked
// offline (no heartbeat)") and gets the timeline event "disconnected". A collector without a last
// contact is never marked.
//
// Thread-safety: Start and Stop from one owning thread; Check must not run concurrently with
// itself (the running loop calls it; tests call it directly on a monitor they did not start).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/livefeed/hub.h"

namespace dovretan::store {
class DataStore;
}

namespace dovretan::livefeed {

struct StatusMonitorOptions {
  Duration interval = std::chrono::seconds(10);
  Duration offline_after = std::chrono::seconds(60);
  Duration alloy_offline_after = std::chrono::seconds(180);
  std::shared_ptr<const Clock> clock;  // the system clock when null
};

class StatusMonitor {
 public:
  // ds and sink must outlive the monitor.
  StatusMonitor(store::DataStore& ds, EventSink& sink, StatusMonitorOptions options = {});
  ~StatusMonitor();  // Stop()
  StatusMonitor(const StatusMonitor&) = delete;
  StatusMonitor& operator=(const StatusMonitor&) = delete;

  // Runs the monitor on a thread of its own until ctx ends or Stop: logs "Status monitor
  // started" (attribute interval), checks at once and then every interval, and logs "Status
  // monitor stopped" at the end. Call once.
  void Start(const Context& ctx);
  // Ends the loop and waits for it; a check in progress finishes first. Repeated calls, and a
  // call without Start, do nothing.
  void Stop();

  // One check (see the header comment). A failed listing ends the check with no write and no
  // event. A failed or lost offline write leaves that collector as it is (not reported
  // offline); a failed timeline write is logged as "Failed to log collector event".
  void Check(const Context& ctx);

  // Runs between the listing and the offline marking of every check. For tests.
  void SetAfterListHookForTest(std::function<void()> hook) { after_list_ = std::move(hook); }

 private:
  void LogEvent(const Context& ctx, const std::string& collector_id, const std::string& type,
                const std::string& message);

  // Fixed after construction.
  store::DataStore& ds_;
  EventSink& sink_;
  const StatusMonitorOptions options_;
  std::function<void()> after_list_;

  // Touched only by the thread running Check.
  std::map<std::string, std::string> last_seen_;  // collector id -> status seen last

  // Owned by the thread that calls Start and Stop.
  std::unique_ptr<CancelSource> stop_;
  std::thread loop_;
};

}  // namespace dovretan::livefeed
