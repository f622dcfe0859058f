// Configuration as code: the operator's view of the two git clones of the GitOps tree.
//
// The working clone receives every API change; the production clone holds what was published.
// ConfigAsCodeHandler shows the working clone's status, diffs and history, commits and discards
// its pending changes, publishes (brings the production clone up to the working clone's HEAD and
// delivers the configuration generated from it to every active collector) and rolls back
// (checks an older commit out in the production clone and delivers that).
//
// Modes, by the stored git settings: "remote" when a repository URL is set (commits are pushed
// to "origin"; a publish commits pending changes, fast-forwards the working clone from the
// remote, pushes it and pulls the production clone), otherwise "local" (a publish runs the
// local sync, which commits pending changes and resets the production clone to the working
// clone's HEAD). A publish never delivers something other than what it reports: a failed sync,
// pull, push or HEAD read answers an error and starts nothing.
//
// Publishing and rolling back hold the one publish turn (publish_turn.h, shared with the git
// webhook's pull) from the sync (or checkout) to the end of their background task; a second
// publish or rollback meanwhile answers 409, as does one while a webhook pull holds the turn. The
// background task generates every collector's configuration from the production clone and creates
// one push job per collector (none for "alloy-remotecfg" collectors, which fetch their
// configuration). The fleet's `publishedSha` advances only when every collector succeeded and the
// publish was not scoped to one collector.
//
// Every write (commit, discard, publish, rollback) leaves an audit record. The git service locks
// each repository inside its own calls; the handler calls it directly.
//
// Thread-safe: requests run concurrently; background tasks run one at a time on the handler's
// own worker, which shares each task's collectors with a few generation workers.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/executor.h"
#include "server/internal/api/handlers/collectors.h"
#include "server/internal/api/handlers/publish_turn.h"
#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"
#include "server/internal/configgen/forms.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/models/catalog.h"
#include "server/internal/models/fleet.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

struct ConfigAsCodeOptions {
  std::string self_url;  // externalUrl, for the self-telemetry of OpAMP collectors
  // Creates one collector's push job (called on the handler's workers); empty: publish and
  // rollback generate but deliver nothing.
  CreatePushJobFunc push;
  std::shared_ptr<const Clock> clock;  // default: the system clock
  // The publish turn, shared with the git webhook's pull; default: a turn of the handler's own.
  std::shared_ptr<PublishTurn> turn;
};

class ConfigAsCodeHandler {
 public:
  // Author e-mail of commits whose principal has none.
  static constexpr std::string_view kDefaultAuthorEmail = "dovretan@dovretan.local";
  static constexpr std::string_view kDefaultAuthorName = "Dovretan User";

  // ds and git must outlive the handler.
  ConfigAsCodeHandler(store::DataStore& ds, gitops::GitService& git, ConfigAsCodeOptions options);
  ConfigAsCodeHandler(const ConfigAsCodeHandler&) = delete;
  ConfigAsCodeHandler& operator=(const ConfigAsCodeHandler&) = delete;
  // Shutdown().
  ~ConfigAsCodeHandler();

  // On the router mounted at "/api/v1/config-as-code": GET "/status", "/diff", "/history",
  // "/history/{sha}", POST "/commit", "/discard" (REST operations) and the plain route POST
  // "/discard/*" (one file).
  void RegisterOperations(RestAPI& api);
  // On the router mounted at "/api/v1/config-as-code/publish": GET "/status", POST "/" and
  // POST "/{collectorId}".
  void RegisterPublish(RestAPI& api);
  // On the router mounted at "/api/v1/config-as-code/rollback": POST "/".
  void RegisterRollback(RestAPI& api);

  // Blocks until no background task is queued or running. For tests and the benchmark.
  void WaitIdle();
  // Cancels a running task's context, lets it end and refuses new publishes (503). Repeated
  // calls are harmless.
  void Shutdown();

 private:
  struct Settings;
  struct Task;

  // The stored settings when they say "ready" with two absolute clone paths; nullopt otherwise
  // (a read failure included).
  std::optional<Settings> ReadySettings(const Context& ctx);
  // Brings the production clone up to date for a publish; throws AppError (409, 500).
  void SyncProduction(const Settings& s);
  // Takes the publish turn; throws 409 while another publish or rollback holds it.
  void BeginTurn();
  void EndTurn();
  // Hands the task to the worker (which ends the turn when done).
  void StartTask(Task task);
  // Returns the number of push jobs made.
  size_t RunTask(const Task& task);
  void ReconcileCollectors(const Context& ctx, const std::string& production);
  OrderedJson Publish(Request& req, const std::string& collector_id);
  // prefix: the full path in front of the file ("/api/v1/config-as-code/discard/").
  void DiscardFile(Request& req, Response& res, const std::string& prefix);

  store::DataStore& ds_;
  gitops::GitService& git_;
  const ConfigAsCodeOptions options_;
  const std::shared_ptr<const Clock> clock_;
  CancelSource cancel_;

  const std::shared_ptr<PublishTurn> turn_;

  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_

  // Fixed after construction; the task thread and these share the collectors of one task.
  static constexpr size_t kGenerationThreads = 7;
  BoundedExecutor generators_;
  BoundedExecutor worker_;  // last: stopped first
};

}  // namespace dovretan::api::handlers
