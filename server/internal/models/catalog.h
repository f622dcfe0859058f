// Catalog, pipeline, route, routing canvas and git settings records.
//
// Plain data; members are named after their JSON keys ("_id" -> id; C++ keywords get a trailing
// underscore: default_). Each record's field table (Schema<R>) fixes key order and
// omit-when-empty rules; see codec.h for the type mapping.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/internal/models/codec.h"

namespace dovretan::models {

// A receiver template of the catalog.
struct Source {
  // A zero id still appears in JSON, as 24 zeros, but is left out of a stored document.
  ObjectID id;
  std::string name;
  std::string description;
  std::string receiverType;
  std::string platform;
  // Null until set, and written as null, because its table entry has no omit flag.
  Map configSchema;
  Map defaultConfig;
  bool isTemplate = false;
  bool isCollectorInput = false;
  // Absent and empty differ: an unset list is written as null, an empty one as [].
  std::optional<std::vector<std::string>> signalTypes;
  std::optional<std::vector<std::string>> tags;
  std::string createdBy;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<Source> {
  using R = Source;
  // The codec sees only what is listed here: a member added to the struct but not to this tuple is
  // silently missing from JSON and ignored on decoding. The order of entries is the key order of
  // the JSON text.
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("name", &R::name), F("description", &R::description),
      F("receiverType", &R::receiverType), F("platform", &R::platform),
      F("configSchema", &R::configSchema), F("defaultConfig", &R::defaultConfig),
      F("isTemplate", &R::isTemplate), F("isCollectorInput", &R::isCollectorInput),
      F("signalTypes", &R::signalTypes), F("tags", &R::tags),
      F("createdBy", &R::createdBy, kOmitEmpty), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt));
};

// An exporter template of the catalog.
struct Destination {
  ObjectID id;
  std::string name;
  std::string description;
  std::string exporterType;
  std::string platform;
  Map configSchema;
  Map defaultConfig;
  bool isTemplate = false;
  std::optional<std::vector<std::string>> signalTypes;
  std::optional<std::vector<std::string>> tags;
  // The key is left out when this is empty.
  std::string forwardingTarget;  // JSON key "_forwardingTarget"
  std::string createdBy;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<Destination> {
  using R = Destination;
  // The same layout as Source, without isCollectorInput and with "_forwardingTarget". The two
  // tables are independent, so a field wanted in both has to be added twice.
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("name", &R::name), F("description", &R::description),
      F("exporterType", &R::exporterType), F("platform", &R::platform),
      F("configSchema", &R::configSchema), F("defaultConfig", &R::defaultConfig),
      F("isTemplate", &R::isTemplate), F("signalTypes", &R::signalTypes), F("tags", &R::tags),
      F("_forwardingTarget", &R::forwardingTarget, kOmitEmpty),
      F("createdBy", &R::createdBy, kOmitEmpty), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt));
};

// A processor of the catalog, from which pipelines take their processing steps.
struct ProcessorTemplate {
  ObjectID id;
  std::string name;
  std::string slug;
  std::string description;
  std::string processorType;
  std::optional<std::vector<std::string>> signalTypes;
  std::string category;
  std::string icon;
  Map configSchema;
  Map defaultConfig;
  // Left out when empty, whereas slug, category and icon are written as "".
  std::string rawYaml;
  bool isBuiltin = false;
  std::string createdBy;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<ProcessorTemplate> {
  using R = ProcessorTemplate;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("name", &R::name), F("slug", &R::slug),
      F("description", &R::description), F("processorType", &R::processorType),
      F("signalTypes", &R::signalTypes), F("category", &R::category), F("icon", &R::icon),
      F("configSchema", &R::configSchema), F("defaultConfig", &R::defaultConfig),
      F("rawYaml", &R::rawYaml, kOmitEmpty), F("isBuiltin", &R::isBuiltin),
      F("createdBy", &R::createdBy, kOmitEmpty), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt));
};

// The identifier text of a destination activation; empty means none.
using DestActivationID = std::string;

// One processing step of a pipeline (or of a collector).
struct ProcessorRef {
  // Carries no omit flag, unlike a record's own "_id": a step without a template id is written
  // with 24 zeros.
  ObjectID templateId;
  std::string templateSlug;
  // Written even when 0. The codec keeps the list as it was sent and does not sort steps by this
  // number.
  int64_t order = 0;
  Map config;
  // A step sent without "enabled" is decoded as disabled, since a missing key leaves this default.
  bool enabled = false;
  std::string condition;
  std::string groupName;
};
template <>
struct Schema<ProcessorRef> {
  using R = ProcessorRef;
  static constexpr auto kFields = std::make_tuple(
      F("templateId", &R::templateId), F("templateSlug", &R::templateSlug, kOmitEmpty),
      F("order", &R::order), F("config", &R::config), F("enabled", &R::enabled),
      F("condition", &R::condition, kOmitEmpty), F("groupName", &R::groupName, kOmitEmpty));
};

// One declared parameter of a pipeline.
struct PipelineParameter {
  std::string name;
  std::string type;
  // Left out for null, {} and [], but kept for false, 0 and "", because emptiness of a free-form
  // value looks only at null and empty containers. A declared default of [] therefore reads like
  // no default after a round trip.
  nlohmann::json default_;  // JSON key "default"; any JSON value, null when unset
  bool required = false;
  std::string description;
};
template <>
struct Schema<PipelineParameter> {
  using R = PipelineParameter;
  static constexpr auto kFields = std::make_tuple(
      F("name", &R::name), F("type", &R::type), F("default", &R::default_, kOmitEmpty),
      F("required", &R::required), F("description", &R::description, kOmitEmpty));
};

// A reusable processing chain.
struct Pipeline {
  ObjectID id;
  std::string name;
  std::string description;
  std::optional<std::vector<std::string>> signalTypes;
  std::optional<std::vector<std::string>> tags;
  // The codec takes any text here; it does not check the value against these two.
  std::string status;  // "draft" or "archived"
  int64_t currentVersion = 0;
  Map topology;
  // Absent and empty are the same for this plain list: both leave the key out, and a null on input
  // clears it.
  std::vector<ProcessorRef> processors;
  Map outputFilter;
  std::vector<PipelineParameter> parameterSchema;
  // A pipeline read back from a MongoDB document has none, since the field is never stored there.
  std::vector<Map> branches;  // legacy, JSON only
  std::string createdBy;
  std::string updatedBy;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<Pipeline> {
  using R = Pipeline;
  // Omission differs by field: signalTypes and tags appear as null when unset, while topology,
  // processors, outputFilter and parameterSchema vanish when empty.
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("name", &R::name), F("description", &R::description),
      F("signalTypes", &R::signalTypes), F("tags", &R::tags), F("status", &R::status),
      F("currentVersion", &R::currentVersion), F("topology", &R::topology, kOmitEmpty),
      F("processors", &R::processors, kOmitEmpty), F("outputFilter", &R::outputFilter, kOmitEmpty),
      F("parameterSchema", &R::parameterSchema, kOmitEmpty),
      F("branches", &R::branches, kOmitEmpty | kJsonOnly), F("createdBy", &R::createdBy),
      F("updatedBy", &R::updatedBy), F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt));
};

// One stored snapshot of a pipeline.
struct PipelineVersion {
  ObjectID id;
  // Refers to the pipeline by id, apart from the snapshot's own id above.
  ObjectID pipelineId;
  int64_t version = 0;
  std::string configYaml;
  std::optional<std::vector<std::string>> signalTypes;
  // Topology, steps and filter are held by value, so later changes to a Pipeline object don't
  // reach a snapshot already made.
  Map topology;
  std::vector<ProcessorRef> processors;
  Map outputFilter;
  std::string changeMessage;
  std::string createdBy;
  Time createdAt;
};
template <>
struct Schema<PipelineVersion> {
  using R = PipelineVersion;
  // There is no updatedBy or updatedAt entry, unlike in Pipeline.
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("pipelineId", &R::pipelineId),
      F("version", &R::version), F("configYaml", &R::configYaml), F("signalTypes", &R::signalTypes),
      F("topology", &R::topology, kOmitEmpty), F("processors", &R::processors, kOmitEmpty),
      F("outputFilter", &R::outputFilter, kOmitEmpty), F("changeMessage", &R::changeMessage),
      F("createdBy", &R::createdBy), F("createdAt", &R::createdAt));
};

// Where a route applies.
struct RouteScope {
  std::string kind;  // "collector" or "group"
  std::string id;

  // True when both kind and id are empty (a route without scope).
  bool IsZero() const { return kind.empty() && id.empty(); }
};
template <>
struct Schema<RouteScope> {
  using R = RouteScope;
  // Both keys vanish when empty, so a zero scope encodes as {}.
  static constexpr auto kFields =
      std::make_tuple(F("kind", &R::kind, kOmitEmpty), F("id", &R::id, kOmitEmpty));
};

// One generated processor of a route's pipeline, as shown to clients (JSON only).
struct RouteProcessorKey {
  int64_t order = 0;
  std::string type;
  std::string componentKey;
};
template <>
struct Schema<RouteProcessorKey> {
  using R = RouteProcessorKey;
  // No omit flags: all three keys appear even for an order of 0 or an empty text.
  static constexpr auto kFields = std::make_tuple(F("order", &R::order), F("type", &R::type),
                                                  F("componentKey", &R::componentKey));
};

// Legacy placement of a route (JSON only).
struct RouteLegacyDeployedTo {
  // Both lists are left out when empty, so a record with neither encodes as {}.
  std::vector<std::string> collectorIds;
  std::vector<std::string> groupIds;
};
template <>
struct Schema<RouteLegacyDeployedTo> {
  using R = RouteLegacyDeployedTo;
  static constexpr auto kFields = std::make_tuple(F("collectorIds", &R::collectorIds, kOmitEmpty),
                                                  F("groupIds", &R::groupIds, kOmitEmpty));
};

// A routing rule: matching telemetry of a collector or group goes through a pipeline to
// destinations.
struct Route {
  ObjectID id;
  std::string tenantId;
  std::string name;
  std::string description;
  int64_t priority = 0;
  bool isFinal = false;
  std::string inputFilter;
  // Zero when none is set, which JSON shows as 24 zeros. On input an empty text also gives the
  // zero id, while other text that is not a valid id is refused.
  ObjectID pipelineId;
  Map pipelineParameterOverrides;
  // Null while unset and [] when set but empty. One malformed id in the list makes decoding of the
  // whole route throw.
  std::optional<std::vector<ObjectID>> destinationIds;
  // Decoding replaces the whole map and does not merge into it. A value that is not text is
  // refused, so {"tier":1} throws while {"tier":"1"} is accepted.
  TextMap tags;
  TextMap destinationSelector;
  // The JSON codec never counts a nested record as empty, so a route without scope is still sent
  // as "scope":{} despite the flag in the table.
  RouteScope scope;
  // Omission depends on presence, not content: a client that sends {} gets "deployedTo":{} back,
  // and one that sends null gets no key.
  std::optional<RouteLegacyDeployedTo> deployedTo;  // JSON only
  // False unless the input says otherwise, so a route sent without this key comes out disabled.
  bool enabled = false;
  std::string createdBy;
  std::string updatedBy;
  Time createdAt;
  Time updatedAt;
  // Empty on a route read from a MongoDB document until code fills it in; the same goes for
  // pipelineProcessorKeys.
  std::string matchFilterKey;                            // JSON only
  std::vector<RouteProcessorKey> pipelineProcessorKeys;  // JSON only
};
template <>
struct Schema<Route> {
  using R = Route;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("tenantId", &R::tenantId), F("name", &R::name),
      F("description", &R::description, kOmitEmpty), F("priority", &R::priority),
      F("isFinal", &R::isFinal), F("inputFilter", &R::inputFilter), F("pipelineId", &R::pipelineId),
      F("pipelineParameterOverrides", &R::pipelineParameterOverrides, kOmitEmpty),
      F("destinationIds", &R::destinationIds), F("tags", &R::tags, kOmitEmpty),
      F("destinationSelector", &R::destinationSelector, kOmitEmpty),
      F("scope", &R::scope, kOmitEmpty), F("deployedTo", &R::deployedTo, kOmitEmpty | kJsonOnly),
      F("enabled", &R::enabled), F("createdBy", &R::createdBy, kOmitEmpty),
      F("updatedBy", &R::updatedBy, kOmitEmpty), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt),
      F("matchFilterKey", &R::matchFilterKey, kOmitEmpty | kJsonOnly),
      F("pipelineProcessorKeys", &R::pipelineProcessorKeys, kOmitEmpty | kJsonOnly));
};

// Coordinates are doubles, and whole numbers in the input are accepted for them too.
struct NodePosition {
  std::string nodeId;
  double x = 0;
  double y = 0;
};
template <>
struct Schema<NodePosition> {
  using R = NodePosition;
  static constexpr auto kFields =
      std::make_tuple(F("nodeId", &R::nodeId), F("x", &R::x), F("y", &R::y));
};

struct Viewport {
  double x = 0;
  double y = 0;
  // The default of 0 is written like any other value, so a viewport that was never set is sent as
  // three zeros.
  double zoom = 0;
};
template <>
struct Schema<Viewport> {
  using R = Viewport;
  static constexpr auto kFields =
      std::make_tuple(F("x", &R::x), F("y", &R::y), F("zoom", &R::zoom));
};

// Both flags are sent even when false, so a client always finds the two keys.
struct CanvasSettings {
  bool showOfflineCollectors = false;
  bool showThroughputOverlay = false;
};
template <>
struct Schema<CanvasSettings> {
  using R = CanvasSettings;
  static constexpr auto kFields =
      std::make_tuple(F("showOfflineCollectors", &R::showOfflineCollectors),
                      F("showThroughputOverlay", &R::showThroughputOverlay));
};

// The saved layout of the routing canvas, one per tenant.
struct RoutingCanvasDoc {
  ObjectID id;
  std::string tenantId;
  // Null until a layout is set, which keeps that case apart from a saved layout with no nodes
  // ([]).
  std::optional<std::vector<NodePosition>> nodePositions;
  Viewport viewport;
  CanvasSettings settings;
  std::string updatedBy;
  Time createdAt;
  Time updatedAt;
  // Starts at 0 and is sent even then.
  int64_t version = 0;
};
template <>
struct Schema<RoutingCanvasDoc> {
  using R = RoutingCanvasDoc;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("tenantId", &R::tenantId),
      F("nodePositions", &R::nodePositions), F("viewport", &R::viewport),
      F("settings", &R::settings), F("updatedBy", &R::updatedBy, kOmitEmpty),
      F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt), F("version", &R::version));
};

// The one git configuration of the server.
struct GitSettingsDoc {
  ObjectID id;
  std::string repoUrl;
  std::string branch;
  // The codec writes this and webhookSecret as they are when set, without masking. A copy with the
  // texts cleared has neither key.
  std::string authToken;
  std::string webhookSecret;
  std::string workingClonePath;
  std::string productionClonePath;
  bool syncEnabled = false;
  // Decoding accepts a whole number written as a float, so 30.0 gives 30, while 30.5 is refused.
  int64_t pollingIntervalSeconds = 0;
  // Optional so that "not synced yet" shows as a missing key and not as the zero time, which
  // createdAt and updatedAt would show when unset.
  std::optional<Time> lastSyncAt;
  std::string publishedSha;
  std::string status;  // "cloning", "ready", "error", "disconnected"
  std::string statusMessage;
  bool autoConfigured = false;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<GitSettingsDoc> {
  using R = GitSettingsDoc;
  // Only the two secrets, lastSyncAt and publishedSha are left out when empty; an empty
  // statusMessage is sent as "".
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("repoUrl", &R::repoUrl), F("branch", &R::branch),
      F("authToken", &R::authToken, kOmitEmpty), F("webhookSecret", &R::webhookSecret, kOmitEmpty),
      F("workingClonePath", &R::workingClonePath),
      F("productionClonePath", &R::productionClonePath), F("syncEnabled", &R::syncEnabled),
      F("pollingIntervalSeconds", &R::pollingIntervalSeconds),
      F("lastSyncAt", &R::lastSyncAt, kOmitEmpty), F("publishedSha", &R::publishedSha, kOmitEmpty),
      F("status", &R::status), F("statusMessage", &R::statusMessage),
      F("autoConfigured", &R::autoConfigured), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt));
};

}  // namespace dovretan::models
