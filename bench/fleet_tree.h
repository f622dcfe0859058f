// The benchmark fleet's GitOps tree (shared by the generation and publish benchmarks): per
// collector 5 sources, 3 destinations and 10 routes whose pipelines have 3 steps each; 10
// pipelines; collectors in groups of 100; files in the tree's own format.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/internal/configgen/text.h"
#include "server/internal/gitops/yaml_emit.h"
#include "server/internal/gitops/yaml_value.h"
#include "server/internal/models/catalog.h"

namespace dovretan::bench {

using configgen::Value;
namespace fs = std::filesystem;

// Builds a repeatable configuration tree as YAML files: shared pipelines and collector groups
// first, then the sources, destinations and routes of each collector. No table of ids is kept:
// files refer to each other because FleetId and FleetCollectorID return the same text for the same
// arguments, so a route can name its pipeline and destination without a lookup. WriteFleetTree
// takes its size from the caller and finishes each collector with WriteFleetRoutes, which can also
// be called alone to rewrite one collector's routes. Every file goes through WriteFleetFile.
inline constexpr int kFleetCollectors = 1000;
inline constexpr int kFleetGroupSize = 100;

// The kind letter keeps ids of different object types apart even when a and b are equal. With a
// below 16^7 the result has 24 characters: FleetId('e', 2, 3) gives "e", "0000002", "00000003" and
// "00000041", the last being 2 * 31 + 3 = 65 in hex.
inline std::string FleetId(char kind, int a, int b = 0) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%c%07x%08x%08x", kind, a, b, a * 31 + b);
  return buf;
}

// Serves as directory name, group member and route scope id, so these three agree only while they
// all use this function.
inline std::string FleetCollectorID(int i) { return "edge-" + std::to_string(i); }

// The three processor templates the pipelines use.
inline std::vector<models::ProcessorTemplate> FleetTemplates() {
  // Slugs and types are paired by index, and each slug must equal a templateSlug in the pipelines
  // that WriteFleetTree writes.
  const char* slugs[] = {"tx", "flt", "batch"};
  const char* types[] = {"transform", "filter", "batch"};
  std::vector<models::ProcessorTemplate> out;
  for (int i = 0; i < 3; ++i) {
    models::ProcessorTemplate t;
    t.slug = slugs[i];
    t.processorType = types[i];
    // The batch processor has no error mode.
    t.defaultConfig = i < 2 ? Value({{"error_mode", "ignore"}}) : Value::object();
    out.push_back(t);
  }
  return out;
}

// A file in the tree's format (as the tree services write it); a non-zero pass is written into
// it as a comment, so each pass has texts of its own.
inline void WriteFleetFile(const fs::path& root, const std::string& rel, const Value& v, int pass) {
  fs::path path = root / rel;
  fs::create_directories(path.parent_path());
  // Opening truncates an existing file, so a later pass replaces its text. The pass line is a YAML
  // comment: the bytes change while the data stays the same.
  std::ofstream out(path);
  if (pass != 0) out << "# pass " << pass << "\n";
  out << gitops::EncodeYAML(gitops::FromJSON(v));
}

// The route files of collector i.
inline void WriteFleetRoutes(const fs::path& root, int i, int pass) {
  const std::string c = "collectors/" + FleetCollectorID(i);
  for (int r = 0; r < 10; ++r) {
    // Route r uses pipeline r and destination r % 3 of its own collector. Priorities run 10, 20 up
    // to 90; route 9 stands apart with 1000000, the filter "true" and a selector for role
    // "default-egress", the tag of destination 0, which 9 % 3 also picks. The role "none" of the
    // other routes matches no destination tag written here.
    WriteFleetFile(root, c + "/routes/" + FleetId('e', i, r) + ".yaml",
                   {{"routeId", FleetId('e', i, r)},
                    {"name", "route " + std::to_string(r)},
                    {"priority", r == 9 ? 1000000 : 10 * (r + 1)},
                    {"isFinal", r % 3 == 0},
                    {"enabled", true},
                    {"inputFilter",
                     r == 9 ? "true" : "attributes[\"kind\"] == \"k" + std::to_string(r) + "\""},
                    {"pipelineId", FleetId('f', r)},
                    {"pipelineParameterOverrides", {{"team", "team-" + std::to_string(r)}}},
                    {"destinationIds", Value::array({FleetId('d', i, r % 3)})},
                    {"destinationSelector", {{"role", r == 9 ? "default-egress" : "none"}}},
                    {"scope", {{"kind", "collector"}, {"id", FleetCollectorID(i)}}}},
                   pass);
  }
}

// Writes the whole tree of size collectors below root.
inline void WriteFleetTree(const fs::path& root, int size, int pass) {
  // Ten pipelines, one for each route number; b stays 0 in their ids, as in the routes'
  // pipelineId. For size 1000 the tree has 10 pipelines, 10 groups and 1000 * 18 collector files,
  // 18,020 in all. Files left from a larger earlier tree are not removed.
  for (int p = 0; p < 10; ++p) {
    Value procs = Value::array(
        {{{"templateSlug", "tx"},
          {"order", 1},
          {"enabled", true},
          {"condition", "resource.attributes[\"env\"] == \"prod\""},
          {"config",
           {{"log_statements",
             Value::array(
                 {{{"context", "log"},
                   {"statements", Value::array({"set(attributes[\"team\"], \"{{team}}\")"})}}})}}}},
         {{"templateSlug", "flt"},
          {"order", 2},
          {"enabled", true},
          {"config", {{"logs", {{"log_record", Value::array({"severity_number < 5"})}}}}}},
         {{"templateSlug", "batch"},
          {"order", 3},
          {"enabled", true},
          {"config", {{"timeout", "5s"}, {"send_batch_size", 8192}}}}});
    WriteFleetFile(root, "pipelines/" + FleetId('f', p) + ".yaml",
                   {{"pipelineId", FleetId('f', p)},
                    {"name", "pipeline " + std::to_string(p)},
                    {"parameterSchema",
                     Value::array({{{"name", "team"}, {"type", "string"}, {"default", "core"}}})},
                    {"processors", procs}},
                   pass);
  }
  // Integer division writes full groups only: size 1000 gives 10 groups, while 250 gives 2 and
  // leaves edge-200 to edge-249 in no group.
  for (int g = 0; g < size / kFleetGroupSize; ++g) {
    Value members = Value::array();
    // Group 3, for example, holds edge-300 to edge-399.
    for (int i = g * kFleetGroupSize; i < (g + 1) * kFleetGroupSize; ++i) {
      members.push_back(FleetCollectorID(i));
    }
    WriteFleetFile(root, "groups/" + FleetId('9', g) + ".yaml",
                   {{"groupId", FleetId('9', g)},
                    {"name", "group " + std::to_string(g)},
                    {"collectorIds", members}},
                   pass);
  }
  // The loops below index these arrays with fixed bounds of 5 and 3, so array and bound must
  // change together.
  const char* receivers[] = {"otlp", "filelog", "hostmetrics", "syslog", "prometheus"};
  const char* exporters[] = {"otlp", "otlphttp", "loki"};
  for (int i = 0; i < size; ++i) {
    const std::string c = "collectors/" + FleetCollectorID(i);
    for (int s = 0; s < 5; ++s) {
      // Only source 1, the filelog receiver, gets an override, the path it includes; the others
      // get an empty object.
      WriteFleetFile(
          root, c + "/sources/" + FleetId('c', i, s) + ".yaml",
          {{"sourceActivationId", FleetId('c', i, s)},
           {"sourceName", std::string("source ") + receivers[s]},
           {"sourceReceiverType", receivers[s]},
           {"signalTypes", Value::array({"logs", "metrics", "traces"})},
           {"configOverrides",
            s == 1 ? Value({{"include", Value::array({"/var/log/app.log"})}}) : Value::object()},
           {"filters", Value::array()},
           {"processors", Value::array()}},
          pass);
    }
    for (int d = 0; d < 3; ++d) {
      WriteFleetFile(root, c + "/destinations/" + FleetId('d', i, d) + ".yaml",
                     {{"destinationActivationId", FleetId('d', i, d)},
                      {"destinationName", std::string("dest ") + exporters[d]},
                      {"destinationExporterType", exporters[d]},
                      {"signalTypes", Value::array({"logs", "metrics", "traces"})},
                      {"tags", {{"role", d == 0 ? "default-egress" : "archive"}}},
                      {"configOverrides", {{"endpoint", "https://backend.example:4317"}}}},
                     pass);
    }
    WriteFleetRoutes(root, i, pass);
  }
}

}  // namespace dovretan::bench
