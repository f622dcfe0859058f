/*
 * Builds ids as a component type, a slash and a name holding a short id, from the arguments alone,
 * so equal arguments give equal ids.
 */
#include "server/internal/configgen/keys.h"

#include "server/internal/configgen/text.h"

namespace dovretan::configgen {

std::string RouteMatchFilterKey(const ObjectID& route_id) {
  return "filter/route_" + ShortID(route_id.Hex()) + "_match";
}

std::string PipelineProcessorKey(std::string_view processor_type, int64_t order,
                                 const ObjectID& route_id) {
  // Processors of one route with equal type and order share an id: PutRoutes lists it once and the
  // later settings replace the earlier.
  return std::string(processor_type) + "/route_" + ShortID(route_id.Hex()) + "_pipe_proc_" +
         std::to_string(order);
}

std::string OtelReceiverKey(std::string_view receiver_type, std::string_view source_activation_id) {
  return std::string(receiver_type) + "/input_src_" + ShortID(source_activation_id);
}

std::string OtelExporterKey(std::string_view exporter_type, std::string_view dest_activation_id) {
  // Grafana Cloud and Loki are reached over OTLP/HTTP.
  if (exporter_type == "grafanacloud" || exporter_type == "loki") exporter_type = "otlphttp";
  // PutExporters cuts the id at the slash to pick the component whose settings it checks, so loki
  // is checked as otlphttp.
  return std::string(exporter_type) + "/output_dst_" + ShortID(dest_activation_id);
}

std::string RouteSkipFilterKey(std::string_view r8) {
  return "filter/route_" + std::string(r8) + "_skip";
}
std::string RouteInConnectorKey(std::string_view r8) {
  return "forward/route_" + std::string(r8) + "_in";
}
// Carries matched data from a route's match pipeline to the one with its processors and exporters.
std::string RouteMatchOutConnectorKey(std::string_view r8) {
  return "forward/route_" + std::string(r8) + "_match_out";
}
std::string SourceResourceKey(std::string_view s8) {
  return "resource/source_" + std::string(s8) + "_meta";
}

}  // namespace dovretan::configgen
