/*
 * Checks the routing canvas at two levels: one test calls BuildTopology directly with a fixed
 * time, the other sends requests through the routes that TopologyHandler registers. The fixture's
 * helpers seed the same store and working tree that the handler refers to, so what a request
 * writes can be read back from the tree, and what a helper writes is visible to a request.
 * Expected edges are looked up by the ids the helpers return, since these are the activation ids
 * the topology reports. Throughput rows are dated relative to one captured instant, which keeps
 * the freshness checks independent of how long the test runs.
 */
#include "server/internal/api/handlers/canvas.h"

#include <gtest/gtest.h>

#include "server/internal/api/handlers/routing_test_env.h"
#include "server/internal/api/handlers/topology.h"

namespace dovretan::api::handlers {
namespace {

using gitops::Value;
using nlohmann::json;
using testing::Answer;
using testing::RoutingEnv;

// Members are built in declaration order: env_ must come before handler_, which takes references
// into it, and router_ exists by the time the constructor body registers the routes on it.
class CanvasTest : public ::testing::Test {
 protected:
  CanvasTest() { handler_.Routes(*router_); }

  // Seeds a catalog entry in the store and returns its id as hex text. The id is read from d after
  // Create, so that it is the stored one.
  std::string AddDestination(const std::string& name, const std::string& type,
                             bool is_template = false, const std::string& forwarding = "") {
    models::Destination d;
    d.name = name;
    d.exporterType = type;
    d.isTemplate = is_template;
    d.forwardingTarget = forwarding;
    d.signalTypes = std::vector<std::string>{"logs"};
    env_.store().Destinations().Create(ctx_, d);
    return d.id.Hex();
  }
  // Writes a destination activation file straight into the collector's directory, without the
  // route's checks, so a test can also use a collector that has no record, such as "orphan". An
  // empty endpoint leaves configOverrides out altogether rather than storing an empty text.
  std::string AddDest(const std::string& collector, const std::string& name,
                      const std::string& type, const std::string& endpoint = "") {
    Value::Map m{{"destinationName", Value(name)}, {"destinationExporterType", Value(type)}};
    if (!endpoint.empty()) {
      m["configOverrides"] = Value(Value::Map{{"endpoint", Value(endpoint)}});
    }
    return env_.tree().CreateDestinationActivation(collector, m);
  }
  // Stores one throughput row. The fixed 7 bytes per second and queue capacity of 1000 reappear in
  // the expected throughput objects below, so a change here must be made there too.
  void AddRow(const std::string& collector, const std::string& key, const std::string& type,
              double records, double errors, Time at) {
    std::vector<models::ComponentThroughput> rows(1);
    rows[0].collectorId = collector;
    rows[0].componentKey = key;
    rows[0].componentType = type;
    rows[0].recordsPerSec = records;
    rows[0].errorsPerSec = errors;
    rows[0].bytesPerSec = 7;
    rows[0].queueCapacity = 1000;
    rows[0].timestamp = at;
    env_.store().ComponentThroughput().InsertBatch(ctx_, rows);
  }
  // A null body is sent as no text at all, while json::object() is sent as "{}"; the processors
  // request below needs the latter.
  Answer Call(http::verb m, const std::string& path, const json& body = nullptr) {
    return RoutingEnv::Serve(*router_, m, path, body.is_null() ? "" : body.dump());
  }

  Context ctx_ = Context::Background();
  RoutingEnv env_;
  TopologyHandler handler_{env_.store(), env_.tree()};
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

// Indexes a list by its "id" member so that the checks do not depend on list order. Entries with
// the same id collapse into one, so the size checks on the result also show that the ids are
// distinct.
std::map<std::string, json> ById(const json& list) {
  std::map<std::string, json> out;
  for (const auto& e : list) out[e["id"]] = e;
  return out;
}

// Builds one graph that covers the kinds of edge target: another collector, a catalog destination,
// and a virtual node for an exporter type without a catalog entry.
TEST_F(CanvasTest, TopologyEdgesNodesAndThroughput) {
  const Time now = Time::Now();
  const std::string loki = AddDestination("Loki", "loki");
  // Neither this template nor the entry with a forwarding target may become a node. The template
  // is created before "OTLP A", so a search for an otlp destination that did not skip templates
  // would find the wrong one first.
  AddDestination("OTLP template", "otlp", true);
  AddDestination("Forwarded", "otlphttp", false, "elsewhere");
  const std::string otlp = AddDestination("OTLP A", "otlp");
  env_.AddCollector("a", "healthy", "ha");
  env_.AddCollector("b", "warning", "hb");
  env_.AddCollector("c", "offline", "hc");
  // b needs an OTLP input so that the forward below has a receiver to point at; c gets none.
  Value::Map input{{"sourceName", Value("in")}, {"sourceReceiverType", Value("otlp")}};
  const std::string b_input = env_.tree().CreateSourceActivation("b", input);
  const std::string fwd = AddDest("a", "to b", "otlp", "hb:4317");
  const std::string http_port = AddDest("a", "to c", "otlp", "hc:4318");
  const std::string cloud = AddDest("a", "Cloud", "grafanacloud");
  // With no name here, the virtual kafka node takes its name from the activation on b.
  const std::string kafka_a = AddDest("a", "", "kafka");
  const std::string kafka_b = AddDest("b", "Kafka B", "kafka");
  // This directory has no collector record, yet its activation is still expected as an edge, while
  // the collectors list stays at three.
  const std::string orphan = AddDest("orphan", "logs", "loki");
  // Component keys end in the activation id without its first 16 characters, hence substr(16). The
  // key's type is otlphttp although the activation's is grafanacloud.
  AddRow("a", "otlphttp/output_dst_" + cloud.substr(16), "exporter", 40, 0,
         now - std::chrono::minutes(1));
  // An hour old, so outside the window, and its 99 must not show up. The 40 and 7 expected for
  // this edge are those of the Cloud row, the one row of a that is recent enough.
  AddRow("a", "kafka/output_dst_" + kafka_a.substr(16), "exporter", 99, 0,
         now - std::chrono::hours(1));
  // 0.01 errors against 5 records per second is enough for the health "error" expected below.
  AddRow("b", "kafka/output_dst_" + kafka_b.substr(16), "exporter", 5, 0.01,
         now - std::chrono::seconds(30));

  json data = BuildTopology(ctx_, env_.store(), env_.tree(), now);
  ASSERT_EQ(data["collectors"].size(), 3u);
  // The catalog holds no source; b's input exists as an activation file and appears under
  // sourceEdges instead.
  EXPECT_EQ(data["sources"], json::array());
  std::vector<std::string> node_ids;
  for (const auto& n : data["destinations"]) node_ids.push_back(n["id"]);
  // Catalog nodes come first, followed by the virtual ones, whose ids are "virtual-" plus the
  // exporter type.
  EXPECT_EQ(node_ids,
            (std::vector<std::string>{loki, otlp, "virtual-grafanacloud", "virtual-kafka"}));
  EXPECT_EQ(data["destinations"][2]["name"], "Cloud");
  EXPECT_EQ(data["destinations"][3]["name"], "Kafka B");
  // Loki's one edge comes from the orphan directory, so a collector without a record still marks
  // its target as connected.
  EXPECT_EQ(data["destinations"][0]["isConnected"], true);

  auto conns = ById(data["connections"]);
  // One edge for each destination activation: four from a, one from b and one from orphan.
  ASSERT_EQ(conns.size(), 6u);
  // A forward to b's OTLP input.
  EXPECT_EQ(conns[fwd]["connectionType"], "agent-to-agent");
  EXPECT_EQ(conns[fwd]["kind"], "inter-collector");
  EXPECT_EQ(conns[fwd]["targetDestinationId"], "b");
  EXPECT_EQ(conns[fwd]["throughputKeys"]["in"],
            json({{"collectorId", "b"},
                  {"componentKey", "otlp/input_src_" + b_input.substr(16)},
                  {"field", "recordsPerSec"}}));
  // Port 4318 of a known host: terminal, to the first usable otlp destination, flagged.
  EXPECT_EQ(conns[http_port]["kind"], "terminal");
  EXPECT_EQ(conns[http_port]["targetDestinationId"], otlp);
  EXPECT_EQ(conns[http_port]["targetHasMatchingSource"], false);
  EXPECT_EQ(conns[http_port]["suspectedTargetEndpoint"], "hc:4318");
  // On a matched forward the flag is absent, not merely false.
  EXPECT_FALSE(conns[fwd].contains("targetHasMatchingSource"));
  // grafanacloud reads its otlphttp exporter's row.
  EXPECT_EQ(conns[cloud]["throughput"],
            json::parse(R"({"recordsPerSec":40.0,"bytesPerSec":7.0,"errorsPerSec":0.0,)"
                        R"("health":"healthy","queueSize":0,"queueCapacity":1000})"));
  EXPECT_EQ(conns[cloud]["targetDestinationId"], "virtual-grafanacloud");
  // A row older than the window is not the exporter's: the per-type rate stands in.
  EXPECT_EQ(conns[kafka_a]["throughput"],
            json::parse(R"({"recordsPerSec":40.0,"bytesPerSec":7.0,"health":"healthy"})"));
  EXPECT_EQ(conns[kafka_b]["status"], "applied");
  EXPECT_EQ(conns[kafka_b]["throughput"]["health"], "error");
  EXPECT_EQ(conns[orphan]["status"], "pending");
  // Orphan has neither a row for this exporter nor other rows that could give a per-type rate, so
  // throughput is null.
  EXPECT_TRUE(conns[orphan]["throughput"].is_null());
  EXPECT_EQ(conns[orphan]["targetDestinationId"], loki);

  auto edges = ById(data["sourceEdges"]);
  ASSERT_EQ(edges.size(), 1u);
  // No row was written for this receiver; b's one row belongs to its kafka exporter, and the edge
  // still counts as applied.
  EXPECT_EQ(edges[b_input]["status"], "applied");
  EXPECT_EQ(edges[b_input]["name"], "in");
  EXPECT_EQ(edges[b_input]["throughputKeys"]["in"]["componentKey"],
            "otlp/input_src_" + b_input.substr(16));
}

// Runs its requests in sequence against one tree. The source edge is created after the failing
// requests of the table, so the source list of a must hold just that one file when it is read
// back.
TEST_F(CanvasTest, EdgeOperationsWriteActivationFiles) {
  env_.AddCollector("a");
  env_.AddCollector("t", "healthy", "");
  const std::string dest = AddDestination("Loki", "loki");
  models::Source src;
  src.name = "Files";
  src.receiverType = "filelog";
  env_.store().Sources().Create(ctx_, src);

  // The same edge twice: two files.
  json body = {{"sourceCollectorId", "a"}, {"targetType", "destination"}, {"targetId", dest}};
  Answer first = Call(http::verb::post, "/connections", body);
  Answer second = Call(http::verb::post, "/connections", body);
  ASSERT_EQ(first.status, 201) << first.raw;
  EXPECT_NE(first.body["data"]["activationId"], second.body["data"]["activationId"]);
  EXPECT_EQ(env_.tree().ListDestinationActivations("a").size(), 2u);
  // A forward to a collector without name or hostname keeps the empty endpoint host.
  Answer fwd = Call(http::verb::post, "/connections",
                    {{"sourceCollectorId", "a"}, {"targetType", "collector"}, {"targetId", "t"}});
  ASSERT_EQ(fwd.status, 201) << fwd.raw;
  EXPECT_EQ(fwd.body["data"]["targetName"], "Forward to t");

  struct Case {
    http::verb method;
    std::string path;
    std::string body;
    int status;
    std::string error_prefix;
  } cases[] = {
      {http::verb::post, "/connections", "{", 400, "invalid request body: "},
      {http::verb::post, "/connections", R"({"sourceCollectorId":7})", 400,
       "invalid request body: "},
      {http::verb::post, "/connections", R"({"sourceCollectorId":"..","targetType":"destination"})",
       400, "invalid collector id"},
      {http::verb::post, "/connections",
       R"({"sourceCollectorId":"a","targetType":"destination","targetId":"ffffffffffffffffffffffff"})",
       404, "Destination not found"},
      {http::verb::post, "/source-connections",
       R"({"sourceId":"ffffffffffffffffffffffff","targetCollectorId":"a"})", 404,
       "Source not found"},
      {http::verb::post, "/source-connections",
       R"({"sourceId":")" + src.id.Hex() + R"(","targetCollectorId":"no-record"})", 404,
       "Collector not found"},
      {http::verb::patch, "/sources/nope/processors", "[1]", 400, "Invalid request body"},
      {http::verb::patch, "/sources/nope/processors", "{}", 404, "Source activation not found"},
      {http::verb::get, "/sources/nope", "", 404, "Source activation not found"},
      {http::verb::delete_, "/source-connections/nope", "", 404, "Source activation not found"},
      {http::verb::put, "/", "[", 400, "invalid canvas body: "},
  };
  // The table goes through Serve because a body such as "{" is not valid JSON and cannot be
  // expressed as the json value that Call takes. rfind with position 0 matches at the start alone,
  // so the parser's own wording after the prefix may vary.
  for (const auto& c : cases) {
    Answer a = RoutingEnv::Serve(*router_, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.raw;
    EXPECT_EQ(a.body.value("error", "").rfind(c.error_prefix, 0), 0u) << a.raw;
  }
  // The collector check has to come before anything is written: a refused edge must not leave a
  // directory behind.
  EXPECT_FALSE(std::filesystem::exists(env_.working() / "collectors/no-record"));

  // A source edge, its processors, and its removal.
  Answer made = Call(http::verb::post, "/source-connections",
                     {{"sourceId", src.id.Hex()}, {"targetCollectorId", "a"}});
  // Stops the test on failure, because the requests that follow need the id read from this answer.
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id = made.body["data"]["_id"];
  Answer got = Call(http::verb::get, "/sources/" + id);
  EXPECT_EQ(got.body["data"]["collectorId"], "a");
  EXPECT_EQ(got.body["data"]["sourceReceiverType"], "filelog");
  Answer procs = Call(http::verb::patch, "/sources/" + id + "/processors", json::object());
  ASSERT_EQ(procs.status, 200) << procs.raw;
  // An empty object clears the processors: the answer shows null, while the file read below holds
  // an empty list.
  EXPECT_TRUE(procs.body["data"]["processors"].is_null());
  const auto files = env_.tree().ListSourceActivations("a");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].at("processors"), Value(Value::List{}));
  // Group activations are never found.
  Value::Map group_act{{"destinationName", Value("g")}};
  const std::string group_dest = env_.tree().CreateGroupDestinationActivation("g1", group_act);
  EXPECT_EQ(Call(http::verb::delete_, "/connections/" + group_dest).status, 404);
  Answer removed = Call(http::verb::delete_, "/source-connections/" + id);
  EXPECT_EQ(removed.body["data"], json({{"deleted", true}, {"id", id}}));
  EXPECT_TRUE(env_.tree().ListSourceActivations("a").empty());
}

}  // namespace
}  // namespace dovretan::api::handlers
