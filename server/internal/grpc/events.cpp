/*
 * Writes one timeline event and turns a std::exception from the store into a log line, so the
 * calling handler carries on.
 */
#include "server/internal/grpc/events.h"

#include "server/internal/store/store.h"

namespace dovretan::grpc {

void WriteCollectorEvent(store::DataStore& store, const Context& ctx, models::CollectorEvent ev,
                         logging::Level failure_level) {
  try {
    // ev is not moved, because the handler below still reads it.
    store.CollectorEvents().Create(ctx, ev);
  } catch (const std::exception& e) {
    logging::Log(failure_level, "Failed to log collector event",
                 {{"collectorId", ev.collectorId}, {"type", ev.type}, {"error", e.what()}});
  }
}

}  // namespace dovretan::grpc
