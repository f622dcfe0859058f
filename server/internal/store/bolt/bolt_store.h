// BoltStore: the embedded, single-file implementation of store::DataStore (backend "bolt").
//
// All state lives in one LMDB file (see bolt_db.h for file, lock and transactions). Each
// record is kept as its JSON text in the bucket of its kind. A background task removes expired
// records every 5 minutes (at most 1000 per bucket and pass):
//   component_throughput 24 h after timestamp (with its series index entries, see
//   throughput_index.h), collector_metrics 24 h after timestamp,
//   collector_events 30 days, alert_notifications 90 days, audit_logs the audit retention
//   (90 days unless WithAuditLogRetention) after createdAt; enrollment tokens once expiresAt
//   has passed.
//
//   auto store = store::bolt::NewBoltStore(cfg.storage.boltPath,
//       {store::bolt::WithAuditLogRetention(std::chrono::hours(24) * days),
//        store::bolt::WithSecretKey(cfg.jwt.secret)});
//
// With WithSecretKey, the git settings' authToken and webhookSecret and the text values of a
// notification channel's config "headers" are sealed (AES-256-GCM, see store/secrets.h) before
// they are written, and opened when read: readers through the store always see plaintext and
// the file never holds it. Values written before (or without) the key stay readable and are
// sealed on their next write. Without the option (tests, tools) they are stored as given, and
// sealed values are returned as their sealed text.
//
// Thread-safety: every operation may be called from any thread until Close. Close waits for
// calls in progress; later calls throw Error(kFailedPrecondition).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "server/internal/store/bolt/bolt_db.h"
#include "server/internal/store/secrets.h"
#include "server/internal/store/store.h"

namespace dovretan::store::bolt {

inline constexpr Duration kDefaultAuditLogRetention = std::chrono::hours(24 * 90);
inline constexpr Duration kExpiryInterval = std::chrono::minutes(5);
// The most records one write transaction of the expiry sweep removes; a pass goes on with
// further transactions until nothing expired is left.
inline constexpr size_t kMaxExpiryDeletions = 1000;

struct BoltStoreOptions {
  Duration auditLogRetention = kDefaultAuditLogRetention;
  std::shared_ptr<const Clock> clock;         // default: the system clock
  Duration expiryInterval = kExpiryInterval;  // <= 0: no background expiry task
  BoltDBOptions db;
  std::shared_ptr<const SecretSealer> sealer;  // nullptr: secrets are stored as given
  // Called on the expiry task's thread after each background pass with the pass's result
  // (RunExpiryPass); for tests that wait for the task.
  std::function<void(const std::map<std::string, int64_t>&)> onExpiryPass;
};
using Option = std::function<void(BoltStoreOptions&)>;

// Sets the audit retention when d > 0; zero or negative leaves 90 days.
Option WithAuditLogRetention(Duration d);
// For tests and tools: the clock used for "now", the expiry interval, the file-lock wait and
// the initial map size.
Option WithClock(std::shared_ptr<const Clock> clock);
Option WithExpiryInterval(Duration d);
Option WithLockTimeout(Duration d);
Option WithInitialMapSize(size_t bytes);
Option WithExpiryPassObserver(std::function<void(const std::map<std::string, int64_t>&)> fn);
// Seals stored secrets with keys derived from secret (the server's jwt.secret). Throws
// Error(kInvalidArgument) when secret is empty.
Option WithSecretKey(std::string secret);

class BoltStore final : public DataStore, public BatchRunner {
 public:
  ~BoltStore() override;
  BoltStore(const BoltStore&) = delete;
  BoltStore& operator=(const BoltStore&) = delete;

  // ---- DataStore ----
  APITokenStore& APITokens() override;
  AlertNotificationStore& AlertNotifications() override;
  AlertRuleStore& AlertRules() override;
  AuditLogStore& AuditLogs() override;
  std::string BackendName() const override { return "bolt"; }
  CACertificateStore& CACertificates() override;
  ClaimMappingStore& ClaimMappings() override;
  // Stops the expiry task, logs "Closing bolt database", waits for calls in progress and
  // closes the file. Repeated calls do nothing.
  void Close(const Context& ctx) override;
  CollectorConfigStore& CollectorConfigs() override;
  CollectorEventStore& CollectorEvents() override;
  CollectorGroupStore& CollectorGroups() override;
  CollectorMetricStore& CollectorMetrics() override;
  CollectorStore& Collectors() override;
  ComponentThroughputStore& ComponentThroughput() override;
  ConfigPushJobStore& ConfigPushJobs() override;
  DestinationStore& Destinations() override;
  EnrollmentTokenStore& EnrollmentTokens() override;
  GitSettingsStore& GitSettings() override;
  NotificationChannelStore& NotificationChannels() override;
  OTLPTokenStore& OTLPTokens() override;
  // Opens and ends an empty read transaction.
  void Ping(const Context& ctx) override;
  PipelineVersionStore& PipelineVersions() override;
  ProcessorTemplateStore& ProcessorTemplates() override;
  RevokedCertificateStore& RevokedCertificates() override;
  RoleStore& Roles() override;
  RoutingCanvasStore& RoutingCanvases() override;
  // Calls fn(ctx) once; groups nothing (each write commits on its own).
  void RunInTransaction(const Context& ctx, const std::function<void(const Context&)>& fn) override;
  ServiceAccountStore& ServiceAccounts() override;
  SourceStore& Sources() override;
  UserInviteStore& UserInvites() override;
  UserStore& Users() override;

  // ---- BatchRunner ----
  // fn runs inside one BoltDB::Update: the sub-store calls it makes join that transaction.
  void RunBatch(const std::function<void()>& fn) override;

  // ---- Embedded-store specifics ----
  Duration auditLogRetention() const { return opts_.auditLogRetention; }
  BoltDB& db() { return *db_; }

  // Runs one expiry pass now (what the background task does on each tick) and returns the
  // number of records removed per bucket name (enrollment tokens under "enrollment_tokens").
  std::map<std::string, int64_t> RunExpiryPass();

 private:
  friend std::unique_ptr<BoltStore> NewBoltStore(const std::string&, const std::vector<Option>&);
  BoltStore() = default;
  void StartExpiryTask();
  void StopExpiryTask();
  // Removes the records of b older than cutoff, in write transactions of at most
  // kMaxExpiryDeletions records each; returns the count.
  int64_t ReapBucket(Bucket b, Time cutoff);
  int64_t ReapEnrollmentTokens(Time now);

  // Fixed after NewBoltStore.
  BoltStoreOptions opts_;
  std::unique_ptr<BoltDB> db_;
  std::unique_ptr<APITokenStore> api_tokens_;
  std::unique_ptr<AlertNotificationStore> alert_notifications_;
  std::unique_ptr<AlertRuleStore> alert_rules_;
  std::unique_ptr<AuditLogStore> audit_logs_;
  std::unique_ptr<CACertificateStore> ca_certificates_;
  std::unique_ptr<ClaimMappingStore> claim_mappings_;
  std::unique_ptr<CollectorConfigStore> collector_configs_;
  std::unique_ptr<CollectorEventStore> collector_events_;
  std::unique_ptr<CollectorGroupStore> collector_groups_;
  std::unique_ptr<CollectorMetricStore> collector_metrics_;
  std::unique_ptr<CollectorStore> collectors_;
  std::unique_ptr<ComponentThroughputStore> component_throughput_;
  std::unique_ptr<ConfigPushJobStore> config_push_jobs_;
  std::unique_ptr<DestinationStore> destinations_;
  std::unique_ptr<EnrollmentTokenStore> enrollment_tokens_;
  std::unique_ptr<GitSettingsStore> git_settings_;
  std::unique_ptr<NotificationChannelStore> notification_channels_;
  std::unique_ptr<OTLPTokenStore> otlp_tokens_;
  std::unique_ptr<PipelineVersionStore> pipeline_versions_;
  std::unique_ptr<ProcessorTemplateStore> processor_templates_;
  std::unique_ptr<RevokedCertificateStore> revoked_certificates_;
  std::unique_ptr<RoleStore> roles_;
  std::unique_ptr<RoutingCanvasStore> routing_canvases_;
  std::unique_ptr<ServiceAccountStore> service_accounts_;
  std::unique_ptr<SourceStore> sources_;
  std::unique_ptr<UserInviteStore> user_invites_;
  std::unique_ptr<UserStore> users_;

  // The expiry task; stop_ guarded by expiry_mu_.
  std::mutex expiry_mu_;
  std::condition_variable expiry_cv_;
  bool stop_ = false;
  std::thread expiry_thread_;
};

// Opens (or creates) the store at path: directory 0755, file 0600, every bucket, the exclusive
// file lock (waiting at most 5 seconds), then applies the options in order and starts the
// expiry task; logs "Bolt database opened" with path and auditLogRetention. Throws the errors
// of BoltDB::Open (start-up logs "Failed to open bolt database" and exits).
std::unique_ptr<BoltStore> NewBoltStore(const std::string& path,
                                        const std::vector<Option>& options = {});

}  // namespace dovretan::store::bolt
