// The processor templates' form settings turned into the settings of the real component.
//
// The web forms of the catalog's processor templates carry settings that no collector component
// has (a minimum severity, probe paths, attribute lists one per line, detector switches); a
// processing step stores them in its configuration. Before a processor is written they become
// the component's own settings (filter conditions, transformation statements, detector lists),
// processors of a type the contrib distribution does not carry are rewritten where an
// equivalent exists, and a processor the collector would still refuse is left out. Every change
// that loses something is logged.
//
// Pure functions over their arguments (apart from logging); thread-safe.
#pragma once

#include <string>

#include "server/internal/configgen/inputs.h"

namespace dovretan::configgen {

// Makes p (type, templateSlug and order set) with its merged configuration `config` fit the
// collector: translates the form settings of template t (nullptr: none), may change p.type,
// and sets p.signals to the signals it applies to (the template's signalTypes that the component
// implements). Settings the component does not have stay (the output forms drop them). Returns
// false, having logged the reason, when the processor must be left out (a type the distribution
// lacks, a value outside its set, a form setting that cannot be expressed).
bool PrepareProcessor(ResolvedProcessor& p, const models::ProcessorTemplate* t, Value& config);

// Sets p.otelConfig to p.config without the settings its component does not have (each logged),
// or null when it has none of those. Throws InvalidArgument for such a setting whose name
// cannot be written safely.
void FitOtelSettings(ResolvedProcessor& p);

// The text of s as a transformation-language string literal (quoted, \ and " escaped).
std::string OttlString(std::string_view s);

}  // namespace dovretan::configgen
