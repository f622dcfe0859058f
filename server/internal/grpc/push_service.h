// Configuration push jobs: the one way a generated collector configuration is delivered as a
// tracked job.
//
// CreatePushJob stores the job and answers at once; delivery continues in the background. Every
// target goes into its collector's first-in-first-out turn: pushes to one collector (from any
// job) run one after another in creation order, pushes to different collectors run in parallel
// on a bounded executor. Inside its turn a target gets its configuration row (with the next
// version of that collector) and is sent, so each send carries its own job's version and the
// hash of its own row. A job is settled from the outcomes of its targets as they finish.
//
// Lanes: "opamp" collectors go through the OpAMP push function (bound at start-up with
// SetOpAMPPush); every other collector (also an unknown one) through its agent stream in the
// Registry. "alloy-remotecfg" collectors fetch their configuration themselves and never get a
// job.
//
// Failed sends become "retrying" with a growing delay (5 s, 15 s, 45 s, 135 s) and
// "permanently_failed" at the fifth failure; RetryDue sends the due targets again (a background
// loop calls it when a retry interval is given). A resent target goes out with its own row's
// version; when a newer configuration has been allocated for the collector since its job was
// created, it is not sent and ends "failed" ("Superseded by a newer configuration").
//
// Thread-safe: every public method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/executor.h"
#include "server/internal/grpc/registry.h"
#include "server/internal/models/models.h"
#include "server/internal/store/store.h"

namespace dovretan::grpc {

// Pushes a file set (file name -> bytes) to one OpAMP collector; throws on failure.
using OpAMPPushFunc = std::function<void(const Context& ctx, const std::string& collector_id,
                                         const std::map<std::string, std::string>& files)>;

// The push-job hash: with no files the SHA-256 of config; otherwise the SHA-256 over, for each
// file name in bytewise order, the name followed directly by the file text (config ignored).
// 64 lowercase hexadecimal characters.
std::string HashConfig(const std::string& config, const std::map<std::string, std::string>& files);

// The version a new configuration row of the collector gets: the latest row's version plus one,
// or 1 without a row (or when the lookup fails).
int64_t NextVersion(store::DataStore& store, const std::string& collector_id);

// Texts of target states written by the push service.
inline constexpr char kTargetPending[] = "pending";
inline constexpr char kTargetPushing[] = "pushing";
inline constexpr char kTargetApplied[] = "applied";
inline constexpr char kTargetRetrying[] = "retrying";
inline constexpr char kTargetFailed[] = "failed";
inline constexpr char kTargetPermanentlyFailed[] = "permanently_failed";

struct PushServiceOptions {
  size_t dispatch_threads = 4;
  size_t dispatch_queue = 1024;  // collectors whose turn may wait at once
  // How often due retries are looked for; zero: no background loop (call RetryDue yourself).
  Duration retry_interval = std::chrono::seconds(5);
  std::shared_ptr<const Clock> clock;  // default: the system clock
};

class PushService {
 public:
  // store and registry must outlive the service.
  PushService(store::DataStore& store, Registry& registry, PushServiceOptions options = {});
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;
  // Shutdown().
  ~PushService();

  // Binds the OpAMP lane. Until bound, targets of "opamp" collectors end "failed" with
  // "OpAMP transport not wired (SetOpAMPPush was never called)".
  void SetOpAMPPush(OpAMPPushFunc push);

  // Stores a job (status "in-progress", one "pending" target per distinct id in the given order)
  // and queues its targets for delivery; returns the stored job. Ids of "alloy-remotecfg"
  // collectors are left out; when ids is not empty and all of them are such collectors, throws
  // FailedPrecondition and stores nothing. A failed job write throws "creating push job: ...".
  models::ConfigPushJob CreatePushJob(const Context& ctx, const std::vector<std::string>& ids,
                                      const std::string& config,
                                      const std::map<std::string, std::string>& files,
                                      const std::string& format, const std::string& created_by);

  // Queues again every "retrying" target whose next attempt is due (by the service's clock) and
  // that is not already queued. Store failures are logged.
  void RetryDue();

  // Queues again, oldest job first, every "pending" or "retrying" target of the collector that
  // is not already queued (an agent that reconnects gets what it missed). Store failures are
  // logged.
  void ResendOpenTargets(const std::string& collector_id);

  // Blocks until no target is queued or being delivered. For tests and shutdown.
  void WaitIdle();

  // Stops the retry loop and lets queued deliveries finish; later jobs are stored but not
  // delivered. Repeated calls are harmless.
  void Shutdown();

 private:
  struct JobRun;
  struct Item {
    std::shared_ptr<JobRun> run;
    size_t index = 0;  // of the target in the job
    std::string collector_id;
    int64_t retry_count = 0;  // before this attempt
    bool retry = false;
  };

  void Enqueue(Item item);
  void RunTurn(const std::string& collector_id);
  // Writes the attempt's configuration row and sends; returns the target's state afterwards.
  std::string Deliver(const Item& item);
  // Returns the target's final state of this attempt.
  std::string PushViaGRPC(const Item& item, int64_t version, const std::string& hash);
  std::string PushViaOpAMP(const Item& item);
  std::string HandlePushFailure(const Item& item, const std::string& reason);
  void UpdateTarget(const Item& item, const store::TargetStatusUpdate& update);
  void Finish(const Item& item, const std::string& outcome);
  void FailRefused(std::deque<Item> items);
  // Queues the targets of a stored job for which due is true (one per collector).
  void QueueStored(const models::ConfigPushJob& job,
                   const std::function<bool(const models::PushTarget&)>& due);
  void RetryLoop(std::stop_token stop);

  store::DataStore& store_;
  Registry& registry_;
  const std::shared_ptr<const Clock> clock_;
  const Duration retry_interval_;

  std::mutex push_mu_;
  OpAMPPushFunc opamp_push_;  // guarded by push_mu_

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::deque<Item>> turns_;            // guarded by mu_; running turns
  std::set<std::pair<std::string, std::string>> in_flight_;  // guarded by mu_; (job, collector)
  size_t pending_ = 0;                                       // guarded by mu_; queued + running
  bool stopped_ = false;                                     // guarded by mu_

  BoundedExecutor executor_;
  std::condition_variable_any retry_wake_;
  std::mutex retry_mu_;
  std::jthread retry_loop_;  // last: stopped first
};

}  // namespace dovretan::grpc
