/*
 * Tests generation end to end: a fixture writes a small tree under /tmp and fills a fake store,
 * each test generates configurations from the two and compares the counts, the parsed YAML or the
 * file texts. Most tests change a record or a file after the shared setup and generate again, so
 * what they expect depends on the edits made earlier in the same test. The output is also run
 * through the form's validator in several places. The last two tests hold the other entry points,
 * the batch and the data store interface, against the plain single call over the same tree.
 */
#include "server/internal/configgen/generate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/error.h"
#include "common/testing.h"
#include "server/internal/configgen/alloy_validator.h"
#include "server/internal/configgen/testutil.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/configgen/yaml_read.h"
#include "server/internal/configgen/yaml_writer.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::configgen {
namespace {

namespace fs = std::filesystem;
using dovretan::testing::CodeOf;
using store::testing::FakeStore;
using testing::WriteRawFile;
using testing::WriteTreeFile;

// Builds a 24-character id from 16 fill characters and an 8-character tail. The tail is what shows
// up in OpenTelemetry component names: Hex("00000001", 'e') becomes route_00000001. Routes of one
// collector therefore need different tails, while a source, a pipeline and a route may share one,
// as their names carry different prefixes.
std::string Hex(const char* tail8, char fill) { return std::string(16, fill) + tail8; }

// Holds one tree and one fake store per test. edge-1 is an OpenTelemetry collector with four
// routes, of which two can reach the output, and it gets further records through group G1. Tests
// edit fake_.state() or the tree directly, and the next Generate sees the change because nothing
// is kept between calls.
class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/configgen_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tree_ = root_.string();
    models::ProcessorTemplate batch;
    batch.slug = "batch";
    batch.processorType = "batch";
    batch.defaultConfig = {{"timeout", "5s"}};
    models::ProcessorTemplate tx;
    tx.slug = "tx";
    tx.processorType = "transform";
    tx.defaultConfig = {{"error_mode", "ignore"}};
    // The two defaults make merging visible: the pipeline's batch step gives no configuration of
    // its own and lives off timeout 5s, while the tx step adds log_statements beside error_mode.
    fake_.state().templates = {batch, tx};

    // Collector "edge-1" in group G1; "edge-2" is not.
    WriteTreeFile(root_, "groups/" + g1_ + ".yaml",
                  {{"groupId", g1_},
                   {"name", "prod"},
                   {"collectorIds", Value::array({"edge-1", "edge-10"})}});
    // This group exists so that a reader ignoring the member lists would give edge-1 too many
    // groups.
    WriteTreeFile(root_, "groups/" + Hex("00000002", '9') + ".yaml",
                  {{"groupId", Hex("00000002", '9')}, {"collectorIds", Value::array({"edge-2"})}});
    WriteTreeFile(root_, "collectors/edge-1/sources/" + src_ + ".yaml",
                  {{"sourceActivationId", src_},
                   {"sourceName", "OTLP Input"},
                   {"sourceReceiverType", "otlp"},
                   {"signalTypes", Value::array({"logs", "metrics", "traces"})},
                   {"configOverrides", Value::object()}});
    WriteRawFile(root_, "collectors/edge-1/sources/ignored.yml", "sourceActivationId: x\n");
    // The collector's own destination has no tags, so only a route naming its id can reach it; the
    // role selector of the default route must pass it by.
    WriteTreeFile(root_, "collectors/edge-1/destinations/" + own_dst_ + ".yaml",
                  {{"destinationActivationId", own_dst_},
                   {"destinationName", "Debug"},
                   {"destinationExporterType", "debug"},
                   {"configOverrides", {{"verbosity", "basic"}}}});
    // Group records live under collector-groups/ by group id, while the group's member list is
    // under groups/. edge-1 gets this destination only because the two ids agree.
    WriteTreeFile(root_, "collector-groups/" + g1_ + "/destinations/" + grp_dst_ + ".yaml",
                  {{"destinationActivationId", grp_dst_},
                   {"destinationName", "Backend"},
                   {"destinationExporterType", "otlp"},
                   {"tags", {{"role", "default-egress"}}},
                   {"configOverrides", {{"endpoint", "otel.example:4317"}}}});
    // The port parameter is the number 4317 and is used inside a statement text, so substitution
    // has to turn a number into text. The condition sits on the transform step, the one processor
    // type that conditions are applied to.
    WriteTreeFile(
        root_, "pipelines/" + pipe_ + ".yaml",
        {{"pipelineId", pipe_},
         {"name", "clean"},
         {"parameterSchema",
          Value::array({{{"name", "port"}, {"type", "int"}, {"default", 4317}}})},
         {"processors",
          Value::array(
              {{{"templateId", std::string(24, '0')},
                {"templateSlug", "tx"},
                {"order", 1},
                {"enabled", true},
                {"condition", "severity_number < 9"},
                {"config",
                 {{"log_statements",
                   Value::array(
                       {{{"context", "log"},
                         {"statements",
                          Value::array({"set(body, \"x\")",
                                        "set(attributes[\"port\"], \"{{port}}\")"})}}})}}}},
               {{"templateSlug", "batch"}, {"order", 2}, {"enabled", true}}})}});
    // Own route (priority 10, non-final, with pipeline), group default route, a disabled one
    // and one whose pipeline file is missing.
    WriteTreeFile(root_, "collectors/edge-1/routes/" + own_route_ + ".yaml",
                  {{"routeId", own_route_},
                   {"name", "debug-errors"},
                   {"priority", 10},
                   {"isFinal", false},
                   {"enabled", true},
                   {"inputFilter", "severity_number >= 17"},
                   {"pipelineId", pipe_},
                   {"destinationIds", Value::array({own_dst_})}});
    // Priority 1000000 puts this route after the own route at 10, and its selector finds the group
    // destination by the tag role rather than by id.
    WriteTreeFile(root_, "collector-groups/" + g1_ + "/routes/" + grp_route_ + ".yaml",
                  {{"routeId", grp_route_},
                   {"name", "default"},
                   {"priority", 1000000},
                   {"isFinal", true},
                   {"enabled", true},
                   {"inputFilter", "true"},
                   {"destinationSelector", {{"role", "default-egress"}}}});
    // The disabled route and the one after it have priorities 1 and 2, ahead of both working
    // routes. If either were kept, it would become the head of the chain and the sources would
    // feed it instead.
    WriteTreeFile(root_, "collectors/edge-1/routes/" + off_route_ + ".yaml",
                  {{"routeId", off_route_},
                   {"name", "off"},
                   {"priority", 1},
                   {"enabled", false},
                   {"pipelineId", pipe_}});
    WriteTreeFile(root_, "collectors/edge-1/routes/" + lost_route_ + ".yaml",
                  {{"routeId", lost_route_},
                   {"name", "lost"},
                   {"priority", 2},
                   {"enabled", true},
                   {"pipelineId", Hex("0000dead", 'f')}});

    models::Collector otel;
    otel.collectorId = "edge-1";
    otel.collectorType = "otelcol";
    fake_.state().collectors["edge-1"] = otel;
  }
  void TearDown() override { fs::remove_all(root_); }

  GenerateResult Generate(const std::string& id, const SelfTelemetryOpts& opts = {}) {
    return GenerateBroadcastConfigFrom(Context::Background(), collectors_, templates_, id, tree_,
                                       opts);
  }

  fs::path root_;
  std::string tree_;
  // fake_ must stay declared above the two references below, which are bound to its sub-stores
  // while the fixture is being constructed.
  FakeStore fake_;
  store::CollectorStore& collectors_ = fake_.Collectors();
  store::ProcessorTemplateStore& templates_ = fake_.ProcessorTemplates();
  const std::string g1_ = Hex("00000001", '9');
  const std::string src_ = Hex("00000001", 'c');
  const std::string own_dst_ = Hex("00000001", 'd');
  const std::string grp_dst_ = Hex("00000002", 'd');
  const std::string pipe_ = Hex("00000001", 'f');
  const std::string own_route_ = Hex("00000001", 'e');
  const std::string grp_route_ = Hex("00000002", 'e');
  const std::string off_route_ = Hex("00000003", 'e');
  const std::string lost_route_ = Hex("00000004", 'e');
};

TEST_F(GenerateTest, OtelFormFromTree) {
  GenerateResult a = Generate("edge-1");
  GenerateResult b = Generate("edge-1");
  ASSERT_EQ(a.Format, "otel-yaml");
  // Two runs over the same inputs must give the same bytes, so no map order or clock may leak into
  // the text.
  EXPECT_EQ(a.Config, b.Config);
  EXPECT_EQ(a.Config.rfind(std::string(kGeneratedHeader) + "\n\n", 0), 0u);
  EXPECT_EQ(ValidateOtelConfig(a.Config), std::vector<std::string>{}) << a.Config;
  EXPECT_EQ(a.ActivationCount, 1);  // the .yml file is not read
  EXPECT_EQ(a.DestCount, 2);        // own + group
  EXPECT_EQ(a.RouteCount, 4);       // disabled and pipeline-less routes counted

  Value doc = ParseYAML(a.Config);
  const Value& procs = doc["processors"];
  const Value& tx = procs["transform/route_00000001_pipe_proc_1"];
  // The schema default 4317 replaces {{port}} within the longer statement, and the quotes around
  // it stay.
  EXPECT_EQ(tx["log_statements"][0]["statements"][1], "set(attributes[\"port\"], \"4317\")");
  // error_mode comes from the template default: the step's own configuration has no such key, and
  // merging replaces only the keys it does have.
  EXPECT_EQ(tx["error_mode"], "ignore");
  EXPECT_EQ(tx["log_statements"][0]["conditions"], Value::array({"severity_number < 9"}));
  EXPECT_EQ(procs["batch/route_00000001_pipe_proc_2"]["timeout"], "5s");
  EXPECT_FALSE(procs.contains("filter/route_00000003_match"));  // disabled
  EXPECT_FALSE(procs.contains("filter/route_00000004_match"));  // pipeline missing
  const Value& p = doc["service"]["pipelines"];
  // Sources feed the first route of the chain. That is the own route, since the routes with
  // priorities 1 and 2 were dropped.
  EXPECT_EQ(p["logs/source_00000001"]["exporters"], Value::array({"forward/route_00000001_in"}));
  // The own route is not final, so what it matches goes both into its own branch and on to the
  // next route in the chain, the group default.
  EXPECT_EQ(p["logs/route_00000001_match"]["exporters"],
            Value::array({"forward/route_00000001_match_out", "forward/route_00000002_in"}));
  // The default route has no pipeline and thus carries all signals, traces included, and its
  // selector resolves to the group destination alone.
  EXPECT_EQ(p["traces/route_00000002_pipeline"]["exporters"],
            Value::array({"otlp/output_dst_00000002"}));
  EXPECT_EQ(doc["exporters"]["otlp/output_dst_00000002"]["endpoint"], "otel.example:4317");
}

// A routes entry that is a link (never followed) or a plain file holds no routes: the route
// listing and generation both skip it with a warning and keep every other route.
TEST_F(GenerateTest, RoutesEntryThatIsNoDirectoryIsSkippedAlike) {
  const fs::path routes = root_ / "collectors/edge-1/routes";
  // The cases run in this order on one tree, so the second starts from the link the first one left
  // behind.
  const std::function<void()> breaks[] = {
      [&] {
        fs::remove_all(routes);
        // The target is relative to collectors/edge-1 and does resolve to the group's routes. A
        // reader that followed it would find a valid route there, so the link is skipped for being
        // a link and not for being broken.
        fs::create_directory_symlink("../../collector-groups/" + g1_ + "/routes", routes);
      },
      [&] {
        // remove_all deletes the link itself and does not follow it, so the group's route file is
        // still there for the expectations below.
        fs::remove_all(routes);
        WriteRawFile(root_, "collectors/edge-1/routes", "routeId: x\n");
      },
  };
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  gitops::YAMLService yaml(tree_);
  gitops::RouteStore store(yaml);
  for (size_t i = 0; i < std::size(breaks); ++i) {
    SCOPED_TRACE(i);
    breaks[i]();
    lines.clear();
    // The listing covers the collector's own routes and those of its group. The three own routes
    // are gone with their directory, which leaves the group default as the single entry.
    std::vector<models::Route> listed =
        store.List("", gitops::RouteOwnedByFilter{"edge-1", {g1_}}, "", std::nullopt, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id.Hex(), grp_route_);
    // Checked before generating, because both steps log into the same list: this line belongs to
    // the listing, and the second one counted below belongs to generation.
    ASSERT_EQ(lines.size(), 1u);

    GenerateResult r = Generate("edge-1");
    // The count falls from 4 to 1, as routes that cannot be read are not counted, unlike disabled
    // ones.
    EXPECT_EQ(r.RouteCount, 1);
    Value procs = ParseYAML(r.Config)["processors"];
    EXPECT_TRUE(procs.contains("filter/route_00000002_match"));
    EXPECT_FALSE(procs.contains("filter/route_00000001_match"));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
      EXPECT_NE(l.find("Tree directory skipped"), std::string::npos) << l;
      EXPECT_NE(l.find("collectors/edge-1/routes"), std::string::npos) << l;
    }
  }
  logging::SetSinkForTest(nullptr);
}

TEST_F(GenerateTest, FormChoice) {
  EXPECT_EQ(Generate("edge-1").Format, "otel-yaml");
  // No record exists under this id, and a record that cannot be read selects the Alloy form
  // instead of failing.
  EXPECT_EQ(Generate("unknown").Format, "alloy");
  for (const char* type : {"", "alloy"}) {
    // The record set up as otelcol is changed in place; the empty type and "alloy" must both lead
    // to the same form.
    fake_.state().collectors["edge-1"].collectorType = type;
    GenerateResult r = Generate("edge-1");
    EXPECT_EQ(r.Format, "alloy") << type;
    EXPECT_TRUE(r.Files.count("base.alloy"));
    // Alloy file names carry the full 24-character id, where the OpenTelemetry component names use
    // only its 8-character tail.
    EXPECT_TRUE(r.Files.count("input_src_" + src_ + ".alloy"));
    EXPECT_TRUE(r.Files.count("output_dst_" + grp_dst_ + ".alloy"));
    EXPECT_TRUE(r.Files.count("route_" + own_route_ + "_match.alloy"));
    // The disabled route leaves no file at all, just as it leaves no component in the other form.
    EXPECT_FALSE(r.Files.count("route_" + off_route_ + "_match.alloy"));
    EXPECT_EQ(ValidateAlloyFiles(r.Files), std::vector<std::string>{});
  }
}

TEST_F(GenerateTest, RefusalsAndFallbacks) {
  // Each entry fails as a single directory name in its own way: the parent, the directory itself,
  // no name, a separator of either kind, and a control character.
  for (const char* bad : {"..", ".", "", "a/b", "a\\b", "x\ny"}) {
    try {
      Generate(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument()) << bad;
    }
  }
  try {
    // The id and the tree are valid here, so the missing store is the only thing that can be
    // refused.
    GenerateBroadcastConfig(Context::Background(), nullptr, "edge-1", tree_, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "datastore is required");
  }
  // A failed template listing leaves every processor a template-less transform; one without
  // statements (the batch step) is then left out.
  fake_.state().fail_template_list = true;
  Value doc = ParseYAML(Generate("edge-1").Config);
  // Without templates both steps resolve to the type transform. Step 1 still has the
  // log_statements from its own configuration and stays; step 2 has lost its timeout default and
  // has nothing to run.
  EXPECT_TRUE(doc["processors"].contains("transform/route_00000001_pipe_proc_1"));
  EXPECT_FALSE(doc["processors"].contains("transform/route_00000001_pipe_proc_2"));
  fake_.state().fail_template_list = false;
  // An empty or broken activation file is read as an empty record: counted, not written.
  WriteRawFile(root_, "collectors/edge-1/sources/zz-empty.yaml", "");
  WriteRawFile(root_, "collectors/edge-1/sources/zz-broken.yaml", "a: [1,\n");
  GenerateResult r = Generate("edge-1");
  // One valid source from the setup plus the empty and the broken file make 3. Validation below
  // shows that the two empty records put nothing invalid into the text.
  EXPECT_EQ(r.ActivationCount, 3);
  EXPECT_EQ(ValidateOtelConfig(r.Config), std::vector<std::string>{});
  // A collector without a record gets the Alloy form.
  WriteRawFile(root_, "collectors/edge-2/sources/" + src_ + ".yaml",
               "sourceActivationId: \"" + src_ + "\"\nsourceReceiverType: \"otlp\"\n");
  // edge-2 has a source file but no store record, so the form follows from the record and not from
  // what the tree holds.
  EXPECT_EQ(Generate("edge-2").Format, "alloy");
}

TEST_F(GenerateTest, SelfTelemetryThroughGeneration) {
  SelfTelemetryOpts opts;
  // The trailing slash is deliberate: the endpoint expected below has none.
  opts.ServerURL = "http://dovretan:8080/";
  opts.CollectorID = "edge-1";
  opts.HostMetrics = true;
  opts.ServiceTelemetry = true;
  GenerateResult r = Generate("edge-1", opts);
  EXPECT_EQ(ValidateOtelConfig(r.Config), std::vector<std::string>{}) << r.Config;
  Value doc = ParseYAML(r.Config);
  EXPECT_EQ(doc["exporters"]["otlphttp/self"]["endpoint"], "http://dovretan:8080");
  // The comparison is with a number, so an interval written as quoted text would fail here.
  EXPECT_EQ(doc["service"]["telemetry"]["metrics"]["readers"][0]["periodic"]["interval"], 30000);
  EXPECT_TRUE(doc["service"]["pipelines"].contains("metrics/self"));
  // The Alloy form ignores the options.
  fake_.state().collectors["edge-1"].collectorType = "alloy";
  for (const auto& [name, text] : Generate("edge-1", opts).Files) {
    EXPECT_EQ(text.find("self"), std::string::npos) << name;
  }
}

// A batch reads the shared files once and gives each collector exactly what a single call
// gives, failures included, also with calls running on several threads.
TEST_F(GenerateTest, BatchGivesWhatSingleCallsGive) {
  // edge-1 also in a second group (listed twice there) with its own route; a group without id.
  const std::string g3 = Hex("00000003", '9');
  // Being listed twice must not give edge-1 the group's routes twice; as single and batch calls
  // find groups in different ways, a difference would show in the comparison below.
  WriteTreeFile(
      root_, "groups/" + g3 + ".yaml",
      {{"groupId", g3}, {"collectorIds", Value::array({"edge-1", "edge-2", "edge-1", "edge-3"})}});
  WriteTreeFile(root_, "groups/" + Hex("00000004", '9') + ".yaml",
                {{"collectorIds", Value::array({"edge-1"})}});
  WriteTreeFile(root_, "collector-groups/" + g3 + "/routes/" + Hex("00000005", 'e') + ".yaml",
                {{"routeId", Hex("00000005", 'e')},
                 {"name", "g3"},
                 {"priority", 5},
                 {"enabled", true},
                 {"pipelineId", pipe_},
                 {"destinationSelector", {{"role", "default-egress"}}}});
  // This creates the edge-2 record, since the setup stored only edge-1.
  fake_.state().collectors["edge-2"].collectorType = "otelcol";
  // The same pipeline with another parameter value on edge-2; edge-3 (no record) is Alloy.
  WriteTreeFile(root_, "collectors/edge-2/routes/" + Hex("00000006", 'e') + ".yaml",
                {{"routeId", Hex("00000006", 'e')},
                 {"name", "own"},
                 {"priority", 1},
                 {"enabled", true},
                 {"pipelineId", pipe_},
                 {"pipelineParameterOverrides", {{"port", 9999}}},
                 {"destinationSelector", {{"role", "default-egress"}}}});
  // A group id that cannot be a directory name fails "list routes" for its members only.
  WriteRawFile(root_, "groups/zz.yaml", "groupId: \"../x\"\ncollectorIds: [\"edge-10\"]\n");

  const std::vector<std::string> ids = {"edge-1",  "edge-2", "edge-10", "edge-3",
                                        "unknown", "..",     "a/b"};
  // Flattens one call into a text: form, the three counts and every file, or the error code with
  // its message. Failures can thus be compared like results, and an Error does not leave a thread
  // function, which would end the process.
  auto outcome = [](const std::function<GenerateResult()>& gen) {
    try {
      GenerateResult r = gen();
      std::string out = r.Format + "|" + std::to_string(r.ActivationCount) + "/" +
                        std::to_string(r.DestCount) + "/" + std::to_string(r.RouteCount);
      for (const auto& [name, text] : r.Files) out += "\n# " + name + "\n" + text;
      return out;
    } catch (const Error& e) {
      return "error " + std::to_string(static_cast<int>(e.code())) + ": " + e.what();
    }
  };
  SelfTelemetryOpts opts;
  opts.ServerURL = "https://dovretan.example";
  opts.CollectorID = "edge-1";
  opts.HostMetrics = true;
  std::vector<std::string> want;
  for (const auto& id : ids) want.push_back(outcome([&] { return Generate(id, opts); }));
  // These checks keep the comparison from passing on empty or wrong results: the new group route
  // is present, each collector has its own port, edge-10 fails and edge-3 gets the Alloy form.
  EXPECT_NE(want[0].find("route_00000005"), std::string::npos);
  // The statement stands in a double-quoted YAML text, so its inner quotes appear as backslash and
  // quote.
  EXPECT_NE(want[0].find("\\\"4317\\\""), std::string::npos);
  EXPECT_NE(want[1].find("\\\"9999\\\""), std::string::npos);
  EXPECT_EQ(want[2].rfind("error", 0), 0u) << want[2];
  EXPECT_EQ(want[3].rfind("alloy|", 0), 0u) << want[3];

  BatchGenerator batch(Context::Background(), collectors_, templates_, tree_);
  // Sized before the threads start, so each thread appends to an element of its own and no element
  // moves while a thread holds a reference to it.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&] {
      // All four threads go through the ids in the same order, which makes them likely to need the
      // same pipeline at the same time.
      for (const auto& id : ids) out.push_back(outcome([&] { return batch.Generate(id, opts); }));
    });
  }
  for (auto& t : threads) t.join();
  // Compared after the join, so no result is read while a thread may still write it; this covers 4
  // threads with 7 ids each.
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// The same generation through the data store interface, on a real embedded store file.
TEST_F(GenerateTest, ThroughBoltStore) {
  // The store file lies in the tree's root directory, beside the directories generation reads, and
  // is removed along with the tree.
  auto ds = store::bolt::NewBoltStore(tree_ + "/state.db",
                                      {store::bolt::WithExpiryInterval(Duration::zero())});
  const Context ctx = Context::Background();
  // The loop copies each template, so the fake store's own list stays as it was for the comparison
  // below.
  for (auto t : fake_.state().templates) ds->ProcessorTemplates().UpsertBySlug(ctx, t);
  models::Collector c;
  c.collectorId = "edge-1";
  c.collectorType = "otelcol";
  ds->Collectors().Create(ctx, c);

  GenerateResult r = GenerateBroadcastConfig(ctx, ds.get(), "edge-1", tree_, {});
  // Same tree, same templates and same collector type, so the real store must lead to exactly the
  // text the fake one gives.
  EXPECT_EQ(r.Config, Generate("edge-1").Config);
  EXPECT_EQ(ValidateOtelConfig(r.Config), std::vector<std::string>{}) << r.Config;
  // edge-10 was never created in this store, so the lookup finds no record and the Alloy form
  // follows.
  EXPECT_EQ(GenerateBroadcastConfig(ctx, ds.get(), "edge-10", tree_, {}).Format, "alloy");
  EXPECT_EQ(BatchGenerator(ctx, ds.get(), tree_).Generate("edge-1", {}).Config, r.Config);
  EXPECT_EQ(CodeOf([&] { BatchGenerator(ctx, nullptr, tree_); }), Code::kInvalidArgument);
  // Closed before TearDown deletes the directory that holds the store file.
  ds->Close(ctx);
}

}  // namespace
}  // namespace dovretan::configgen
