// The audit record of a collector's management-mode change ("tier" change), for example when a
// collector known as agent-managed registers itself over OpAMP. The record names both the
// technical modes and their user-facing names: "Managed" for "agent", "Standards" for "opamp".
//
// Stateless; thread-safe as far as the store is.
#pragma once

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/store/store.h"

namespace dovretan::audit {

// The user-facing name of a management mode: "agent" -> "Managed", "opamp" -> "Standards";
// every other mode (the empty one too) is its own name.
std::string TierName(std::string_view mode);

// Writes one audit record "collector_tier_changed" (resource "Collector", resourceId the
// collector id) with details previousTier, newTier, previousMode, newMode, source, detectedVia
// and collectorName. With source "system" both actor fields become "system". Does nothing
// without a store or a collector id. Never fails its caller: a refused write is logged as a
// warning "audit.LogTierChange: write failed".
void LogTierChange(const Context& ctx, store::DataStore* store, std::string_view collectorId,
                   std::string_view collectorName, std::string_view previousMode,
                   std::string_view newMode, std::string_view source, std::string_view detectedVia,
                   std::string_view actorId, std::string_view actorEmail,
                   const Clock* clock = nullptr);

}  // namespace dovretan::audit
