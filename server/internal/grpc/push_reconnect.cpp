/*
 * Decides after a registration whether an agent is resent stored pushes, given a newly generated
 * configuration or left alone. OnReconnect makes the store checks on the caller's thread and hands
 * open targets to PushService, while AutoPush moves the generation to executor_. A generation is
 * counted in running_ before it is submitted; whether it finishes, is dropped or is refused, the
 * count is taken back and idle_ is notified, which WaitIdle relies on.
 */
#include "server/internal/grpc/push_reconnect.h"

#include <algorithm>
#include <filesystem>

#include "server/internal/configgen/generate.h"
#include "server/internal/logging/logging.h"

namespace dovretan::grpc {

namespace fs = std::filesystem;

namespace {

// False only when the lookup says the path does not exist; other errors count as present.
bool Exists(const fs::path& p) {
  // The error_code overload does not throw. A failed lookup such as a denied directory yields a
  // type other than not_found, so an unreadable clone is not mistaken for a lost one.
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !(st.type() == fs::file_type::not_found);
}

}  // namespace

ReconnectHandler::ReconnectHandler(store::DataStore& store, PushService& pushes,
                                   ReconnectOptions options)
    : store_(store),
      pushes_(pushes),
      options_(std::move(options)),
      executor_("auto-push", options_.threads, options_.queue) {}

ReconnectHandler::~ReconnectHandler() { Shutdown(); }

void ReconnectHandler::Shutdown() {
  const size_t dropped = executor_.ShutdownNow();
  {
    std::lock_guard lock(mu_);
    queued_.clear();
    // A dropped task never reaches its own decrement, so its share is taken off here; otherwise
    // WaitIdle would block for good. The minimum keeps the unsigned count from wrapping below
    // zero.
    running_ -= std::min(running_, dropped);
  }
  idle_.notify_all();
  if (dropped > 0) logging::Info("Auto-push: dropped waiting generations", {{"count", dropped}});
}

void ReconnectHandler::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

// Fills settings for the later AutoPush and may also write them back. Settings that cannot be read
// count as inactive.
bool ReconnectHandler::IsGitopsActive(const Context& ctx, models::GitSettingsDoc& settings) {
  try {
    settings = store_.GitSettings().Get(ctx);
  } catch (const std::exception&) {
    return false;
  }
  if (settings.status != "ready") return false;
  if (Exists(fs::path(settings.workingClonePath) / ".git")) return true;
  logging::Warn("Git working copy missing — resetting status to disconnected");
  // Stored, so that later reconnects already stop at the status check. If the write fails, this
  // call still returns false and the next reconnect tries again.
  settings.status = "disconnected";
  settings.statusMessage = "Working copy lost (pod restart). Re-run Clone & Initialize.";
  try {
    store_.GitSettings().Upsert(ctx, settings);
  } catch (const std::exception& e) {
    logging::Error("persist disconnected status failed", {{"err", e.what()}});
  }
  return false;
}

// Turns "failed" targets into "pending" but sends nothing itself; ResendOpenTargets picks them up
// afterwards. Targets that are "permanently_failed" stay as they are.
void ReconnectHandler::ResetFailedTargets(const Context& ctx, const std::string& id) {
  std::vector<models::ConfigPushJob> jobs;
  try {
    jobs = store_.ConfigPushJobs().FindByCollectorAndStatus(ctx, id, {kTargetFailed});
  } catch (const std::exception& e) {
    logging::Error("Failed to query failed push jobs on reconnect",
                   {{"collectorId", id}, {"error", e.what()}});
    return;
  }
  if (jobs.empty()) return;
  logging::Info("Agent reconnected — retriggering failed push jobs",
                {{"collectorId", id}, {"failedJobs", jobs.size()}});
  for (const auto& job : jobs) {
    // Caught per job, so one failed update does not keep the other jobs from being retried.
    try {
      store_.ConfigPushJobs().UpdateTargetStatus(
          ctx, job.id.Hex(), id,
          {.status = kTargetPending, .message = "Retrying after agent reconnection"});
    } catch (const std::exception& e) {
      logging::Error("reset failed push target failed",
                     {{"jobId", job.id.Hex()}, {"collectorId", id}, {"err", e.what()}});
    }
  }
}

std::string ReconnectHandler::NewestTargetStatus(const Context& ctx, const std::string& id) {
  // Asks for finished and open statuses alike: with some left out, an older job could pass for the
  // newest.
  auto jobs = store_.ConfigPushJobs().FindByCollectorAndStatus(
      ctx, id,
      {kTargetPending, kTargetPushing, kTargetApplied, kTargetRetrying, kTargetFailed,
       kTargetPermanentlyFailed});
  if (jobs.empty()) return "";
  auto newest = std::max_element(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) {
    return a.createdAt < b.createdAt;
  });
  for (const auto& t : *newest->targets) {
    if (t.collectorId == id) return t.status;
  }
  return "";
}

void ReconnectHandler::OnReconnect(const Context& ctx, const std::string& id) {
  try {
    models::GitSettingsDoc settings;
    const bool active = IsGitopsActive(ctx, settings);
    // Must come before the resend, which looks for "pending" and "retrying" targets and would miss
    // those still marked "failed".
    if (!active) ResetFailedTargets(ctx, id);
    pushes_.ResendOpenTargets(id);
    if (!active) return;
    std::string newest;
    try {
      // Read after the resend, so a target just queued shows as open or already settled, and no
      // second job is made for one on its way.
      newest = NewestTargetStatus(ctx, id);
    } catch (const std::exception& e) {
      logging::Error("Failed to query push jobs on reconnect",
                     {{"collectorId", id}, {"error", e.what()}});
      return;
    }
    if (newest == kTargetApplied) {
      logging::Info("Agent reconnected — config already deployed (GitOps mode)",
                    {{"collectorId", id}});
      return;
    }
    if (newest == kTargetPending || newest == kTargetRetrying || newest == kTargetPushing) {
      return;  // the newest configuration is on its way
    }
    // Reached without any job, and also when the newest target is "failed" or
    // "permanently_failed".
    logging::Info("Agent first connection in GitOps mode — auto-pushing config",
                  {{"collectorId", id}});
    AutoPush(id, settings);
  } catch (const std::exception& e) {
    logging::Error("Reconnect follow-up failed", {{"collectorId", id}, {"error", e.what()}});
  }
}

void ReconnectHandler::AutoPush(const std::string& id, const models::GitSettingsDoc& settings) {
  // The result decides just the log line. A default laid out in the working tree is not yet
  // published, so the check of the production tree below can still end the push.
  if (options_.bootstrap && options_.bootstrap(id)) {
    logging::Info("Auto-push: bootstrapped default config for new collector",
                  {{"collectorId", id}});
  }
  // Collectors get what was published: generation reads the production clone.
  const std::string tree = configgen::PublishedTree(settings, options_.production_clone_path);
  if (!Exists(fs::path(tree) / "collectors" / id)) {
    logging::Info("No YAML config for collector yet — skipping auto-push", {{"collectorId", id}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Covers waiting generations, not running ones: the task removes its id as it starts, so a
    // reconnect during a run can queue one more, which reads the tree afresh.
    if (!queued_.insert(id).second) return;  // one is already waiting
    // Counted before the submit, because a fast worker could otherwise finish and decrement first.
    ++running_;
  }
  const bool queued = executor_.TrySubmit([this, id, tree] {
    {
      std::lock_guard lock(mu_);
      queued_.erase(id);
    }
    try {
      // The task captures copies and uses the root context, since the caller's context may have
      // ended by the time it runs.
      const Context ctx = options_.root;
      ctx.ThrowIfDone();  // the server is stopping
      configgen::GenerateResult gen;
      try {
        gen = configgen::GenerateBroadcastConfig(ctx, &store_, id, tree, {});
      } catch (const std::exception& e) {
        logging::Error("Auto-push: config generation failed",
                       {{"collectorId", id}, {"error", e.what()}});
        // Rethrown to skip the push; the outer catch swallows it so that the decrement below is
        // still reached.
        throw;
      }
      try {
        pushes_.CreatePushJob(ctx, {id}, gen.Config, gen.Files, gen.Format, "auto-reconnect");
        logging::Info("Auto-push: config pushed on first connection",
                      {{"collectorId", id}, {"files", gen.Files.size()}});
      } catch (const std::exception& e) {
        logging::Error("Auto-push: push job failed", {{"collectorId", id}, {"error", e.what()}});
      }
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    idle_.notify_all();
  });
  if (!queued) {
    logging::Error("Auto-push: queue full", {{"collectorId", id}});
    {
      // The task will never run, so both marks are undone here. A leftover id would block later
      // generations for this collector.
      std::lock_guard lock(mu_);
      queued_.erase(id);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace dovretan::grpc
