// Transformation-language checks of an OpenTelemetry Collector configuration. The collector
// parses every condition of a filter processor and every statement and condition of a transform
// processor when it loads the configuration, each in its context, and refuses the configuration
// when one does not parse; these checks parse them with the engine the dry run uses, in the same
// contexts:
//  - filter: logs.log_record (log), logs.resource, metrics.metric, metrics.datapoint,
//    metrics.resource, traces.span, traces.spanevent, traces.resource, and the context-inferred
//    log_conditions / metric_conditions / trace_conditions (texts, or groups with an optional
//    context and their conditions), whose context must be one of the signal's;
//  - transform: log_statements / metric_statements / trace_statements, as the dry run's
//    transform step reads them.
// Profile lists are not checked (the engine has no profile context). Route filters are filter
// processors and are checked as such.
//
// Pure function; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "server/internal/configgen/text.h"

namespace dovretan::configgen {

// Appends one problem per statement or condition of processor `id` (a "filter" or "transform"
// processor; other types are left alone) that does not parse, naming the processor, the signal
// and the list entry: "processor filter/x: logs: log_record[0]: unable to parse OTTL condition
// \"...\": <why>".
void CheckProcessorOttl(const std::string& id, const Value& config,
                        std::vector<std::string>& problems);

}  // namespace dovretan::configgen
