/*
 * Exercises the route store against real files in a temporary directory tree. Tests drive the
 * store and then look at the files it left, or write files by hand and see how the store reads
 * them. Between them they pin the exact file text, the rule that the directory decides the scope,
 * the errors for bad ids and scopes, listing order and filters, and the handling of links and
 * broken files.
 */
#include "server/internal/gitops/route_store.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "server/internal/gitops/defaults.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/tree_test_util.h"

namespace dovretan::gitops {
namespace {

using treetest::TempTree;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test starts with an empty tree of its
// own.
class RouteStoreTest : public ::testing::Test {
 protected:
  RouteStoreTest() : yaml_(tree_.path()), store_(yaml_) {}

  // Create receives a zero id and stores a generated one in r, so the returned route can be used
  // for look-ups, updates and file paths.
  models::Route MakeRoute(const std::string& name, const std::string& kind,
                          const std::string& scope_id) {
    models::Route r;
    r.name = name;
    r.scope = models::RouteScope{kind, scope_id};
    r.enabled = true;
    store_.Create(r);
    return r;
  }
  std::vector<std::string> Names(const std::vector<models::Route>& routes) {
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(r.name);
    return out;
  }
  // Expects the scope's directory without its routes part, such as "collectors/c1".
  std::string RouteFile(const std::string& dir, const models::Route& r) {
    return dir + "/routes/" + r.id.Hex() + ".yaml";
  }

  // The order of these three matters: members are built in declaration order, yaml_ needs the path
  // of tree_, and store_ keeps a reference to yaml_. Destruction runs in reverse, so the directory
  // is removed last.
  TempTree tree_;
  YAMLService yaml_;
  RouteStore store_;
};

// Compares the whole file text, so a change in key order, indentation or the set of written keys
// fails here. isFinal is false and still has to appear, because SerializeRoute writes it
// unconditionally.
TEST_F(RouteStoreTest, FullRouteFileFormat) {
  models::Route r;
  r.id = ObjectID::FromHex("65f1a2b3c4d5e6f708192a3b");
  r.tenantId = "t1";
  r.name = "To Loki";
  r.description = "errors only";
  r.priority = 10;
  r.isFinal = false;
  r.inputFilter = "severity >= 17";
  r.pipelineId = ObjectID::FromHex("0123456789abcdef01234567");
  r.pipelineParameterOverrides = nlohmann::json::parse(R"({"level":"warn"})");
  r.destinationIds = std::vector<ObjectID>{ObjectID::FromHex("aaaaaaaaaaaaaaaaaaaaaaaa")};
  r.tags = {{"team", "core"}};
  r.destinationSelector = {{"env", "prod"}};
  r.scope = models::RouteScope{"group", "g1"};
  r.enabled = true;
  r.createdBy = "alice";
  r.createdAt = Time::ParseRFC3339("2025-03-01T10:00:00Z");
  // This field and deployedTo are set although they have no key in the file; the expected text
  // lacks them and the route read back must have them empty.
  r.matchFilterKey = "filter/route_x";
  r.deployedTo = models::RouteLegacyDeployedTo{{"c1"}, {}};
  store_.Create(r);
  EXPECT_EQ(tree_.Read("collector-groups/g1/routes/65f1a2b3c4d5e6f708192a3b.yaml"),
            "createdAt: 2025-03-01T10:00:00Z\n"
            "createdBy: alice\n"
            "description: errors only\n"
            "destinationIds:\n"
            "    - aaaaaaaaaaaaaaaaaaaaaaaa\n"
            "destinationSelector:\n"
            "    env: prod\n"
            "enabled: true\n"
            "inputFilter: severity >= 17\n"
            "isFinal: false\n"
            "name: To Loki\n"
            "pipelineId: 0123456789abcdef01234567\n"
            "pipelineParameterOverrides:\n"
            "    level: warn\n"
            "priority: 10\n"
            "routeId: 65f1a2b3c4d5e6f708192a3b\n"
            "scope:\n"
            "    id: g1\n"
            "    kind: group\n"
            "tags:\n"
            "    team: core\n"
            "tenantId: t1\n");
  models::Route back = *store_.Get(r.id.Hex());
  EXPECT_EQ(back.pipelineId, r.pipelineId);
  EXPECT_EQ(back.destinationIds, r.destinationIds);
  EXPECT_EQ(back.tags, r.tags);
  EXPECT_EQ(back.pipelineParameterOverrides, r.pipelineParameterOverrides);
  EXPECT_EQ(back.scope.kind, "group");
  EXPECT_TRUE(back.matchFilterKey.empty());
  EXPECT_FALSE(back.deployedTo.has_value());
}

TEST_F(RouteStoreTest, MovingScopeLeavesExactlyOneFile) {
  auto git = NewGitService();
  // The move below runs with a git service attached to the YAML service, which the other tests
  // here do without.
  yaml_.SetGitService(git);
  models::Route r = MakeRoute("r", "collector", "c1");
  EXPECT_TRUE(fs::exists(tree_.Sub(RouteFile("collectors/c1", r))));
  r.scope = models::RouteScope{"group", "g1"};
  store_.Update(r);
  EXPECT_FALSE(fs::exists(tree_.Sub(RouteFile("collectors/c1", r))));
  EXPECT_TRUE(fs::exists(tree_.Sub(RouteFile("collector-groups/g1", r))));
  int count = 0;
  // Searches every path in the tree for the id, adding 1 for each hit, so a copy left in an
  // unexpected directory would be counted too.
  for (const std::string& f : tree_.AllFiles()) count += f.find(r.id.Hex()) != std::string::npos;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(store_.Get(r.id.Hex())->scope.kind, "group");
  // Same scope: rewritten in place.
  r.name = "renamed";
  store_.Update(r);
  EXPECT_EQ(store_.Get(r.id.Hex())->name, "renamed");
  // One entry shows that the update within the same scope replaced the file and added none.
  EXPECT_EQ(store_.List("", std::nullopt, "", std::nullopt, "").size(), 1u);
}

TEST_F(RouteStoreTest, CreateUpdateUpsertDeleteRules) {
  models::Route noscope;
  try {
    store_.Create(noscope);
    // Reached only when Create does not throw; without it, a missing error would let the test
    // pass.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "route scope is required for YAML storage");
  }
  models::Route badkind;
  badkind.scope = models::RouteScope{"tenant", "x"};
  try {
    store_.Create(badkind);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid scope kind: \"tenant\"");
  }
  // None of these can be a single path element: the parent directory, two elements, and nothing at
  // all.
  for (const char* bad : {"..", "a/b", ""}) {
    models::Route r;
    r.scope = models::RouteScope{"collector", bad};
    EXPECT_THROW(store_.Create(r), Error) << bad;
  }
  models::Route zero;
  zero.scope = models::RouteScope{"collector", "c1"};
  // Only Create makes up an id; Update and Upsert refuse a zero one, even with a valid scope.
  EXPECT_THROW(store_.Update(zero), Error);
  EXPECT_THROW(store_.Upsert(zero), Error);
  models::Route unknown = zero;
  unknown.id = ObjectID::FromHex("bbbbbbbbbbbbbbbbbbbbbbbb");
  try {
    // The id is well formed but has no file, so this reaches the NotFound branch rather than the
    // argument check.
    store_.Update(unknown);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsNotFound());
  }
  store_.Upsert(unknown);  // creates
  EXPECT_TRUE(store_.Get(unknown.id.Hex()).has_value());
  store_.Delete(unknown.id.Hex());
  store_.Delete(unknown.id.Hex());  // no file: success
  EXPECT_FALSE(store_.Get(unknown.id.Hex()).has_value());
  // Also shows that the rejected calls above left no file behind; AllFiles leaves out the .git
  // directory.
  EXPECT_TRUE(tree_.AllFiles().empty());
  // Get and Delete both check the id in FindByID, so a malformed id is an error although an
  // unknown one is not.
  for (const char* bad : {"..", "a/b", "", "not-hex"}) {
    EXPECT_THROW(store_.Get(bad), Error) << bad;
    EXPECT_THROW(store_.Delete(bad), Error) << bad;
  }
}

TEST_F(RouteStoreTest, HandEditedFilesReadLeniently) {
  const std::string id = "cccccccccccccccccccccccc";
  // The scope key names c1 while the file lies under c2. In destinationIds, "short" is no hex id
  // and 5 is no text, so one id remains. Among the tags, 1 and true are not text and are dropped,
  // but the quoted "1" is kept.
  tree_.Write("collectors/c2/routes/" + id + ".yaml",
              "routeId: cccccccccccccccccccccccc\n"
              "name: moved by hand\n"
              "scope: {kind: collector, id: c1}\n"
              "priority: 7.9\n"
              "destinationIds: [aaaaaaaaaaaaaaaaaaaaaaaa, short, 5]\n"
              "tags: {a: 1, b: true, c: \"1\", d: text}\n");
  models::Route r = *store_.Get(id);
  EXPECT_EQ(r.scope.id, "c2");  // the directory decides
  EXPECT_FALSE(r.enabled);      // no "enabled": disabled
  EXPECT_EQ(r.priority, 7);
  ASSERT_TRUE(r.destinationIds.has_value());
  EXPECT_EQ(r.destinationIds->size(), 1u);
  EXPECT_EQ(r.tags, (models::TextMap{{"c", "1"}, {"d", "text"}}));
  // The file name is a valid id and only the routeId inside is bad, so Get finds the file and
  // throws on conversion, while List below skips it and still returns the one good route.
  tree_.Write("collectors/c2/routes/dddddddddddddddddddddddd.yaml", "routeId: nothex\n");
  EXPECT_THROW(store_.Get("dddddddddddddddddddddddd"), Error);
  EXPECT_EQ(store_.List("", std::nullopt, "", std::nullopt, "").size(), 1u);
  // An empty file: Get answers none; Delete and Upsert still find it by its name.
  const std::string empty = "eeeeeeeeeeeeeeeeeeeeeeee";
  tree_.Write("collector-groups/g1/routes/" + empty + ".yaml", "");
  EXPECT_FALSE(store_.Get(empty).has_value());
  models::Route up;
  up.id = ObjectID::FromHex(empty);
  up.name = "filled";
  up.scope = models::RouteScope{"group", "g1"};
  // FindByID returns a match without a map for the empty file, so this takes the Update branch and
  // fills the file in place.
  store_.Upsert(up);
  EXPECT_EQ(store_.Get(empty)->name, "filled");
  // Emptied once more, so that Delete also meets a file without a map.
  tree_.Write("collector-groups/g1/routes/" + empty + ".yaml", "");
  store_.Delete(empty);
  EXPECT_FALSE(fs::exists(tree_.Sub("collector-groups/g1/routes/" + empty + ".yaml")));
}

TEST_F(RouteStoreTest, ListOrderAndFilters) {
  models::Route c1 = MakeRoute("c1-route", "collector", "c1");
  MakeRoute("c2-route", "collector", "c2");
  // g2 is created before g1, so the full listing further down can only pass when groups come in
  // name order, not in order of creation.
  models::Route g2 = MakeRoute("g2-route", "group", "g2");
  models::Route g1 = MakeRoute("g1-route", "group", "g1");
  g1.pipelineId = ObjectID::FromHex("0123456789abcdef01234567");
  g1.enabled = false;
  store_.Update(g1);
  // Here the groups follow the order given in the filter, g2 before g1, after the collector.
  EXPECT_EQ(Names(store_.List("", RouteOwnedByFilter{"c1", {"g2", "g1"}}, "", std::nullopt, "")),
            (std::vector<std::string>{"c1-route", "g2-route", "g1-route"}));
  // An owner that names nothing must give an empty list; falling through to the unfiltered listing
  // would return all four routes.
  EXPECT_TRUE(store_.List("", RouteOwnedByFilter{"", {}}, "", std::nullopt, "").empty());
  EXPECT_EQ(Names(store_.List("", std::nullopt, "g2", std::nullopt, "")),
            std::vector<std::string>{"g2-route"});
  EXPECT_EQ(Names(store_.List("", std::nullopt, "", std::nullopt, "")),
            (std::vector<std::string>{"c1-route", "c2-route", "g1-route", "g2-route"}));
  // Three routes have no pipeline and so a zero id, which reads as 24 zeros; g1-route was given a
  // pipeline above and drops out.
  EXPECT_EQ(Names(store_.List(std::string(24, '0'), std::nullopt, "", std::nullopt, "")),
            (std::vector<std::string>{"c1-route", "c2-route", "g2-route"}));
  EXPECT_EQ(Names(store_.List("0123456789abcdef01234567", std::nullopt, "", std::nullopt, "")),
            std::vector<std::string>{"g1-route"});
  EXPECT_EQ(Names(store_.List("", std::nullopt, "", false, "")),
            std::vector<std::string>{"g1-route"});
  // The search text is lower-cased to "c2-r", which "c2-route" contains; g1-route is already out
  // because it is disabled.
  EXPECT_EQ(Names(store_.List("", std::nullopt, "", true, "C2-R")),
            std::vector<std::string>{"c2-route"});
  EXPECT_THROW(store_.List("", RouteOwnedByFilter{"../x", {}}, "", std::nullopt, ""), Error);
  EXPECT_THROW(store_.List("", std::nullopt, "a/b", std::nullopt, ""), Error);
}

TEST_F(RouteStoreTest, LinkedOrMisplacedDirectoriesAreNeverFollowed) {
  TempTree outside(false);
  const std::string id = "abcabcabcabcabcabcabcabc";
  outside.Write("routes/" + id + ".yaml", "routeId: " + id + "\nname: outside\n");
  fs::create_directories(tree_.Sub("collectors/evil"));
  // The link's target holds a readable route file, so following it would make Get and List return
  // the route named "outside".
  fs::create_directory_symlink(outside.Sub("routes"), tree_.Sub("collectors/evil/routes"));
  // A plain file stands where a directory is expected; List must pass over it and still return the
  // route under c1.
  tree_.Write("collectors/flat/routes", "not a directory\n");
  models::Route r = MakeRoute("inside", "collector", "c1");
  EXPECT_FALSE(store_.Get(id).has_value());
  EXPECT_EQ(Names(store_.List("", std::nullopt, "", std::nullopt, "")),
            std::vector<std::string>{"inside"});
  EXPECT_EQ(store_.Get(r.id.Hex())->name, "inside");
  store_.Delete(id);
  // Delete found no route in the tree, so the file behind the link has to survive.
  EXPECT_TRUE(fs::exists(outside.Sub("routes/" + id + ".yaml")));
  models::Route through;
  through.scope = models::RouteScope{"collector", "evil"};
  // Writing is refused as well, and the entry count below confirms that nothing was added behind
  // the link.
  EXPECT_THROW(store_.Create(through), Error);
  EXPECT_EQ(outside.Entries("routes").size(), 1u);
}

TEST_F(RouteStoreTest, CountByPipelineIDComparesTheRawText) {
  const std::string pid = "0123456789abcdef01234567";
  tree_.Write("collectors/c1/routes/a.yaml", "pipelineId: " + pid + "\nrouteId: broken-id\n");
  tree_.Write("collectors/c1/routes/b.yaml", "pipelineId: 0123456789ABCDEF01234567\n");
  tree_.Write("collector-groups/g1/routes/c.yaml", "pipelineId: " + pid + "\n");
  tree_.Write("collector-groups/g1/routes/d.yaml", "pipelineId: [\n");
  tree_.Write("collector-groups/g1/routes/e.yml", "pipelineId: " + pid + "\n");
  // Counts a.yaml, despite its broken routeId, and c.yaml. The others drop out: b.yaml has
  // upper-case letters, d.yaml does not parse, and e.yml has the other extension.
  EXPECT_EQ(store_.CountByPipelineID(pid), 2);
  EXPECT_EQ(store_.CountByPipelineID(""), 0);
}

}  // namespace
}  // namespace dovretan::gitops
