// MongoDataStore: the MongoDB implementation of store::DataStore (backend "mongodb"), a frame
// over one MongoStore (mongo_store.h) that owns the connection.
//
//   auto store = store::mongo::OpenMongoDataStore(root, cfg.database.MongoURI(), options);
//
// Documents are the records of package models under their JSON keys (bson_codec.h), `_id` an
// ObjectId; times are UTC datetimes in milliseconds. RunInTransaction runs its function in a
// MongoDB transaction on a replica set or behind mongos; on a standalone server (decided from
// the server's description before the function runs) it logs one warning per process and runs
// the function once without a transaction.
//
// Sub-stores that are not built yet throw Error(kUnimplemented) (substores.h).
//
// Thread-safety: every operation may be called from any thread until Close.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/internal/store/mongo/mongo_store.h"
#include "server/internal/store/store.h"

namespace dovretan::store::mongo {

// The standalone warning, logged at most once per process.
inline constexpr std::string_view kStandaloneWarning =
    "RunInTransaction: standalone Mongo detected — falling back to sequential writes (no "
    "atomicity). Production deploys MUST use a replica set.";

class MongoDataStore final : public DataStore {
 public:
  explicit MongoDataStore(std::unique_ptr<MongoStore> mongo);
  ~MongoDataStore() override;
  MongoDataStore(const MongoDataStore&) = delete;
  MongoDataStore& operator=(const MongoDataStore&) = delete;

  APITokenStore& APITokens() override { return *api_tokens_; }
  AlertNotificationStore& AlertNotifications() override { return *alert_notifications_; }
  AlertRuleStore& AlertRules() override { return *alert_rules_; }
  AuditLogStore& AuditLogs() override { return *audit_logs_; }
  std::string BackendName() const override { return "mongodb"; }
  CACertificateStore& CACertificates() override { return *ca_certificates_; }
  ClaimMappingStore& ClaimMappings() override { return *claim_mappings_; }
  // MongoStore::Close.
  void Close(const Context& ctx) override;
  CollectorConfigStore& CollectorConfigs() override { return *collector_configs_; }
  CollectorEventStore& CollectorEvents() override { return *collector_events_; }
  CollectorGroupStore& CollectorGroups() override { return *collector_groups_; }
  CollectorMetricStore& CollectorMetrics() override { return *collector_metrics_; }
  CollectorStore& Collectors() override { return *collectors_; }
  ComponentThroughputStore& ComponentThroughput() override { return *throughput_; }
  ConfigPushJobStore& ConfigPushJobs() override { return *config_push_jobs_; }
  DestinationStore& Destinations() override { return *destinations_; }
  EnrollmentTokenStore& EnrollmentTokens() override { return *enrollment_tokens_; }
  GitSettingsStore& GitSettings() override { return *git_settings_; }
  NotificationChannelStore& NotificationChannels() override { return *notification_channels_; }
  OTLPTokenStore& OTLPTokens() override { return *otlp_tokens_; }
  void Ping(const Context& ctx) override;
  PipelineVersionStore& PipelineVersions() override { return *pipeline_versions_; }
  ProcessorTemplateStore& ProcessorTemplates() override { return *processor_templates_; }
  RevokedCertificateStore& RevokedCertificates() override { return *revoked_certificates_; }
  RoleStore& Roles() override { return *roles_; }
  RoutingCanvasStore& RoutingCanvases() override { return *routing_canvases_; }
  // A call inside fn's context joins the running transaction (fn runs directly). Otherwise:
  // on a standalone server fn runs once without a transaction (after the once-per-process
  // warning); else fn runs in a transaction through libmongoc's callback API, which commits
  // when fn returns, aborts when it throws (rethrown unchanged) and runs fn again on a
  // transient transaction error. Throws "RunInTransaction: start session: ..." when no
  // session can be started (fn did not run).
  void RunInTransaction(const Context& ctx, const std::function<void(const Context&)>& fn) override;
  ServiceAccountStore& ServiceAccounts() override { return *service_accounts_; }
  SourceStore& Sources() override { return *sources_; }
  UserInviteStore& UserInvites() override { return *user_invites_; }
  UserStore& Users() override { return *users_; }

  MongoStore& mongo() { return *mongo_; }

 private:
  std::unique_ptr<MongoStore> mongo_;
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
  std::unique_ptr<ComponentThroughputStore> throughput_;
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
};

// NewMongo, wrapped: logs "MongoDB DataStore wrapper enabled". Throws as NewMongo.
std::unique_ptr<MongoDataStore> OpenMongoDataStore(const Context& ctx, std::string_view uri,
                                                   const std::vector<MongoOption>& options = {});

}  // namespace dovretan::store::mongo
