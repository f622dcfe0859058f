// The collectors handler group: the collector registry (list, create a placeholder, read with
// the group that holds it, change name/tags/environment, set the per-collector processors,
// deregister), the read-outs of one collector (metrics, events, push history, throughput, its
// series for the canvas sparklines, certificate facts) and the actions on one collector
// (commands, OTLP token, connection reset, certificate and own-metrics offers over OpAMP, the
// install snippet, configuration previews and the background reapply).
//
// Every operation but the public configuration preview is registered with the REST framework by
// RegisterOperations on the API of the "/api/v1" group the route table gives it (full paths
// "/collectors..."); GetConfigPreviewPublic is a plain handler the route table mounts at
// "/api/v1/config/{id}". Permissions and the GitOps readiness guard are the route table's.
//
// Identifiers from the URL path that reach the working tree or the generator must be one path
// element (gitops::IsValidPathID); others are refused with 400 before any file access.
//
// Store failures are answered as errors (500 with the store's text), never as empty success.
// The YAML, OpAMP, event and audit side steps never fail a request; they are logged.
//
// Thread-safety: the handler keeps no per-request state; every operation may run concurrently.
// The reapply runs its generation and push on the handler's own bounded executor, detached from
// the request; the executor is drained by Shutdown (or the destructor).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/executor.h"
#include "common/secret_mask.h"
#include "server/internal/api/handlers/secret_settings.h"
#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"
#include "server/internal/store/store.h"

namespace dovretan::gitops {
class YAMLService;
}  // namespace dovretan::gitops

namespace dovretan::api::handlers {

// What an OpAMP operation reached.
enum class OpAMPOutcome {
  kDone,          // sent or offered
  kAgentOffline,  // the collector has no usable OpAMP connection (nothing was sent)
};

// The OpAMP server as the collectors handler uses it. Start-up binds an implementation over the
// OpAMP server when OpAMP is enabled; with none bound the handler behaves as for disabled OpAMP.
// Implementations are thread-safe. Other failures than an offline agent are thrown.
class OpAMPControl {
 public:
  virtual ~OpAMPControl() = default;
  // Closes the collector's OpAMP connection, if any. Throws on failure.
  virtual void Disconnect(const std::string& collector_id) = 0;
  // Asks the collector to restart.
  virtual OpAMPOutcome SendRestart(const Context& ctx, const std::string& collector_id) = 0;
  // Sends a remote configuration (file name -> bytes).
  virtual OpAMPOutcome PushConfig(const Context& ctx, const std::string& collector_id,
                                  const std::map<std::string, std::string>& files) = 0;
  // Offers a new client certificate.
  virtual OpAMPOutcome OfferCertificate(const Context& ctx, const std::string& collector_id) = 0;
  // Rotates the own-metrics bearer token and offers it.
  virtual OpAMPOutcome RotateOwnMetricsToken(const Context& ctx,
                                             const std::string& collector_id) = 0;
};

// Creates a tracked push job (grpc::PushService::CreatePushJob): collector ids, configuration
// text, files, format, created-by. Throws on failure.
using CreatePushJobFunc =
    std::function<void(const Context& ctx, const std::vector<std::string>& ids,
                       const std::string& config, const std::map<std::string, std::string>& files,
                       const std::string& format, const std::string& created_by)>;

struct CollectorsDeps {
  store::DataStore& store;
  // The working tree; when null the YAML steps are skipped.
  std::shared_ptr<gitops::YAMLService> yaml;
  // The push service; when empty the reapply of non-OpAMP collectors only logs.
  CreatePushJobFunc create_push_job;
  // The OpAMP server; null while OpAMP is disabled or not bound.
  std::shared_ptr<OpAMPControl> opamp;
  // The configuration's externalUrl (self telemetry of OpAMP collectors).
  std::string self_url;
  // Clone paths used when the stored git settings name none (git.workingClonePath and
  // git.productionClonePath).
  std::string working_clone_path;
  std::string production_clone_path;
  std::shared_ptr<const Clock> clock;  // the system clock when null
  size_t reapply_threads = 2;
  size_t reapply_queue = 64;
};

// Most component keys one series request may name.
inline constexpr size_t kMaxSeriesKeys = 100;
// The series window: default and longest look-back, and default and shortest bucket (seconds).
inline constexpr int64_t kDefaultSeriesRange = 900;
inline constexpr int64_t kMaxSeriesRange = 86400;
inline constexpr int64_t kDefaultSeriesBucket = 30;
inline constexpr int64_t kMinSeriesBucket = 5;
// Most push jobs the configuration history shows.
inline constexpr size_t kConfigHistoryLimit = 20;
// Events the timeline shows.
inline constexpr int64_t kEventLimit = 100;

// The masking of secret settings in generated configuration texts (common/secret_mask.h).
using dovretan::MaskSecretSettings;

// The effective window and bucket of a series request: rangeSeconds 1..86400 as given, <= 0
// gives 900, above 86400 gives 86400; bucketSeconds below 5 gives 30.
int64_t EffectiveSeriesRange(int64_t range_seconds);
int64_t EffectiveSeriesBucket(int64_t bucket_seconds);

class CollectorsHandler {
 public:
  explicit CollectorsHandler(CollectorsDeps deps);
  CollectorsHandler(const CollectorsHandler&) = delete;
  CollectorsHandler& operator=(const CollectorsHandler&) = delete;
  // Shutdown().
  ~CollectorsHandler();

  // Registers the 22 operations (tag "Collectors") under "/collectors" on api, whose router is
  // the "/api/v1" level group.
  void RegisterOperations(RestAPI& api);

  // GET "/api/v1/config/{id}": the generated configuration of the working tree, with self
  // telemetry for OpAMP collectors, secrets masked; 200 in the respond envelope, also when
  // generation failed (then data.error holds the reason).
  void GetConfigPreviewPublic(Request& req, Response& res);

  // Lets queued reapplies finish and refuses new ones (503). Repeated calls are harmless.
  void Shutdown();
  // Blocks until no reapply is queued or running. For tests.
  void WaitIdle();

 private:
  void RegisterRegistry(RestAPI& api);
  void RegisterReadouts(RestAPI& api);
  void RegisterActions(RestAPI& api);

  // The working or production clone: the stored git settings' path, else the configured one.
  std::string TreePath(const Context& ctx, bool production) const;
  // Generation answer of the previews: {files, config, format} or {files: {}, format, error}.
  OrderedJson Preview(const Context& ctx, const std::string& id, bool self_telemetry);
  void RunReapply(const models::Collector& collector, const std::string& id,
                  const std::string& tree);

  CollectorsDeps deps_;
  std::shared_ptr<const Clock> clock_;

  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;         // guarded by mu_; queued + running reapplies
  BoundedExecutor reapplies_;  // last: stopped first
};

}  // namespace dovretan::api::handlers
