#include "server/internal/alerting/notification_writes.h"

#include <mutex>

namespace dovretan::alerting {

bool UpdateNotificationIfStatus(store::DataStore& ds, const Context& ctx,
                                const models::AlertNotification& n, std::string_view status) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& notifications = ds.AlertNotifications();
  if (notifications.Get(ctx, n.id.Hex()).status != status) return false;
  notifications.Update(ctx, n);
  return true;
}

}  // namespace dovretan::alerting
