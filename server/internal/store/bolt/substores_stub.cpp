// Sub-stores not built yet (see substores.h): each factory returns nullptr, so its accessor
// throws Error(kUnimplemented). Delete a line when its sub-store's own file defines it.
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {

std::unique_ptr<AlertNotificationStore> NewAlertNotificationStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<AlertRuleStore> NewAlertRuleStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<AuditLogStore> NewAuditLogStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<ClaimMappingStore> NewClaimMappingStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<GitSettingsStore> NewGitSettingsStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<NotificationChannelStore> NewNotificationChannelStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<PipelineVersionStore> NewPipelineVersionStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<RoleStore> NewRoleStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<RoutingCanvasStore> NewRoutingCanvasStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<UserStore> NewUserStore(const StoreDeps&) { return nullptr; }

}  // namespace dovretan::store::bolt
