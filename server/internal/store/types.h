// Shared errors, query types and result types of the storage interface (store.h).
//
// Value types; no state, thread-safe to copy and read.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "server/internal/models/models.h"

namespace dovretan::store {

// ---- Shared errors -------------------------------------------------------------------------
// Callers test the code (e.IsNotFound(), e.IsDuplicate(), e.IsConflict()), never the text; a
// wrapped error keeps its code.

// The addressed record does not exist (also: a text that is no 24-hex identifier). "not found"
inline Error ErrNotFound() { return Error::NotFound("not found"); }
// A create or update would break a uniqueness rule. "duplicate"
inline Error ErrDuplicate() { return Error::Duplicate("duplicate"); }
// An optimistic version or state check failed. "conflict"
inline Error ErrConflict() { return Error::Conflict("conflict"); }

// ---- Query types (passed by value, never serialised) -----------------------------------------

// Filter of CollectorStore::List and Count; empty texts and an absent value match everything.
struct CollectorListOpts {
  std::string status;          // exact status
  std::string environment;     // exact environment
  std::string managementMode;  // exact managementMode
  std::optional<bool> deregistered;
  std::string search;  // case-insensitive substring of name, hostname or collectorId
};

// What one heartbeat or status report changes on a collector (CollectorStore::UpdateHeartbeat).
struct HeartbeatData {
  std::string status;
  models::CollectorMetrics metrics;
  Time lastSeenAt;
  std::string version;             // empty leaves the stored value
  std::string hostname;            // empty leaves the stored value; also fills an empty name
  std::string platform;            // empty leaves the stored value
  std::string collectorType;       // empty leaves the stored value
  std::string connectionProtocol;  // empty leaves the stored value
  std::optional<Time> connectedSince;
};

// Change of one push target inside a ConfigPushJob (ConfigPushJobStore::UpdateTargetStatus).
struct TargetStatusUpdate {
  std::string status;                 // set when not empty
  std::string message;                // set when not empty
  std::optional<int64_t> retryCount;  // set when present (0 included)
  std::optional<Time> nextRetryAt;    // set when present
  std::string lastFailureReason;      // set when not empty
  std::optional<Time> appliedAt;      // set when present
};

// Query of AuditLogStore::List.
struct AuditLogListOpts {
  std::string action;         // exact; empty = any
  std::string actorId;        // exact; empty = any
  std::string resource;       // exact; empty = any
  std::string search;         // case-insensitive substring of actorEmail or resource; empty = any
  std::optional<Time> since;  // createdAt at or after
  std::optional<Time> until;  // createdAt at or before
  int64_t skip = 0;           // matching entries passed over, newest first
  int64_t limit = 0;          // at most this many; <= 0 = no limit
};

// One page of AuditLogStore::List: total counts the matches before skip and limit.
struct AuditLogPage {
  std::vector<models::AuditLog> entries;
  int64_t total = 0;
};

// Query of AlertNotificationStore::List.
struct AlertNotificationListOpts {
  std::string status;       // exact; empty = any
  std::string severity;     // exact; empty = any
  std::string collectorId;  // exact; empty = any
  int64_t limit = 0;        // <= 0 = no limit
};

// Query of ComponentThroughputStore::FindByCollector.
struct ThroughputQuery {
  std::string collectorId;    // required
  std::string componentType;  // exact; empty = any
  Time since;                 // timestamp at or after; the zero time = all
};

// A dynamic value of CollectorStore::UpdateFields. Which kinds each key accepts is documented
// at UpdateFields; the monostate alternative is null.
using FieldBytes = std::vector<uint8_t>;
using FieldValue = std::variant<std::monostate, std::string, FieldBytes, bool, int32_t, int64_t,
                                uint32_t, uint64_t, float, double, Time, std::optional<Time>,
                                std::vector<std::string>, std::vector<nlohmann::json>>;
// JSON key (or "metrics.<key>") -> value.
using FieldMap = std::map<std::string, FieldValue>;
// The null value of a FieldMap entry.
inline constexpr std::monostate kNull{};

// ---- Result types (sent to REST clients as JSON with these keys) ------------------------------

// The latest throughput of one component of one collector.
struct ThroughputSummary {
  std::string collectorId;
  std::string componentKey;
  std::string componentType;
  double recordsPerSec = 0;
  double bytesPerSec = 0;
  double errorsPerSec = 0;
  double incomingPerSec = 0;
  int64_t queueSize = 0;
  int64_t queueCapacity = 0;
  std::string entityId;      // 24 hex, omitted when empty
  std::string activationId;  // 24 hex, omitted when empty
};

// Averages over one time bucket; timestamp is the bucket start.
struct ThroughputBucket {
  Time timestamp;
  double recordsPerSec = 0;
  double bytesPerSec = 0;
  double incomingPerSec = 0;
  double errorsPerSec = 0;
};

// Averages of one catalog entity.
struct EntityThroughputSummary {
  std::string entityId;
  double recordsPerSec = 0;
  double errorsPerSec = 0;
};

// The records per second that the whole fleet's receivers take in.
struct FleetThroughput {
  double totalRecordsPerSec = 0;
};

// JSON hooks for the result types (j = summary; summary = j.get<ThroughputSummary>()).
template <class BasicJson, models::Record R>
void to_json(BasicJson& j, const R& r) {
  j = models::codec::Encode<BasicJson>(r);
}
template <class BasicJson, models::Record R>
void from_json(const BasicJson& j, R& r) {
  models::codec::Decode(j, r, "");
}

}  // namespace dovretan::store

namespace dovretan::models {

template <>
struct Schema<store::ThroughputSummary> {
  using R = store::ThroughputSummary;
  static constexpr auto kFields = std::make_tuple(
      F("collectorId", &R::collectorId), F("componentKey", &R::componentKey),
      F("componentType", &R::componentType), F("recordsPerSec", &R::recordsPerSec),
      F("bytesPerSec", &R::bytesPerSec), F("errorsPerSec", &R::errorsPerSec),
      F("incomingPerSec", &R::incomingPerSec), F("queueSize", &R::queueSize),
      F("queueCapacity", &R::queueCapacity), F("entityId", &R::entityId, kOmitEmpty),
      F("activationId", &R::activationId, kOmitEmpty));
};
template <>
struct Schema<store::ThroughputBucket> {
  using R = store::ThroughputBucket;
  static constexpr auto kFields =
      std::make_tuple(F("timestamp", &R::timestamp), F("recordsPerSec", &R::recordsPerSec),
                      F("bytesPerSec", &R::bytesPerSec), F("incomingPerSec", &R::incomingPerSec),
                      F("errorsPerSec", &R::errorsPerSec));
};
template <>
struct Schema<store::EntityThroughputSummary> {
  using R = store::EntityThroughputSummary;
  static constexpr auto kFields =
      std::make_tuple(F("entityId", &R::entityId), F("recordsPerSec", &R::recordsPerSec),
                      F("errorsPerSec", &R::errorsPerSec));
};
template <>
struct Schema<store::FleetThroughput> {
  using R = store::FleetThroughput;
  static constexpr auto kFields = std::make_tuple(F("totalRecordsPerSec", &R::totalRecordsPerSec));
};

}  // namespace dovretan::models
