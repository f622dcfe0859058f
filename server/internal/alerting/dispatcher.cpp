/*
 * Turns an alert notification into one delivery per eligible webhook channel and carries it
 * through attempts and pauses until it succeeds, fails or is dropped. A delivery circles between
 * two places: an executor worker runs Attempt, which parks it with After on a retryable failure,
 * and the timer thread later hands it back through Queue. Only one of these steps works on a
 * delivery at a time, so its mutable fields need no lock. Timer state and drop counts have
 * separate mutexes; where both are held, drop_mu_ is taken first.
 */
#include "server/internal/alerting/dispatcher.h"

#include <pthread.h>

#include <utility>

#include "common/error.h"
#include "server/internal/logging/logging.h"
#include "server/internal/netsec/netsec.h"

namespace dovretan::alerting {

using SteadyClock = std::chrono::steady_clock;

// One notification on its way to one channel. Fixed once queued, except `attempt` and
// `last_error`, which only the task running or scheduling it touches.
struct Dispatcher::Delivery {
  std::shared_ptr<const std::string> body;  // shared by the deliveries of one notification
  std::string channel;                      // the channel's name
  std::string rule;                         // the notification's rule name
  WebhookTarget target;
  size_t attempt = 1;
  std::string last_error;
};

Dispatcher::Dispatcher(store::DataStore& ds, DispatcherOptions options)
    : ds_(ds),
      options_(std::move(options)),
      client_(options_.timeout),
      executor_(std::make_unique<BoundedExecutor>("webhook", options_.workers, options_.queue)) {
  // Must come before the thread starts: throwing with timer_thread_ joinable would terminate the
  // process. Attempt relies on waits being non-empty when it indexes it.
  if (options_.waits.empty()) throw Error::InvalidArgument("dispatcher: at least one attempt");
  timer_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "webhook-retry");
    TimerLoop();
  });
}

Dispatcher::~Dispatcher() { Shutdown(); }

NotificationCallback Dispatcher::Callback() {
  return [this](const models::AlertNotification& n) { Dispatch(n); };
}

void Dispatcher::Dispatch(const models::AlertNotification& n) {
  if (stopping_.load()) return;
  std::vector<models::NotificationChannel> channels;
  try {
    channels = ds_.NotificationChannels().ListEnabled(Context::Background());
  } catch (const std::exception&) {
    return;
  }
  std::shared_ptr<const std::string> body;
  for (const auto& c : channels) {
    if (c.type != "webhook") continue;
    std::optional<WebhookTarget> target = WebhookTargetOf(c.config);
    if (!target) continue;
    // Encoded on the first eligible channel, so a notification without one costs no encoding.
    if (!body) body = std::make_shared<const std::string>(NotificationPayload(n).dump());
    auto d = std::make_shared<Delivery>(Delivery{
        .body = body, .channel = c.name, .rule = n.ruleName, .target = std::move(*target)});
    Queue(std::move(d));
  }
}

void Dispatcher::Queue(std::shared_ptr<Delivery> d) {
  // Copied because d is moved into the task and is null by the time a drop is noted.
  const std::string channel = d->channel;
  if (!executor_->TrySubmit([this, d = std::move(d)] { Attempt(d); })) {
    if (!stopping_.load()) NoteDropped(channel);
  }
}

void Dispatcher::Attempt(const std::shared_ptr<Delivery>& d) {
  if (stopping_.load()) return;
  // A refused URL ends the delivery here, without a retry; later attempts skip this check.
  if (d->attempt == 1) {
    try {
      netsec::ValidateOutboundURL(d->target.url);
    } catch (const std::exception& e) {
      logging::Warn("Webhook delivery failed",
                    {{"channel", d->channel},
                     {"error", std::string("refusing webhook delivery: ") + e.what()}});
      return;
    }
  }
  std::optional<AttemptFailure> failure =
      SendWebhookOnce(client_, d->target, *d->body, cancel_.context());
  if (!failure) {
    logging::Debug("Webhook delivered", {{"channel", d->channel}, {"alert", d->rule}});
    return;
  }
  // Shutdown cancels the exchange under way, and the resulting failure is neither logged nor
  // retried.
  if (stopping_.load()) return;
  switch (failure->kind) {
    case AttemptFailure::Kind::kCreate:
      logging::Warn("Webhook delivery failed",
                    {{"channel", d->channel}, {"error", "create request: " + failure->text}});
      return;
    case AttemptFailure::Kind::kTransport:
      d->last_error = "request failed: " + failure->text;
      break;
    case AttemptFailure::Kind::kStatus:
      d->last_error = failure->text;
      break;
  }
  // With the default waits, attempt 1 pauses waits[0] = 2 s and attempt 3 pauses waits[2] = 6 s
  // with `last` true. As `last` stops the increment, the index stays in range.
  const std::chrono::milliseconds wait = options_.waits[d->attempt - 1];
  const bool last = d->attempt >= options_.waits.size();
  const bool waiting = After(wait, /*retry=*/true, [this, d, last] {
    if (last) {
      logging::Warn("Webhook delivery failed", {{"channel", d->channel}, {"error", d->last_error}});
      return;
    }
    ++d->attempt;
    Queue(d);
  });
  if (!waiting && !stopping_.load()) NoteDropped(d->channel);
}

bool Dispatcher::After(std::chrono::milliseconds after, bool retry, std::function<void()> fn) {
  std::lock_guard lock(timer_mu_);
  if (timer_stop_) return false;
  if (retry) {
    if (retries_waiting_ >= options_.waiting_retries) return false;
    ++retries_waiting_;
  }
  // A multimap keeps entries that fall due at the same instant. The notify lets the loop recompute
  // its deadline if this entry is now the earliest.
  timers_.emplace(SteadyClock::now() + after, Timer{retry, std::move(fn)});
  timer_cv_.notify_one();
  return true;
}

void Dispatcher::TimerLoop() {
  std::unique_lock lock(timer_mu_);
  while (!timer_stop_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (first->first > SteadyClock::now()) {
      // The key reference stays valid while the lock is released: only this thread erases entries,
      // and insertion doesn't move map nodes.
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    Timer due = std::move(first->second);
    timers_.erase(first);
    if (due.retry) --retries_waiting_;
    // Released because fn may come back to After through Queue and NoteDropped, which would
    // deadlock on timer_mu_.
    lock.unlock();
    try {
      due.fn();
    } catch (const std::exception& e) {
      logging::Error("Webhook timer task failed", {{"error", e.what()}});
    }
    lock.lock();
  }
  timers_.clear();  // waits end at shutdown
}

// Limits the warnings while losing no count. If a drop at 0 s is logged, drops at 0.2 s and 0.5 s
// are only counted; the first of them arranges a flush 800 ms later, which reports 2.
void Dispatcher::NoteDropped(const std::string& channel) {
  dropped_total_.fetch_add(1);
  constexpr auto kEvery = std::chrono::seconds(1);
  std::lock_guard lock(drop_mu_);
  ++dropped_unreported_;
  last_dropped_channel_ = channel;
  const auto now = SteadyClock::now();
  if (now - last_drop_log_ >= kEvery) {
    logging::Warn("Webhook delivery dropped: queue full",
                  {{"channel", channel}, {"dropped", dropped_unreported_}});
    dropped_unreported_ = 0;
    last_drop_log_ = now;
    return;
  }
  if (!flush_pending_) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(last_drop_log_ + kEvery - now);
    // Stays false if the timer has stopped; the count is then left for the flush in Shutdown.
    flush_pending_ = After(wait, /*retry=*/false, [this] { FlushDropped(); });
  }
}

void Dispatcher::FlushDropped() {
  std::lock_guard lock(drop_mu_);
  flush_pending_ = false;
  if (dropped_unreported_ == 0) return;
  logging::Warn("Webhook delivery dropped: queue full",
                {{"channel", last_dropped_channel_}, {"dropped", dropped_unreported_}});
  dropped_unreported_ = 0;
  last_drop_log_ = SteadyClock::now();
}

void Dispatcher::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    stopping_.store(true);
    cancel_.Cancel();
    {
      std::lock_guard lock(timer_mu_);
      timer_stop_ = true;
      timer_cv_.notify_all();
    }
    // Joined before the executor stops, so no timer task submits to it afterwards. TimerLoop
    // discards a pending flush on exit, hence the direct call below.
    if (timer_thread_.joinable()) timer_thread_.join();
    FlushDropped();
    executor_->Shutdown();  // queued attempts see stopping_ and return at once
  });
}

}  // namespace dovretan::alerting
