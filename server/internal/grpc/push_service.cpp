/*
 * Stores configuration pushes as jobs and delivers them to collectors in the background, over an
 * agent's gRPC stream or the OpAMP callback. New jobs come from CreatePushJob, stored ones from
 * RetryDue and ResendOpenTargets through QueueStored; all meet in Enqueue, which keeps one queue
 * per collector in turns_ so that deliveries to a collector run one after another. RunTurn
 * delivers one item, Finish records its outcome, and the last outcome of a run settles the job's
 * status. mu_ guards the queues and counters, while a run's own mu guards its target states.
 */
#include "server/internal/grpc/push_service.h"

#include <algorithm>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/logging/logging.h"

namespace dovretan::grpc {

namespace {

constexpr int64_t kMaxRetries = 4;  // the fifth failure is final
constexpr char kNotWired[] = "OpAMP transport not wired (SetOpAMPPush was never called)";

// Triples from 5 s per failure: counts 1, 2, 3 and 4 give 5, 15, 45 and 135 s. A count of 5 would
// reach 405 and be cut to 300, and the loop stops there, so large counts cannot overflow.
Duration RetryDelay(int64_t retry_count) {
  int64_t seconds = 5;
  for (int64_t i = 1; i < retry_count && seconds < 300; ++i) seconds *= 3;
  return std::chrono::seconds(std::min<int64_t>(seconds, 300));
}

// "in-progress" while a target is open or retrying; else "completed" when none failed, "partial"
// when some failed and some applied, "failed" when none applied.
std::string SettleStatus(const std::vector<std::string>& states) {
  // An open target outweighs the rest: applied, failed and retrying together give "in-progress",
  // applied and failed give "partial". An empty list counts as "completed".
  size_t applied = 0, failed = 0, open = 0;
  for (const auto& s : states) {
    if (s == kTargetApplied) {
      ++applied;
    } else if (s == kTargetFailed || s == kTargetPermanentlyFailed) {
      ++failed;
    } else {
      ++open;  // pending, pushing, retrying or a word of an older writer
    }
  }
  if (open > 0) return "in-progress";
  if (failed == 0) return "completed";
  return applied > 0 ? "partial" : "failed";
}

}  // namespace

std::string HashConfig(const std::string& config, const std::map<std::string, std::string>& files) {
  if (files.empty()) return Sha256Hex(config);
  // std::map orders its keys bytewise (std::string's comparison).
  std::string data;
  // The fixed key order makes equal file sets hash equally. Deliver depends on this when it
  // recomputes a stored job's hash and compares it with the latest configuration row.
  for (const auto& [name, text] : files) {
    data += name;
    data += text;
  }
  return Sha256Hex(data);
}

// A collector without a row makes the lookup fail and starts at 1. The number is not reserved
// here; it stays unique because the service runs one delivery per collector at a time and stores
// the row before the next.
int64_t NextVersion(store::DataStore& store, const std::string& collector_id) {
  try {
    return store.CollectorConfigs().FindLatest(Context::Background(), collector_id).version + 1;
  } catch (const std::exception&) {
    return 1;
  }
}

// One job as its dispatch sees it: the configuration, and the state of every target, settled
// when the last dispatched target has its outcome.
struct PushService::JobRun {
  std::string job_id;
  std::string config;
  std::map<std::string, std::string> files;
  std::string format;
  std::string created_by;
  std::string hash;
  // Creation time of the job, not of this attempt; a retry compares it with the latest
  // configuration row to see whether it was superseded.
  Time created_at;
  std::mutex mu;
  // Same order as the job's targets, so an item's index addresses its entry.
  std::vector<std::string> states;  // guarded by mu
  size_t open = 0;                  // guarded by mu; dispatched targets without outcome
};

PushService::PushService(store::DataStore& store, Registry& registry, PushServiceOptions options)
    : store_(store),
      registry_(registry),
      clock_(options.clock ? options.clock : SystemClock::Default()),
      retry_interval_(options.retry_interval),
      executor_("push-dispatch", options.dispatch_threads, options.dispatch_queue) {
  // Started last, when the members the loop uses are set up. A zero interval leaves retries to
  // explicit RetryDue calls.
  if (retry_interval_ > Duration::zero()) {
    retry_loop_ = std::jthread([this](std::stop_token stop) { RetryLoop(stop); });
  }
}

PushService::~PushService() { Shutdown(); }

// May be called while pushes run: a push works on its own copy of the function, and later ones see
// the new one.
void PushService::SetOpAMPPush(OpAMPPushFunc push) {
  std::lock_guard lock(push_mu_);
  opamp_push_ = std::move(push);
}

// Stores the job before queueing anything, so a target has a record to update. It returns without
// waiting for delivery, and the returned copy keeps its initial statuses.
models::ConfigPushJob PushService::CreatePushJob(const Context& ctx,
                                                 const std::vector<std::string>& ids,
                                                 const std::string& config,
                                                 const std::map<std::string, std::string>& files,
                                                 const std::string& format,
                                                 const std::string& created_by) {
  std::vector<std::string> targets;
  std::set<std::string> seen;
  int64_t opamp = 0, grpc = 0, unknown = 0;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;  // one target per collector
    try {
      auto c = store_.Collectors().Get(ctx, id);
      if (c.managementMode == "alloy-remotecfg") {
        logging::Info("Config push skipped: collector fetches its own configuration",
                      {{"collectorId", id}});
        continue;
      }
      (c.managementMode == "opamp" ? opamp : grpc)++;
    } catch (const std::exception&) {
      // A collector that cannot be read still becomes a target, as its agent may be connected all
      // the same; delivery then takes the gRPC lane.
      ++unknown;
    }
    targets.push_back(id);
  }
  // Raised when ids were given and all were skipped. An empty id list is accepted and leads to a
  // job that completes at once.
  if (!ids.empty() && targets.empty()) {
    throw Error::FailedPrecondition(
        "no push target: Alloy remote-configuration collectors fetch their configuration "
        "themselves");
  }

  models::ConfigPushJob job;
  job.config = config;
  job.files = files;
  job.format = format;
  job.targets.emplace();
  for (const auto& id : targets) {
    models::PushTarget t;
    t.collectorId = id;
    t.status = kTargetPending;
    job.targets->push_back(std::move(t));
  }
  job.status = "in-progress";
  job.createdBy = created_by;
  job.createdAt = job.updatedAt = clock_->Now();
  try {
    store_.ConfigPushJobs().Create(ctx, job);
  } catch (const Error& e) {
    // Keeps the error code, so callers can still tell the kinds of failure apart.
    throw Error(e.code(), "creating push job: " + std::string(e.what()));
  }
  const std::string job_id = job.id.Hex();
  logging::Info("Config push job created", {{"jobId", job_id},
                                            {"targets", targets.size()},
                                            {"format", format},
                                            {"grpcTargets", grpc},
                                            {"opampTargets", opamp},
                                            {"unknownTargets", unknown}});

  // Without targets no Finish will ever run, so the status is settled here. The background context
  // keeps a cancelled caller from leaving the stored job open.
  if (targets.empty()) {
    try {
      store_.ConfigPushJobs().UpdateStatus(Context::Background(), job_id, "completed");
    } catch (const std::exception& e) {
      logging::Error("push job status update failed",
                     {{"jobId", job_id}, {"status", "completed"}, {"err", e.what()}});
    }
    return job;
  }

  auto run = std::make_shared<JobRun>();
  run->job_id = job_id;
  run->config = config;
  run->files = files;
  run->format = format;
  run->created_by = created_by;
  run->created_at = job.createdAt;
  run->hash = HashConfig(config, files);
  run->states.assign(targets.size(), kTargetPending);
  // Set in full before the first item is queued. Counting up in the loop would let a fast first
  // delivery reach zero and settle the job while others have yet to start.
  run->open = targets.size();
  for (size_t i = 0; i < targets.size(); ++i) {
    Enqueue(Item{run, i, targets[i], 0, false});
  }
  return job;
}

// Adds the item to its collector's queue and submits a task just when that queue was empty. With
// one delivery running, a second item waits until RunTurn resubmits, so two jobs for one collector
// neither overlap nor swap order.
void PushService::Enqueue(Item item) {
  std::deque<Item> refused;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // stays as stored; the job remains "in-progress"
    ++pending_;
    // In-flight pairs let QueueStored skip a target that is already queued or being delivered.
    // Taken before the item is moved away.
    in_flight_.emplace(item.run->job_id, item.collector_id);
    auto& turn = turns_[item.collector_id];
    turn.push_back(std::move(item));
    if (turn.size() > 1) return;  // the collector's turn is already running
    const std::string id = turn.front().collector_id;
    if (executor_.TrySubmit([this, id] { RunTurn(id); })) return;
    // The queue is removed whole; left behind, it would look like a running turn and later items
    // would wait for a task that never comes.
    refused = std::move(turn);
    turns_.erase(id);
  }
  // Called after mu_ is released, because Finish locks it again.
  FailRefused(std::move(refused));
}

void PushService::RunTurn(const std::string& collector_id) {
  Item item;
  {
    std::lock_guard lock(mu_);
    // Copied, not popped: the item stays at the front during delivery as the sign that this
    // collector's turn is taken.
    item = turns_[collector_id].front();
  }
  std::string outcome;
  try {
    outcome = Deliver(item);
  } catch (const std::exception& e) {
    // An unexpected exception counts as a failed attempt, so the item still gets an outcome and
    // its job can settle.
    outcome = HandlePushFailure(item, std::string("Dispatch failed: ") + e.what());
  }
  Finish(item, outcome);
  std::deque<Item> refused;
  {
    std::lock_guard lock(mu_);
    auto& turn = turns_[collector_id];
    turn.pop_front();
    if (turn.empty()) {
      // One item per task: the rest goes to the back of the executor's queue, so a collector with
      // many jobs does not hold a worker.
      turns_.erase(collector_id);
    } else if (!executor_.TrySubmit([this, collector_id] { RunTurn(collector_id); })) {
      // Takes over all items still waiting for this collector, not just the next one, as no task
      // is left to run them.
      refused = std::move(turn);
      turns_.erase(collector_id);
    }
  }
  FailRefused(std::move(refused));
}

// A refusal uses up one attempt like a failed send, so the target becomes "retrying" and RetryDue
// can find it later, or it fails for good after too many.
void PushService::FailRefused(std::deque<Item> items) {
  for (const auto& item : items) {
    Finish(item, HandlePushFailure(item, "Dispatch refused: queue full or server stopping"));
  }
}

// Performs one attempt and returns the target's new status. An unreadable collector leaves mode
// empty, which selects the gRPC lane.
std::string PushService::Deliver(const Item& item) {
  const auto& run = *item.run;
  const std::string& id = item.collector_id;
  std::string mode;
  try {
    mode = store_.Collectors().Get(Context::Background(), id).managementMode;
  } catch (const std::exception&) {
  }

  // The configuration row of this attempt: a first attempt allocates the next version; a retry
  // sends its job's row again unless a newer configuration has been allocated since.
  int64_t version = 0;
  if (item.retry) {
    try {
      auto latest = store_.CollectorConfigs().FindLatest(Context::Background(), id);
      // An equal hash reuses the stored version, so retries do not raise it. A different row at
      // least as new as the job means a later configuration took over. An older row, or none,
      // leaves version at 0 and the retry allocates one like a first attempt.
      if (latest.configHash == run.hash) {
        version = latest.version;
      } else if (latest.createdAt >= run.created_at) {
        UpdateTarget(item,
                     {.status = kTargetFailed, .message = "Superseded by a newer configuration"});
        return kTargetFailed;
      }
    } catch (const std::exception&) {
    }
  }
  if (version == 0) {
    models::CollectorConfig row;
    row.collectorId = id;
    row.config = run.config;
    row.files = run.files;
    row.format = run.format;
    row.configHash = run.hash;
    row.version = NextVersion(store_, id);
    row.status = "pending";
    row.createdBy = run.created_by;
    row.createdAt = row.updatedAt = clock_->Now();
    version = row.version;
    try {
      store_.CollectorConfigs().Create(Context::Background(), row);
    } catch (const std::exception& e) {
      // Logged but not fatal: the push still goes out with the computed version.
      logging::Error("Failed to store collector config",
                     {{"collectorId", id}, {"error", e.what()}});
    }
  }

  return mode == "opamp" ? PushViaOpAMP(item) : PushViaGRPC(item, version, run.hash);
}

std::string PushService::PushViaGRPC(const Item& item, int64_t version, const std::string& hash) {
  const auto& run = *item.run;
  auto agent = registry_.Get(item.collector_id);
  if (!agent || !agent->Stream || agent->Stream->Done()) {
    // An absent agent is a plain failure with no retry time, as waiting by the clock would not
    // bring it back. ReconnectHandler can reset such a target once the agent returns.
    UpdateTarget(item, {.status = kTargetFailed, .message = "Agent not connected"});
    return kTargetFailed;
  }
  UpdateTarget(item, {.status = kTargetPushing});
  try {
    agent->Stream->SendConfigPush(run.config, static_cast<int32_t>(version), hash, run.files);
  } catch (const std::exception& e) {
    return HandlePushFailure(item, std::string("Send failed: ") + e.what());
  }
  logging::Info("Config push sent", {{"collectorId", item.collector_id},
                                     {"lane", "grpc"},
                                     {"version", version},
                                     {"files", run.files.size()}});
  // "applied" means that SendConfigPush returned without throwing; no answer from the agent is
  // awaited here.
  UpdateTarget(item, {.status = kTargetApplied, .appliedAt = clock_->Now()});
  return kTargetApplied;
}

std::string PushService::PushViaOpAMP(const Item& item) {
  const auto& run = *item.run;
  OpAMPPushFunc push;
  {
    // The lock covers just the copy, so a slow push does not block SetOpAMPPush or other
    // deliveries.
    std::lock_guard lock(push_mu_);
    push = opamp_push_;
  }
  if (!push) {
    // Fails without a scheduled retry, since time alone does not install the function.
    UpdateTarget(item, {.status = kTargetFailed, .message = kNotWired});
    return kTargetFailed;
  }
  UpdateTarget(item, {.status = kTargetPushing});
  // An empty config text adds no "config.yaml"; a job file of that name replaces the text.
  std::map<std::string, std::string> set;
  if (!run.config.empty()) set["config.yaml"] = run.config;
  for (const auto& [name, text] : run.files) set[name] = text;
  try {
    push(Context::Background(), item.collector_id, set);
  } catch (const std::exception& e) {
    return HandlePushFailure(item, std::string("OpAMP push failed: ") + e.what());
  }
  logging::Info("Config push sent",
                {{"collectorId", item.collector_id}, {"lane", "opamp"}, {"files", set.size()}});
  UpdateTarget(item, {.status = kTargetApplied, .appliedAt = clock_->Now()});
  return kTargetApplied;
}

std::string PushService::HandlePushFailure(const Item& item, const std::string& reason) {
  // Counts this failure too: with 0 earlier ones it is 1 and retries in 5 s, with 4 earlier ones
  // it is 5, above the limit, and the target is given up.
  const int64_t count = item.retry_count + 1;
  if (count > kMaxRetries) {
    UpdateTarget(item, {.status = kTargetPermanentlyFailed,
                        .message = reason,
                        .retryCount = count,
                        .lastFailureReason = reason});
    logging::Error("Config push permanently failed",
                   {{"collectorId", item.collector_id}, {"retries", count}, {"reason", reason}});
    return kTargetPermanentlyFailed;
  }
  const Time next = clock_->Now() + RetryDelay(count);
  UpdateTarget(item, {.status = kTargetRetrying,
                      .retryCount = count,
                      .nextRetryAt = next,
                      .lastFailureReason = reason});
  logging::Warn("Config push failed, scheduling retry", {{"collectorId", item.collector_id},
                                                         {"retryCount", count},
                                                         {"nextRetry", next.RFC3339()},
                                                         {"reason", reason}});
  return kTargetRetrying;
}

// A store failure is logged and swallowed. The outcome held in the run stays valid, so the job's
// status is still settled from it.
void PushService::UpdateTarget(const Item& item, const store::TargetStatusUpdate& update) {
  try {
    store_.ConfigPushJobs().UpdateTargetStatus(Context::Background(), item.run->job_id,
                                               item.collector_id, update);
  } catch (const std::exception& e) {
    logging::Error("push target status update failed", {{"jobId", item.run->job_id},
                                                        {"collectorId", item.collector_id},
                                                        {"status", update.status},
                                                        {"err", e.what()}});
  }
}

// Must run exactly once per queued item: it lowers both the run's open count and pending_. A
// missing call would leave the job unsettled and WaitIdle blocked.
void PushService::Finish(const Item& item, const std::string& outcome) {
  auto& run = *item.run;
  std::vector<std::string> states;
  bool settle = false;
  {
    std::lock_guard lock(run.mu);
    run.states[item.index] = outcome;
    settle = --run.open == 0;
    // Copied under the lock so that the store call and the logging below run without it.
    if (settle) states = run.states;
  }
  if (settle) {
    const std::string status = SettleStatus(states);
    try {
      store_.ConfigPushJobs().UpdateStatus(Context::Background(), run.job_id, status);
    } catch (const std::exception& e) {
      logging::Error("push job status update failed",
                     {{"jobId", run.job_id}, {"status", status}, {"err", e.what()}});
    }
    auto count = [&](std::initializer_list<std::string_view> words) {
      return std::count_if(states.begin(), states.end(), [&](const std::string& s) {
        return std::find(words.begin(), words.end(), s) != words.end();
      });
    };
    logging::Info("Push job status updated",
                  {{"jobId", run.job_id},
                   {"status", status},
                   {"applied", count({kTargetApplied})},
                   {"failed", count({kTargetFailed, kTargetPermanentlyFailed})},
                   {"retrying", count({kTargetRetrying})}});
  }
  {
    // Done after the job status is written, so whoever returns from WaitIdle reads the settled
    // status.
    std::lock_guard lock(mu_);
    in_flight_.erase({run.job_id, item.collector_id});
    --pending_;
  }
  idle_.notify_all();
}

void PushService::RetryDue() {
  // One time serves both the lookup and the filter. The lookup returns whole jobs, so the filter
  // picks out the targets whose own retry time has come.
  const Time now = clock_->Now();
  std::vector<models::ConfigPushJob> jobs;
  try {
    jobs = store_.ConfigPushJobs().FindPendingRetries(Context::Background(), now);
  } catch (const std::exception& e) {
    logging::Error("push retry lookup failed", {{"err", e.what()}});
    return;
  }
  for (const auto& job : jobs) {
    QueueStored(job, [&](const models::PushTarget& t) {
      return t.status == kTargetRetrying && t.nextRetryAt && *t.nextRetryAt <= now;
    });
  }
}

// Unlike RetryDue this ignores nextRetryAt: the agent is back, so a waiting retry is tried at
// once.
void PushService::ResendOpenTargets(const std::string& collector_id) {
  std::vector<models::ConfigPushJob> jobs;
  try {
    jobs = store_.ConfigPushJobs().FindByCollectorAndStatus(Context::Background(), collector_id,
                                                            {kTargetPending, kTargetRetrying});
  } catch (const std::exception& e) {
    logging::Error("open push target lookup failed",
                   {{"collectorId", collector_id}, {"err", e.what()}});
    return;
  }
  // Oldest first, so that the newest configuration is the last one delivered to the collector.
  std::sort(jobs.begin(), jobs.end(),
            [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
  for (const auto& job : jobs) {
    QueueStored(job, [&](const models::PushTarget& t) {
      return t.collectorId == collector_id &&
             (t.status == kTargetPending || t.status == kTargetRetrying);
    });
  }
}

void PushService::QueueStored(const models::ConfigPushJob& job,
                              const std::function<bool(const models::PushTarget&)>& due) {
  if (!job.targets) return;
  auto run = std::make_shared<JobRun>();
  run->job_id = job.id.Hex();
  run->config = job.config;
  run->files = job.files;
  run->format = job.format;
  run->created_by = job.createdBy;
  run->created_at = job.createdAt;
  run->hash = HashConfig(job.config, job.files);
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < job.targets->size(); ++i) {
      const auto& t = (*job.targets)[i];
      // States of all targets are loaded, also of those not sent again, so the job settles as a
      // whole. With applied and retrying stored, the one resent target that succeeds gives
      // "completed".
      run->states.push_back(t.status);
      if (!due(t) || in_flight_.count({run->job_id, t.collectorId})) continue;
      // Only the first target of a collector is addressed by target updates.
      bool first = true;
      for (size_t k = 0; k < i; ++k) first &= (*job.targets)[k].collectorId != t.collectorId;
      // Carries on the stored retry count, so the limit also holds across a server restart, and
      // marks the item as a retry for Deliver.
      if (first) items.push_back(Item{run, i, t.collectorId, t.retryCount, true});
    }
  }
  // Set before queueing, for the same reason as in CreatePushJob. With nothing due, no item is
  // queued and the stored job status stays untouched.
  run->open = items.size();
  for (auto& item : items) Enqueue(std::move(item));
}

// Waits for queued and running attempts, not for retries scheduled for later.
void PushService::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return pending_ == 0; });
}

void PushService::RetryLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(retry_mu_);
      // The predicate is always false, so the wait ends after the interval or on a stop request,
      // whichever comes first. The first retry pass thus comes one interval after the start.
      retry_wake_.wait_for(lock, stop, retry_interval_, [] { return false; });
    }
    if (stop.stop_requested()) break;
    RetryDue();
  }
}

void PushService::Shutdown() {
  // The retry loop ends first so that it queues nothing more, then stopped_ turns new items away,
  // and the executor comes last. The joinable check makes a second call, such as the destructor's,
  // skip the join.
  if (retry_loop_.joinable()) {
    retry_loop_.request_stop();
    retry_loop_.join();
  }
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Called without mu_, which running turns still need in order to finish.
  executor_.Shutdown();
}

}  // namespace dovretan::grpc
