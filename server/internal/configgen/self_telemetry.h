// Self-telemetry injection: adds to a generated OpenTelemetry Collector configuration the
// components through which the collector reports its own host and process metrics and its
// internal metrics to the server's OTLP intake ("/v1/metrics").
//
// The collector authenticates to the intake with its OTLP token, which it finds in the
// environment variable DOVRETAN_OTLP_TOKEN: the exporter and the telemetry reader send
// "Authorization: Bearer ${env:DOVRETAN_OTLP_TOKEN}"; the token itself is never written.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/internal/configgen/text.h"

namespace dovretan::configgen {

// Options of the injection. Passed by value.
struct SelfTelemetryOpts {
  std::string ServerURL;          // base URL of the server's OTLP intake; empty: no injection
  std::string CollectorID;        // the collector's collectorId; empty: no injection
  std::string Environment;        // empty stands for "production"
  std::string Interval;           // "30s" form; empty stands for "30s"
  bool HostMetrics = false;       // add the host-metrics receiver and its pipeline
  bool ServiceTelemetry = false;  // add a periodic reader of the collector's own metrics

  // True when ServerURL and CollectorID are set and at least one of the two switches is on.
  bool shouldInject() const;
};

// The header value the injected exporter and reader send.
inline constexpr const char* kSelfTelemetryAuthorization = "Bearer ${env:DOVRETAN_OTLP_TOKEN}";

// Merges the self-telemetry components into a YAML configuration text. Without shouldInject()
// the text comes back unchanged. Otherwise the text is parsed (InvalidArgument
// "parse base config: ..." when it is no valid YAML), the components are merged (replacing
// non-mapping values under "receivers", "processors", "exporters", "service", "pipelines"),
// and the document is written again with four-space indentation and sorted keys, preceded by
// the generated header when the input began with it. Comments of the input are lost.
std::string InjectSelfTelemetry(std::string_view yaml, const SelfTelemetryOpts& opts);

// The id of the injected resource processor, the one component that names the collector.
inline constexpr const char* kSelfTelemetryResourceProcessor = "resource/self";

// The settings of that processor for opts (the collector id and the environment it marks
// everything with). Used by the injection, and by the generator, which writes the other
// injected components once per set of options.
Value SelfTelemetryResourceConfig(const SelfTelemetryOpts& opts);

// The same merge on a document already in memory (doc must be a map or null). Used by the
// generator, which then writes the document itself.
void InjectSelfTelemetryDoc(Value& doc, const SelfTelemetryOpts& opts);

// The mapping stored under key in map, created (replacing any non-mapping value) when needed.
Value& MapKey(Value& map, const std::string& key);

// Milliseconds of an interval text: "500ms" -> 500, "30s" -> 30000, "2m" -> 120000; anything
// else (including "1h") -> 30000.
int64_t ToMillis(std::string_view interval);

}  // namespace dovretan::configgen
