/*
 * Keeps a collector's stored record and timeline in step with what its agent reports. A
 * registration looks the record up, then creates it or refreshes selected fields, and writes an
 * event only after that store write went through. A configuration report works in the opposite
 * order: its status word first becomes an event, then a status for the row with the same version.
 * Both paths send their events through LogEvent to WriteCollectorEvent, which logs a failed event
 * write, so the record or row change does not depend on it.
 */
#include "server/internal/grpc/command_service.h"

#include "common/ascii.h"
#include "common/error.h"
#include "server/internal/grpc/events.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/store.h"

namespace dovretan::grpc {

// A null clock is replaced here, so the methods can use clock_ without checking it.
CommandService::CommandService(store::DataStore& store, Registry* registry,
                               std::shared_ptr<const Clock> clock)
    : store_(store),
      registry_(registry),
      clock_(clock ? std::move(clock) : SystemClock::Default()) {}

void CommandService::ProcessRegistration(const Context& ctx, const std::string& collector_id,
                                         const std::string& hostname, const std::string& version,
                                         const std::string& collector_type,
                                         const std::string& environment) {
  // One reading serves the record and its event, so lastSeenAt, connectedSince and the event's
  // createdAt agree exactly.
  const Time now = clock_->Now();
  std::optional<models::Collector> existing;
  try {
    existing = store_.Collectors().Get(ctx, collector_id);
  } catch (const Error& e) {
    // Only not-found means a new collector. After any other failure it is unknown whether a record
    // exists, so neither branch below could be chosen.
    if (!e.IsNotFound()) throw;
  }
  const models::Map metadata = {{"version", version}, {"collectorType", collector_type}};
  if (!existing) {
    models::Collector c;
    c.collectorId = collector_id;
    c.name = hostname;
    c.managementMode = "agent";
    c.environment = environment;
    c.status = "healthy";
    c.version = version;
    c.hostname = hostname;
    c.collectorType = collector_type;
    c.lastSeenAt = now;
    c.connectedSince = now;
    // Engaged but empty: tags is optional, and an empty list differs from no list at all.
    c.tags = std::vector<std::string>{};
    c.connectionProtocol = "grpc";
    c.createdAt = now;
    c.updatedAt = now;
    bool created = false;
    try {
      store_.Collectors().Create(ctx, c);
      created = true;
    } catch (const Error& e) {
      // A duplicate leaves created false, so control goes on to the second lookup instead of
      // failing the stream.
      if (!e.IsDuplicate()) throw e.Wrap("creating collector");
    }
    if (created) {
      LogEvent(ctx, collector_id, "registered",
               "Agent registered: " + hostname + " (" + collector_type + " " + version + ")",
               metadata, now);
      return;
    }
    // Another stream of this collector created the record first: it is a known collector now.
    try {
      existing = store_.Collectors().Get(ctx, collector_id);
    } catch (const Error& e) {
      throw e.Wrap("reading collector created by another stream");
    }
  }
  // Placed after both ways of getting the record, so one made by another stream is checked too,
  // and before the update, so a refused collector keeps its old fields.
  if (existing->deregistered) {
    throw Error::PermissionDenied("collector is deregistered");
  }
  // Taken from the record as read, because the update below sets the status to "healthy". A stream
  // that lost the create normally finds the winner's "healthy" here and so adds no second event.
  const bool was_unhealthy = existing->status != "healthy";
  // Only these fields change. The environment is not among them: a record created with "prod"
  // keeps it when a later registration says "staging".
  store::FieldMap fields = {
      {"hostname", hostname},
      {"version", version},
      {"collectorType", collector_type},
      {"status", std::string("healthy")},
      {"lastSeenAt", now},
      {"connectedSince", now},
      {"connectionProtocol", std::string("grpc")},
  };
  // A record without a mode is claimed for the agent; any other recorded mode stays and is only
  // logged.
  if (existing->managementMode.empty()) {
    fields["managementMode"] = std::string("agent");
  } else if (existing->managementMode != "agent") {
    logging::Warn("gRPC heartbeat received for non-agent collector — preserving recorded mode",
                  {{"collectorId", collector_id}, {"recordedMode", existing->managementMode}});
  }
  // Both conditions count: an existing name is not overwritten, and an empty hostname is not
  // stored as a name.
  if (existing->name.empty() && !hostname.empty()) fields["name"] = hostname;
  try {
    store_.Collectors().UpdateFields(ctx, collector_id, fields);
  } catch (const Error& e) {
    throw e.Wrap("updating collector");
  }
  if (was_unhealthy) {
    LogEvent(ctx, collector_id, "reconnected",
             "Agent reconnected: " + hostname + " (" + collector_type + " " + version + ")",
             metadata, now);
  }
}

void CommandService::ProcessConfigReport(const Context& ctx, const std::string& collector_id,
                                         const ::pelistrand::agent::v1::ConfigReport& report) {
  const Time now = clock_->Now();
  // The lower-cased copy picks the branch, while the metadata and the fallback message keep the
  // agent's own spelling.
  const std::string status = AsciiLower(report.status());
  const std::string v = std::to_string(report.version());
  const models::Map metadata = {{"version", report.version()}, {"status", report.status()}};
  std::string row_status;
  if (status == "ok" || status == "applied" || status == "success") {
    LogEvent(ctx, collector_id, "config_applied", "Config applied: v" + v, metadata, now);
    row_status = "applied";
  } else if (status == "error" || status == "failed") {
    LogEvent(ctx, collector_id, "config_failed",
             "Config apply failed: v" + v + " \u2014 " + report.message(), metadata, now);
    row_status = "failed";
  } else if (status == "rolled_back") {
    LogEvent(ctx, collector_id, "config_rolled_back",
             "Config rolled back: v" + v + " (" + report.message() + ")", metadata, now);
    row_status = "rolled_back";
  } else if (status == "no_change" || status == "unchanged") {
    // No event here, but the row still moves: "Unchanged" for version 3 turns a pending row 3 into
    // "applied".
    row_status = "applied";
  } else {
    LogEvent(ctx, collector_id, "config_report", "Config report: v" + v + " " + report.status(),
             metadata, now);
    // An unknown word is stored as it is in lower case. An empty one still gets the event above,
    // and the check below then skips the row.
    row_status = status;
  }
  if (!row_status.empty()) UpdateConfigRow(ctx, collector_id, report, row_status, now);
}

// Finds the row by version, because the report carries a version while UpdateStatus is addressed
// by the row's hash. The first match ends the scan, and a version without a row changes nothing.
// Lookup and update failures are both caught, so the event already written stands.
void CommandService::UpdateConfigRow(const Context& ctx, const std::string& collector_id,
                                     const ::pelistrand::agent::v1::ConfigReport& report,
                                     const std::string& row_status, Time now) {
  try {
    for (const auto& row : store_.CollectorConfigs().FindByCollector(ctx, collector_id, 0)) {
      if (row.version != report.version()) continue;
      // Statuses other than "applied" pass a default Time; a pending row that fails is left
      // without appliedAt.
      store_.CollectorConfigs().UpdateStatus(ctx, collector_id, row.configHash, row_status,
                                             report.message(),
                                             row_status == "applied" ? now : Time());
      return;
    }
  } catch (const std::exception& e) {
    logging::Error(
        "Failed to update config status",
        {{"collectorId", collector_id}, {"version", report.version()}, {"error", e.what()}});
  }
}

// Builds the event with createdAt and updatedAt equal. A failed write is logged at error level.
void CommandService::LogEvent(const Context& ctx, const std::string& collector_id,
                              const std::string& type, const std::string& message,
                              models::Map metadata, Time now) {
  models::CollectorEvent ev;
  ev.collectorId = collector_id;
  ev.type = type;
  ev.message = message;
  ev.metadata = std::move(metadata);
  ev.createdAt = now;
  ev.updatedAt = now;
  WriteCollectorEvent(store_, ctx, std::move(ev), logging::Level::kError);
}

}  // namespace dovretan::grpc
