/*
 * Checks the topology helpers by exact results: the validity flag, the error and warning texts in
 * their order, the health thresholds and the contents of the overlay. Node and Edge build the JSON
 * objects the helpers read, and table rows feed them to ValidateTopology and ThroughputHealth. One
 * larger test runs the graph walk over a chain of 100,000 nodes, and the overlay test follows
 * entity ids from nodes to rates and on to edges.
 */
#include "server/internal/api/handlers/pipeline_topology.h"

#include <gtest/gtest.h>

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// Leaves `label` out when it is empty, so messages about such a node fall back to its id, as the
// "p" and "q" rows below expect.
json Node(const std::string& id, const std::string& type, const std::string& label = "") {
  json n = {{"id", id}, {"type", type}};
  if (!label.empty()) n["label"] = label;
  return n;
}
json Edge(const std::string& id, const std::string& source, const std::string& target) {
  return {{"id", id}, {"source", source}, {"target", target}};
}

// Errors and warnings are compared as whole lists, so a change of wording or of the order of
// checks fails here too.
TEST(ValidateTopology, Cases) {
  struct Case {
    const char* name;
    json nodes, edges;
    bool valid;
    Texts errors, warnings;
  };
  // Rows without labels expect the id in the message. In the "unknown ends" row p has the edge
  // from "ghost" as incoming and lacks just an outgoing one, so it gets a warning and not the
  // disconnected error.
  const std::vector<Case> cases = {
      {"empty", json::array(), json::array(), false, {"Topology has no nodes"}, {}},
      {"source to processor to destination",
       {Node("s", "source"), Node("p", "processor"), Node("d", "destination")},
       {Edge("e1", "s", "p"), Edge("e2", "p", "d")},
       true,
       {},
       {}},
      {"two processors in a cycle",
       {Node("A", "processor"), Node("B", "processor")},
       {Edge("ab", "A", "B"), Edge("ba", "B", "A")},
       false,
       {"Topology contains a cycle \xE2\x80\x94 pipelines must be a DAG"},
       {}},
      {"destination to source: both edge errors in order",
       {Node("d", "destination", "Out"), Node("s", "source", "In")},
       {Edge("bad", "d", "s")},
       false,
       {"Edge \"bad\": cannot connect to a source node",
        "Edge \"bad\": cannot connect from a destination node"},
       {"Destination \"Out\" has no incoming connections",
        "Source \"In\" has no outgoing connections"}},
      {"unknown ends; a missing source still counts as the target's incoming edge",
       {Node("p", "processor"), Node("q", "processor")},
       {Edge("e1", "ghost", "p"), Edge("e2", "q", "nowhere")},
       false,
       {"Edge \"e1\" references unknown source \"ghost\"",
        "Edge \"e2\" references unknown target \"nowhere\""},
       {"Processor \"p\" has no outgoing connections",
        "Processor \"q\" has no incoming connections"}},
      {"disconnected processor is an error, duplicates once",
       {Node("p", "processor", "Lone \"one\""), Node("x", "other"), Node("x", "other")},
       json::array(),
       false,
       {"Topology contains duplicate node IDs", "Processor \"Lone \\\"one\\\"\" is disconnected"},
       {}},
      {"non-text values count as empty",
       {json{{"id", 7}, {"type", "processor"}}, json{{"type", "processor"}}},
       json::array(),
       false,
       {"Topology contains duplicate node IDs", "Processor \"\" is disconnected",
        "Processor \"\" is disconnected"},
       {}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    TopologyReport r = ValidateTopology(c.nodes, c.edges);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

// A long chain is walked without recursion; closing it into a ring is found as a cycle.
TEST(ValidateTopology, HundredThousandNodeChain) {
  // Large enough that a walk using one stack frame per node would risk running out of stack.
  constexpr int kNodes = 100000;
  json nodes = json::array(), edges = json::array();
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(Node("n" + std::to_string(i), i == 0            ? "source"
                                                  : i == kNodes - 1 ? "destination"
                                                                    : "processor"));
    // Edge i joins node i-1 to node i, so the first node has no incoming edge and 100,000 nodes
    // get 99,999 edges.
    if (i > 0) {
      edges.push_back(
          Edge("e" + std::to_string(i), "n" + std::to_string(i - 1), "n" + std::to_string(i)));
    }
  }
  TopologyReport r = ValidateTopology(nodes, edges);
  EXPECT_TRUE(r.valid);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty());

  // Both ends become processors first. As source and destination, the closing edge would also
  // raise the two edge-type errors, and the cycle would not be the single error.
  nodes[0]["type"] = "processor";
  nodes[kNodes - 1]["type"] = "processor";
  edges.push_back(Edge("back", "n" + std::to_string(kNodes - 1), "n0"));
  r = ValidateTopology(nodes, edges);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.errors, Texts{"Topology contains a cycle \xE2\x80\x94 pipelines must be a DAG"});
}

// Both limits are exclusive: 10/100 rounds to the same double as 0.1 and stays "warning", and
// 1/100 stays "healthy". With zero records the rate counts as 0, whatever the errors.
TEST(ThroughputHealth, Thresholds) {
  struct Case {
    double records, errors;
    const char* health;
  };
  for (const Case& c : std::vector<Case>{{100, 5, "warning"},
                                         {100, 20, "error"},
                                         {0, 3, "healthy"},
                                         {100, 10, "warning"},  // exactly 0.1
                                         {100, 1, "healthy"},   // exactly 0.01
                                         {100, 0, "healthy"}}) {
    EXPECT_EQ(ThroughputHealth(c.records, c.errors), c.health) << c.records << "/" << c.errors;
  }
}

TEST(ThroughputOverlay, NodesByEntityAndEdgesBySource) {
  const std::string e1(24, 'a'), e2(24, 'b'), e3(24, 'c');
  json topology = {{"nodes",
                    {{{"id", "n1"}, {"entityId", e1}},
                     {{"id", "n2"}, {"entityId", e1}},
                     {{"id", "n3"}, {"entityId", e2}},
                     {{"id", "n4"}, {"entityId", e3}},  // no samples
                     {{"id", "n5"}},                    // no entity
                     {{"entityId", e2}}}},              // no id
                   {"edges",
                    {Edge("a", "n1", "n3"), Edge("b", "n3", "n4"), Edge("c", "n4", "n1"),
                     Edge("d", "n5", "n1"), "not an edge"}}};
  // n1 and n2 share e1, which is listed once; the node without an id adds nothing, and e2 comes
  // from n3.
  EXPECT_EQ(TopologyEntityIDs(topology), (Texts{e1, e2, e3}));
  // e3 gets no row, so n4 must be missing from the overlay although it has an entity.
  json overlay = ThroughputOverlay(topology, {{e1, 100, 5}, {e2, 100, 20}});
  const json warning = {{"recordsPerSec", 100.0}, {"errorsPerSec", 5.0}, {"health", "warning"}};
  EXPECT_EQ(
      overlay["nodes"],
      (json{{"n1", warning},
            {"n2", warning},
            {"n3", {{"recordsPerSec", 100.0}, {"errorsPerSec", 20.0}, {"health", "error"}}}}));
  // An edge takes the health of its source: "a" leaves n1 at 5/100 and is a warning, "b" leaves n3
  // at 20/100 and is an error. "c" and "d" start at nodes without an entry, and the text element
  // is skipped.
  EXPECT_EQ(overlay["edges"], (json{{"a", {{"recordsPerSec", 100.0}, {"health", "warning"}}},
                                    {"b", {{"recordsPerSec", 100.0}, {"health", "error"}}}}));
  // A null topology still yields both keys, each with an empty object.
  EXPECT_EQ(ThroughputOverlay(nullptr, {}),
            (json{{"nodes", json::object()}, {"edges", json::object()}}));
}

}  // namespace
}  // namespace dovretan::api::handlers
