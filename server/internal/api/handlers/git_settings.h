// Git settings: the operator's view and control of the one GitOps settings document (remote
// repository, branch, credentials, the two clone paths) under "/api/v1/settings/git".
//
// Operations: the view (secrets answered as kMaskedSecret when set, never in the clear), the
// update (a mask or an empty text for a secret keeps the stored one; moving `repoUrl` to another
// scheme, host or port without a new `authToken` clears the stored token and webhook secret, so
// credentials meant for one host are never offered to another; clone paths must be absolute,
// normalised, inside the parent directories of the configured clone paths and pass through no
// symbolic link below them; a `repoUrl` holding a password is refused, since it would be stored
// and shown in the clear), the connection test (lists the remote's references), the
// initialisation (clones both trees from the remote in the background) and the webhook (pulls
// the production clone in the background once the publish turn is free; when a webhook secret
// is stored, the request must carry it in kWebhookSecretHeader, compared in constant time).
//
// A settings read that fails for a reason other than absence answers 500 (the view and the
// webhook never pass a store failure off as "not configured").
//
// Every write of the settings document refreshes the readiness guard at once, so a change
// governs the very next request. Writes are read-modify-write under one lock of the handler;
// the initialisation's background task writes only the status fields (`status`,
// `statusMessage`, `publishedSha`, `updatedAt`) of a fresh read, so a change made while it runs
// is kept.
//
// Threads: one worker clones (at most one initialisation runs: the "cloning" status refuses a
// second), one worker pulls for the webhook (a pull requested while one waits is served by the
// waiting one). The clones and pulls take the git service's lock of their path. Thread-safe.
#pragma once

#include <atomic>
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
#include "server/internal/api/handlers/publish_turn.h"
#include "server/internal/api/rest.h"
#include "server/internal/models/catalog.h"
#include "server/internal/store/store.h"

namespace dovretan::gitops {
class GitService;
class Guard;
}  // namespace dovretan::gitops

namespace dovretan::api::handlers {

struct GitSettingsOptions {
  // The configured clone paths (git.workingClonePath, git.productionClonePath): shown while no
  // settings are stored; their parent directories hold every clone path the settings may name.
  std::string working_clone_path;
  std::string production_clone_path;
  // The publish turn shared with configuration as code; default: a turn of the handler's own.
  std::shared_ptr<PublishTurn> turn;
  std::shared_ptr<const Clock> clock;  // default: the system clock
};

class GitSettingsHandler {
 public:
  // The header that carries the webhook secret.
  static constexpr std::string_view kWebhookSecretHeader = "X-Webhook-Secret";

  // ds, git and guard must outlive the handler; guard may be null (nothing to refresh).
  GitSettingsHandler(store::DataStore& ds, gitops::GitService& git, gitops::Guard* guard,
                     GitSettingsOptions options);
  GitSettingsHandler(const GitSettingsHandler&) = delete;
  GitSettingsHandler& operator=(const GitSettingsHandler&) = delete;
  // Shutdown().
  ~GitSettingsHandler();

  // On the router mounted at "/api/v1/settings/git": GET "/", PUT "/", POST "/test-connection",
  // POST "/initialize", POST "/webhook".
  void RegisterOperations(RestAPI& api);

  // The initialisation's background work, run on the caller's thread: clones the working and
  // then the production clone of doc, reads the working clone's HEAD and writes the outcome
  // ("ready" with publishedSha, or "error" with the failing step). For the benchmark and tests.
  void RunInitialization(const models::GitSettingsDoc& doc);
  // Blocks until no initialisation or webhook pull is queued or running. For tests.
  void WaitIdle();
  // Cancels waiting pulls, lets a running clone or pull end and refuses new background work
  // (503). Repeated calls are harmless.
  void Shutdown();

  // Checks a clone path: absolute, normalised (no ".", "..", empty elements or trailing "/"),
  // strictly inside one of parents, with no symbolic link among its existing elements below
  // that parent. Throws InvalidArgument naming the field and the rule.
  static void ValidateClonePath(std::string_view field, const std::string& path,
                                const std::vector<std::string>& parents);
  // True when both remote URLs name the same scheme, host and port (default ports filled in,
  // scheme and host compared without regard to case); texts that do not parse as URLs with a
  // host are the same remote only when equal.
  static bool SameRemoteEndpoint(const std::string& a, const std::string& b);

 private:
  // The stored document; nullopt when none is stored (or its secrets cannot be opened, which
  // leaves nothing usable either); other store failures are thrown.
  std::optional<models::GitSettingsDoc> ReadForWrite(const Context& ctx);
  // Stores doc (under mu_) and refreshes the guard.
  void Store(const Context& ctx, models::GitSettingsDoc& doc);
  // Writes the status fields of the initialisation's outcome onto a fresh read.
  void FinishInitialization(const models::GitSettingsDoc& started, const std::string& status,
                            const std::string& message, const std::string& sha);
  void RunWebhookPull();
  void RefreshGuard();
  // Queues task on executor, counted for WaitIdle; false when the executor refuses it.
  bool Submit(BoundedExecutor& executor, std::function<void()> task);

  store::DataStore& ds_;
  gitops::GitService& git_;
  gitops::Guard* const guard_;
  const GitSettingsOptions options_;
  const std::vector<std::string> parents_;  // the allowed parents of clone paths
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<PublishTurn> turn_;
  CancelSource cancel_;

  std::mutex mu_;  // serialises the read-modify-write of the settings document
  std::atomic<bool> pull_waiting_{false};  // a webhook pull is queued and has not begun

  std::mutex tasks_mu_;
  std::condition_variable tasks_idle_;  // tasks_ fell to 0
  int tasks_ = 0;                       // guarded by tasks_mu_: queued or running tasks

  BoundedExecutor puller_;       // webhook pulls
  BoundedExecutor initializer_;  // last: stopped first
};

}  // namespace dovretan::api::handlers
