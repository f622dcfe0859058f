// Factories of the MongoDB store's sub-stores. Each sub-store object holds the MongoStore it
// works on and no state of its own; all are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "server/internal/store/mongo/mongo_store.h"
#include "server/internal/store/store.h"

namespace dovretan::store::mongo {

// Runs fn in one transaction of the store where the server has them (DataStore's
// RunInTransaction).
using TransactionRunner =
    std::function<void(const Context&, const std::function<void(const Context&)>&)>;

std::unique_ptr<CollectorStore> NewCollectorStore(MongoStore& store);
std::unique_ptr<CollectorEventStore> NewCollectorEventStore(MongoStore& store);
std::unique_ptr<CollectorConfigStore> NewCollectorConfigStore(MongoStore& store);
std::unique_ptr<CollectorMetricStore> NewCollectorMetricStore(MongoStore& store);
std::unique_ptr<CollectorGroupStore> NewCollectorGroupStore(MongoStore& store);
std::unique_ptr<ConfigPushJobStore> NewConfigPushJobStore(MongoStore& store);
std::unique_ptr<ComponentThroughputStore> NewComponentThroughputStore(MongoStore& store);

std::unique_ptr<SourceStore> NewSourceStore(MongoStore& store);
std::unique_ptr<DestinationStore> NewDestinationStore(MongoStore& store);
std::unique_ptr<ProcessorTemplateStore> NewProcessorTemplateStore(MongoStore& store);
std::unique_ptr<PipelineVersionStore> NewPipelineVersionStore(MongoStore& store);

// UpdateWithAudit writes the user and its audit entry through run.
std::unique_ptr<UserStore> NewUserStore(MongoStore& store, TransactionRunner run);
std::unique_ptr<RoleStore> NewRoleStore(MongoStore& store);
std::unique_ptr<ClaimMappingStore> NewClaimMappingStore(MongoStore& store);
std::unique_ptr<ServiceAccountStore> NewServiceAccountStore(MongoStore& store);
std::unique_ptr<APITokenStore> NewAPITokenStore(MongoStore& store);
std::unique_ptr<UserInviteStore> NewUserInviteStore(MongoStore& store);

std::unique_ptr<CACertificateStore> NewCACertificateStore(MongoStore& store);
std::unique_ptr<EnrollmentTokenStore> NewEnrollmentTokenStore(MongoStore& store);
std::unique_ptr<RevokedCertificateStore> NewRevokedCertificateStore(MongoStore& store);
std::unique_ptr<OTLPTokenStore> NewOTLPTokenStore(MongoStore& store);

std::unique_ptr<AlertRuleStore> NewAlertRuleStore(MongoStore& store);
std::unique_ptr<AlertNotificationStore> NewAlertNotificationStore(MongoStore& store);
// Sealed header values, url and secret-named config texts when the store has a sealer.
std::unique_ptr<NotificationChannelStore> NewNotificationChannelStore(MongoStore& store);

std::unique_ptr<AuditLogStore> NewAuditLogStore(MongoStore& store);
// Sealed authToken and webhookSecret when the store has a sealer.
std::unique_ptr<GitSettingsStore> NewGitSettingsStore(MongoStore& store);
std::unique_ptr<RoutingCanvasStore> NewRoutingCanvasStore(MongoStore& store);

}  // namespace dovretan::store::mongo
