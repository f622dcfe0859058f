// Timeline events written by the agent channel's handlers.
#pragma once

#include "common/context.h"
#include "server/internal/logging/logging.h"
#include "server/internal/models/models.h"

namespace dovretan::store {
class DataStore;
}

namespace dovretan::grpc {

// Stores ev with CollectorEvents().Create. A failure never reaches the caller: it is logged at
// failure_level as "Failed to log collector event" with collectorId, type and error.
void WriteCollectorEvent(store::DataStore& store, const Context& ctx, models::CollectorEvent ev,
                         logging::Level failure_level);

}  // namespace dovretan::grpc
