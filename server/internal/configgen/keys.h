// Component ids of the generated OpenTelemetry Collector configuration. The REST API takes the
// ids it shows on routes and in the topology view from here, so they are the ids of the file.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/objectid.h"

namespace dovretan::configgen {

// "filter/route_<r8>_match": the match filter of a route.
std::string RouteMatchFilterKey(const ObjectID& route_id);
// "<type>/route_<r8>_pipe_proc_<order>": one processor of a route's pipeline.
std::string PipelineProcessorKey(std::string_view processor_type, int64_t order,
                                 const ObjectID& route_id);
// "<type>/input_src_<s8>": the receiver of a source activation.
std::string OtelReceiverKey(std::string_view receiver_type, std::string_view source_activation_id);
// "<type>/output_dst_<d8>": the exporter of a destination activation. "grafanacloud" and "loki"
// destinations are written as "otlphttp" exporters.
std::string OtelExporterKey(std::string_view exporter_type, std::string_view dest_activation_id);

// Ids of the other generated components, by route short id r8 or source short id s8.
std::string RouteSkipFilterKey(std::string_view r8);
std::string RouteInConnectorKey(std::string_view r8);
std::string RouteMatchOutConnectorKey(std::string_view r8);
std::string SourceResourceKey(std::string_view s8);

}  // namespace dovretan::configgen
