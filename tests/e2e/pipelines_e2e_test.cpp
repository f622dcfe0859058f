// Pipelines end to end through the real binary: the REST operations with versions, rollback and
// delete rules, the fixed operations, topology checks and throughput, and dry runs with their
// limits; and, with git not ready, that only the changes are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/internal/auth/api_tokens.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/yaml_service.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;

// One caller's access to the running server, holding its own copy of the token. Tests make one per
// service account so that limits counted per caller can be exercised separately.
struct Api {
  int port = 0;
  std::string bearer;
  // Sends the request with the bearer token and returns the answer whatever its status, so
  // refusals can be checked too. The default null body goes out as no text at all, while
  // json::object() goes out as "{}".
  HttpAnswer Call(const std::string& method, const std::string& path,
                  const json& body = nullptr) const {
    std::vector<std::string> headers{"Content-Type: application/json",
                                     "Authorization: Bearer " + bearer};
    return Fetch(method, "http://127.0.0.1:" + std::to_string(port) + path, headers,
                 body.is_null() ? "" : body.dump());
  }
};

// Parsing does not throw: text that is not JSON becomes a discarded value. Indexing a returned
// object by a missing key gives null, so a wrong answer shows up as a failed comparison.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
// Falls back to the raw body when there is no "error" member, so a failed comparison prints what
// the server really sent.
std::string ErrorOf(const HttpAnswer& a) {
  json j = Body(a);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : a.body;
}

// Builds an enabled chain step. The order is whatever the caller passes and is independent of the
// step's place in the array, which lets a test send duplicates or gaps.
json Step(const std::string& slug, int order, json config = json::object()) {
  return {{"templateSlug", slug}, {"order", order}, {"enabled", true}, {"config", config}};
}
json RawLogs(const std::string& text) {
  return {{"signalType", "logs"}, {"format", "raw-text"}, {"data", text}};
}
// The condition compares the whole body, so RawLogs("GET /health") matches it and a longer line
// containing that text would not.
const json kDropHealth = {{"logs", {{"log_record", json::array({"body == \"GET /health\""})}}}};

// A server in a fresh directory with one service-account token per name (each its own dry-run
// caller), every token allowed everything. Throughput rows are stored before the start.
class PipelinesServer {
 public:
  // Everything the server needs is written to its directory first: the settings, then accounts,
  // tokens and throughput rows through the store. The process is launched last. The raw token
  // texts are kept here because the requests need them.
  PipelinesServer(const std::vector<std::string>& callers,
                  std::map<std::string, std::string> env = {},
                  std::vector<models::ComponentThroughput> rows = {}) {
    // The port is chosen before the settings are written, since the settings and every later URL
    // must agree on it.
    port_ = FreePort();
    PrepareAgentServer(dir_.path(), {.port = port_});
    WithStore(dir_.path(), [&](store::DataStore& st, const Context& ctx) {
      auth::APITokenService tokens(st);
      for (const std::string& name : callers) {
        models::ServiceAccount sa;
        sa.name = name;
        sa.isActive = true;
        sa.permissions = std::vector<std::string>{"*"};
        sa.createdBy = "000000000000000000000001";
        st.ServiceAccounts().Create(ctx, sa);
        tokens_[name] = tokens.Mint(ctx, sa.id.Hex(), name, {"*"}, std::nullopt).RawToken;
      }
      if (!rows.empty()) st.ComponentThroughput().InsertBatch(ctx, rows);
    });
    // Launched only after WithStore has returned, so the test's own writes to the store are
    // finished before the server starts.
    server_ =
        std::make_unique<ServerProcess>(dir_.path(), std::vector<std::string>{}, std::move(env));
    // A constructor cannot use ASSERT macros, which return from the function. The outcome is kept
    // instead, and each test must assert started() before its first request.
    started_ = server_->WaitForOutput("Dovretan Server started");
  }
  bool started() const { return started_; }
  std::string Output() { return server_->Output(); }
  // Throws std::out_of_range for a name that was not given to the constructor.
  Api As(const std::string& caller) { return Api{port_, tokens_.at(caller)}; }
  // Lets a test read and write the files of the running server directly, as the delete checks do
  // with routes.
  std::filesystem::path WorkingTree() const { return dir_.path() / "repo/working"; }

 private:
  // Members are destroyed in reverse order, so server_ goes before dir_. Keep the directory
  // declared first, or it would be removed while the process object still exists.
  TempDir dir_;
  int port_ = 0;
  std::map<std::string, std::string> tokens_;
  std::unique_ptr<ServerProcess> server_;
  bool started_ = false;
};

// One pipeline is carried through its whole life, so the steps depend on each other: the version
// numbers expected late in the test count every accepted change before them.
TEST(PipelinesE2E, LifecycleVersionsDeleteAndFixedOperations) {
  PipelinesServer server({"admin"});
  ASSERT_TRUE(server.started()) << server.Output();
  Api api = server.As("admin");

  // The fixed operations. Seeding works once, on an install without pipelines.
  HttpAnswer seeded = api.Call("POST", "/api/v1/pipelines/seed-defaults");
  // Must come before any other create in this test, because seeding is refused once a pipeline
  // exists. The second call shows that refusal.
  ASSERT_EQ(seeded.status, 201) << seeded.body;
  EXPECT_EQ(Body(seeded)["routeId"], "");
  HttpAnswer again = api.Call("POST", "/api/v1/pipelines/seed-defaults");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), "seeds: install already has Pipelines; default seed skipped");
  HttpAnswer registry = api.Call("GET", "/api/v1/pipelines/processors");
  ASSERT_EQ(registry.status, 200) << registry.body;
  // Pins both the number of processor types and the last one, index 10 of 11. Adding a type means
  // changing these lines.
  EXPECT_EQ(Body(registry)["data"].size(), 11u);
  EXPECT_EQ(Body(registry)["data"][10]["type"], "redaction");
  const std::string seeded_id = Body(seeded)["pipelineId"];
  HttpAnswer deploy = api.Call("POST", "/api/v1/pipelines/" + seeded_id + "/deploy");
  EXPECT_EQ(deploy.status, 410);
  EXPECT_EQ(Body(deploy)["code"], "pipeline_deployment_retired");
  for (const std::string& path : std::vector<std::string>{
           "/api/v1/pipelines/validate", "/api/v1/pipelines/" + seeded_id + "/topology/preview"}) {
    HttpAnswer stub = api.Call("POST", path, json::object());
    EXPECT_EQ(stub.status, 501) << path << " " << stub.body;
    EXPECT_EQ(Body(stub)["code"], "NOT_IMPLEMENTED") << path;
  }

  // Create: the server decides status, version and authorship; snapshot 1 holds the chain YAML.
  const json create = {{"name", "Edge"},
                       {"status", "deployed"},
                       {"currentVersion", 9},
                       {"processors", json::array({Step("custom-filter", 1, kDropHealth)})}};
  HttpAnswer created = api.Call("POST", "/api/v1/pipelines", create);
  ASSERT_EQ(created.status, 201) << created.body;
  // The request asked for "deployed" and version 9; the answer must show "draft" and 1, so those
  // two fields of the body have no effect.
  const json p = Body(created)["data"];
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(p["currentVersion"], 1);
  const std::string id = p["_id"];
  const std::string path = "/api/v1/pipelines/" + id;
  HttpAnswer versions = api.Call("GET", path + "/versions");
  ASSERT_EQ(Body(versions)["data"].size(), 1u) << versions.body;
  const json v1 = Body(versions)["data"][0];
  EXPECT_EQ(v1["changeMessage"], "Initial version");
  const std::string yaml = v1["configYaml"];
  // Guards the two index checks below: with a one-character text, size() - 2 would wrap around to
  // a huge index. Together they require exactly one newline at the end.
  ASSERT_GE(yaml.size(), 2u);
  EXPECT_EQ(yaml.back(), '\n');
  EXPECT_NE(yaml[yaml.size() - 2], '\n');
  EXPECT_NE(yaml.find("templateSlug: custom-filter"), std::string::npos) << yaml;
  // The same chain gives the same text.
  const std::string twin = Body(api.Call("POST", "/api/v1/pipelines", create))["data"]["_id"];
  // The twin has another id but the same steps, so an identical text shows that nothing specific
  // to one pipeline gets into the snapshot.
  EXPECT_EQ(
      Body(api.Call("GET", "/api/v1/pipelines/" + twin + "/versions/1"))["data"]["configYaml"],
      yaml);

  // Versions: a chain change bumps and snapshots, a topology change does not, rollback bumps.
  HttpAnswer a = api.Call(
      "PATCH", path, {{"processors", json::array({Step("custom-filter", 1), Step("batch", 2)})}});
  EXPECT_EQ(Body(a)["data"]["currentVersion"], 2) << a.body;
  a = api.Call("PATCH", path, {{"topology", {{"nodes", json::array()}}}});
  EXPECT_EQ(Body(a)["data"]["currentVersion"], 2) << a.body;
  // Going back to version 1 does not reset the number: it becomes 3, and the chain is again the
  // single step of version 1 instead of the two of version 2.
  a = api.Call("POST", path + "/rollback", {{"version", 1}});
  EXPECT_EQ(Body(a)["data"]["currentVersion"], 3) << a.body;
  EXPECT_EQ(Body(a)["data"]["processors"].size(), 1u);
  EXPECT_EQ(api.Call("GET", path + "/versions/7").status, 404);
  EXPECT_EQ(api.Call("POST", path + "/rollback", {{"version", 7}}).status, 404);
  a = api.Call(
      "PATCH", path,
      {{"processors", json::array({Step("custom-filter", 5), Step("drop-health-check-logs", 5)})}});
  // Both steps claim order 5, and the change is refused. It must not use up a version either, or
  // the count after the concurrent writers would be off by one.
  EXPECT_EQ(a.status, 400) << a.body;
  // Concurrent changes of one pipeline: every one gets its own version and snapshot.
  constexpr int kWriters = 6, kEach = 3;
  // Six writers with three changes each make 18 patches to the same pipeline, competing for the
  // next version number.
  std::vector<std::future<long>> writers;
  for (int t = 0; t < kWriters; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are waited for below.
    writers.push_back(std::async(std::launch::async, [&, t] {
      // Holds the last status other than 200, so a later success cannot hide an earlier failure.
      long worst = 200;
      for (int i = 0; i < kEach; ++i) {
        // The order differs in every patch, so each one really changes the chain whatever the
        // interleaving. For example, writer 2 sends 20, 21 and 22.
        long s = api.Call("PATCH", path, {{"processors", json::array({Step("batch", t * 10 + i)})}})
                     .status;
        if (s != 200) worst = s;
      }
      return worst;
    }));
  }
  for (auto& w : writers) EXPECT_EQ(w.get(), 200);
  // Version 3 after the rollback plus 18 patches gives 21. A lost update would leave a lower
  // number.
  EXPECT_EQ(Body(api.Call("GET", path))["data"]["currentVersion"], 3 + kWriters * kEach);
  // One less than the version number: the create and the first chain change left two snapshots and
  // the patches add 18, making 20. The rollback raised the number without adding a snapshot to
  // this list.
  EXPECT_EQ(Body(api.Call("GET", path + "/versions"))["data"].size(), size_t(2 + kWriters * kEach));

  // Delete: refused while a route uses the pipeline; forced, the route and snapshots go too.
  gitops::YAMLService tree(server.WorkingTree().string());
  // The route is written straight into the server's working tree by this process, without a
  // request. The refusal below therefore depends on the server noticing files it did not write
  // itself.
  gitops::RouteStore routes(tree);
  models::Route route;
  route.name = "via edge";
  route.pipelineId = ObjectID::FromHex(id);
  route.scope = {"collector", "c1"};
  routes.Create(route);
  a = api.Call("DELETE", path);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(ErrorOf(a),
            "Pipeline is referenced by 1 route(s); remove those routes first or pass ?force=true "
            "to cascade-delete them");
  a = api.Call("DELETE", path + "?force=true");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(routes.Get(route.id.Hex()).has_value());
  // After the delete the version list answers with an empty array, while the pipeline itself
  // answers 404.
  EXPECT_EQ(Body(api.Call("GET", path + "/versions"))["data"], json::array());
  EXPECT_EQ(api.Call("GET", path).status, 404);
  EXPECT_EQ(api.Call("DELETE", path).status, 404);
}

TEST(PipelinesE2E, TopologyChecksAndThroughput) {
  // Both are 24 hexadecimal digits, so the same text serves as an ObjectID in the rows and as an
  // entityId in the topology.
  const std::string hot(24, 'a'), warm(24, 'b');
  std::vector<models::ComponentThroughput> rows;
  // Both entities handle 100 records per second. With 20 errors per second the hot one is expected
  // to be "error", and with 5 the warm one "warning".
  for (auto [entity, errors] : {std::pair{hot, 20.0}, std::pair{warm, 5.0}}) {
    models::ComponentThroughput row;
    row.collectorId = "c1";
    row.componentKey = "filter/" + entity;
    row.entityId = ObjectID::FromHex(entity);
    row.recordsPerSec = 100;
    row.errorsPerSec = errors;
    row.timestamp = Time::Now();
    rows.push_back(row);
  }
  PipelinesServer server({"admin"}, {}, rows);
  ASSERT_TRUE(server.started()) << server.Output();
  Api api = server.As("admin");

  // No pipeline has been created at this point, so a 200 shows that the check judges the posted
  // drawing alone and needs no stored pipeline.
  const std::string check = "/api/v1/pipelines/" + std::string(24, '0') + "/topology/validate";
  struct Case {
    const char* name;
    json body;
    // Compared as a whole list, so order and count matter. The single edge of the last case breaks
    // two rules and must report the target's error before the source's.
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"no nodes", {{"nodes", json::array()}, {"edges", json::array()}}, {"Topology has no nodes"}},
      {"cycle",
       {{"nodes", {{{"id", "a"}, {"type", "processor"}}, {{"id", "b"}, {"type", "processor"}}}},
        {"edges",
         {{{"id", "1"}, {"source", "a"}, {"target", "b"}},
          {{"id", "2"}, {"source", "b"}, {"target", "a"}}}}},
       {"Topology contains a cycle \xE2\x80\x94 pipelines must be a DAG"}},
      {"destination into source",
       {{"nodes", {{{"id", "d"}, {"type", "destination"}}, {{"id", "s"}, {"type", "source"}}}},
        {"edges", {{{"id", "x"}, {"source", "d"}, {"target", "s"}}}}},
       {"Edge \"x\": cannot connect to a source node",
        "Edge \"x\": cannot connect from a destination node"}},
  };
  for (const Case& c : cases) {
    HttpAnswer a = api.Call("POST", check, c.body);
    ASSERT_EQ(a.status, 200) << c.name << " " << a.body;
    EXPECT_EQ(Body(a)["data"]["errors"], json(c.errors)) << c.name;
    EXPECT_EQ(Body(a)["data"]["valid"], false) << c.name;
  }
  // A 100,000-node chain.
  constexpr int kNodes = 100000;
  json nodes = json::array(), edges = json::array();
  for (int i = 0; i < kNodes; ++i) {
    // Only the two ends get a type, and the edges get no ids. The chain has 99,999 edges, so a
    // walk that recursed once per node would go 100,000 calls deep.
    json n = {{"id", "n" + std::to_string(i)}};
    if (i == 0) n["type"] = "source";
    if (i == kNodes - 1) n["type"] = "destination";
    nodes.push_back(n);
    if (i > 0) {
      edges.push_back(
          {{"source", "n" + std::to_string(i - 1)}, {"target", "n" + std::to_string(i)}});
    }
  }
  HttpAnswer chain = api.Call("POST", check, {{"nodes", nodes}, {"edges", edges}});
  ASSERT_EQ(chain.status, 200) << chain.body.substr(0, 300);
  // Comparing the whole object also proves that untyped nodes and edges without ids cause no
  // warnings.
  EXPECT_EQ(Body(chain)["data"],
            json({{"valid", true}, {"errors", json::array()}, {"warnings", json::array()}}));

  // Throughput from the stored rows; edges take their source node's entry.
  json topology = {{"nodes",
                    {{{"id", "in"}, {"type", "source"}, {"entityId", warm}},
                     {{"id", "out"}, {"type", "destination"}, {"entityId", hot}},
                     {{"id", "idle"}, {"type", "processor"}}}},
                   {"edges",
                    {{{"id", "e1"}, {"source", "in"}, {"target", "out"}},
                     {{"id", "e2"}, {"source", "idle"}, {"target", "out"}}}}};
  HttpAnswer created = api.Call("POST", "/api/v1/pipelines", {{"name", "Drawn"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/api/v1/pipelines/" + Body(created)["data"]["_id"].get<std::string>();
  HttpAnswer put = api.Call("PUT", path + "/topology", topology);
  ASSERT_EQ(put.status, 200) << put.body;
  HttpAnswer overlay = api.Call("GET", path + "/topology/throughput");
  ASSERT_EQ(overlay.status, 200) << overlay.body;
  const json data = Body(overlay)["data"];
  // Node "in" carries the warm entity and "out" the hot one. Node "idle" has no entityId, so it
  // has no entry at all.
  EXPECT_EQ(data["nodes"]["in"]["health"], "warning");
  EXPECT_EQ(data["nodes"]["out"]["health"], "error");
  EXPECT_FALSE(data["nodes"].contains("idle"));
  // Edge e1 is "warning" like its source "in", although its target is "error". Edge e2 starts at
  // "idle", which has no entry, so it is left out.
  EXPECT_EQ(data["edges"], json({{"e1", {{"recordsPerSec", 100.0}, {"health", "warning"}}}}));
  // Saving the drawing with PUT raised the version from 1 to 2, unlike the PATCH of a topology in
  // the lifecycle test, which left it alone.
  EXPECT_EQ(Body(api.Call("GET", path))["data"]["currentVersion"], 2);
}

// An OTLP/JSON log sample of n records.
json LogSample(int n, const std::string& body) {
  // All n records share one resource and one scope and have the same body, so the work in a step
  // grows directly with n.
  json records = json::array();
  for (int i = 0; i < n; ++i) records.push_back({{"body", {{"stringValue", body}}}});
  return {{"signalType", "logs"},
          {"format", "otlp-json"},
          {"data", {{"resourceLogs", {{{"scopeLogs", {{{"logRecords", records}}}}}}}}}};
}

// A transform step whose every record builds (and drops again) a 16 MiB text: far more work
// than one step's budget, so each such step runs until its time is up.
json HeavyStep(int order) {
  // Joins n copies with commas as a list for Concat: repeat("body", 3) gives "body, body, body".
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + item;
    return out;
  };
  // With a 32-byte body the texts grow to 1 KiB, 32 KiB, 1 MiB and finally 16 MiB. Deleting the
  // four keys leaves the record as small as before, so the next heavy step starts from the same
  // input and repeats the work.
  std::vector<std::string> statements = {
      "set(attributes[\"a\"], Concat([" + repeat("body", 32) + "], \"\"))",
      "set(attributes[\"b\"], Concat([" + repeat("attributes[\"a\"]", 32) + "], \"\"))",
      "set(attributes[\"c\"], Concat([" + repeat("attributes[\"b\"]", 32) + "], \"\"))",
      "set(attributes[\"d\"], Concat([" + repeat("attributes[\"c\"]", 16) + "], \"\"))",
      "delete_key(attributes, \"a\")",
      "delete_key(attributes, \"b\")",
      "delete_key(attributes, \"c\")",
      "delete_key(attributes, \"d\")"};
  return Step("custom-transform", order,
              {{"log_statements", {{{"context", "log"}, {"statements", statements}}}}});
}

TEST(PipelinesE2E, DryRunsAndTheirLimits) {
  // Three callers, because the rate limit counts per caller: the 31 quick runs of "rate" must not
  // use up the allowance of the other two.
  PipelinesServer server({"admin", "rate", "slow"});
  ASSERT_TRUE(server.started()) << server.Output();
  Api api = server.As("admin");

  HttpAnswer run = api.Call("POST", "/api/v1/pipelines/dryrun",
                            {{"processors", json::array({Step("custom-filter", 1, kDropHealth)})},
                             {"sample", RawLogs("GET /health")}});
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(Body(run)["data"]["steps"][0]["dropped"], true);
  HttpAnswer metrics =
      api.Call("POST", "/api/v1/pipelines/dryrun",
               {{"processors", json::array()},
                {"sample", {{"signalType", "metrics"}, {"format", "raw-text"}, {"data", "x"}}}});
  EXPECT_EQ(metrics.status, 400);
  // rfind with position 0 tests only the start of the message, so the detail after the prefix may
  // change freely.
  EXPECT_EQ(ErrorOf(metrics).rfind("malformed sample: ", 0), 0u) << metrics.body;
  json long_chain = json::array();
  // The orders 0 to 100 are all different, so the length of 101 steps is the only thing wrong with
  // this chain.
  for (int i = 0; i < 101; ++i) long_chain.push_back(Step("batch", i));
  HttpAnswer too_long = api.Call("POST", "/api/v1/pipelines/dryrun",
                                 {{"processors", long_chain}, {"sample", RawLogs("x")}});
  EXPECT_EQ(too_long.status, 422);
  EXPECT_EQ(ErrorOf(too_long), "chain exceeds the dry-run length cap");
  HttpAnswer bad = api.Call("POST", "/api/v1/pipelines/dryrun",
                            {{"processors", "not a list"}, {"sample", RawLogs("x")}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad).rfind("invalid request body: ", 0), 0u) << bad.body;
  HttpAnswer missing = api.Call("POST", "/api/v1/pipelines/" + std::string(24, 'e') + "/dryrun",
                                {{"sample", RawLogs("x")}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ErrorOf(missing), "pipeline not found");

  // The 31st run of one caller within a minute.
  Api rate = server.As("rate");
  const json quick = {{"processors", json::array()}, {"sample", RawLogs("x")}};
  // All 30 must succeed for the next call to be the 31st. The whole sequence also has to fit
  // within one minute, or the refusal would not come.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(rate.Call("POST", "/api/v1/pipelines/dryrun", quick).status, 200) << i;
  }
  HttpAnswer limited = rate.Call("POST", "/api/v1/pipelines/dryrun", quick);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(ErrorOf(limited), "dry-run rate limit exceeded (30/min per user)");

  // Six slow chains at once: five run, one finds no slot; other requests still answer.
  Api slow = server.As("slow");
  // Three steps that each use up their time keep a run in its slot long enough for the six
  // requests to overlap.
  const json heavy = {{"processors", json::array({HeavyStep(1), HeavyStep(2), HeavyStep(3)})},
                      {"sample", LogSample(1000, std::string(32, 'x'))}};
  std::vector<std::future<HttpAnswer>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(
        std::launch::async, [&] { return slow.Call("POST", "/api/v1/pipelines/dryrun", heavy); }));
  }
  // The refused run answers at once, while the others still run.
  std::vector<HttpAnswer> answers(6);
  // A future can be read only once, so this marks the answers already taken. Both the polling and
  // the final collection skip those.
  std::vector<bool> done(6, false);
  int busy_at = -1;
  // Looks at each unfinished run for up to 20 ms in turn and stops at the first 503. Runs that
  // finish earlier with another status are stored on the way.
  while (busy_at < 0) {
    for (int i = 0; i < 6 && busy_at < 0; ++i) {
      if (!done[i] &&
          runs[i].wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
        answers[i] = runs[i].get();
        done[i] = true;
        if (answers[i].status == 503) busy_at = i;
      }
    }
    // Without this exit the loop would spin forever when no run is refused; the assertion below
    // then reports it.
    if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) break;
  }
  ASSERT_GE(busy_at, 0) << "no run was refused";
  EXPECT_EQ(ErrorOf(answers[busy_at]), "dry-run server is busy, retry in a moment");
  // Sent right after the refusal, before the remaining runs are collected, to show that full
  // dry-run slots do not hold up ordinary reads.
  EXPECT_EQ(api.Call("GET", "/api/v1/pipelines").status, 200);
  EXPECT_EQ(api.Call("GET", "/api/v1/pipelines/processors").status, 200);
  int ok = 0, refused = 0;
  for (int i = 0; i < 6; ++i) {
    // Blocks until the run ends. Slow runs must still answer 200, so a step that runs out of time
    // does not make the request fail.
    if (!done[i]) answers[i] = runs[i].get();
    if (answers[i].status == 200) ++ok;
    if (answers[i].status == 503) ++refused;
  }
  // Five and one account for all six answers, so no run may end with a third status.
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(refused, 1);
}

TEST(PipelinesE2E, WithoutGitOnlyChangesAreRefused) {
  PipelinesServer server({"admin"}, {{"DOVRETAN_GIT_AUTOINIT", "false"}});
  ASSERT_TRUE(server.started()) << server.Output();
  Api api = server.As("admin");
  // No pipeline has this id, as the 404 further down shows. A change to it must still answer 503,
  // so readiness is checked before the lookup.
  const std::string some = "/api/v1/pipelines/" + std::string(24, 'f');
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/pipelines"},
                                                        {"PATCH", some},
                                                        {"DELETE", some},
                                                        {"POST", "/api/v1/pipelines/seed-defaults"},
                                                        {"POST", some + "/rollback"},
                                                        {"PUT", some + "/topology"}}) {
    // The body is an empty object, which lacks even a name or a version. The 503 must come ahead
    // of any complaint about that.
    HttpAnswer a = api.Call(method, path, json::object());
    EXPECT_EQ(a.status, 503) << method << " " << path << " " << a.body;
    EXPECT_EQ(Body(a)["code"], "GITOPS_NOT_READY") << method << " " << path;
  }
  EXPECT_EQ(api.Call("GET", "/api/v1/pipelines").status, 200);
  EXPECT_EQ(api.Call("GET", some).status, 404);
  HttpAnswer run = api.Call("POST", "/api/v1/pipelines/dryrun",
                            {{"processors", json::array({Step("custom-filter", 1, kDropHealth)})},
                             {"sample", RawLogs("GET /health")}});
  EXPECT_EQ(run.status, 200) << run.body;
  // Only the status matters here: the request is answered without git, whatever the verdict on
  // this single untyped node.
  HttpAnswer check = api.Call("POST", some + "/topology/validate",
                              {{"nodes", {{{"id", "a"}}}}, {"edges", json::array()}});
  EXPECT_EQ(check.status, 200) << check.body;
}

}  // namespace
}  // namespace dovretan::e2e
