// The webhook dispatcher: delivers every alert notification that fires or resolves to each
// enabled notification channel of type "webhook".
//
//   alerting::Dispatcher dispatcher(store);          // start-up, before anything fires
//   evaluator.onFire = dispatcher.Callback();         // the alert evaluator's two callbacks
//   evaluator.onResolve = dispatcher.Callback();
//   ...
//   dispatcher.Shutdown();                            // closer, after the HTTP server
//
// One delivery is up to three attempts through one shared guarded client (10-second exchange);
// after a failed attempt n it waits 2 × n seconds (the wait also follows the third attempt,
// before the failure is logged). Deliveries run on the bounded executor "webhook" (8 workers,
// 1,000 queued): a delivery or retry that finds the queue full is dropped with the warning
// "Webhook delivery dropped: queue full" (at most one line a second, with the number dropped
// since the last one). Waits between attempts hold no worker: they sit on one timer thread
// ("webhook-retry", at most 1,000 waiting) and end at shutdown.
//
// Logs: "Webhook delivery failed" (warning, `channel` and `error`) when a delivery ends without
// success, "Webhook delivered" (debug, `channel` and `alert`, the rule's name) on success. URLs
// appear only as scheme://host[:port]. Channels of other types are passed over silently.
//
// Thread-safe: Dispatch may be called from any thread, concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/executor.h"
#include "server/internal/alerting/webhook.h"
#include "server/internal/models/identity.h"
#include "server/internal/netsec/guarded_client.h"
#include "server/internal/store/store.h"

namespace dovretan::alerting {

struct DispatcherOptions {
  size_t workers = 8;
  size_t queue = 1000;            // deliveries waiting for a worker
  size_t waiting_retries = 1000;  // deliveries waiting out the pause before their next attempt
  // The pause after failed attempt n (1-based); its size is the number of attempts.
  std::vector<std::chrono::milliseconds> waits = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                  std::chrono::seconds(6)};
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // one exchange, redirects included
};

// What the alert evaluator hands a notification to.
using NotificationCallback = std::function<void(const models::AlertNotification&)>;

class Dispatcher {
 public:
  // ds must outlive the dispatcher. Starts the workers and the timer thread.
  explicit Dispatcher(store::DataStore& ds, DispatcherOptions options = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Shutdown().
  ~Dispatcher();

  // Delivers n to every enabled webhook channel with a non-empty text `url`, in list order.
  // Reads the channels (never cancelled) and encodes the payload on the caller's thread, then
  // queues one delivery per channel and returns; reports nothing. A failed channel read drops
  // the notification silently. After Shutdown nothing is queued.
  void Dispatch(const models::AlertNotification& n);

  // Dispatch as a callback for the alert evaluator; valid while the dispatcher lives.
  NotificationCallback Callback();

  // Stops: queued deliveries and waiting retries are dropped, attempts under way are cancelled,
  // the threads are joined. Repeated calls are harmless.
  void Shutdown();

  // Deliveries dropped because a queue was full, since construction.
  size_t DroppedForTest() const { return dropped_total_.load(); }

 private:
  struct Delivery;

  // Queues d's next attempt on the executor, or drops it with a warning.
  void Queue(std::shared_ptr<Delivery> d);
  // Runs one attempt of d (on a worker).
  void Attempt(const std::shared_ptr<Delivery>& d);
  // Runs fn on the timer thread once `after` has passed; false when the timer stopped, or when
  // fn is a retry and options_.waiting_retries retries wait already.
  bool After(std::chrono::milliseconds after, bool retry, std::function<void()> fn);
  void NoteDropped(const std::string& channel);
  void FlushDropped();
  void TimerLoop();

  // Fixed after construction.
  store::DataStore& ds_;
  const DispatcherOptions options_;
  const netsec::GuardedClient client_;
  CancelSource cancel_;  // cancelled by Shutdown: ends attempts under way
  std::unique_ptr<BoundedExecutor> executor_;

  std::atomic<bool> stopping_{false};
  std::atomic<size_t> dropped_total_{0};

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;  // an entry was added or the timer stops
  struct Timer {
    bool retry;
    std::function<void()> fn;
  };
  std::multimap<std::chrono::steady_clock::time_point, Timer> timers_;  // guarded by timer_mu_
  size_t retries_waiting_ = 0;                                          // guarded by timer_mu_
  bool timer_stop_ = false;                                             // guarded by timer_mu_
  std::thread timer_thread_;

  std::mutex drop_mu_;
  size_t dropped_unreported_ = 0;                          // guarded by drop_mu_
  std::string last_dropped_channel_;                       // guarded by drop_mu_
  std::chrono::steady_clock::time_point last_drop_log_{};  // guarded by drop_mu_
  bool flush_pending_ = false;                             // guarded by drop_mu_

  std::once_flag shutdown_once_;
};

}  // namespace dovretan::alerting
