// Building blocks of the Grafana Alloy form (forms.h GenerateAlloy). Internal to package
// configgen; exposed for tests. Every text a user typed is written in quoted form; names
// written as Alloy attribute or block names must be Alloy identifiers. Only components Alloy
// has are written, with their own arguments and blocks (alloy_validator.h holds the table);
// a source or destination Alloy has no component for is left out with a logged reason.
// Pure; thread-safe.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/configgen/inputs.h"
#include "server/internal/configgen/validator.h"

namespace dovretan::configgen {

// Targets of an output block by signal: "logs", "metrics", "traces" (others are not kept).
struct SignalTargets {
  std::array<std::vector<std::string>, 3> lists;
  // The list of a signal; nullptr for another signal.
  std::vector<std::string>* Get(std::string_view signal);
  const std::vector<std::string>* Get(std::string_view signal) const;
  bool empty() const;
};

// "" when Alloy can take a source of this receiver type, else why it cannot.
std::string AlloySourceUnsupported(const std::string& type);
// The addresses the source's listeners bind (for the port-collision check).
std::vector<ReceiverBind> AlloySourceBinds(const std::string& type, const std::string& label,
                                           const Value& overrides);
// Attribute and block lines of the source's otelcol receiver block (without the output block).
std::vector<std::string> AlloyReceiverBody(const std::string& type, const std::string& label,
                                           const Value& overrides);
// Every component of a source: the otelcol receiver labelled `label` whose output block is
// `output`, preceded by the Prometheus or Loki components that feed it where Alloy reads the
// source that way (scrape, host metrics, journal, Windows events, raw UDP lines).
std::string AlloySourceComponents(const std::string& type, const std::string& label,
                                  const Value& overrides, const std::string& output);

// The settings among `overrides` that the Alloy form of a source ("source") or destination
// ("destination") of this type does not write (Alloy has no counterpart), in key order; nested
// ones as "tls.insecure".
std::vector<std::string> AlloyUnwrittenSettings(const char* what, const std::string& type,
                                                const Value& overrides);

// "" when Alloy can send to a destination of this exporter type with these settings, else why
// it cannot (no component, or a required setting missing).
std::string AlloyExporterUnsupported(const std::string& type, const Value& overrides);
// The whole exporter text of a destination activation (with its authenticator and, for Loki
// and Prometheus remote write, the otelcol bridge in front of it).
std::string AlloyExporterGenerator(const std::string& type, const std::string& label,
                                   const Value& overrides);
// The reference routes send to for an exporter (always an otelcol consumer's input).
std::string AlloyExporterRef(const std::string& type, const std::string& label);
// The signals an exporter's reference accepts.
std::vector<std::string> AlloyExporterSignals(const std::string& type);

// An output block ("\n<I>output {...}"), empty without targets.
std::string AlloyOutputBlock(const std::vector<std::string>& signals,
                             const std::vector<std::string>& targets, std::string indent);
// An output block with each signal's own targets ("\n  output {...}"); signals without targets
// are left out, and with none at all the block is "\n  output {}" (Alloy requires it).
std::string AlloySignalOutputBlock(const SignalTargets& targets);
// Attribute and block lines of a processor configuration: maps become blocks, lists of maps
// repeated blocks. Throws InvalidArgument for a key that is not an Alloy identifier where it
// would be an attribute or block name.
std::vector<std::string> FormatAlloyConfigLines(const Value& config, std::string indent);
// One value as an Alloy expression: numbers, booleans, null, quoted texts, [lists], {objects}.
std::string FormatAlloyValue(const Value& v);
// "[" + quoted conditions joined by ", " + "]".
std::string QuoteOttlList(const std::vector<std::string>& conditions);

// The Alloy form of a processor's configuration (OpenTelemetry Collector shape in): `actions`
// become `action` blocks, `policies` `policy` blocks, memory limits in MiB size texts, detector
// names Alloy's, line lists real lists. Settings the component does not take are left out and
// named in `dropped`. Returns false when Alloy has no such processor.
bool AlloyProcessorConfig(const std::string& type, const Value& config, Value& out,
                          std::vector<std::string>& dropped);

// Files of a route's pipeline stages and the entry of each signal; no files for a pipeline
// without processors. `dests` are the route's exporter references by signal; `templates`
// restrict processors to their templates' signals. The Alloy text of a resolved list's
// processors is kept while the list lives (a batch's collectors share lists).
std::pair<SignalTargets, std::map<std::string, std::string>> RenderPipelineProcessors(
    const models::Pipeline& pipeline,
    const std::shared_ptr<const std::vector<ResolvedProcessor>>& resolved,
    const std::vector<std::string>& signals, const SignalTargets& dests, const std::string& r8,
    const SharedMap<models::ProcessorTemplate>& templates);

// The body of a route's match (or skip) filter: error mode "ignore" and, per signal, the one
// list the route filter plan gives (route_filter.h: the same rule as the OpenTelemetry form and
// the dry run).
std::string AlloyRouteFilterBody(const std::string& condition, bool match);

}  // namespace dovretan::configgen
