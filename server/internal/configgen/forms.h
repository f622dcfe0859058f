// The two output forms of a collector's configuration, built from inputs already read.
// Internal to package configgen (GenerateBroadcastConfig reads the inputs and calls these);
// exposed for tests and the benchmark. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/internal/configgen/inputs.h"
#include "server/internal/configgen/self_telemetry.h"

namespace dovretan::configgen {

// The result of one generation.
struct GenerateResult {
  std::map<std::string, std::string> Files;  // file name -> text
  std::string Config;                        // the OpenTelemetry form's text; empty for Alloy
  std::string Format;                        // "otel-yaml" or "alloy"
  int64_t ActivationCount = 0;               // source activations read
  int64_t DestCount = 0;                     // destination activations read (own + groups')
  int64_t RouteCount = 0;                    // routes listed, disabled ones included
};

// Default addresses of hosted services (settings of this build).
inline constexpr const char* kDefaultGrafanaCloudOTLP =
    "https://otlp-gateway-prod-us-central-0.grafana.net/otlp";
inline constexpr const char* kDefaultDatadogSite = "datadoghq.com";

// The OpenTelemetry Collector form: one "config.yaml". Components follow the component table
// (reference.h): catalog settings become the components' own, settings a component does not
// have are left out (logged), a processor goes only into pipelines of signals it implements, and
// basic authentication becomes a basicauth extension the service starts. A source or
// destination activation whose id, type or configuration keys cannot be written safely, or that
// the collector would refuse (a required setting missing, a value outside its set, a port
// already taken), is left out with a logged warning and the rest is generated; other user-given
// names that cannot be written safely (processor types and settings) make it throw InvalidArgument.
GenerateResult GenerateOtel(const Inputs& in, const SelfTelemetryOpts& opts);

// The Grafana Alloy form: "base.alloy" and the files of every activation and chain route.
// Leaves activations out and throws InvalidArgument as GenerateOtel does.
GenerateResult GenerateAlloy(const Inputs& in);

// Configuration of a receiver / exporter of the OpenTelemetry form from its overrides.
// Checks an activation before it becomes a component. Returns false for an activation that
// names nothing (a file with empty id or type), and for one whose id or type cannot be written
// safely, which it logs (SkipActivation). `what` is "source" or "destination".
bool UsableActivation(const std::string& id, const std::string& type, const char* what);
// Logs that the activation `id` (`what`: "source", "destination") is left out of a generated
// configuration, with the reason.
void SkipActivation(const char* what, const std::string& id, const std::string& reason);
// Catalog settings become the component's own keys and nesting; settings the component does
// not have are left for the caller to drop (DropUnknownKeys). `name` is the receiver id's name,
// the default Prometheus job name.
Value OtelReceiverConfig(const std::string& type, const Value& overrides,
                         const std::string& name = "");
Value OtelExporterConfig(const std::string& type, const Value& overrides);
// The basicauth extension configuration of a destination with basic authentication (username
// and a password or the variable holding it; Grafana Cloud: instance id and token), or null.
Value OtelExporterAuth(const std::string& type, const Value& overrides);

// The ids among exporter_ids whose type accepts the signal (types without a row accept all).
std::vector<std::string> IfaceFromKeys(const std::vector<std::string>& exporter_ids,
                                       const std::string& signal);

}  // namespace dovretan::configgen
