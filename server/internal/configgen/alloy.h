// Building blocks of the Grafana Alloy form (forms.h GenerateAlloy). Internal to package
// configgen; exposed for tests. Every text a user typed is written in quoted form; names
// written as Alloy attribute or block names must be Alloy identifiers. Pure; thread-safe.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/configgen/inputs.h"

namespace dovretan::configgen {

// Attribute lines of a receiver block (without the output block).
std::vector<std::string> AlloyReceiverBody(const std::string& type, const std::string& label,
                                           const Value& overrides);
// The whole exporter text of a destination activation.
std::string AlloyExporterGenerator(const std::string& type, const std::string& label,
                                   const Value& overrides);
// The reference routes send to for an exporter.
std::string AlloyExporterRef(const std::string& type, const std::string& label);
// An output block ("\n<I>output {...}"), empty without targets.
std::string AlloyOutputBlock(const std::vector<std::string>& signals,
                             const std::vector<std::string>& targets, std::string indent);
// Attribute and block lines of a processor configuration. Throws InvalidArgument for a key
// that is not an Alloy identifier where it would be an attribute or block name.
std::vector<std::string> FormatAlloyConfigLines(const Value& config, std::string indent);
// One value as an Alloy expression: numbers, booleans, null, quoted texts, [lists], {objects}.
std::string FormatAlloyValue(const Value& v);
// "[" + quoted conditions joined by ", " + "]".
std::string QuoteOttlList(const std::vector<std::string>& conditions);

// Files of a route's pipeline stages and the reference of its first stage; empty entry and no
// files for a pipeline without processors.
std::pair<std::string, std::map<std::string, std::string>> RenderPipelineProcessors(
    const models::Pipeline& pipeline, const std::vector<ResolvedProcessor>& resolved,
    const std::vector<std::string>& signals, const std::vector<std::string>& exporter_refs,
    const std::string& r8);

}  // namespace dovretan::configgen
