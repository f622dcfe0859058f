// Collector fleet records: collectors, their health snapshots and metric samples, timeline
// events, stored configurations, component throughput samples and configuration push jobs.
//
// Plain data; members are named after their JSON keys ("_id" -> id). Each record's field table
// (Schema<R>) fixes key order and omit-when-empty rules; see codec.h for the type mapping.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/internal/models/catalog.h"
#include "server/internal/models/codec.h"

namespace dovretan::models {

// The latest health snapshot of a collector, held inside Collector and carried by heartbeats.
struct CollectorMetrics {
  double cpuPercent = 0;
  double memoryMb = 0;
  double diskUsageMb = 0;
  double uptimeSeconds = 0;
  int64_t restartCount = 0;
  bool crashLoop = false;
  double hostCpuPercent = 0;
  double hostMemoryPercent = 0;
  bool collectorHealthy = false;
  std::string collectorHealthError;
  std::optional<int32_t> configVersion;
  std::string configHash;
};
template <>
struct Schema<CollectorMetrics> {
  using R = CollectorMetrics;
  static constexpr auto kFields = std::make_tuple(
      F("cpuPercent", &R::cpuPercent), F("memoryMb", &R::memoryMb),
      F("diskUsageMb", &R::diskUsageMb, kOmitEmpty), F("uptimeSeconds", &R::uptimeSeconds),
      F("restartCount", &R::restartCount), F("crashLoop", &R::crashLoop),
      F("hostCpuPercent", &R::hostCpuPercent), F("hostMemoryPercent", &R::hostMemoryPercent),
      F("collectorHealthy", &R::collectorHealthy, kOmitEmpty),
      F("collectorHealthError", &R::collectorHealthError, kOmitEmpty),
      F("configVersion", &R::configVersion, kOmitEmpty),
      F("configHash", &R::configHash, kOmitEmpty));
};

// One managed collector (agent-managed or OpAMP-managed OpenTelemetry Collector, or Alloy).
struct Collector {
  ObjectID id;
  std::string collectorId;
  std::string name;
  std::string managementMode;  // "agent" (or empty), "opamp", "alloy-remotecfg"
  std::string environment;
  std::string status;
  std::string certSerialNumber;  // lowercase hex
  std::optional<Time> certExpiresAt;
  std::string version;
  std::string hostname;
  std::string platform;
  std::string collectorType;
  std::optional<Time> lastSeenAt;
  std::optional<std::vector<std::string>> tags;
  std::string enrollmentLabel;
  CollectorMetrics metrics;
  std::string connectionProtocol;
  std::optional<Time> connectedSince;
  std::optional<std::vector<ProcessorRef>> processors;
  bool configDrift = false;
  bool deregistered = false;
  std::optional<Time> deregisteredAt;
  Time createdAt;
  Time updatedAt;

  // True when managementMode is "agent" or empty (exact comparison).
  bool IsManagedMode() const { return managementMode == "agent" || managementMode.empty(); }
  // True when managementMode is "opamp".
  bool IsStandardsMode() const { return managementMode == "opamp"; }
};
template <>
struct Schema<Collector> {
  using R = Collector;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("collectorId", &R::collectorId), F("name", &R::name),
      F("managementMode", &R::managementMode), F("environment", &R::environment),
      F("status", &R::status), F("certSerialNumber", &R::certSerialNumber, kOmitEmpty),
      F("certExpiresAt", &R::certExpiresAt, kOmitEmpty), F("version", &R::version),
      F("hostname", &R::hostname), F("platform", &R::platform),
      F("collectorType", &R::collectorType), F("lastSeenAt", &R::lastSeenAt, kOmitEmpty),
      F("tags", &R::tags), F("enrollmentLabel", &R::enrollmentLabel), F("metrics", &R::metrics),
      F("connectionProtocol", &R::connectionProtocol, kOmitEmpty),
      F("connectedSince", &R::connectedSince, kOmitEmpty), F("processors", &R::processors),
      F("configDrift", &R::configDrift), F("deregistered", &R::deregistered),
      F("deregisteredAt", &R::deregisteredAt, kOmitEmpty), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt));
};

// One stored metric sample of a collector.
struct CollectorMetricDoc {
  ObjectID id;
  std::string collectorId;
  double cpuPercent = 0;
  double memoryMb = 0;
  double hostCpuPercent = 0;
  double hostMemoryPercent = 0;
  double networkRecvBytesPerSec = 0;
  double networkSendBytesPerSec = 0;
  Time timestamp;
};
template <>
struct Schema<CollectorMetricDoc> {
  using R = CollectorMetricDoc;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("collectorId", &R::collectorId),
      F("cpuPercent", &R::cpuPercent), F("memoryMb", &R::memoryMb),
      F("hostCpuPercent", &R::hostCpuPercent), F("hostMemoryPercent", &R::hostMemoryPercent),
      F("networkRecvBytesPerSec", &R::networkRecvBytesPerSec),
      F("networkSendBytesPerSec", &R::networkSendBytesPerSec), F("timestamp", &R::timestamp));
};

// One entry of a collector's timeline. type is a snake_case event name ("registered", ...).
struct CollectorEvent {
  ObjectID id;
  std::string collectorId;
  std::string type;
  std::string message;
  Map metadata;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<CollectorEvent> {
  using R = CollectorEvent;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("collectorId", &R::collectorId), F("type", &R::type),
      F("message", &R::message), F("metadata", &R::metadata, kOmitEmpty),
      F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt));
};

// One configuration stored for a collector (before the push, or as reported back).
struct CollectorConfig {
  ObjectID id;
  std::string collectorId;
  std::string config;
  TextMap files;
  std::string format;  // "otel-yaml" or "alloy"
  std::string configHash;
  int64_t version = 0;
  std::optional<Time> appliedAt;
  std::string status;  // "pending", "applying", "applied", "rejected"
  std::string statusMessage;
  std::string createdBy;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<CollectorConfig> {
  using R = CollectorConfig;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("collectorId", &R::collectorId),
      F("config", &R::config), F("files", &R::files, kOmitEmpty), F("format", &R::format),
      F("configHash", &R::configHash), F("version", &R::version),
      F("appliedAt", &R::appliedAt, kOmitEmpty), F("status", &R::status),
      F("statusMessage", &R::statusMessage), F("createdBy", &R::createdBy),
      F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt));
};

// One throughput sample of one pipeline component of a collector.
struct ComponentThroughput {
  ObjectID id;
  std::string collectorId;
  std::string componentKey;
  std::string componentType;
  std::optional<ObjectID> activationId;
  std::optional<ObjectID> entityId;
  double recordsPerSec = 0;
  double bytesPerSec = 0;
  double errorsPerSec = 0;
  double incomingPerSec = 0;
  int64_t queueSize = 0;
  int64_t queueCapacity = 0;
  Time timestamp;
  std::string source;  // empty for agent heartbeats, "otlp-push" for the OTLP intake

  // source, or "agent" when it is empty.
  std::string EffectiveSource() const { return source.empty() ? "agent" : source; }
};
template <>
struct Schema<ComponentThroughput> {
  using R = ComponentThroughput;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("collectorId", &R::collectorId),
      F("componentKey", &R::componentKey), F("componentType", &R::componentType),
      F("activationId", &R::activationId, kOmitEmpty), F("entityId", &R::entityId, kOmitEmpty),
      F("recordsPerSec", &R::recordsPerSec), F("bytesPerSec", &R::bytesPerSec),
      F("errorsPerSec", &R::errorsPerSec), F("incomingPerSec", &R::incomingPerSec),
      F("queueSize", &R::queueSize), F("queueCapacity", &R::queueCapacity),
      F("timestamp", &R::timestamp), F("source", &R::source, kOmitEmpty));
};

// One collector's state within a push job. status: "pending", "pushing", "applied",
// "retrying", "failed", "permanently_failed".
struct PushTarget {
  std::string collectorId;
  std::string status;
  std::string message;
  int64_t retryCount = 0;
  std::optional<Time> nextRetryAt;
  std::string lastFailureReason;
  std::optional<Time> appliedAt;
};
template <>
struct Schema<PushTarget> {
  using R = PushTarget;
  static constexpr auto kFields = std::make_tuple(
      F("collectorId", &R::collectorId), F("status", &R::status), F("message", &R::message),
      F("retryCount", &R::retryCount), F("nextRetryAt", &R::nextRetryAt, kOmitEmpty),
      F("lastFailureReason", &R::lastFailureReason, kOmitEmpty),
      F("appliedAt", &R::appliedAt, kOmitEmpty));
};

// One delivery of one configuration to one or more collectors. status: "pending" at creation,
// then "in-progress" (hyphen), "completed", "partial" or "failed".
struct ConfigPushJob {
  ObjectID id;
  std::string config;
  TextMap files;
  std::string format;
  std::optional<std::vector<PushTarget>> targets;
  std::string status;
  std::string createdBy;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<ConfigPushJob> {
  using R = ConfigPushJob;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("config", &R::config),
      F("files", &R::files, kOmitEmpty), F("format", &R::format), F("targets", &R::targets),
      F("status", &R::status), F("createdBy", &R::createdBy), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt));
};

}  // namespace dovretan::models
