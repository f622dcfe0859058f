/*
 * Builds the audit entry for a collector's change of management mode and hands it to the store's
 * audit log. LogTierChange checks its input, settles who acted, fills the entry with the help of
 * TierName and then tries a single write. No state is kept between calls.
 */
#include "server/internal/audit/tier_change.h"

#include <exception>

#include "server/internal/logging/logging.h"
#include "server/internal/models/models.h"

namespace dovretan::audit {

// The match is exact and case-sensitive: "agent" gives "Managed", while "Agent" comes back as
// "Agent".
std::string TierName(std::string_view mode) {
  if (mode == "agent") return "Managed";
  if (mode == "opamp") return "Standards";
  return std::string(mode);
}

void LogTierChange(const Context& ctx, store::DataStore* store, std::string_view collectorId,
                   std::string_view collectorName, std::string_view previousMode,
                   std::string_view newMode, std::string_view source, std::string_view detectedVia,
                   std::string_view actorId, std::string_view actorEmail, const Clock* clock) {
  if (store == nullptr || collectorId.empty()) return;
  if (source == "system") {
    actorId = "system";
    actorEmail = "system";
  }
  models::AuditLog entry;
  entry.id = ObjectID::New();
  entry.action = "collector_tier_changed";
  entry.actorId = std::string(actorId);
  entry.actorEmail = std::string(actorEmail);
  entry.resource = "Collector";
  entry.resourceId = std::string(collectorId);
  // A null clock means Time::Now(); passing a clock lets a test predict createdAt exactly.
  entry.createdAt = clock ? clock->Now() : Time::Now();
  entry.details = models::Map::object();
  entry.details["previousTier"] = TierName(previousMode);
  entry.details["newTier"] = TierName(newMode);
  // The raw modes stand beside the tier names. For a mode without a name of its own the two are
  // equal: "alloy-remotecfg" is stored both as previousTier and as previousMode.
  entry.details["previousMode"] = std::string(previousMode);
  entry.details["newMode"] = std::string(newMode);
  entry.details["source"] = std::string(source);
  entry.details["detectedVia"] = std::string(detectedVia);
  entry.details["collectorName"] = std::string(collectorName);
  try {
    store->AuditLogs().Create(ctx, entry);
  } catch (const std::exception& e) {
    logging::Warn("audit.LogTierChange: write failed", {{"collectorId", std::string(collectorId)},
                                                        {"previousMode", std::string(previousMode)},
                                                        {"newMode", std::string(newMode)},
                                                        {"source", std::string(source)},
                                                        {"err", e.what()}});
  }
}

}  // namespace dovretan::audit
