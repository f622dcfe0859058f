/*
 * Runs the default seed and the default route against real stores over a temporary tree, so that
 * the checks cover the written YAML as well as the returned values. The seed tests call
 * SeedDefaultPipeline on a tree without and with a pipeline. The route test drives
 * EnsureDefaultRoute and tells from its result and the route count whether a route was added.
 */
#include "server/internal/gitops/defaults.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/pipeline_store.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/tree_test_util.h"
#include "server/internal/gitops/yaml_parse.h"

namespace dovretan::gitops {
namespace {

using treetest::LogCapture;
using treetest::TempTree;

TEST(SeedDefaultPipeline, CreatesOnceThenReportsAlreadySeeded) {
  TempTree tree;
  YAMLService yaml(tree.path());
  yaml.SetGitService(NewGitService());
  PipelineStore pipelines(yaml);
  FakeClock clock(Time::ParseRFC3339("2025-06-01T12:00:00Z"));
  LogCapture logs;
  tree.Write("pipelines/junk.yaml", "name: [\n");  // undecodable files do not count
  SeededDefaults seeded = SeedDefaultPipeline(Context::Background(), pipelines, clock);
  EXPECT_TRUE(seeded.RouteID.empty());
  ASSERT_EQ(seeded.PipelineID.size(), 24u);
  // The whole file is compared, so key order and indentation count too. The id differs between
  // runs: one made of digits only would read back as a number when written plain, so the expected
  // text puts it in quotes whenever ResolvePlainScalar does not see a string.
  EXPECT_EQ(
      tree.Read("pipelines/" + seeded.PipelineID + ".yaml"),
      "createdAt: 2025-06-01T12:00:00Z\n"
      "createdBy: system\n"
      "currentVersion: 1\n"
      "description: Default seed — passthrough (no processors). Reusable; reference from "
      "many Routes to teach the broadcast-model reuse pattern.\n"
      "name: Passthrough Pipeline\n"
      "pipelineId: " +
          (ResolvePlainScalar(seeded.PipelineID).IsString() ? seeded.PipelineID
                                                            : "\"" + seeded.PipelineID + "\"") +
          "\n"
          "signalTypes:\n"
          "    - logs\n"
          "    - metrics\n"
          "    - traces\n"
          "status: draft\n"
          "updatedAt: 2025-06-01T12:00:00Z\n");
  // Only the file of the new pipeline is staged; junk.yaml, written past the store, is not.
  EXPECT_EQ(tree.Staged(), std::vector<std::string>{"pipelines/" + seeded.PipelineID + ".yaml"});
  auto logged = logs.WithMessage("Default Pipeline seeded");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["pipelineId"], seeded.PipelineID);
  EXPECT_EQ(logged[0]["pipelineName"], "Passthrough Pipeline");

  // The refused second call must leave the list of files as it was.
  std::vector<std::string> before = tree.AllFiles();
  try {
    SeedDefaultPipeline(Context::Background(), pipelines, clock);
    // Reached only when the call does not throw, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE() << "seeded twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kAlreadySeeded);
    EXPECT_EQ(std::string(e.what()), "seeds: install already has Pipelines; default seed skipped");
  }
  EXPECT_EQ(tree.AllFiles(), before);
}

// The seed looks for pipelines of any status, so an installation whose only pipeline is archived
// gets no new one.
TEST(SeedDefaultPipeline, AnArchivedPipelineCountsAsSeeded) {
  TempTree tree(false);
  YAMLService yaml(tree.path());
  PipelineStore pipelines(yaml);
  models::Pipeline archived;
  archived.name = "old";
  archived.status = "archived";
  pipelines.Create(archived);
  FakeClock clock;
  try {
    SeedDefaultPipeline(Context::Background(), pipelines, clock);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kAlreadySeeded);
  }
  EXPECT_EQ(pipelines.List("", "", "").size(), 1u);
}

TEST(DefaultRoute, OnlyTheSelectorMakesARouteTheDefault) {
  TempTree tree(false);
  YAMLService yaml(tree.path());
  RouteStore routes(yaml);
  // A route named "Default route" with another selector is not the default route.
  models::Route named = DefaultRoute("c1");
  // Name, priority, filter and scope stay those of the default route; only the role differs.
  named.destinationSelector = {{"role", "other"}};
  routes.Create(named);
  // True means that a route was added, hence the two routes counted next; the repeated call finds
  // it and adds nothing.
  EXPECT_TRUE(yaml.EnsureDefaultRoute("c1"));
  EXPECT_EQ(yaml.ListRoutes("c1").size(), 2u);
  EXPECT_FALSE(yaml.EnsureDefaultRoute("c1"));
  // Any route with role=default-egress counts, whatever its name or priority.
  models::Route custom;
  custom.name = "custom";
  custom.priority = 5;
  // The extra zone key shows that the role is looked for among the selector's entries and that the
  // selector need not equal the default one.
  custom.destinationSelector = {{"role", "default-egress"}, {"zone", "a"}};
  custom.scope = models::RouteScope{"collector", "c2"};
  routes.Create(custom);
  EXPECT_FALSE(yaml.EnsureDefaultRoute("c2"));
  EXPECT_EQ(yaml.ListRoutes("c2").size(), 1u);
  // The default route applies no pipeline and names no destinations.
  std::vector<models::Route> listed =
      routes.List("", RouteOwnedByFilter{"c1", {}}, "", std::nullopt, "");
  // Collector c1 owns two routes here; the one with role "other" is skipped, so the checks below
  // apply to the route that EnsureDefaultRoute wrote and the store read back.
  for (const models::Route& r : listed) {
    if (r.destinationSelector.at("role") != "default-egress") continue;
    EXPECT_TRUE(r.pipelineId.IsZero());
    EXPECT_FALSE(r.destinationIds.has_value());
    EXPECT_EQ(r.priority, 1000000);
    EXPECT_TRUE(r.isFinal);
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.inputFilter, "true");
    EXPECT_EQ(r.scope.id, "c1");
  }
}

}  // namespace
}  // namespace dovretan::gitops
