// What follows an agent's registration on its stream: the collector gets what it missed.
//
//  - Every "pending" or "retrying" push target of the collector is sent again (PushService).
//  - While GitOps is ready and the collector's newest push target is not "applied" (or it has
//    none), its configuration is generated from the production clone (what was last published)
//    and delivered as a push job created by "auto-reconnect".
//  - While GitOps is not ready, its "failed" targets are set back to "pending" ("Retrying after
//    agent reconnection") and sent again with the open ones.
//
// GitOps counts as ready when the stored git settings say "ready" and the working clone's
// ".git" exists; a lost working copy turns the settings to "disconnected".
//
// Generation runs on a small bounded executor of its own, at most one waiting per collector; it
// does not depend on the agent's stream, only on the process's root context (a stopping server
// starts no generation). Every failure is logged; nothing reaches the stream.
// Thread-safe: OnReconnect may run for many collectors at once.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "common/executor.h"
#include "server/internal/grpc/push_service.h"

namespace dovretan::grpc {

struct ReconnectOptions {
  // Used when the git settings name none (the configured git.workingClonePath and
  // git.productionClonePath).
  std::string working_clone_path;
  std::string production_clone_path;
  // Lays out a default configuration in the working tree for a collector without source
  // activations; true when it did. May be empty.
  std::function<bool(std::string_view collector_id)> bootstrap;
  // The process's root context: generations run under it, and none starts once it ended.
  Context root = Context::Background();
  size_t threads = 2;
  size_t queue = 256;
};

class ReconnectHandler {
 public:
  // store and pushes must outlive the handler.
  ReconnectHandler(store::DataStore& store, PushService& pushes, ReconnectOptions options);
  ReconnectHandler(const ReconnectHandler&) = delete;
  ReconnectHandler& operator=(const ReconnectHandler&) = delete;
  ~ReconnectHandler();

  // The follow-up of one registration; never throws.
  void OnReconnect(const Context& ctx, const std::string& collector_id);

  // Blocks until no generation is queued or running. For tests.
  void WaitIdle();
  // Refuses new generations, drops the waiting ones and waits for the running ones. Repeated
  // calls are harmless.
  void Shutdown();

 private:
  bool IsGitopsActive(const Context& ctx, models::GitSettingsDoc& settings);
  void ResetFailedTargets(const Context& ctx, const std::string& collector_id);
  // The status of the collector's target in its newest job; empty without a job. Throws on a
  // store failure.
  std::string NewestTargetStatus(const Context& ctx, const std::string& collector_id);
  void AutoPush(const std::string& collector_id, const models::GitSettingsDoc& settings);

  store::DataStore& store_;
  PushService& pushes_;
  const ReconnectOptions options_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> queued_;  // guarded by mu_; collectors with a generation waiting
  size_t running_ = 0;            // guarded by mu_; queued + running generations
  BoundedExecutor executor_;      // last: stopped first
};

}  // namespace dovretan::grpc
