/*
 * Passes a notification and the status it must still have to the store's conditional update and
 * returns the answer unchanged.
 */
#include "server/internal/alerting/notification_writes.h"

namespace dovretan::alerting {

bool UpdateNotificationIfStatus(store::DataStore& ds, const Context& ctx,
                                const models::AlertNotification& n, std::string_view status) {
  return ds.AlertNotifications().UpdateIfStatus(ctx, n, status);
}

}  // namespace dovretan::alerting
