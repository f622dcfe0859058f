// Factories of the MongoDB store's sub-stores. Each sub-store object holds the MongoStore it
// works on and no state of its own; all are safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "server/internal/store/mongo/mongo_store.h"
#include "server/internal/store/store.h"

namespace dovretan::store::mongo {

std::unique_ptr<CollectorStore> NewCollectorStore(MongoStore& store);
// InsertBatch only; the reads throw as the unbuilt sub-stores do.
std::unique_ptr<ComponentThroughputStore> NewComponentThroughputStore(MongoStore& store);
std::unique_ptr<CACertificateStore> NewCACertificateStore(MongoStore& store);
std::unique_ptr<CollectorEventStore> NewCollectorEventStore(MongoStore& store);
// The reads only (Get, GetByEmail, List, Count); the writes throw as Unbuilt does.
std::unique_ptr<UserStore> NewUserStore(MongoStore& store);
// The reads only (Get, GetBySlug, List); the writes throw as Unbuilt does.
std::unique_ptr<RoleStore> NewRoleStore(MongoStore& store);
// Sealed authToken and webhookSecret when the store has a sealer.
std::unique_ptr<GitSettingsStore> NewGitSettingsStore(MongoStore& store);

// Throws Error(kUnimplemented) "mongodb: <operation> is not implemented yet".
[[noreturn]] void Unbuilt(std::string_view operation);

// Sub-stores not built yet: every operation throws as Unbuilt does.
std::unique_ptr<APITokenStore> NewUnbuiltAPITokenStore();
std::unique_ptr<AlertNotificationStore> NewUnbuiltAlertNotificationStore();
std::unique_ptr<AlertRuleStore> NewUnbuiltAlertRuleStore();
std::unique_ptr<AuditLogStore> NewUnbuiltAuditLogStore();
std::unique_ptr<ClaimMappingStore> NewUnbuiltClaimMappingStore();
std::unique_ptr<CollectorConfigStore> NewUnbuiltCollectorConfigStore();
std::unique_ptr<CollectorGroupStore> NewUnbuiltCollectorGroupStore();
std::unique_ptr<CollectorMetricStore> NewUnbuiltCollectorMetricStore();
std::unique_ptr<ConfigPushJobStore> NewUnbuiltConfigPushJobStore();
std::unique_ptr<DestinationStore> NewUnbuiltDestinationStore();
std::unique_ptr<SourceStore> NewUnbuiltSourceStore();
std::unique_ptr<EnrollmentTokenStore> NewUnbuiltEnrollmentTokenStore();
std::unique_ptr<NotificationChannelStore> NewUnbuiltNotificationChannelStore();
std::unique_ptr<OTLPTokenStore> NewUnbuiltOTLPTokenStore();
std::unique_ptr<PipelineVersionStore> NewUnbuiltPipelineVersionStore();
std::unique_ptr<ProcessorTemplateStore> NewUnbuiltProcessorTemplateStore();
std::unique_ptr<RevokedCertificateStore> NewUnbuiltRevokedCertificateStore();
std::unique_ptr<RoutingCanvasStore> NewUnbuiltRoutingCanvasStore();
std::unique_ptr<ServiceAccountStore> NewUnbuiltServiceAccountStore();
std::unique_ptr<UserInviteStore> NewUnbuiltUserInviteStore();

}  // namespace dovretan::store::mongo
