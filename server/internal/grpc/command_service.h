// Registration and configuration reports of the agent channel: a registration creates or
// refreshes the collector's record, a configuration report becomes a timeline event and moves
// the matching configuration row's status.
//
// Thread-safe and stateless: the server calls it from many streams at once; the store
// serialises its own writes.
#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/proto/agent.pb.h"
#include "server/internal/store/types.h"

namespace dovretan::store {
class DataStore;
}

namespace dovretan::grpc {

namespace agentpb = ::pelistrand::agent::v1;

class Registry;

class CommandService {
 public:
  // store must outlive the service; registry may be null.
  CommandService(store::DataStore& store, Registry* registry,
                 std::shared_ptr<const Clock> clock = nullptr);

  // Creates the collector's record ("registered" event) or updates it ("reconnected" event when
  // its status was not "healthy"; none for a healthy one). A record in another management mode
  // keeps its mode (warning). Throws PermissionDenied "collector is deregistered" for a
  // deregistered record (nothing written); a failed lookup other than not-found is thrown as is
  // (nothing written); "updating collector: ..." / "creating collector: ..." for failed writes.
  // A first registration that loses the create to another stream of the same collector reads
  // the record that stream made and updates it as a known collector.
  void ProcessRegistration(const Context& ctx, const std::string& collector_id,
                           const std::string& hostname, const std::string& version,
                           const std::string& collector_type, const std::string& environment);

  // Writes the report's event (none for "no_change"/"unchanged"), then sets the status of the
  // collector's configuration row with the report's version: "applied" (with appliedAt) for
  // the applied words and "unchanged"/"no_change", "failed" for "error"/"failed", otherwise the
  // lower-cased word; an empty status moves nothing. Never throws: failures are logged.
  void ProcessConfigReport(const Context& ctx, const std::string& collector_id,
                           const ::pelistrand::agent::v1::ConfigReport& report);

 private:
  void LogEvent(const Context& ctx, const std::string& collector_id, const std::string& type,
                const std::string& message, models::Map metadata, Time now);
  void UpdateConfigRow(const Context& ctx, const std::string& collector_id,
                       const ::pelistrand::agent::v1::ConfigReport& report,
                       const std::string& row_status, Time now);

  store::DataStore& store_;
  Registry* const registry_;
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace dovretan::grpc
