// The source and destination catalogs and a collector's activations, served through routers
// over a real embedded store and a real working tree.
#include "server/internal/api/handlers/catalog.h"

#include <gtest/gtest.h>

#include "server/internal/api/handlers/activations.h"
#include "server/internal/api/handlers/handler_test_util.h"
#include "server/internal/api/handlers/secret_settings.h"
#include "server/internal/gitops/yaml_parse.h"

namespace dovretan::api::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using V = http::verb;

// Routes four handlers through one router tree. A test seeds the store with the Add helpers, sends
// requests with Do, then looks behind the answers through env_, File and Audits. gtest constructs
// a new fixture object for each TEST_F, and the tests rely on starting empty: ListFilters compares
// complete name lists, and CreateUpdateDelete expects audit totals of exactly 1.
class CatalogTest : public ::testing::Test {
 protected:
  // The mounts leave out the "/api/v1" prefix, so test paths begin at "/sources", "/destinations"
  // or "/collectors". The activation handlers take the collector id from the mount path itself,
  // which is why the path checks further down can put a malformed id there.
  CatalogTest() {
    sources_.RegisterOperations(*RegisterGroupAPI(root_->Route("/sources"), rest_));
    destinations_.RegisterOperations(*RegisterGroupAPI(root_->Route("/destinations"), rest_));
    source_acts_.RegisterOperations(
        *RegisterGroupAPI(root_->Route("/collectors/{collectorId}/sources"), rest_));
    dest_acts_.RegisterOperations(
        *RegisterGroupAPI(root_->Route("/collectors/{collectorId}/destinations"), rest_));
  }
  Answer Do(V m, const std::string& path, const std::string& body = "") {
    return testing::Serve(*root_, m, path, body);
  }
  // Writes the record straight to the store and creates no directory in the working tree, so a
  // directory that appears later was made by an activation. The hostname becomes "<id>.local",
  // which the answers show as the collector's name. With deregistered set, the record exists but
  // does not count as a live collector.
  void AddCollector(const std::string& id, bool deregistered = false) {
    models::Collector c;
    c.collectorId = id;
    c.hostname = id + ".local";
    c.status = "healthy";
    c.collectorType = "otelcol";
    c.deregistered = deregistered;
    env_.ds().Collectors().Create(ctx_, c);
  }
  // Goes to the store directly, past the create operation, so it leaves no "source_created" audit
  // record; CreateUpdateDelete depends on that when it counts audits. The id of the returned
  // record is what the tests put into request paths and bodies.
  models::Source AddSource(const std::string& name, const std::string& type, bool is_template,
                           json defaults = json::object()) {
    models::Source s;
    s.name = name;
    s.receiverType = type;
    s.isTemplate = is_template;
    s.signalTypes = std::vector<std::string>{"logs"};
    s.defaultConfig = std::move(defaults);
    env_.ds().Sources().Create(ctx_, s);
    return s;
  }
  // A non-empty forwarding value makes the entry a legacy forwarding one, which the list operation
  // has to hide whatever its name is.
  models::Destination AddDestination(const std::string& name, const std::string& type,
                                     bool is_template, std::string forwarding = "") {
    models::Destination d;
    d.name = name;
    d.exporterType = type;
    d.isTemplate = is_template;
    d.forwardingTarget = std::move(forwarding);
    d.signalTypes = std::vector<std::string>{"logs"};
    env_.ds().Destinations().Create(ctx_, d);
    return d;
  }
  // Keeps the order of the answer, so a caller that compares against a fixed list has to sort
  // first.
  std::vector<std::string> Names(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& e : a.body["data"]) out.push_back(e["name"]);
    return out;
  }
  // A fatal ASSERT cannot be used in a function that returns a value. A file that does not parse
  // is therefore recorded as a non-fatal failure, and an empty Value is returned.
  gitops::Value File(const std::string& rel) {
    auto v = gitops::ParseYAML(env_.Read(rel));
    EXPECT_TRUE(v.has_value()) << rel;
    return v ? *v : gitops::Value();
  }
  // Counts by action alone. The kind is part of the action name, as in "source_created", so source
  // and destination records do not mix.
  int64_t Audits(const std::string& action) {
    return env_.ds().AuditLogs().List(ctx_, {.action = action}).total;
  }

  const Context ctx_ = Context::Background();
  // Has to stay declared before the handlers: members are initialised in declaration order, and
  // the handlers take references to this object's store and YAML service. Destruction runs in
  // reverse, so the handlers also go before what they refer to.
  testing::TreeAndStore env_;
  RestConfig rest_ = NewRestConfig();
  SourcesHandler sources_{env_.ds(), env_.yaml()};
  DestinationsHandler destinations_{env_.ds(), env_.yaml()};
  SourceActivationsHandler source_acts_{env_.ds(), env_.yaml()};
  DestActivationsHandler dest_acts_{env_.ds(), env_.yaml()};
  std::shared_ptr<Router> root_ = std::make_shared<Router>();
};

// Seeds entries so that the two catalogs answer the same query differently. "isTemplate=yes"
// filters nothing for sources but selects the non-templates for destinations. The two hidden
// destinations cover one rule each, "Forward to edge" by its name and "relay" by its forwarding
// target. Both export otlp, so "exporterType=otlp" must come back empty.
TEST_F(CatalogTest, ListFilters) {
  AddSource("otlp", "otlp", false);
  AddSource("otlp template", "otlp", true);
  AddSource("syslog", "syslog", false);
  AddDestination("loki", "loki", false);
  AddDestination("loki template", "loki", true);
  AddDestination("Forward to edge", "otlp", false);
  AddDestination("relay", "otlp", false, "edge-1");
  // The expected names have to be written in sorted order, because the received names are sorted
  // before the comparison.
  struct Case {
    std::string path;
    std::vector<std::string> names;
  } cases[] = {
      {"/sources", {"otlp", "otlp template", "syslog"}},
      {"/sources?isTemplate=true", {"otlp template"}},
      {"/sources?isTemplate=false", {"otlp", "syslog"}},
      {"/sources?isTemplate=yes", {"otlp", "otlp template", "syslog"}},
      {"/sources?receiverType=otlp&category=x", {"otlp", "otlp template"}},
      {"/sources?receiverType=OTLP", {}},
      {"/destinations", {"loki", "loki template"}},
      {"/destinations?isTemplate=true", {"loki template"}},
      {"/destinations?isTemplate=yes", {"loki"}},
      {"/destinations?exporterType=otlp", {}},
  };
  for (const Case& c : cases) {
    Answer a = Do(V::get, c.path);
    ASSERT_EQ(a.status, 200) << c.path << a.raw;
    std::vector<std::string> names = Names(a);
    // Sorting keeps the order in which the store returns entries out of the test.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.path;
    EXPECT_EQ(a.body["count"], c.names.size()) << c.path;
    EXPECT_TRUE(a.body["data"].is_array()) << c.path;  // never null
  }
}

// Follows one source, "edge", through create, update, refused requests and delete. The refusals
// come before the delete because two of them need the record to exist: the 409 for a taken id and
// the 400 for a malformed update.
TEST_F(CatalogTest, CreateUpdateDelete) {
  // The unknown key in the body must not cause a refusal; the request still answers 201.
  Answer created = Do(V::post, "/sources",
                      R"({"name":"edge","receiverType":"otlp","defaultConfig":{"b":2,"c":3},
                          "unknownKey":1})");
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["data"]["_id"];
  EXPECT_EQ(created.body["data"]["createdAt"], created.body["data"]["updatedAt"]);
  // Equal timestamps alone would also pass if both had been left at the zero time, so that value
  // is ruled out separately.
  EXPECT_NE(created.body["data"]["createdAt"], "0001-01-01T00:00:00Z");

  // One level of merge for the objects, null empties, _id ignored, lists replaced.
  const std::string other = AddSource("other", "syslog", false).id.Hex();
  // Stored defaultConfig is {"b":2,"c":3} and the patch brings {"a":1,"c":{"deep":true}}. The
  // merge adds a, keeps b and replaces c as a whole, giving {"a":1,"b":2,"c":{"deep":true}}. The
  // `_id` in the body belongs to another existing source, so honouring it would hit a real record.
  Answer updated = Do(V::patch, "/sources/" + id,
                      json{{"_id", other},
                           {"defaultConfig", {{"a", 1}, {"c", {{"deep", true}}}}},
                           {"configSchema", nullptr},
                           {"signalTypes", {"metrics"}}}
                          .dump());
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["data"]["_id"], id);
  EXPECT_EQ(updated.body["data"]["defaultConfig"],
            json::parse(R"({"a":1,"b":2,"c":{"deep":true}})"));
  EXPECT_TRUE(updated.body["data"]["configSchema"].is_null());
  EXPECT_EQ(updated.body["data"]["signalTypes"], json::array({"metrics"}));
  // The source whose id was sent in the body must be untouched; the id in the path decides which
  // record is updated.
  EXPECT_EQ(env_.ds().Sources().Get(ctx_, other).name, "other");

  // Refusals.
  struct Refusal {
    V method;
    std::string path, body;
    int status;
    std::string error_prefix;
  } refusals[] = {
      {V::post, "/sources", R"({"signalTypes":"logs"})", 400, "json: cannot decode"},
      {V::post, "/destinations", R"({"signalTypes":7})", 400, "invalid destination body: "},
      {V::post, "/sources", json{{"_id", id}, {"name", "again"}}.dump(), 409, "A source"},
      {V::post, "/sources", R"({"_id":"not-hex"})", 400, "json: cannot decode"},
      {V::patch, "/sources/" + id, R"({"signalTypes":"logs"})", 400, "invalid source body: "},
      {V::patch, "/sources/" + std::string(24, 'a'), "{}", 404, "Source not found"},
      {V::delete_, "/sources/" + std::string(24, 'a'), "", 404, "Source not found"},
      {V::get, "/destinations/nope", "", 404, "Destination not found"},
      {V::get, "/sources/throughput", "", 501, "Source throughput"},
      {V::get, "/destinations/throughput", "", 501, "Destination throughput"},
      {V::get, "/destinations/coverage", "", 501, "Destination coverage"},
  };
  for (const Refusal& r : refusals) {
    Answer a = Do(r.method, r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.path << " " << r.body << " " << a.raw;
    // rfind with position 0 can match only at the start of the string, so a result of 0 means that
    // the message begins with the prefix.
    EXPECT_EQ(a.body["error"].get<std::string>().rfind(r.error_prefix, 0), 0u) << a.raw;
    if (r.status == 501) EXPECT_EQ(a.body["code"], "NOT_IMPLEMENTED");
  }
  EXPECT_EQ(env_.ds().Sources().Get(ctx_, id).name, "edge");  // the taken _id changed nothing

  Answer deleted = Do(V::delete_, "/sources/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body["data"], json({{"deleted", true}, {"id", id}}));
  EXPECT_EQ(Do(V::get, "/sources/" + id).status, 404);
  // Each total is 1 because just the successful requests on "edge" are audited. The source named
  // "other" bypassed the API, and the refused creates, updates and deletes must leave no record.
  EXPECT_EQ(Audits("source_created"), 1);
  EXPECT_EQ(Audits("source_updated"), 1);
  EXPECT_EQ(Audits("source_deleted"), 1);
  auto audit = env_.ds().AuditLogs().List(ctx_, {.action = "source_updated"}).entries.at(0);
  EXPECT_EQ(audit.resource, "Source");
  EXPECT_EQ(audit.resourceId, id);
  EXPECT_EQ(audit.details["name"], "edge");
}

// Activates a source, checks the file this writes, then tries refused activations and malformed
// ids, and finally updates and deletes the same activation. The file has to survive the middle
// part, since the last steps work on it.
TEST_F(CatalogTest, SourceActivationFileAndRefusals) {
  AddCollector("edge-1");
  AddCollector("gone", true);
  const models::Source src = AddSource("otlp in", "otlp", false, {{"a", 1}, {"b", 1}});
  const models::Source tpl = AddSource("otlp tpl", "otlp", true);
  Answer act = Do(V::post, "/collectors/edge-1/sources",
                  json{{"sourceId", src.id.Hex()}, {"configOverrides", {{"a", 2}}}}.dump());
  ASSERT_EQ(act.status, 201) << act.raw;
  const std::string aid = act.body["data"]["_id"];
  EXPECT_EQ(act.body["data"],
            json({{"_id", aid}, {"collectorId", "edge-1"}, {"sourceId", src.id.Hex()}}));
  gitops::Value file = File("collectors/edge-1/sources/" + aid + ".yaml");
  EXPECT_EQ(file.GetString("sourceActivationId"), aid);
  EXPECT_EQ(file.GetString("sourceName"), "otlp in");
  EXPECT_EQ(file.GetString("sourceReceiverType"), "otlp");
  // The entry's defaults {"a":1,"b":1} overlaid with the request's {"a":2} give {"a":2,"b":1}. The
  // next check makes sure that the merge worked on a copy and did not change the catalog entry's
  // own defaults.
  EXPECT_EQ(gitops::ToPlainJSON(*file.Find("configOverrides")), json({{"a", 2}, {"b", 1}}));
  EXPECT_EQ(env_.ds().Sources().Get(ctx_, src.id.Hex()).defaultConfig, json({{"a", 1}, {"b", 1}}));

  struct Refusal {
    std::string path, body;
    int status;
    std::string error;
  } refusals[] = {
      {"/collectors/edge-1/sources", json{{"sourceId", tpl.id.Hex()}}.dump(), 400,
       kTemplateSourceRefusal},
      {"/collectors/edge-1/sources", json{{"sourceId", std::string(24, 'b')}}.dump(), 404,
       "Source not found"},
      {"/collectors/nobody/sources", json{{"sourceId", src.id.Hex()}}.dump(), 404,
       "Collector not found"},
      {"/collectors/gone/sources", json{{"sourceId", src.id.Hex()}}.dump(), 404,
       "Collector not found"},
  };
  for (const Refusal& r : refusals) {
    Answer a = Do(V::post, r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.path << " " << a.raw;
    EXPECT_EQ(a.body["error"], r.error) << r.path;
  }
  // A refused activation must not leave even an empty collector directory behind, so the collector
  // has to be checked before anything is written.
  EXPECT_FALSE(fs::exists(env_.tree() / "collectors/nobody"));
  EXPECT_FALSE(fs::exists(env_.tree() / "collectors/gone"));

  // Ids with path tricks are refused before any file access, by every operation.
  const std::string valid = "/collectors/edge-1/sources/" + aid;
  // (The server decodes the target before routing; these are decoded forms.)
  for (const std::string& bad :
       {std::string(".."), std::string("."), std::string("a\\b"), std::string("x\x01y"),
        std::string("x\0y", 3), std::string(129, 'a')}) {
    // Puts the malformed id in the collector position of four requests and in the activation
    // position of two. With six ids that makes 36 requests, each expected to answer 400. The other
    // ids in the paths are well formed, so the malformed one is the reason for the refusal.
    for (const auto& [m, path] : std::vector<std::pair<V, std::string>>{
             {V::get, "/collectors/" + bad + "/sources"},
             {V::post, "/collectors/" + bad + "/sources"},
             {V::patch, "/collectors/" + bad + "/sources/" + aid},
             {V::delete_, "/collectors/" + bad + "/destinations/" + aid},
             {V::patch, "/collectors/edge-1/sources/" + bad},
             {V::delete_, "/collectors/edge-1/sources/" + bad}}) {
      Answer a = Do(m, path,
                    m == V::get || m == V::delete_ ? "" : json{{"sourceId", src.id.Hex()}}.dump());
      EXPECT_EQ(a.status, 400) << path << " " << a.raw;
    }
  }
  // Several of the requests above were deletes and updates, so the file's survival shows that none
  // of them reached it.
  EXPECT_TRUE(fs::exists(env_.tree() / ("collectors/edge-1/sources/" + aid + ".yaml")));

  // Update: the id keys stay; deactivate twice.
  Answer upd = Do(V::patch, valid, R"({"sourceActivationId":"x","_id":"y","status":"applied"})");
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.body["data"], json({{"_id", aid}, {"collectorId", "edge-1"}}));
  file = File("collectors/edge-1/sources/" + aid + ".yaml");
  EXPECT_EQ(file.GetString("sourceActivationId"), aid);
  EXPECT_EQ(file.GetString("status"), "applied");
  // A well-formed but unknown activation id answers 404, as opposed to the 400 for a malformed
  // one.
  EXPECT_EQ(Do(V::patch, "/collectors/edge-1/sources/" + std::string(24, 'c'), "{}").status, 404);
  Answer retry = Do(V::post, "/collectors/edge-1/sources/retry", "{}");
  EXPECT_EQ(retry.status, 501);
  EXPECT_EQ(retry.body["code"], "NOT_IMPLEMENTED");
  EXPECT_EQ(Do(V::delete_, valid).status, 200);
  EXPECT_EQ(Do(V::delete_, valid).status, 404);
  // A collector without a directory or a record lists as empty, with `data` an array rather than
  // null.
  Answer empty = Do(V::get, "/collectors/no-dir/sources");
  EXPECT_EQ(empty.body, json::parse(R"({"success":true,"data":[],"count":0})"));
}

// Sends a secret in, reads it back masked, returns the masked form in an update and checks in the
// file that the real value is still there.
TEST_F(CatalogTest, DestinationSecretsAreMaskedAndKeptOnUpdate) {
  AddCollector("edge-1");
  // Built by hand because AddDestination has no parameter for default settings, and the endpoint
  // default is needed to see the merge in the listed activation.
  models::Destination d;
  d.name = "Loki prod";
  d.exporterType = "loki";
  d.defaultConfig = {{"endpoint", "http://loki"}};
  env_.ds().Destinations().Create(ctx_, d);
  // A reserved tag key refuses the whole activation. The count of 1 in the list further down also
  // confirms that this attempt created nothing.
  Answer tags = Do(V::post, "/collectors/edge-1/destinations",
                   json{{"destinationId", d.id.Hex()}, {"tags", {{"role", "x"}}}}.dump());
  EXPECT_EQ(tags.status, 400);
  EXPECT_EQ(tags.body["error"], "tag key \"role\" is reserved for system use");
  Answer act =
      Do(V::post, "/collectors/edge-1/destinations",
         json{{"destinationId", d.id.Hex()},
              {"tags", {{"team", "core"}}},
              {"configOverrides",
               {{"basic_auth", {{"username", "u"}, {"password", "s3cret"}}}, {"token", ""}}}}
             .dump());
  ASSERT_EQ(act.status, 201) << act.raw;
  const std::string aid = act.body["data"]["_id"];
  const std::string base = "/collectors/edge-1/destinations";

  Answer list = Do(V::get, base);
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["count"], 1);
  const json item = list.body["data"][0];
  EXPECT_EQ(item["configOverrides"]["basic_auth"]["password"], kMaskedSecret);
  EXPECT_EQ(item["configOverrides"]["basic_auth"]["username"], "u");
  EXPECT_EQ(item["configOverrides"]["token"], "");  // not set: nothing to hide
  // The request did not send an endpoint; it comes from the destination's defaults, merged under
  // the overrides.
  EXPECT_EQ(item["configOverrides"]["endpoint"], "http://loki");
  EXPECT_EQ(item["tags"], json({{"team", "core"}}));
  EXPECT_EQ(item["destination"]["_id"], d.id.Hex());
  // Searching the raw answer also catches the password in fields that the checks above do not look
  // at.
  EXPECT_EQ(list.raw.find("s3cret"), std::string::npos);

  // The answer sent back as shown keeps the password; the id keys cannot change.
  json overrides = item["configOverrides"];
  // Only the username changes, so the password goes back as the mask. The update must recognise
  // the mask and keep "s3cret" instead of storing the mask as the new password.
  overrides["basic_auth"]["username"] = "v";
  Answer upd = Do(V::patch, base + "/" + aid,
                  json{{"configOverrides", overrides},
                       {"destinationActivationId", std::string(24, 'e')},
                       {"_id", "z"}}
                      .dump());
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.body["data"], json({{"_id", aid}, {"collectorId", "edge-1"}, {"updated", true}}));
  // Read from the working tree because an answer of the API would show the password masked,
  // whether or not it was kept.
  gitops::Value file = File("collectors/edge-1/destinations/" + aid + ".yaml");
  EXPECT_EQ(file.GetString("destinationActivationId"), aid);
  const gitops::Value* auth = file.Find("configOverrides")->Find("basic_auth");
  EXPECT_EQ(auth->GetString("password"), "s3cret");
  EXPECT_EQ(auth->GetString("username"), "v");
  EXPECT_EQ(Do(V::patch, base + "/" + aid, "{}").status, 400);

  // The entry's collectors list shows the activation masked as well.
  Answer collectors = Do(V::get, "/destinations/" + d.id.Hex() + "/collectors");
  ASSERT_EQ(collectors.status, 200) << collectors.raw;
  ASSERT_EQ(collectors.body["count"], 1);
  EXPECT_EQ(collectors.body["data"][0]["configOverrides"]["basic_auth"]["password"], kMaskedSecret);
  EXPECT_EQ(collectors.body["data"][0]["collectorName"], "edge-1.local");
  EXPECT_EQ(collectors.body["data"][0]["destinationActivationId"], aid);
}

// Three live collectors and one deregistered collector show how a bulk activation handles mixed
// ids, and what the coverage matrix counts once activations are duplicated, failed or orphaned.
TEST_F(CatalogTest, BulkActivationCoverageAndOrphans) {
  for (const char* id : {"c1", "c2", "c3"}) AddCollector(id);
  AddCollector("gone", true);
  const models::Source otlp = AddSource("otlp", "otlp", false, {{"endpoint", "0.0.0.0:4317"}});
  AddSource("syslog", "syslog", false);
  const models::Source tpl = AddSource("tpl", "hostmetrics", true);

  // Naming c1 twice creates two activations with their own ids, since duplicates are not
  // collapsed. The unknown collector fails in its own result, while the request as a whole still
  // answers 201.
  Answer bulk =
      Do(V::post, "/sources/" + otlp.id.Hex() + "/activate-bulk",
         json{{"collectorIds", {"c1", "c1", "nobody"}}, {"configOverrides", {{"x", 1}}}}.dump());
  ASSERT_EQ(bulk.status, 201) << bulk.raw;
  const json results = bulk.body["data"]["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]["success"].get<bool>());
  EXPECT_TRUE(results[1]["success"].get<bool>());
  EXPECT_NE(results[0]["activationId"], results[1]["activationId"]);
  EXPECT_EQ(results[2], json({{"collectorId", "nobody"},
                              {"success", false},
                              {"error", "collector does not exist or is deregistered"}}));
  EXPECT_FALSE(fs::exists(env_.tree() / "collectors/nobody"));
  gitops::Value file =
      File("collectors/c1/sources/" + results[0]["activationId"].get<std::string>() + ".yaml");
  EXPECT_EQ(gitops::ToPlainJSON(*file.Find("configOverrides")),
            json({{"endpoint", "0.0.0.0:4317"}, {"x", 1}}));
  // c2 is a live collector, so the template entry is the reason for the refusal. It applies to the
  // whole request, and no directory for c2 may appear.
  Answer tpl_bulk = Do(V::post, "/sources/" + tpl.id.Hex() + "/activate-bulk",
                       json{{"collectorIds", {"c2"}}}.dump());
  EXPECT_EQ(tpl_bulk.status, 400);
  EXPECT_FALSE(fs::exists(env_.tree() / "collectors/c2"));
  // A body without collector ids is no error; it yields an empty result list.
  EXPECT_EQ(Do(V::post, "/sources/" + otlp.id.Hex() + "/activate-bulk", "{}").body["data"],
            json({{"results", json::array()}}));

  // One activation is marked failed; an orphan directory (a deregistered collector's) holds an
  // activation of its own.
  const std::string second = results[1]["activationId"];
  env_.yaml().UpdateSourceActivation("c1", second,
                                     {{"status", "failed"}, {"statusMessage", "port in use"}});
  gitops::Value::Map orphan{{"sourceReceiverType", "otlp"}};
  // Written through the YAML service because the API refuses to activate on a deregistered
  // collector.
  env_.yaml().CreateSourceActivation("gone", orphan);

  Answer cov = Do(V::get, "/sources/coverage");
  ASSERT_EQ(cov.status, 200) << cov.raw;
  const json& data = cov.body["data"];
  // The template and the deregistered collector are left out, so 2 sources on 3 collectors make 6
  // cells. Both activations fall into the cell of c1 and otlp, so totalActivations is 1, while the
  // status counts see them separately as one pending and one failed. 1 of 6 is 16.67 percent, cut
  // to 16. Counting the orphan would change these numbers.
  EXPECT_EQ(data["summary"], json({{"totalSources", 2},
                                   {"totalCollectors", 3},
                                   {"totalActivations", 1},
                                   {"applied", 0},
                                   {"pending", 1},
                                   {"failed", 1},
                                   {"coveragePercent", 16}}));
  EXPECT_EQ(data["sources"].size(), 2u);
  EXPECT_EQ(data["collectors"][0], json({{"collectorId", "c1"},
                                         {"name", "c1.local"},
                                         {"status", "healthy"},
                                         {"collectorType", "otelcol"}}));
  // Two activations of one type on one collector: one key, the later file's.
  const json& cell = data["activations"]["c1:" + otlp.id.Hex()];
  // Which of the two files is read later depends on their generated ids, so either activation is
  // accepted.
  EXPECT_TRUE(cell["_id"] == results[0]["activationId"] || cell["_id"] == second) << cell;
  Answer collectors = Do(V::get, "/sources/" + otlp.id.Hex() + "/collectors");
  ASSERT_EQ(collectors.status, 200);
  // Unlike the matrix, this list has one item per activation, so both activations on c1 appear and
  // the one under "gone" does not.
  EXPECT_EQ(collectors.body["count"], 2);
  for (const auto& item : collectors.body["data"]) EXPECT_EQ(item["collectorId"], "c1");
  // Reads leave the orphan directory alone.
  EXPECT_TRUE(fs::exists(env_.tree() / "collectors/gone/sources"));
}

TEST(SecretSettings, MaskAndRestore) {
  // Covers which values under a secret key are hidden. The non-empty string and the number 5
  // become the mask, while null and the empty string stay, as they hold nothing to hide. An object
  // under "secret" is walked rather than replaced, so "nested" keeps its value. Lists are walked
  // too.
  const json shown = MaskSecretValues(json::parse(R"({
      "api_key": "k", "token": null, "password": "", "secret": {"nested": "x"},
      "list": [{"client_secret": "c"}, "plain"], "endpoint": "e", "private_key": 5})"));
  EXPECT_EQ(shown, json::parse(R"({
      "api_key": "••••••••", "token": null, "password": "", "secret": {"nested": "x"},
      "list": [{"client_secret": "••••••••"}, "plain"], "endpoint": "e",
      "private_key": "••••••••"})"));
  gitops::Value stored =
      gitops::FromJSON(json::parse(R"({"api_key": "k", "list": [{"token": "t"}]})"));
  gitops::Value incoming = gitops::FromJSON(json::parse(
      R"({"api_key": "••••••••", "list": [{"token": "••••••••"}], "token": "••••••••"})"));
  // Changes incoming in place. The api_key and the token inside the list get their stored values
  // "k" and "t" back. The top-level token has no stored counterpart, so its mask text stays as it
  // was sent.
  RestoreMaskedSecrets(incoming, &stored);
  EXPECT_EQ(gitops::ToPlainJSON(incoming),
            json::parse(R"({"api_key": "k", "list": [{"token": "t"}], "token": "••••••••"})"));
}

}  // namespace
}  // namespace dovretan::api::handlers
