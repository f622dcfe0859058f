/*
 * Drives the pipeline operations end to end: a request goes through the router into the handler,
 * which changes YAML files in a temporary tree and snapshots in an embedded store, and the tests
 * check status, body and stored state. A fixture builds that stack anew for each test, so tests
 * share no pipelines and can count them exactly. Most tests create a pipeline, apply a series of
 * changes and follow how the version counter and the list of snapshots move, sometimes apart.
 * Steps within a test build on one another, so inserting or reordering a call shifts the numbers
 * expected later. The YAML generator is tested directly, without the fixture.
 */
#include "server/internal/api/handlers/pipelines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/hash.h"
#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using testing::Answer;

// The pipeline operations on a real embedded store and a real working tree in a temporary
// directory, called through the REST framework as a principal "u1".
class PipelinesTest : public ::testing::Test {
 protected:
  // The random suffix keeps parallel runs from sharing a directory. The database file sits beside
  // the tree, not inside it, so it doesn't appear among the files of the working tree.
  PipelinesTest()
      : dir_(std::filesystem::temp_directory_path() / ("pipelines-test-" + RandomHex(6))) {
    std::filesystem::create_directories(dir_ / "tree");
    store_ = store::bolt::NewBoltStore((dir_ / "data.db").string(), {});
    yaml_ = std::make_unique<gitops::YAMLService>((dir_ / "tree").string());
    handler_ = std::make_unique<PipelinesHandler>(*store_, *yaml_, clock_);
    auto api = RegisterGroupAPI(router_, rest_);
    handler_->RegisterReads(*api, "/pipelines");
    handler_->RegisterWrites(*api, "/pipelines");
    // Two of the three templates have the type "filter" under different slugs. The duplicate-order
    // check needs such a pair, because it compares processor types and not slugs.
    for (auto [slug, type] :
         {std::pair{"custom-filter", "filter"}, std::pair{"drop-health-check-logs", "filter"},
          std::pair{"custom-transform", "transform"}}) {
      models::ProcessorTemplate t;
      t.slug = slug;
      t.name = slug;
      t.processorType = type;
      store_->ProcessorTemplates().UpsertBySlug(ctx_, t);
      // The id is read after the upsert, so it is the one the stored template carries; tests use
      // it to refer to a template without its slug.
      template_ids_[slug] = t.id.Hex();
    }
  }
  ~PipelinesTest() override {
    // The store is closed before its directory is removed, so the database file is no longer in
    // use by then.
    store_->Close(ctx_);
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // inside a destructor would end the whole test run.
    std::filesystem::remove_all(dir_, ec);
  }

  // A null body is sent as empty text, not as the JSON word null. To send an empty object, pass
  // json::object() explicitly, as the calls expecting 501 do.
  Answer Call(http::verb method, const std::string& path, const json& body = nullptr,
              const std::string& user = "u1") {
    return testing::Serve(*router_, method, path, body.is_null() ? "" : body.dump(), user);
  }
  json Create(const json& body) {
    Answer a = Call(http::verb::post, "/pipelines", body);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a failed create the test goes on with whatever "data" holds.
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.body["data"];
  }
  json Processor(const std::string& slug, int order, json config = json::object()) {
    return {{"templateSlug", slug}, {"order", order}, {"enabled", true}, {"config", config}};
  }
  // Keeps the order of the answer, so callers also check the sorting: newest version first.
  std::vector<int64_t> VersionNumbers(const std::string& id) {
    Answer a = Call(http::verb::get, "/pipelines/" + id + "/versions");
    EXPECT_EQ(a.status, 200) << a.raw;
    std::vector<int64_t> out;
    for (const auto& v : a.body["data"]) out.push_back(v["version"]);
    return out;
  }

  std::filesystem::path dir_;
  Context ctx_ = Context::Background();
  // Declaration order matters: members are destroyed in reverse, so handler_ goes before yaml_ and
  // store_, which it uses by reference. The clock, router and configuration are initialised here,
  // before the constructor body needs them.
  std::unique_ptr<store::DataStore> store_;
  std::unique_ptr<gitops::YAMLService> yaml_;
  // No test moves this clock, so timestamps can be compared for equality and row ages computed
  // exactly.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::FromUnix(1800000000));
  RestConfig rest_ = NewRestConfig();
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<PipelinesHandler> handler_;
  std::map<std::string, std::string> template_ids_;
};

// The request supplies values for fields the server owns: status "deployed", version 9, another
// creator and an old date. The answer must show the server's own values instead.
TEST_F(PipelinesTest, CreateSetsServerFieldsAndWritesTheInitialSnapshot) {
  json step = {{"templateId", template_ids_["custom-filter"]},
               {"order", 1},
               {"enabled", true},
               {"config", {{"logs", {{"log_record", json::array({"body == \"GET /health\""})}}}}}};
  json p = Create({{"name", "Edge"},
                   {"status", "deployed"},
                   {"currentVersion", 9},
                   {"createdBy", "mallory"},
                   {"createdAt", "2001-01-01T00:00:00Z"},
                   {"processors", json::array({step})}});
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(p["currentVersion"], 1);
  EXPECT_EQ(p["createdBy"], "u1");
  EXPECT_EQ(p["updatedBy"], "u1");
  EXPECT_EQ(p["createdAt"], clock_->Now().RFC3339());
  EXPECT_EQ(p["processors"][0]["templateSlug"], "custom-filter");  // resolved by templateId

  Answer versions =
      Call(http::verb::get, "/pipelines/" + p["_id"].get<std::string>() + "/versions");
  ASSERT_EQ(versions.status, 200) << versions.raw;
  ASSERT_EQ(versions.body["data"].size(), 1u);
  const json& v1 = versions.body["data"][0];
  EXPECT_EQ(v1["version"], 1);
  EXPECT_EQ(v1["changeMessage"], "Initial version");
  EXPECT_EQ(v1["createdBy"], "u1");
  // The step was sent with a templateId, yet the snapshot names the slug. The exact text also
  // fixes the sorted keys, the indent of four spaces and the single final newline.
  EXPECT_EQ(v1["configYaml"],
            "processors:\n"
            "    - config:\n"
            "        logs:\n"
            "            log_record:\n"
            "                - body == \"GET /health\"\n"
            "      enabled: true\n"
            "      order: 1\n"
            "      templateSlug: custom-filter\n");

  // A body that does not decode into a pipeline.
  Answer bad = Call(http::verb::post, "/pipelines", {{"processors", "x"}});
  // A string where the processor list belongs makes decoding fail. Just the prefix of the message
  // is compared, since the rest depends on the decoder.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"].get<std::string>().rfind("invalid pipeline body: ", 0), 0u)
      << bad.raw;
}

TEST(GeneratePipelineYAML, Forms) {
  // Three ways to name a template: by_id is found in the slug map and written as "batch", unknown
  // is missing from the map and keeps its templateId, and bare has neither, so both keys are left
  // out.
  models::ProcessorRef by_id;
  by_id.templateId = ObjectID::FromHex("0123456789abcdef01234567");
  by_id.order = 2;
  models::ProcessorRef unknown;
  unknown.templateId = ObjectID::FromHex("ffffffffffffffffffffffff");
  models::ProcessorRef bare;
  EXPECT_EQ(GeneratePipelineYAML({}, json::object(), {}), "");
  EXPECT_EQ(GeneratePipelineYAML({by_id, unknown, bare}, {{"logs", {{"keep", true}}}},
                                 {{"0123456789abcdef01234567", "batch"}}),
            "outputFilter:\n"
            "    logs:\n"
            "        keep: true\n"
            "processors:\n"
            "    - enabled: false\n"
            "      order: 2\n"
            "      templateSlug: batch\n"
            "    - enabled: false\n"
            "      order: 0\n"
            "      templateId: ffffffffffffffffffffffff\n"
            "    - enabled: false\n"
            "      order: 0\n");
}

// The version runs 1, 2, 3, then 4 by rollback and 5 by a last chain change, while the snapshots
// end as 5, 3, 2, 1. The gap at 4 is expected: a version number need not have a snapshot.
TEST_F(PipelinesTest, VersionsFollowChainChangesAndRollback) {
  json p =
      Create({{"name", "Chain"}, {"processors", json::array({Processor("custom-filter", 1)})}});
  const std::string id = p["_id"];
  const std::string path = "/pipelines/" + id;

  // Topology only: no version.
  Answer a = Call(http::verb::patch, path, {{"topology", {{"nodes", json::array()}}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["currentVersion"], 1);
  // A chain change: version 2 and its snapshot, with the request's message.
  a = Call(http::verb::patch, path,
           {{"processors",
             json::array({Processor("custom-filter", 1), Processor("custom-transform", 1)})},
            {"changeMessage", "add transform"}});
  // Both processors have order 1 and are still accepted, because their types differ (filter and
  // transform).
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["currentVersion"], 2);
  // The output filter alone is a chain change.
  a = Call(http::verb::patch, path,
           {{"outputFilter", {{"logs", {{"log_record", json::array({"true"})}}}}}});
  EXPECT_EQ(a.body["data"]["currentVersion"], 3);
  // Keys of the wrong type are ignored; texts of a list are kept.
  a = Call(
      http::verb::patch, path,
      {{"processors", "not a list"}, {"name", "Renamed"}, {"signalTypes", {"logs", 5, "traces"}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // The ill-typed processors value doesn't count as a chain change, so the version stays 3 while
  // the name in the same request is applied.
  EXPECT_EQ(a.body["data"]["currentVersion"], 3);
  EXPECT_EQ(a.body["data"]["name"], "Renamed");
  EXPECT_EQ(a.body["data"]["signalTypes"], json({"logs", "traces"}));
  EXPECT_EQ(a.body["data"]["processors"].size(), 2u);
  // Two processors of one type with one order would share a generated id: refused, nothing
  // written.
  a = Call(http::verb::patch, path,
           {{"processors", json::array({Processor("custom-filter", 3),
                                        Processor("drop-health-check-logs", 3)})}});
  // The slugs differ but both resolve to type "filter", so order 3 would occur twice for one type.
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_NE(a.body["error"].get<std::string>().find("\"filter\" with order 3"), std::string::npos);
  // An order that is no integer in range.
  a = Call(http::verb::patch, path, {{"processors", {{{"templateSlug", "x"}, {"order", 1e30}}}}});
  EXPECT_EQ(a.status, 400) << a.raw;
  // The rename and the two refused requests left no snapshot behind.
  EXPECT_EQ(VersionNumbers(id), (std::vector<int64_t>{3, 2, 1}));
  Answer v3 = Call(http::verb::get, path + "/versions/3");
  EXPECT_NE(v3.body["data"]["configYaml"].get<std::string>().find("outputFilter:"),
            std::string::npos);

  // Rollback to 1 restores the chain and bumps the version without a snapshot.
  a = Call(http::verb::post, path + "/rollback", {{"version", 1}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // The rollback takes the next number, 3 + 1 = 4, and does not return to 1, so numbers keep
  // growing.
  EXPECT_EQ(a.body["data"]["currentVersion"], 4);
  EXPECT_EQ(a.body["data"]["processors"].size(), 1u);
  // The name is not part of the restored chain, so the later rename survives. Version 1 had no
  // output filter, so the one added in version 3 disappears.
  EXPECT_EQ(a.body["data"]["name"], "Renamed");
  EXPECT_FALSE(a.body["data"].contains("outputFilter"));
  a = Call(http::verb::patch, path, {{"processors", json::array()}});
  // Emptying the chain counts as a change too, unlike leaving the key out.
  EXPECT_EQ(a.body["data"]["currentVersion"], 5);
  EXPECT_EQ(VersionNumbers(id), (std::vector<int64_t>{5, 3, 2, 1}));
  EXPECT_EQ(Call(http::verb::get, path + "/versions/4").body["error"], "Version not found");
  EXPECT_EQ(Call(http::verb::post, path + "/rollback", {{"version", 99}}).status, 404);
  // Twenty-four hex digits pass the id check and fail at the lookup with 404; the malformed id
  // below is refused earlier with 400.
  EXPECT_EQ(Call(http::verb::patch, "/pipelines/" + std::string(24, 'a'), {{"name", "x"}}).status,
            404);
  EXPECT_EQ(Call(http::verb::get, "/pipelines/not-hex").status, 400);
}

// Six threads send four patches each to one pipeline. If two read the same version before writing,
// one increment would be lost and the final version would fall short of 1 + 24 = 25.
TEST_F(PipelinesTest, ConcurrentChainChangesLoseNoVersion) {
  const std::string id = Create({{"name", "Busy"}})["_id"];
  constexpr int kThreads = 6, kEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The order t * 100 + i differs for each patch (0 to 3, 100 to 103, up to 503), so no
        // patch repeats an earlier chain and each must count as a change.
        Answer a = Call(http::verb::patch, "/pipelines/" + id,
                        {{"processors", json::array({Processor("custom-filter", t * 100 + i)})}});
        EXPECT_EQ(a.status, 200) << a.raw;
      }
    });
  }
  for (auto& t : threads) t.join();
  Answer p = Call(http::verb::get, "/pipelines/" + id);
  EXPECT_EQ(p.body["data"]["currentVersion"], 1 + kThreads * kEach);
  std::vector<int64_t> numbers = VersionNumbers(id);
  EXPECT_EQ(numbers.size(), size_t(1 + kThreads * kEach));
  // The size check alone would accept one number written twice and another missing; the set
  // exposes duplicates.
  EXPECT_EQ(std::set<int64_t>(numbers.begin(), numbers.end()).size(), numbers.size());
}

TEST_F(PipelinesTest, DeleteRespectsReferencingRoutes) {
  const std::string id = Create({{"name", "Used"}})["_id"];
  // A second RouteStore over the same YAMLService, so the routes created here are visible to the
  // handler through the shared tree.
  gitops::RouteStore routes(*yaml_);
  for (const char* collector : {"c1", "c2"}) {
    models::Route r;
    r.name = "via";
    r.pipelineId = ObjectID::FromHex(id);
    r.scope = {"collector", collector};
    routes.Create(r);
  }
  // The refusal must leave the pipeline in place, which the forced delete below relies on to
  // answer 200.
  Answer a = Call(http::verb::delete_, "/pipelines/" + id);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"],
            "Pipeline is referenced by 2 route(s); remove those routes first or pass "
            "?force=true to cascade-delete them");
  a = Call(http::verb::delete_, "/pipelines/" + id + "?force=true");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["message"], "Pipeline deleted");
  EXPECT_EQ(routes.CountByPipelineID(id), 0);
  // Asks the store directly, to show that the snapshots went with the pipeline and not just its
  // file.
  EXPECT_TRUE(store_->PipelineVersions().FindByPipeline(ctx_, id).empty());
  EXPECT_EQ(Call(http::verb::get, "/pipelines/" + id).status, 404);
  EXPECT_EQ(Call(http::verb::delete_, "/pipelines/" + id).status, 404);
  EXPECT_EQ(Call(http::verb::delete_, "/pipelines/nothex").status, 400);
}

TEST_F(PipelinesTest, FixedRetiredAndStatusOperations) {
  Answer reg = Call(http::verb::get, "/pipelines/processors");
  ASSERT_EQ(reg.status, 200) << reg.raw;
  ASSERT_EQ(reg.body["data"].size(), 11u);
  EXPECT_EQ(reg.body["data"][0],
            json({{"type", "batch"},
                  {"description", "Batches spans, metrics, and logs before export"},
                  {"signalTypes", {"logs", "metrics", "traces"}}}));
  // Array comparison respects order, so the registry must list traces before logs here.
  EXPECT_EQ(reg.body["data"][7]["signalTypes"], json({"traces", "logs"}));

  Answer seeded = Call(http::verb::post, "/pipelines/seed-defaults");
  ASSERT_EQ(seeded.status, 201) << seeded.raw;
  EXPECT_EQ(seeded.body["routeId"], "");
  EXPECT_EQ(seeded.body["message"], "Default Pipeline + Route created");
  const std::string id = seeded.body["pipelineId"];
  // Seeding is refused once a pipeline exists. The first seed must therefore run before this test
  // creates its own pipeline.
  Answer again = Call(http::verb::post, "/pipelines/seed-defaults");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "seeds: install already has Pipelines; default seed skipped");

  Answer deploy = Call(http::verb::post, "/pipelines/" + id + "/deploy");
  EXPECT_EQ(deploy.status, 410);
  EXPECT_EQ(deploy.body["code"], "pipeline_deployment_retired");
  EXPECT_EQ(deploy.body["success"], false);
  EXPECT_EQ(Call(http::verb::post, "/pipelines/" + id + "/undeploy").status, 410);
  for (const std::string& path :
       std::vector<std::string>{"/pipelines/validate", "/pipelines/" + id + "/topology/preview"}) {
    Answer stub = Call(http::verb::post, path, json::object());
    EXPECT_EQ(stub.status, 501) << path;
    EXPECT_EQ(stub.body["code"], "NOT_IMPLEMENTED") << path;
  }

  // Archive and restore change the status only.
  Answer archived = Call(http::verb::post, "/pipelines/" + id + "/archive");
  EXPECT_EQ(archived.body["data"]["status"], "archived");
  EXPECT_EQ(archived.body["data"]["currentVersion"], 1);
  EXPECT_EQ(archived.body["data"]["updatedBy"], "");
  EXPECT_EQ(Call(http::verb::post, "/pipelines/" + id + "/restore").body["data"]["status"],
            "draft");

  Create({{"name", "Tagged"}, {"tags", json::array({"production"})}});
  struct Filter {
    std::string query;
    size_t count;
  };
  // Two pipelines exist here, the seeded one and "Tagged", both drafts after the restore. A tag
  // must match whole: "prod" finds nothing although "production" is present.
  for (const Filter& f : std::vector<Filter>{{"", 2},
                                             {"?search=PASS", 1},
                                             {"?tag=prod", 0},
                                             {"?tag=production", 1},
                                             {"?status=draft", 2},
                                             {"?status=archived", 0}}) {
    Answer list = Call(http::verb::get, "/pipelines" + f.query);
    EXPECT_EQ(list.body["count"], f.count) << f.query;
    EXPECT_EQ(list.body["data"].size(), f.count) << f.query;
  }
  // An unknown but well-formed id gives an empty version list, not 404.
  EXPECT_EQ(Call(http::verb::get, "/pipelines/" + std::string(24, 'b') + "/versions").body["data"],
            json::array());
}

TEST_F(PipelinesTest, TopologyReplaceAndThroughput) {
  const std::string id = Create({{"name", "Drawn"}})["_id"];
  const std::string path = "/pipelines/" + id + "/topology";
  Answer drawn = Call(http::verb::get, path);
  ASSERT_EQ(drawn.status, 200) << drawn.raw;
  // Without a stored topology the read supplies a default viewport.
  EXPECT_EQ(drawn.body["data"]["viewport"], json({{"x", 0}, {"y", 0}, {"zoom", 1}}));
  EXPECT_EQ(drawn.body["data"]["pipelineId"], id);
  EXPECT_EQ(drawn.body["data"]["pipelineName"], "Drawn");

  Answer put =
      Call(http::verb::put, path, {{"nodes", json::array()}, {"edges", json::array()}, {"x", 1}});
  ASSERT_EQ(put.status, 200) << put.raw;
  // The unknown key "x" is dropped, and the missing viewport is stored as null. The next read
  // returns that null rather than the default.
  EXPECT_EQ(put.body["data"]["topology"],
            json({{"edges", json::array()}, {"nodes", json::array()}, {"viewport", nullptr}}));
  Answer after = Call(http::verb::get, path);
  EXPECT_TRUE(after.body["data"]["viewport"].is_null()) << after.raw;
  EXPECT_EQ(after.body["data"]["currentVersion"], 2);
  // Replacing the topology raised the version to 2 but wrote no snapshot.
  EXPECT_EQ(VersionNumbers(id), std::vector<int64_t>{1});

  // Throughput from stored rows of the last 5 minutes.
  const std::string e1(24, 'a'), e2(24, 'b');
  json topology = {{"nodes",
                    {{{"id", "src"}, {"type", "source"}, {"entityId", e1}},
                     {{"id", "dst"}, {"type", "destination"}, {"entityId", e2}}}},
                   {"edges", {{{"id", "e"}, {"source", "src"}, {"target", "dst"}}}},
                   {"viewport", {{"x", 3}, {"y", 4}, {"zoom", 1.5}}}};
  ASSERT_EQ(Call(http::verb::put, path, topology).status, 200);
  std::vector<models::ComponentThroughput> rows;
  for (auto [entity, records, errors, age] :
       {std::tuple{e1, 100.0, 5.0, 60}, std::tuple{e2, 100.0, 20.0, 60},
        std::tuple{e2, 100.0, 0.0, 600}}) {  // the last one is too old to count
    models::ComponentThroughput row;
    row.collectorId = "c1";
    // The age is part of the key, so the two rows of e2 belong to different component keys and
    // differ in more than their time.
    row.componentKey = "filter/" + entity + std::to_string(age);
    row.entityId = ObjectID::FromHex(entity);
    row.recordsPerSec = records;
    row.errorsPerSec = errors;
    // Ages count back from the fake clock, not from real time: 60 seconds lies inside the
    // five-minute window, 600 outside.
    row.timestamp = clock_->Now() - std::chrono::seconds(age);
    rows.push_back(row);
  }
  store_->ComponentThroughput().InsertBatch(ctx_, rows);
  Answer overlay = Call(http::verb::get, path + "/throughput");
  ASSERT_EQ(overlay.status, 200) << overlay.raw;
  // The source has 5 errors per 100 records (5%) and shows a warning; the destination has 20 per
  // 100 (20%) and shows an error. The edge carries the source's health, so it is a warning too.
  EXPECT_EQ(overlay.body["data"]["nodes"]["src"]["health"], "warning");
  EXPECT_EQ(overlay.body["data"]["nodes"]["dst"]["health"], "error");
  EXPECT_EQ(overlay.body["data"]["edges"]["e"],
            json({{"recordsPerSec", 100.0}, {"health", "warning"}}));
  EXPECT_EQ(Call(http::verb::get, path).body["data"]["viewport"]["zoom"], 1.5);

  Answer check = Call(http::verb::post, "/pipelines/" + std::string(24, 'c') + "/topology/validate",
                      {{"nodes", json::array()}, {"edges", json::array()}});
  // No pipeline has this id, yet the check answers 200: it judges the posted topology, and
  // problems found are reported in the data, not by the status.
  ASSERT_EQ(check.status, 200) << check.raw;
  EXPECT_EQ(check.body["data"], json({{"valid", false},
                                      {"errors", json::array({"Topology has no nodes"})},
                                      {"warnings", json::array()}}));
}

}  // namespace
}  // namespace dovretan::api::handlers
