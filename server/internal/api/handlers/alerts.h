// Alert rules and alert notifications: seven REST operations under "/api/v1/alerts", behind the
// "alerts" resource permission. The notification operations (tag "Alert Notifications"): a
// recent list for the alert bell, counts by status, and acknowledging one; the rule operations
// (tag "Alerts"): a pipeline's rules, replacing them, applying one set of rules to many
// pipelines, and evaluating a pipeline's rules on demand against the last five minutes of
// throughput without storing anything.
//
// Rules are stored per pipeline (AlertRuleStore); every rule of a request gets a fresh `_id` and
// the request's time as `createdAt` and `updatedAt`, whatever the body said. An acknowledgement
// records the caller's e-mail ("sa:<name>" for a service account) as `acknowledgedBy`, never a text
// from the body, and is written only while the notification is still in the status it was read in
// (alerting::UpdateNotificationIfStatus), so it never overwrites a resolution made meanwhile (that
// answers "already resolved"). The count read-out always holds "firing", "acknowledged" and
// "resolved" (0 when none) and their "total".
//
// Read failures of the list, count, get and evaluate operations answer empty data with 200; the
// acknowledgement and the replacement answer store failures with 500, the template application
// lists them in `failed`. No state besides what is fixed at construction; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "server/internal/api/rest.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

class AlertsHandler {
 public:
  // clock: the system clock when null.
  AlertsHandler(store::DataStore& ds, std::shared_ptr<const Clock> clock);

  // Each registers its operations below prefix ("/alerts"): list-alert-notifications and
  // count-alert-notifications (reads), acknowledge-alert-notification (writes: it waits for
  // GitOps readiness).
  void RegisterNotificationReads(RestAPI& api, const std::string& prefix);
  void RegisterNotificationWrites(RestAPI& api, const std::string& prefix);
  // get-pipeline-alerts (reads); apply-alert-template, replace-pipeline-alerts and
  // evaluate-pipeline-alerts (writes: they wait for GitOps readiness).
  void RegisterRuleReads(RestAPI& api, const std::string& prefix);
  void RegisterRuleWrites(RestAPI& api, const std::string& prefix);

 private:
  store::DataStore& ds_;
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace dovretan::api::handlers
