// Routes, tags and the routing canvas end to end: an operator logged in to the real binary
// writes routes into collectors' and groups' folders of the working tree, lists and reorders
// them, stores the canvas layout and draws collector edges that the topology then shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/internal/gitops/pipeline_store.h"
#include "server/internal/gitops/yaml_service.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends requests to the server on the loopback interface with a bearer token. It holds no
// connection or other state, so a const reference is enough to share it with helpers such as
// ConnectionFrom.
struct Api {
  int port;
  std::string bearer;
  // A null body goes out as an empty request body instead of the text null. A non-empty token
  // replaces the stored bearer for this one call, which is how the canvas test acts as the
  // read-only account.
  HttpAnswer Call(const std::string& method, const std::string& path, const json& body = nullptr,
                  const std::string& token = "") const {
    std::vector<std::string> headers{"Content-Type: application/json",
                                     "Authorization: Bearer " + (token.empty() ? bearer : token)};
    return Fetch(method, "http://127.0.0.1:" + std::to_string(port) + path, headers,
                 body.is_null() ? "" : body.dump());
  }
  // Sends body exactly as written, for input that has to reach the server in a given spelling or
  // shape, such as the number 1e300 or a viewport that is a string.
  HttpAnswer Raw(const std::string& method, const std::string& path,
                 const std::string& body) const {
    return Fetch(method, "http://127.0.0.1:" + std::to_string(port) + path,
                 {"Content-Type: application/json", "Authorization: Bearer " + bearer}, body);
  }
};

// Parses without exceptions: text that isn't JSON gives a discarded value, for which is_object()
// is false.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
// Falls back to the whole body when there is no error field, so a failed comparison prints what
// the server really answered.
std::string ErrorOf(const HttpAnswer& a) {
  json j = Body(a);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : a.body;
}

// The deregistered flag is what sets c-gone apart: its record exists, yet the route API has to
// treat it like an unknown collector.
models::Collector Record(const std::string& id, const std::string& name, const std::string& host,
                         bool deregistered = false) {
  models::Collector c;
  c.collectorId = id;
  c.name = name;
  c.hostname = host;
  c.status = "healthy";
  c.managementMode = "agent";
  c.deregistered = deregistered;
  return c;
}

// The one connection of collector from in the topology, or null.
json ConnectionFrom(const Api& api, const std::string& from) {
  HttpAnswer topo = api.Call("GET", "/api/v1/routing-canvas/topology");
  EXPECT_EQ(topo.status, 200) << topo.body;
  // Null stands for no match so far. A second match records a failure but doesn't end the loop, so
  // the last one found is returned.
  json found = nullptr;
  // The parsed body needs a name because the loop walks references into it. Indexing a temporary
  // in the loop header would leave them dangling before the first round.
  const json body = Body(topo);
  for (const auto& c : body["data"]["connections"]) {
    if (c["sourceCollectorId"] == from) {
      EXPECT_TRUE(found.is_null()) << topo.body;
      found = c;
    }
  }
  return found;
}

// Gives each test its own directory, store, working tree and server process. Tests act on the
// server through api_ and reach its files directly through tree_ and working().
class RoutesE2E : public ::testing::Test {
 protected:
  // The order matters: the config and certificates must exist before the process starts, and the
  // collectors must be in the store by then to get their default routes. Login comes last because
  // it needs a server that answers.
  void SetUp() override {
    port_ = FreePort();
    WriteFile(dir_.path() / "config.yaml", ServerConfig(dir_.path(), {.port = port_}));
    WriteTestCerts(dir_.path());
    WithStore(dir_.path(), [&](store::DataStore& st, const Context& ctx) {
      for (auto c :
           {Record("c-alpha", "alpha", "alpha.local"), Record("c-beta", "beta", "beta.local"),
            Record("c-gone", "gone", "gone.local", true)}) {
        st.Collectors().Create(ctx, c);
      }
      models::Destination d;
      d.name = "E2E Backend";
      d.exporterType = "e2eexporter";
      d.signalTypes = std::vector<std::string>{"logs"};
      st.Destinations().Create(ctx, d);
      // Kept as hex because the connection requests name their target that way and the topology
      // returns it in the same form.
      dest_id_ = d.id.Hex();
      // This account can read routing data but not write it, so the canvas test expects its GET to
      // succeed and its PUT to end in 403.
      reader_ = ServiceAccountToken(st, ctx, "canvas-reader", {"*"}, {"routing:read"});
    });
    server_ = std::make_unique<ServerProcess>(dir_.path());
    ASSERT_TRUE(server_->WaitForOutput("Dovretan Server started")) << server_->Output();
    // Active collectors get their default route at start-up.
    ASSERT_TRUE(server_->WaitForOutput("output-retirement migration complete"))
        << server_->Output();
    api_.port = port_;
    api_.bearer = LoginAsAdmin(dir_.path(), port_);
    // Opened on the same folder the server works in, so a test can add groups, pipelines and
    // default inputs without going through the API.
    tree_ = std::make_unique<gitops::YAMLService>(working().string());
  }

  // Has to agree with the workingClonePath that ServerConfig writes. Otherwise tree_ and the file
  // checks would look at a folder the server doesn't use.
  fs::path working() const { return dir_.path() / "repo/working"; }

  // Creates a route and returns its answer's data.
  json Create(const json& body) {
    HttpAnswer a = api_.Call("POST", "/api/v1/routes", body);
    // This check doesn't stop the test. After a refusal with a JSON object the data comes back
    // null, and the caller's conversion of _id to a string then throws.
    EXPECT_EQ(a.status, 200) << body.dump() << " " << a.body;
    return Body(a)["data"];
  }

  // Members are destroyed in reverse order, so the server process is killed and reaped before its
  // directory is removed. Keep dir_ declared ahead of server_.
  TempDir dir_;
  int port_ = 0;
  std::string dest_id_;
  std::string reader_;
  std::unique_ptr<ServerProcess> server_;
  Api api_{0, ""};
  std::unique_ptr<gitops::YAMLService> tree_;
};

// The steps build on each other: routes created early on are counted, ordered and renumbered
// further down. Adding or removing a route here changes the expected lists and sizes that follow.
TEST_F(RoutesE2E, TagRulesCreatePatchListAndReorder) {
  const json alpha = {{"kind", "collector"}, {"id", "c-alpha"}};
  const std::string rule = ": must be alphanumeric with -, _, . and at most 63 chars";
  // One character over the limit of 63.
  const std::string key64(64, 'k');
  // The last row shows that the key role, refused in tags, is accepted in a destinationSelector.
  // Its route stays in place and turns up as "tagged" in the list further down.
  struct Case {
    json extra;
    int status;
    std::string error;
  } cases[] = {
      {{{"tags", {{"role", "edge"}}}}, 400, "tag key \"role\" is reserved for system use"},
      {{{"tags", {{key64, "v"}}}}, 400, "invalid tag key \"" + key64 + "\"" + rule},
      {{{"tags", {{"env", "prod!"}}}}, 400, "invalid tag value \"prod!\" for key \"env\"" + rule},
      {{{"destinationSelector", {{"role", "default-egress"}}}}, 200, ""},
  };
  for (const auto& c : cases) {
    json body = {{"name", "tagged"}, {"scope", alpha}};
    // Merges the row's top-level keys into the common body, so a row states just what differs.
    body.update(c.extra);
    HttpAnswer a = api_.Call("POST", "/api/v1/routes", body);
    EXPECT_EQ(a.status, c.status) << body.dump() << " " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(a), c.error);
    }
  }

  // Defaults, the match filter key and the file under the collector's routes.
  json a = Create({{"name", "b-route"}, {"scope", alpha}});
  const std::string a_id = a["_id"];
  EXPECT_EQ(a["priority"], 100);
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["isFinal"], true);
  EXPECT_EQ(a["inputFilter"], "true");
  // The key ends in what follows the first 16 characters of the id. For a 24-digit id such as
  // 0123456789abcdef01234567 that is 01234567.
  EXPECT_EQ(a["matchFilterKey"], "filter/route_" + a_id.substr(16) + "_match");
  EXPECT_TRUE(fs::exists(working() / "collectors/c-alpha/routes" / (a_id + ".yaml")));

  // Refusals.
  struct Refusal {
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {{{"name", "x"}},
       400,
       "scope is required: route must be owned by a collector or collector-group"},
      {{{"name", "x"}, {"scope", {{"kind", "collector"}, {"id", "nope"}}}},
       422,
       "scope: collector \"nope\" not found"},
      {{{"name", "x"}, {"scope", {{"kind", "collector"}, {"id", "c-gone"}}}},
       422,
       "scope: collector \"c-gone\" not found"},
      {{{"name", "x"}, {"_id", a_id}, {"scope", alpha}}, 409, "route " + a_id + " already exists"},
      {{{"name", "x"}, {"pipelineId", "0123456789abcdef01234567"}, {"scope", alpha}},
       400,
       "Referenced pipeline not found: 0123456789abcdef01234567"},
  };
  // The deregistered c-gone is refused in the same words as the unknown nope. The 409 row reuses
  // the id of b-route, and the last row names a well-formed pipeline id that no pipeline has yet.
  for (const auto& r : refusals) {
    HttpAnswer ans = api_.Call("POST", "/api/v1/routes", r.body);
    EXPECT_EQ(ans.status, r.status) << r.body.dump() << " " << ans.body;
    EXPECT_EQ(ErrorOf(ans), r.error);
  }
  // The refused create carried the name x for this id, so the old name proves that it overwrote
  // nothing.
  EXPECT_EQ(Body(api_.Call("GET", "/api/v1/routes/" + a_id))["data"]["name"], "b-route");

  // A group of alpha, and a pipeline with two enabled processors (one of an unknown template).
  gitops::Value::Map group{
      {"name", gitops::Value("edge")},
      {"collectorIds", gitops::Value(gitops::Value::List{gitops::Value("c-alpha")})}};
  // Written straight into the working tree. The server has to pick the group up from there when
  // the PATCH below names it as the new scope.
  const std::string group_id = tree_->CreateGroup(group);
  gitops::PipelineStore pipelines(*tree_);
  models::Pipeline p;
  p.name = "masking";
  p.processors = {{.templateSlug = "cc-masking", .order = 1, .enabled = true},
                  {.templateSlug = "custom-filter", .order = 2, .enabled = false},
                  {.templateSlug = "no-such-template", .order = 3, .enabled = true}};
  pipelines.Create(p);

  // PATCH: truncation, range, destination ids, and a move to the group's routes.
  const std::string dest = "aaaaaaaaaaaaaaaaaaaaaaaa";
  // 10.9 is cut to 10 and not rounded to 11. The malformed id "bad" is dropped without failing the
  // request, while the well-formed one stays, although no destination with that id was created
  // here.
  HttpAnswer patched = api_.Call("PATCH", "/api/v1/routes/" + a_id,
                                 {{"priority", 10.9}, {"destinationIds", {"bad", dest}}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Body(patched)["data"]["priority"], 10);
  EXPECT_EQ(Body(patched)["data"]["destinationIds"], json({dest}));
  // The value doesn't fit an integer, so it must be refused and not clamped. The read that follows
  // shows the priority is still 10.
  HttpAnswer huge = api_.Raw("PATCH", "/api/v1/routes/" + a_id, R"({"priority":1e300})");
  EXPECT_EQ(huge.status, 400) << huge.body;
  EXPECT_EQ(Body(api_.Call("GET", "/api/v1/routes/" + a_id))["data"]["priority"], 10);
  // The route starts out under alpha, so the PATCH has to move an existing file between owners.
  // Its priority of 15 places it between b-route and the routes at 100.
  json g = Create({{"name", "group-route"}, {"scope", alpha}, {"priority", 15}});
  const std::string g_id = g["_id"];
  HttpAnswer moved = api_.Call("PATCH", "/api/v1/routes/" + g_id,
                               {{"scope", {{"kind", "group"}, {"id", group_id}}}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Both ends of the move are checked, since a route has a single owner and its file may not stay
  // behind in the old folder.
  EXPECT_FALSE(fs::exists(working() / "collectors/c-alpha/routes" / (g_id + ".yaml")));
  EXPECT_TRUE(fs::exists(working() / "collector-groups" / group_id / "routes" / (g_id + ".yaml")));

  // The collector list merges its own and its group's routes in order, with processor keys.
  json c = Create({{"name", "A-route"},
                   {"scope", alpha},
                   {"inputFilter", "attributes[\"x\"] == 1"},
                   {"pipelineId", p.id.Hex()}});
  const std::string c_id = c["_id"];
  // Unlike b-route, which gave neither an input filter nor a pipeline, this route starts out
  // disabled and not final. The enabled=true list below relies on that.
  EXPECT_EQ(c["enabled"], false);
  EXPECT_EQ(c["isFinal"], false);
  // The value yes doesn't act as a filter: the disabled A-route is still expected in the result.
  HttpAnswer listed = api_.Call("GET", "/api/v1/collectors/c-alpha/routes?enabled=yes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> order;
  json c_keys;
  // Named for the same reason as in ConnectionFrom: the loop refers into it.
  const json listed_body = Body(listed);
  for (const auto& r : listed_body["data"]) {
    order.push_back(r["name"]);
    if (r["_id"] == c_id) c_keys = r["pipelineProcessorKeys"];
  }
  // priorities: b-route 10, group-route 15, tagged 100, A-route 100 (upper case first), and the
  // default route 1000000.
  EXPECT_EQ(order, (std::vector<std::string>{"b-route", "group-route", "A-route", "tagged",
                                             "Default route"}));
  const std::string r8 = c_id.substr(16);
  // The disabled processor of order 2 gets no key, and the others keep their own order numbers 1
  // and 3 instead of closing the gap. The slug cc-masking maps to redaction, and the unknown
  // template falls back to transform.
  EXPECT_EQ(c_keys,
            json::parse(
                R"([{"order":1,"type":"redaction","componentKey":"redaction/route_)" + r8 +
                R"(_pipe_proc_1"},{"order":3,"type":"transform","componentKey":"transform/route_)" +
                r8 + R"(_pipe_proc_3"}])"));
  HttpAnswer enabled_only = api_.Call("GET", "/api/v1/collectors/c-alpha/routes?enabled=true");
  // The five routes listed above less the disabled A-route.
  EXPECT_EQ(Body(enabled_only)["data"].size(), 4u);
  HttpAnswer by_pipeline = api_.Call("GET", "/api/v1/pipelines/" + p.id.Hex() + "/routes");
  ASSERT_EQ(Body(by_pipeline)["data"].size(), 1u) << by_pipeline.body;
  EXPECT_EQ(
      Body(api_.Call("GET", "/api/v1/collector-groups/" + group_id + "/routes"))["data"][0]["_id"],
      g_id);

  // Reorder.
  HttpAnswer reordered = api_.Call("POST", "/api/v1/collectors/c-alpha/routes/reorder",
                                   {{"orderedIds", {c_id, a_id, c_id}}});
  ASSERT_EQ(reordered.status, 200) << reordered.body;
  // Both counts follow the ids as sent, so the repeated c_id counts twice and the total is 3.
  EXPECT_EQ(Body(reordered),
            json::parse(R"({"success":true,"reordered":3,"total":3,"owner":"collector c-alpha"})"));
  // Each position is worth 10 and a later mention wins: c_id gets 10 at first, a_id gets 20, then
  // c_id gets 30.
  EXPECT_EQ(Body(api_.Call("GET", "/api/v1/routes/" + c_id))["data"]["priority"], 30);
  EXPECT_EQ(Body(api_.Call("GET", "/api/v1/routes/" + a_id))["data"]["priority"], 20);
  // The group's route appears in alpha's merged list, but the group owns it, so alpha's reorder
  // has to refuse it.
  HttpAnswer foreign = api_.Call("POST", "/api/v1/collectors/c-alpha/routes/reorder",
                                 {{"orderedIds", {c_id, g_id}}});
  EXPECT_EQ(foreign.status, 422);
  EXPECT_EQ(ErrorOf(foreign), "route \"" + g_id + "\" does not belong to this collector c-alpha");
  // An empty list is refused in the same way as a missing one, not taken as a reorder of nothing.
  HttpAnswer empty = api_.Call("POST", "/api/v1/collectors/c-alpha/routes/reorder",
                               {{"orderedIds", json::array()}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(ErrorOf(empty), "orderedIds is required");

  // Delete.
  HttpAnswer deleted = api_.Call("DELETE", "/api/v1/routes/" + a_id);
  EXPECT_EQ(Body(deleted),
            json::parse(R"({"success":true,"id":")" + a_id + R"(","status":"deleted"})"));
  EXPECT_EQ(api_.Call("GET", "/api/v1/routes/" + a_id).status, 404);
}

// Alpha may have at most one edge at a time here, because ConnectionFrom fails on a second one.
// That is why the destination edge is deleted before the forward to beta is drawn.
TEST_F(RoutesE2E, CanvasDocumentConnectionsAndTopology) {
  const std::string base = "/api/v1/routing-canvas";
  // The canvas document.
  EXPECT_EQ(Body(api_.Call("GET", base))["data"],
            json::parse(R"({"nodePositions":[],"viewport":{"x":0,"y":0,"zoom":1}})"));
  // A fraction and a negative coordinate, to show that positions come back unrounded and with
  // their sign.
  const json layout = {{"nodePositions", {{{"nodeId", "c-alpha"}, {"x", 10.5}, {"y", -3}}}},
                       {"viewport", {{"x", 1}, {"y", 2}, {"zoom", 0.75}}}};
  HttpAnswer saved = api_.Call("PUT", base, layout);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Reads with the restricted account, so this also shows that routing:read is enough for a GET.
  json stored = Body(api_.Call("GET", base, nullptr, reader_))["data"];
  EXPECT_EQ(stored["nodePositions"], layout["nodePositions"]);
  EXPECT_EQ(stored["viewport"], layout["viewport"]);
  if (E2EOnMongo()) {
    // The MongoDB store counts the saves: a save from a stale read is refused with 409 and
    // changes nothing.
    EXPECT_EQ(Body(saved)["data"]["version"], 1) << saved.body;
    json next = layout;
    // A save names the version it was based on. The first save left the store at 1, so this one
    // matches and moves it to 2.
    next["version"] = 1;
    next["viewport"]["zoom"] = 2;
    HttpAnswer second = api_.Call("PUT", base, next);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(Body(second)["data"]["version"], 2);
    // Still carries version 1 while the store is at 2. The different zoom of 3 would show up in
    // the read below if the refused save had been written.
    json stale = next;
    stale["viewport"]["zoom"] = 3;
    HttpAnswer refused = api_.Call("PUT", base, stale);
    EXPECT_EQ(refused.status, 409) << refused.body;
    json kept = Body(api_.Call("GET", base))["data"];
    EXPECT_EQ(kept["viewport"]["zoom"], 2);
    EXPECT_EQ(kept["version"], 2);
  }
  HttpAnswer bad = api_.Raw("PUT", base, R"({"viewport":"wide"})");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 tests for a prefix, which leaves the detail after the colon open.
  EXPECT_EQ(ErrorOf(bad).rfind("invalid canvas body: ", 0), 0u) << bad.body;
  HttpAnswer forbidden = api_.Call("PUT", base, layout, reader_);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(ErrorOf(forbidden), "Insufficient permissions");

  // A collector -> destination edge.
  HttpAnswer edge = api_.Call(
      "POST", base + "/connections",
      {{"sourceCollectorId", "c-alpha"}, {"targetType", "destination"}, {"targetId", dest_id_}});
  ASSERT_EQ(edge.status, 201) << edge.body;
  // The same id identifies the edge in the topology, in the DELETE path and, by its tail, in the
  // component key.
  const std::string edge_id = Body(edge)["data"]["activationId"];
  EXPECT_EQ(Body(edge)["data"]["type"], "destination");
  json conn = ConnectionFrom(api_, "c-alpha");
  ASSERT_FALSE(conn.is_null());
  EXPECT_EQ(conn["id"], edge_id);
  EXPECT_EQ(conn["targetDestinationId"], dest_id_);
  EXPECT_EQ(conn["connectionType"], "agent-to-destination");
  EXPECT_EQ(conn["kind"], "terminal");
  EXPECT_EQ(conn["status"], "applied");
  // The part before the slash is the exporterType of the destination created in SetUp.
  EXPECT_EQ(conn["throughputKeys"]["out"]["componentKey"],
            "e2eexporter/output_dst_" + edge_id.substr(16));
  EXPECT_EQ(api_.Call("DELETE", base + "/connections/" + edge_id).status, 200);
  HttpAnswer again = api_.Call("DELETE", base + "/connections/" + edge_id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(ErrorOf(again), "Connection not found");

  // Refusals, the retired route and the stubs.
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"POST",
       "/connections",
       {{"sourceCollectorId", "c-alpha"}, {"targetType", "pipeline"}},
       400,
       "Unsupported target type"},
      {"POST",
       "/connections",
       {{"sourceCollectorId", "c-nobody"}, {"targetType", "destination"}, {"targetId", dest_id_}},
       404,
       "Collector not found"},
      {"POST",
       "/connections",
       {{"sourceCollectorId", "c-alpha"}, {"targetType", "collector"}, {"targetId", "c-nobody"}},
       404,
       "Target collector not found"},
      {"PATCH", "/connections/whatever/processors", json::object(), 410,
       "Per-connection processors are retired. Edit processing on the Route that references the "
       "destination, or on the Pipeline the Route uses."},
      {"GET", "/connections/whatever", nullptr, 501, "Not implemented"},
      {"GET", "/connections/whatever/preview", nullptr, 501, "Not implemented"},
      {"POST", "/connections/whatever/retry", json::object(), 501, "Not implemented"},
  };
  // No connection has the id whatever, so the 410 and 501 answers can't depend on finding one. The
  // paths are relative to base.
  for (const auto& c : cases) {
    HttpAnswer a = api_.Call(c.method, base + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    EXPECT_EQ(ErrorOf(a), c.error) << c.path;
  }
  // Clients can tell these answers apart by a code as well as by the message, so both are pinned.
  EXPECT_EQ(Body(api_.Call("PATCH", base + "/connections/x/processors", json::object()))["code"],
            "connection_processors_retired");
  EXPECT_EQ(Body(api_.Call("GET", base + "/connections/x"))["code"], "NOT_IMPLEMENTED");

  // A forward to beta, whose default OTLP input makes it an inter-collector edge.
  ASSERT_TRUE(tree_->BootstrapDefaultConfig("c-beta"));
  // AsString() gives a pointer, so [0] yields the whole id and not its first character. The at()
  // calls throw if beta has no input, which ends the test here.
  const std::string input_id = tree_->ListSourceActivations("c-beta").at(0).at("_id").AsString()[0];
  HttpAnswer fwd = api_.Call(
      "POST", base + "/connections",
      {{"sourceCollectorId", "c-alpha"}, {"targetType", "collector"}, {"targetId", "c-beta"}});
  ASSERT_EQ(fwd.status, 201) << fwd.body;
  EXPECT_EQ(Body(fwd)["data"]["targetName"], "Forward to beta");
  conn = ConnectionFrom(api_, "c-alpha");
  ASSERT_FALSE(conn.is_null());
  EXPECT_EQ(conn["kind"], "inter-collector");
  EXPECT_EQ(conn["connectionType"], "agent-to-agent");
  EXPECT_EQ(conn["targetDestinationId"], "c-beta");
  EXPECT_EQ(conn["throughputKeys"]["in"]["componentKey"], "otlp/input_src_" + input_id.substr(16));
  // The flag is left out when the input matches; it isn't sent as true.
  EXPECT_FALSE(conn.contains("targetHasMatchingSource"));

  // Without that input the forward is a terminal edge flagged as broken.
  HttpAnswer gone = api_.Call("DELETE", base + "/source-connections/" + input_id);
  ASSERT_EQ(gone.status, 200) << gone.body;
  // The forward itself is still there after beta's input has gone; what changes is how the
  // topology classifies it.
  conn = ConnectionFrom(api_, "c-alpha");
  ASSERT_FALSE(conn.is_null());
  EXPECT_EQ(conn["kind"], "terminal");
  EXPECT_EQ(conn["connectionType"], "agent-to-destination");
  EXPECT_EQ(conn["targetHasMatchingSource"], false);
  // The host part is the hostname that SetUp gave beta's record.
  EXPECT_EQ(conn["suspectedTargetEndpoint"], "beta.local:4317");
}

}  // namespace
}  // namespace dovretan::e2e
