/*
 * Checks a pipeline graph given as JSON lists of nodes and edges, and joins throughput figures to
 * such a graph for display. Validation gathers its findings instead of stopping at the first: it
 * indexes the nodes, checks and records the edges, searches for a cycle, and then judges each node
 * by the recorded edges. Errors make the graph invalid, warnings do not. Missing or mistyped
 * fields are read as empty text or an empty list.
 */
#include "server/internal/api/handlers/pipeline_topology.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/gofmt.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;

// The text under key of an object element; "" when absent, not a text or not an object.
const std::string& TextAt(const json& element, const char* key) {
  // Static, because the function returns a reference that must outlive the call; otherwise the
  // reference points into element and lasts as long as that does.
  static const std::string kEmpty;
  if (!element.is_object()) return kEmpty;
  auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

const json& ListOrEmpty(const json& v) {
  static const json kEmpty = json::array();
  return v.is_array() ? v : kEmpty;
}

// Dense numbers for the ids of a graph, so the walk works on integers.
class IdNumbers {
 public:
  // The size is taken before the insertion, so ids a, b, a get 0, 1, 0. successors_ grows with
  // each new id, which keeps every number a valid index into it.
  size_t Of(const std::string& id) {
    auto [it, added] = numbers_.try_emplace(id, numbers_.size());
    if (added) successors_.emplace_back();
    return it->second;
  }
  std::vector<std::vector<size_t>>& successors() { return successors_; }

 private:
  std::unordered_map<std::string, size_t> numbers_;
  std::vector<std::vector<size_t>> successors_;
};

// True when a walk from any of roots (in order) meets an id on its own current path.
bool HasCycle(const std::vector<size_t>& roots, const std::vector<std::vector<size_t>>& succ) {
  enum : unsigned char { kNew, kOnPath, kDone };
  std::vector<unsigned char> state(succ.size(), kNew);
  // An explicit stack keeps a long chain of nodes from exhausting the call stack.
  std::vector<std::pair<size_t, size_t>> stack;  // (id, next successor to follow)
  for (size_t root : roots) {
    if (state[root] != kNew) continue;
    state[root] = kOnPath;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      // These names refer into the stack, so they must not be used after emplace_back below, which
      // may move its entries.
      auto& [v, next] = stack.back();
      if (next < succ[v].size()) {
        size_t w = succ[v][next++];
        // An edge from an id to itself ends here too. An id already done is not a cycle: with a to
        // b, a to c, b to d and c to d, the second visit to d is skipped.
        if (state[w] == kOnPath) return true;
        if (state[w] == kNew) {
          state[w] = kOnPath;
          stack.emplace_back(w, 0);
        }
        continue;
      }
      state[v] = kDone;
      stack.pop_back();
    }
  }
  return false;
}

}  // namespace

TopologyReport ValidateTopology(const json& nodes_in, const json& edges_in) {
  const json& nodes = ListOrEmpty(nodes_in);
  const json& edges = ListOrEmpty(edges_in);
  TopologyReport report;
  if (nodes.empty()) {
    report.errors.push_back("Topology has no nodes");
    return report;
  }

  // The index: a later node with the same id replaces an earlier one.
  std::unordered_map<std::string, const json*> index;
  index.reserve(nodes.size());
  // Nodes without an id share the empty key, so two of them count as duplicates. The pointers stay
  // valid because the list is not changed.
  for (const json& node : nodes) index[TextAt(node, "id")] = &node;
  if (index.size() < nodes.size()) report.errors.push_back("Topology contains duplicate node IDs");

  IdNumbers numbers;
  std::unordered_set<std::string> has_incoming, has_outgoing;
  for (const json& edge : edges) {
    const std::string& id = TextAt(edge, "id");
    const std::string& source = TextAt(edge, "source");
    const std::string& target = TextAt(edge, "target");
    auto from = index.find(source);
    auto to = index.find(target);
    if (from == index.end()) {
      report.errors.push_back("Edge " + GoQuote(id) + " references unknown source " +
                              GoQuote(source));
    }
    if (to == index.end()) {
      report.errors.push_back("Edge " + GoQuote(id) + " references unknown target " +
                              GoQuote(target));
    }
    if (to != index.end() && TextAt(*to->second, "type") == "source") {
      report.errors.push_back("Edge " + GoQuote(id) + ": cannot connect to a source node");
    }
    if (from != index.end() && TextAt(*from->second, "type") == "destination") {
      report.errors.push_back("Edge " + GoQuote(id) + ": cannot connect from a destination node");
    }
    // Recorded even when the edge was faulted above, so a processor whose one edge leads to an
    // unknown id is not also called disconnected.
    has_incoming.insert(target);
    has_outgoing.insert(source);
    // Both numbers are fetched before successors() is indexed, since a new id may make that vector
    // grow and move.
    const size_t s = numbers.Of(source);
    const size_t t = numbers.Of(target);
    numbers.successors()[s].push_back(t);
  }

  std::vector<size_t> roots;
  roots.reserve(nodes.size());
  // This also numbers the nodes without edges, so it has to run before the successor lists are
  // handed to HasCycle, which indexes its state by these numbers.
  for (const json& node : nodes) roots.push_back(numbers.Of(TextAt(node, "id")));
  if (HasCycle(roots, numbers.successors())) {
    report.errors.push_back("Topology contains a cycle \xE2\x80\x94 pipelines must be a DAG");
  }

  for (const json& node : nodes) {
    const std::string& id = TextAt(node, "id");
    const std::string& label = TextAt(node, "label");
    const std::string name = GoQuote(label.empty() ? id : label);
    const std::string& type = TextAt(node, "type");
    const bool in = has_incoming.contains(id);
    const bool out = has_outgoing.contains(id);
    // A processor with no edges is an error, but one with a single side open is just a warning, so
    // a source leading to a processor without output still passes.
    if (type == "processor") {
      if (!in && !out) {
        report.errors.push_back("Processor " + name + " is disconnected");
      } else if (!in) {
        report.warnings.push_back("Processor " + name + " has no incoming connections");
      } else if (!out) {
        report.warnings.push_back("Processor " + name + " has no outgoing connections");
      }
    } else if (type == "destination" && !in) {
      report.warnings.push_back("Destination " + name + " has no incoming connections");
    } else if (type == "source" && !out) {
      report.warnings.push_back("Source " + name + " has no outgoing connections");
    }
  }
  report.valid = report.errors.empty();
  return report;
}

// Both limits are exclusive: 5 errors to 100 records is 0.05 and a warning, and exactly 0.1 is a
// warning too. Without records the ratio counts as 0, which avoids dividing by zero and yields
// "healthy" whatever the errors.
std::string ThroughputHealth(double records_per_sec, double errors_per_sec) {
  const double rate = records_per_sec > 0 ? errors_per_sec / records_per_sec : 0;
  if (rate > 0.1) return "error";
  if (rate > 0.01) return "warning";
  return "healthy";
}

std::vector<std::string> TopologyEntityIDs(const json& topology) {
  std::vector<std::string> out;
  if (!topology.is_object()) return out;
  auto nodes = topology.find("nodes");
  if (nodes == topology.end()) return out;
  std::unordered_set<std::string> seen;
  for (const json& node : ListOrEmpty(*nodes)) {
    const std::string& entity = TextAt(node, "entityId");
    // Nodes lacking an id are left out here as in ThroughputOverlay, which could not give them an
    // entry.
    if (entity.empty() || TextAt(node, "id").empty()) continue;
    if (seen.insert(entity).second) out.push_back(entity);
  }
  return out;
}

// Nodes must be handled before edges, because an edge copies the figures of its source node's
// entry. An edge whose source has no entry gets none either. Both keys are present in the result
// even when they stay empty.
json ThroughputOverlay(const json& topology,
                       const std::vector<store::EntityThroughputSummary>& rows) {
  json out = {{"nodes", json::object()}, {"edges", json::object()}};
  if (!topology.is_object()) return out;
  std::unordered_map<std::string, const store::EntityThroughputSummary*> by_entity;
  // When an entity has several rows, the last one wins.
  for (const auto& row : rows) by_entity[row.entityId] = &row;

  json& node_entries = out["nodes"];
  auto nodes = topology.find("nodes");
  if (nodes != topology.end()) {
    for (const json& node : ListOrEmpty(*nodes)) {
      const std::string& id = TextAt(node, "id");
      const std::string& entity = TextAt(node, "entityId");
      if (id.empty() || entity.empty()) continue;
      auto it = by_entity.find(entity);
      if (it == by_entity.end()) continue;
      const auto& row = *it->second;
      node_entries[id] = {{"recordsPerSec", row.recordsPerSec},
                          {"errorsPerSec", row.errorsPerSec},
                          {"health", ThroughputHealth(row.recordsPerSec, row.errorsPerSec)}};
    }
  }
  auto edges = topology.find("edges");
  if (edges != topology.end()) {
    for (const json& edge : ListOrEmpty(*edges)) {
      if (!edge.is_object()) continue;
      auto source = node_entries.find(TextAt(edge, "source"));
      if (source == node_entries.end()) continue;
      out["edges"][TextAt(edge, "id")] = {{"recordsPerSec", (*source)["recordsPerSec"]},
                                          {"health", (*source)["health"]}};
    }
  }
  return out;
}

}  // namespace dovretan::api::handlers
