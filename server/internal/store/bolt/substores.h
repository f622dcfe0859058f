// Factories of the embedded store's sub-stores, one per DataStore accessor.
//
// BoltStore (bolt_store.cpp) calls each factory once when it opens and hands out references to
// the results. Each sub-store lives in its own .cpp file of this directory and defines its
// factory there; source files are globbed by CMakeLists.txt, so a new one needs no CMake edit.
// Sub-stores are built on bolt_db.h (View/Update, GetRecord/PutRecord/GetAll); collectors.cpp
// and config_push_jobs.cpp show read-modify-write in one write transaction.
#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "server/internal/store/bolt/bolt_db.h"
#include "server/internal/store/secrets.h"
#include "server/internal/store/store.h"

namespace dovretan::store::bolt {

// What every sub-store receives: the open file, the server clock ("now" of every
// operation) and the sealer of stored secrets (nullptr: secrets are stored as given). All
// outlive the sub-store.
struct StoreDeps {
  BoltDB& db;
  const Clock& clock;
  const SecretSealer* sealer = nullptr;
};

// Fills a zero id and a zero createdAt (now) of an audit record and returns its key in the
// "audit_logs" bucket. Every writer of audit records goes through it.
std::string PrepareAuditLogEntry(models::AuditLog& entry, const Clock& clock);

std::unique_ptr<APITokenStore> NewAPITokenStore(const StoreDeps& deps);
std::unique_ptr<AlertNotificationStore> NewAlertNotificationStore(const StoreDeps& deps);
std::unique_ptr<AlertRuleStore> NewAlertRuleStore(const StoreDeps& deps);
std::unique_ptr<AuditLogStore> NewAuditLogStore(const StoreDeps& deps);
std::unique_ptr<CACertificateStore> NewCACertificateStore(const StoreDeps& deps);
std::unique_ptr<ClaimMappingStore> NewClaimMappingStore(const StoreDeps& deps);
std::unique_ptr<CollectorConfigStore> NewCollectorConfigStore(const StoreDeps& deps);
std::unique_ptr<CollectorEventStore> NewCollectorEventStore(const StoreDeps& deps);
std::unique_ptr<CollectorGroupStore> NewCollectorGroupStore(const StoreDeps& deps);
std::unique_ptr<CollectorMetricStore> NewCollectorMetricStore(const StoreDeps& deps);
std::unique_ptr<CollectorStore> NewCollectorStore(const StoreDeps& deps);
std::unique_ptr<ComponentThroughputStore> NewComponentThroughputStore(const StoreDeps& deps);
std::unique_ptr<ConfigPushJobStore> NewConfigPushJobStore(const StoreDeps& deps);
std::unique_ptr<DestinationStore> NewDestinationStore(const StoreDeps& deps);
std::unique_ptr<EnrollmentTokenStore> NewEnrollmentTokenStore(const StoreDeps& deps);
std::unique_ptr<GitSettingsStore> NewGitSettingsStore(const StoreDeps& deps);
std::unique_ptr<NotificationChannelStore> NewNotificationChannelStore(const StoreDeps& deps);
std::unique_ptr<OTLPTokenStore> NewOTLPTokenStore(const StoreDeps& deps);
std::unique_ptr<PipelineVersionStore> NewPipelineVersionStore(const StoreDeps& deps);
std::unique_ptr<ProcessorTemplateStore> NewProcessorTemplateStore(const StoreDeps& deps);
std::unique_ptr<RevokedCertificateStore> NewRevokedCertificateStore(const StoreDeps& deps);
std::unique_ptr<RoleStore> NewRoleStore(const StoreDeps& deps);
std::unique_ptr<RoutingCanvasStore> NewRoutingCanvasStore(const StoreDeps& deps);
std::unique_ptr<ServiceAccountStore> NewServiceAccountStore(const StoreDeps& deps);
std::unique_ptr<SourceStore> NewSourceStore(const StoreDeps& deps);
std::unique_ptr<UserInviteStore> NewUserInviteStore(const StoreDeps& deps);
std::unique_ptr<UserStore> NewUserStore(const StoreDeps& deps);

}  // namespace dovretan::store::bolt
