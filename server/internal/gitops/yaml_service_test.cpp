/*
 * Exercises a service that keeps collector, group and route settings as YAML files in a working
 * tree. The shared fixture pairs a temporary tree with a service that stages its writes in git; a
 * test seeds files by hand or through the service, then checks returned maps, raw file text,
 * staged paths or captured log records. Errors are checked together with the state they leave
 * behind, so a refused call must also leave the tree unchanged. The start-up tasks run with orphan
 * cleanup before output retirement, both fed by a callback that lists collectors, first with fixed
 * lists and at the end over an embedded store.
 */
#include "server/internal/gitops/yaml_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/error.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/tree_test_util.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/gitops/yaml_parse.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::gitops {
namespace {

using treetest::LogCapture;
using treetest::TempTree;
namespace fs = std::filesystem;

// A generated id as the writer puts it: plain, unless it happens to read as a number.
std::string Scalar(const std::string& id) {
  // Asks the same resolver the parser uses, so the expectation follows the quoting rule for
  // whatever id was drawn. An id made only of digits would resolve to a number and is expected in
  // double quotes; one with a letter such as "b" in front stays plain. Without this the exact text
  // comparisons would fail on some random ids.
  return ResolvePlainScalar(id).IsString() ? id : "\"" + id + "\"";
}

// Gives each test its own tree and service. The tree must be declared before the service, because
// members are built in declaration order and the service is constructed from the tree's path.
class YAMLServiceTest : public ::testing::Test {
 protected:
  // With a git service attached, writes are also added to the index, which is what the staging
  // assertions read. Tests about other matters can detach it with a null pointer.
  YAMLServiceTest() : svc_(tree_.path()) { svc_.SetGitService(NewGitService()); }
  TempTree tree_;
  YAMLService svc_;
};

// Bootstraps an empty collector and compares whole files byte for byte, so a change in key order,
// indentation or a default value shows up here.
TEST_F(YAMLServiceTest, BootstrapWritesDefaultInputAndRouteStagedInGit) {
  ASSERT_TRUE(svc_.BootstrapDefaultConfig("c1"));
  std::vector<std::string> sources = tree_.Entries("collectors/c1/sources");
  std::vector<std::string> routes = tree_.Entries("collectors/c1/routes");
  ASSERT_EQ(sources.size(), 1u);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_TRUE(tree_.Entries("collectors/c1/destinations").empty());
  // The file name without the five characters of ".yaml" is the id, and the same id must appear
  // inside the file.
  std::string sid = sources[0].substr(0, sources[0].size() - 5);
  std::string rid = routes[0].substr(0, routes[0].size() - 5);
  EXPECT_TRUE(IsHexID(sid));
  EXPECT_TRUE(IsHexID(rid));
  EXPECT_EQ(tree_.Read("collectors/c1/sources/" + sources[0]),
            "configOverrides: {}\n"
            "filters: []\n"
            "processors: []\n"
            "signalTypes:\n"
            "    - logs\n"
            "    - metrics\n"
            "    - traces\n"
            "sourceActivationId: " +
                Scalar(sid) +
                "\n"
                "sourceName: OTLP Input\n"
                "sourceReceiverType: otlp\n");
  // The selector picks destinations by role rather than by id, so the route can be written while
  // the collector still has no destination. The filter is the text "true", which needs its quotes
  // to avoid being read back as a boolean.
  EXPECT_EQ(tree_.Read("collectors/c1/routes/" + routes[0]),
            "destinationSelector:\n"
            "    role: default-egress\n"
            "enabled: true\n"
            "inputFilter: \"true\"\n"
            "isFinal: true\n"
            "name: Default route\n"
            "priority: 1000000\n"
            "routeId: " +
                Scalar(rid) +
                "\n"
                "scope:\n"
                "    id: c1\n"
                "    kind: collector\n");
  EXPECT_EQ(tree_.Staged(), (std::vector<std::string>{"collectors/c1/routes/" + routes[0],
                                                      "collectors/c1/sources/" + sources[0]}));
  // A collector that has a source activation is left alone.
  EXPECT_FALSE(svc_.BootstrapDefaultConfig("c1"));
  // The second call must not add another route or source under a fresh id, so the counts stay at
  // one.
  EXPECT_EQ(tree_.Entries("collectors/c1/routes").size(), 1u);
  EXPECT_EQ(tree_.Entries("collectors/c1/sources").size(), 1u);
}

TEST_F(YAMLServiceTest, RefusesIdsThatAreNotOnePathElementBeforeAnyFileAccess) {
  // Counts how often the service asks where its tree is. The path comes from a callback, so any
  // operation that gets as far as locating a file raises the counter.
  std::atomic<int> base_calls{0};
  YAMLService counting([&] {
    ++base_calls;
    return tree_.path();
  });
  Value::Map m{{"k", "v"}};
  // The explicit length 3 keeps the embedded NUL, since construction from a plain literal would
  // stop at "a". The text of 129 characters is one longer than the longest accepted id, and the
  // last entries hold a direction override, invalid UTF-8 and a no-break space.
  const std::vector<std::string> bad = {"..",           ".",
                                        "a/b",          "",
                                        "a\\b",         std::string("a\0b", 3),
                                        "x\ny",         std::string(129, 'a'),
                                        " lead",        ".hidden",
                                        "-dash",        "in side",
                                        "gpj\u202eexe", "bad\xff",
                                        "nb\u00a0sp"};
  for (const std::string& id : bad) {
    // The bad id takes the collector or group position in some calls and the activation position
    // in others, so both arguments are covered. A new operation that takes an id belongs in this
    // list.
    std::vector<std::function<void()>> ops = {
        [&] { counting.ListSourceActivations(id); },
        [&] { counting.CreateSourceActivation(id, m); },
        [&] { counting.UpdateSourceActivation("c1", id, m); },
        [&] { counting.DeleteSourceActivation(id, "a"); },
        [&] { counting.ListDestinationActivations(id); },
        [&] { counting.CreateDestinationActivation(id, m); },
        [&] { counting.UpdateDestinationActivation(id, "a", m); },
        [&] { counting.DeleteDestinationActivation("c1", id); },
        [&] { counting.ListGroupDestinationActivations(id); },
        [&] { counting.CreateGroupDestinationActivation(id, m); },
        [&] { counting.UpdateGroupDestinationActivation("g", id, m); },
        [&] { counting.DeleteGroupDestinationActivation(id, "a"); },
        [&] { counting.ListRoutes(id); },
        [&] { counting.GetGroup(id); },
        [&] { counting.UpdateGroup(id, m); },
        [&] { counting.DeleteGroup(id); },
        [&] { counting.GetCollectorConfig(id); },
        [&] { counting.UpdateCollectorConfig(id, m); },
        [&] { counting.EnsureCollectorDir(id); },
        [&] { counting.RemoveCollectorDir(id); },
        [&] { counting.BootstrapDefaultConfig(id); },
        [&] { counting.MigrateRetireOutputs(id); },
    };
    for (size_t i = 0; i < ops.size(); ++i) {
      try {
        ops[i]();
        // Reached only when the operation returned normally. Collecting the failure instead of
        // stopping lets one run report each operation and id that slipped through.
        ADD_FAILURE() << "operation " << i << " accepted id \"" << id << "\"";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), Code::kInvalidArgument) << "operation " << i << ": " << e.what();
      }
    }
  }
  // Zero calls prove that the id check comes before the base path is even looked up, not merely
  // before the file is opened.
  EXPECT_EQ(base_calls.load(), 0);
  EXPECT_TRUE(tree_.AllFiles().empty());
  // The accepted side of the boundary: 128 characters pass where 129 were refused above, and dots,
  // dashes and underscores are allowed after the first character.
  EXPECT_TRUE(IsValidPathID(std::string(128, 'a')));
  EXPECT_TRUE(IsValidPathID("host-01.example_com"));
}

// Seven entries are laid out and two are listed. A listing tolerates files it can't use, while a
// direct read or update of the same file reports an error.
TEST_F(YAMLServiceTest, ListingsReadOnlyYamlFilesAndSkipBrokenOnes) {
  tree_.Write("groups/a.yml", "groupId: a\n");
  tree_.Write("groups/a.YAML", "groupId: a2\n");
  tree_.Write("groups/b.yaml/inner.yaml", "groupId: b\n");  // a directory named b.yaml
  tree_.Write("groups/broken.yaml", "groupId: [unclosed\n");
  tree_.Write("groups/empty.yaml", "");
  tree_.Write("groups/good.yaml", "groupId: good\ncollectorIds: [c1]\n");
  tree_.Write("groups/list.yaml", "- not a mapping\n");
  // The result follows the file names, so the entry from empty.yaml comes before the one from
  // good.yaml. The names a.yml and a.YAML don't count, as the extension must match exactly.
  std::vector<Value::Map> groups = svc_.ListGroups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].empty());  // empty.yaml: an entry without keys
  EXPECT_EQ(groups[1].at("_id"), Value("good"));
  try {
    svc_.GetGroup("broken");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kInvalidArgument);
  }
  // An update has to read the old content before overlaying it. When that read fails nothing may
  // be written, or the unreadable file would be replaced and its content lost.
  EXPECT_THROW(svc_.UpdateGroup("broken", {{"name", "x"}}), Error);
  EXPECT_EQ(tree_.Read("groups/broken.yaml"), "groupId: [unclosed\n");
  EXPECT_THROW(svc_.GetGroup("list"), Error);
  // An empty file gives no value, whereas the missing file below raises a not-found error, so
  // callers have to handle the two cases separately.
  EXPECT_FALSE(svc_.GetGroup("empty").has_value());
  try {
    svc_.GetGroup("missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsNotFound());
  }
  // Missing directories list as empty.
  EXPECT_TRUE(svc_.ListSourceActivations("nobody").empty());
  EXPECT_TRUE(svc_.ListAllCollectorIDs().empty());
}

// Reading adds an "_id" taken from the first id key present, in a fixed preference. Route r1
// carries three candidate keys and its own routeId wins; r2 has just a destinationId, which then
// serves as the id.
TEST_F(YAMLServiceTest, ReadSideIdFollowsKeyPreference) {
  tree_.Write("collectors/c1/destinations/d1.yaml",
              "destinationActivationId: d1\ndestinationId: x\n");
  tree_.Write("collectors/c1/routes/r1.yaml", "routeId: r1\nsourceActivationId: s\ngroupId: g\n");
  tree_.Write("collectors/c1/routes/r2.yaml", "destinationId: only\n");
  EXPECT_EQ(svc_.ListDestinationActivations("c1")[0].at("_id"), Value("d1"));
  std::vector<Value::Map> routes = svc_.ListRoutes("c1");
  EXPECT_EQ(routes[0].at("_id"), Value("r1"));
  EXPECT_EQ(routes[1].at("_id"), Value("only"));
  tree_.Write("collectors/c1/collector.yaml", "collectorId: c1\nname: edge\n");
  // Collector settings are the exception: they are returned without an added "_id".
  EXPECT_EQ(svc_.GetCollectorConfig("c1")->count("_id"), 0u);
}

TEST_F(YAMLServiceTest, CreateUpdateDeleteActivations) {
  Value::Map m{{"destinationName", "Loki"},
               {"signalTypes", Value::List{"logs"}},
               {"configOverrides", Value::Map{{"endpoint", "http://loki:3100"}}}};
  std::string id = svc_.CreateDestinationActivation("c1", m);
  // Creation puts the generated id into the caller's map as well as returning it, so the argument
  // is changed by the call.
  EXPECT_EQ(m.at("destinationActivationId"), Value(id));
  std::vector<Value::Map> listed = svc_.ListDestinationActivations("c1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("_id"), Value(id));
  // Overlay: only the given keys change, "_id" is never written.
  svc_.UpdateDestinationActivation(
      "c1", id, {{"signalTypes", Value::List{"logs", "traces"}}, {"_id", "zzz"}});
  std::string text = tree_.Read("collectors/c1/destinations/" + id + ".yaml");
  // The search is case-sensitive, so the "Id" in destinationActivationId doesn't match and the
  // check fails only if the read-side key reached the file.
  EXPECT_EQ(text.find("_id"), std::string::npos);
  Value::Map after = svc_.ListDestinationActivations("c1")[0];
  EXPECT_EQ(after.at("destinationName"), Value("Loki"));
  EXPECT_EQ(after.at("signalTypes"), Value(Value::List{"logs", "traces"}));
  EXPECT_EQ(after.at("configOverrides").GetString("endpoint"), "http://loki:3100");
  // Updating or deleting what does not exist fails and creates nothing.
  std::string missing = GenerateID();
  // A freshly generated id is well formed, so these calls pass the id check and fail on the absent
  // file instead.
  EXPECT_THROW(svc_.UpdateSourceActivation("c1", missing, {{"a", 1}}), Error);
  EXPECT_THROW(svc_.DeleteSourceActivation("c1", missing), Error);
  // The parent directory is still absent too, which shows that a failed update doesn't create
  // directories on its way to the error.
  EXPECT_FALSE(fs::exists(tree_.Sub("collectors/c1/sources")));
  svc_.DeleteDestinationActivation("c1", id);
  EXPECT_TRUE(svc_.ListDestinationActivations("c1").empty());
  try {
    svc_.DeleteDestinationActivation("c1", id);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsNotFound());
  }
  // Group activations live under collector-groups/.
  Value::Map g{{"destinationName", "OTLP"}};
  std::string gid = svc_.CreateGroupDestinationActivation("g1", g);
  EXPECT_TRUE(fs::exists(tree_.Sub("collector-groups/g1/destinations/" + gid + ".yaml")));
}

TEST_F(YAMLServiceTest, TextsThatLookLikeOtherKindsSurviveAsTexts) {
  Value::Map overrides;
  // Each text would resolve to another kind if written plain: boolean, integer, double, null and
  // timestamp. The writer has to quote them for the kind to survive the file.
  const std::vector<std::string> texts = {"true", "123", "1e3", "null", "2024-01-01T00:00:00Z"};
  for (size_t i = 0; i < texts.size(); ++i) overrides["k" + std::to_string(i)] = texts[i];
  Value::Map m{{"configOverrides", overrides}};
  svc_.CreateSourceActivation("c1", m);
  Value::Map back = svc_.ListSourceActivations("c1").at(0);
  for (size_t i = 0; i < texts.size(); ++i) {
    const Value* v = back.at("configOverrides").Find("k" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    // Checked before the text is dereferenced below, because AsString is only usable as a pointer
    // when the value really is a string.
    ASSERT_TRUE(v->IsString()) << texts[i] << " came back as " << Value::KindName(v->kind());
    EXPECT_EQ(*v->AsString(), texts[i]);
  }
}

TEST_F(YAMLServiceTest, GroupsAndCollectorSettings) {
  // The list mixes in the integer 7, so membership lookups have to cope with items that aren't
  // texts.
  Value::Map a{{"name", "edge"}, {"collectorIds", Value::List{"c1", int64_t{7}, "c2"}}};
  // Copied before the first creation, which adds groupId to its argument. The second group
  // therefore starts from the same input without the first one's id.
  Value::Map same = a;
  std::string id1 = svc_.CreateGroup(a);
  std::string id2 = svc_.CreateGroup(same);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(a.at("groupId"), Value(id1));
  // The id in the file name wins over the one in the update: groupId stays id1 while name changes.
  // Otherwise a file could end up naming a different group.
  svc_.UpdateGroup(id1, {{"groupId", "other"}, {"name", "renamed"}});
  Value::Map g = *svc_.GetGroup(id1);
  EXPECT_EQ(g.at("groupId"), Value(id1));
  EXPECT_EQ(g.at("name"), Value("renamed"));
  // This group lists c1 but has no groupId, so it can't be returned by the lookup below and is
  // left out of the expected result.
  tree_.Write("groups/noid.yaml", "collectorIds: [c1]\n");
  tree_.Write("groups/numbers.yaml", "groupId: nums\ncollectorIds: [1, 2]\n");
  std::vector<std::string> expected = {id1, id2};
  // Generated ids have no relation to creation order, so the expectation is sorted to match the
  // order of the lookup's result.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(svc_.GroupsForCollector("c1"), expected);
  EXPECT_TRUE(svc_.GroupsForCollector("1").empty());  // numbers never equal a text id
  svc_.DeleteGroup(id2);
  EXPECT_EQ(svc_.GroupsForCollector("c2"), std::vector<std::string>{id1});

  // An update creates the settings file when there is none and adds collectorId itself, unlike
  // activation updates, which require an existing file.
  svc_.UpdateCollectorConfig("c9", {{"name", "host"}, {"tags", Value::List{"a"}}});
  EXPECT_EQ(tree_.Read("collectors/c9/collector.yaml"),
            "collectorId: c9\nname: host\ntags:\n    - a\n");
  svc_.UpdateCollectorConfig("c9", {{"environment", "prod"}});
  EXPECT_EQ(svc_.GetCollectorConfig("c9")->at("name"), Value("host"));
}

TEST_F(YAMLServiceTest, OrphanDirectories) {
  for (const char* c : {"c1", "c2", "c3"}) svc_.EnsureCollectorDir(c);
  // A file directly under collectors is not a collector directory, so it must be missing from all
  // the listings that follow.
  tree_.Write("collectors/plain.yaml", "x: 1\n");
  EXPECT_EQ(tree_.Entries("collectors/c1"),
            (std::vector<std::string>{"destinations", "routes", "sources"}));
  // An empty list of known collectors makes each directory an orphan, so a caller must not pass an
  // empty list to mean that the list is unknown.
  EXPECT_EQ(svc_.FindOrphanCollectorDirs({}), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(svc_.FindOrphanCollectorDirs({"c2"}), (std::vector<std::string>{"c1", "c3"}));
  // c1 cannot be removed: its tree is nested deeper than removal allows.
  std::string deep = "collectors/c1";
  // Adds 260 nested levels, enough to make removal of c1 fail without relying on file permissions.
  for (int i = 0; i < 260; ++i) deep += "/d";
  fs::create_directories(tree_.Sub(deep));
  OrphanCleanupResult r = svc_.CleanupOrphanCollectorDirs({"c2"});
  // The failure on c1 doesn't stop the pass: c3 comes later in order and is still removed, and the
  // error is returned next to the list of successes.
  EXPECT_EQ(r.removed, std::vector<std::string>{"c3"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(svc_.ListAllCollectorIDs(), (std::vector<std::string>{"c1", "c2"}));
  // Removing a directory that doesn't exist counts as done and must not throw.
  svc_.RemoveCollectorDir("never-existed");
}

TEST_F(YAMLServiceTest, RetireOutputsRewritesActivationsAndAddsDefaultRoute) {
  tree_.Write("collectors/c1/outputs/old.yaml", "x: 1\n");
  tree_.Write("collectors/c1/destinations/d1.yaml",
              "destinationActivationId: d1\ndestinationName: Loki\noutputId: out-1\n");
  tree_.Write("collectors/c1/destinations/d2.yaml", "outputId: orphan\n");  // no id: left as is
  tree_.Write("collectors/c1/destinations/d3.yaml", "destinationActivationId: d3\n");
  // The id inside differs from the file name. The file must be rewritten in place as d4.yaml, not
  // under "other", and its outputId is dropped although it is a number.
  tree_.Write("collectors/c1/destinations/d4.yaml",
              "destinationActivationId: other\noutputId: 2\n");
  svc_.MigrateRetireOutputs("c1");
  EXPECT_FALSE(fs::exists(tree_.Sub("collectors/c1/outputs")));
  EXPECT_EQ(tree_.Read("collectors/c1/destinations/d1.yaml"),
            "destinationActivationId: d1\ndestinationName: Loki\n");
  EXPECT_EQ(tree_.Read("collectors/c1/destinations/d2.yaml"), "outputId: orphan\n");
  EXPECT_EQ(tree_.Read("collectors/c1/destinations/d4.yaml"), "destinationActivationId: other\n");
  EXPECT_EQ(tree_.Entries("collectors/c1/destinations"),
            (std::vector<std::string>{"d1.yaml", "d2.yaml", "d3.yaml", "d4.yaml"}));
  ASSERT_EQ(tree_.Entries("collectors/c1/routes").size(), 1u);
  std::vector<std::string> before = tree_.AllFiles();
  std::string route_before =
      tree_.Read("collectors/c1/routes/" + tree_.Entries("collectors/c1/routes")[0]);
  // The second run must change nothing. The route text is compared as well as the file list,
  // because a rewritten route could keep its name and still differ.
  svc_.MigrateRetireOutputs("c1");
  EXPECT_EQ(tree_.AllFiles(), before);
  EXPECT_EQ(tree_.Read("collectors/c1/routes/" + tree_.Entries("collectors/c1/routes")[0]),
            route_before);
}

TEST_F(YAMLServiceTest, StartupTasksRecreateDefaultRoutesAndRemoveOrphans) {
  // Created before the tasks run, since the assertions below need the records the tasks emit.
  LogCapture logs;
  ASSERT_TRUE(svc_.BootstrapDefaultConfig("c1"));
  svc_.EnsureCollectorDir("gone");
  tree_.Write("collectors/c1/outputs/legacy.yaml", "x: 1\n");
  // The operator deletes the default route.
  for (const std::string& f : tree_.Entries("collectors/c1/routes"))
    fs::remove(tree_.Sub("collectors/c1/routes/" + f));
  CancelSource root;
  // Cleanup sees "gone" missing from the list and removes it. Retirement then handles c1, which
  // lost its route and still has old outputs, and c2, which has no directory at all.
  RunOrphanDirCleanupTask(root.context(), svc_, [] {
    return std::vector<std::string>{"c1", "c2"};
  });
  RunOutputRetirementTask(root.context(), svc_, [] {
    return std::vector<std::string>{"c1", "c2"};
  });
  EXPECT_EQ(svc_.ListAllCollectorIDs(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_FALSE(fs::exists(tree_.Sub("collectors/c1/outputs")));
  for (const char* c : {"c1", "c2"}) {
    std::vector<Value::Map> routes = svc_.ListRoutes(c);
    ASSERT_EQ(routes.size(), 1u) << c;  // c2 had no directory before the start
    EXPECT_EQ(routes[0].at("destinationSelector").GetString("role"), "default-egress");
  }
  auto removed = logs.WithMessage("startup orphan-YAML reconcile removed dirs");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["level"], "INFO");
  EXPECT_EQ(removed[0]["count"], 1);
  EXPECT_EQ(removed[0]["collectorIds"], nlohmann::json::array({"gone"}));
  auto done = logs.WithMessage("output-retirement migration complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["collectors"], 2);

  // A failing collector list ends each task with its warning.
  auto failing = []() -> std::vector<std::string> { throw Error::Unavailable("store down"); };
  RunOrphanDirCleanupTask(root.context(), svc_, failing);
  RunOutputRetirementTask(root.context(), svc_, failing);
  auto skipped = logs.WithMessage("startup orphan-YAML reconcile skipped — collector list failed");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "WARN");
  EXPECT_EQ(skipped[0]["error"], "store down");
  EXPECT_EQ(logs.WithMessage("output-retirement migration skipped — collector list failed").size(),
            1u);
  // A collector whose migration fails is logged and the loop goes on.
  RunOutputRetirementTask(root.context(), svc_, [] {
    return std::vector<std::string>{"bad/id", "c1"};
  });
  auto failed = logs.WithMessage("output-retirement migration failed");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0]["collectorId"], "bad/id");
  EXPECT_EQ(logs.WithMessage("output-retirement migration complete").back()["collectors"], 2);
}

TEST_F(YAMLServiceTest, PartialOrphanCleanupIsLogged) {
  LogCapture logs;
  svc_.EnsureCollectorDir("a");
  svc_.EnsureCollectorDir("b");
  // As "a" sorts before "b", its removal is complete by the time the overdeep tree under "b"
  // fails, and the log has to name what was already gone.
  std::string deep = "collectors/b";
  for (int i = 0; i < 260; ++i) deep += "/d";
  fs::create_directories(tree_.Sub(deep));
  CancelSource root;
  RunOrphanDirCleanupTask(root.context(), svc_, [] { return std::vector<std::string>{}; });
  auto partial = logs.WithMessage("startup orphan-YAML reconcile partial failure");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0]["level"], "ERROR");
  EXPECT_EQ(partial[0]["removedBefore"], nlohmann::json::array({"a"}));
}

TEST_F(YAMLServiceTest, ConcurrentUpdatesOfOneFileLoseNothing) {
  Value::Map g{{"name", "g"}};
  std::string id = svc_.CreateGroup(g);
  svc_.SetGitService(nullptr);  // keep the test about the tree lock, not the index
  // Eight threads each add ten keys of their own to one group file, 80 keys in all.
  constexpr int kThreads = 8, kEach = 10;
  auto locks = std::make_shared<RepoLocks>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // An update reads the file, overlays keys and writes it back. Without the shared locks two
      // services could read the same state, and the later write would drop the other's key.
      YAMLService own(tree_.path(), locks);  // separate services given one lock set share it
      for (int i = 0; i < kEach; ++i)
        own.UpdateGroup(id, {{"k" + std::to_string(t * kEach + i), i}});
    });
  }
  for (auto& th : threads) th.join();
  // The key index is t * 10 + i, so thread 3 at step 4 writes k34 and no two threads share a key.
  // The expected size is 80 + 3 = 83, and one lost update would lower it.
  EXPECT_EQ(svc_.GetGroup(id)->size(), size_t{kThreads * kEach + 3});  // + name, groupId, _id
}

TEST_F(YAMLServiceTest, StagingFailureIsLoggedAndTheWriteStands) {
  // Staging needs a repository, so here it fails after the file has been written. The caller still
  // gets its id, and the logged path is relative to the tree.
  TempTree plain(false);  // not a git repository
  YAMLService svc(plain.path());
  svc.SetGitService(NewGitService());
  LogCapture logs;
  Value::Map g{{"name", "g"}};
  std::string id = svc.CreateGroup(g);
  EXPECT_TRUE(fs::exists(plain.Sub("groups/" + id + ".yaml")));
  auto warn = logs.WithMessage(
      "writeYAML: staging in git index failed; the next local sync adds all files");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["path"], "groups/" + id + ".yaml");
}

TEST(WorkingTreePath, PrefersSettingsPathWithCollectorsDir) {
  TempTree a(false), b(false);
  // The first path has no collectors directory yet, so the second is chosen. Once that directory
  // is created, the same call returns the first.
  EXPECT_EQ(ChooseWorkingTreePath(a.path(), b.path()), b.path());
  fs::create_directories(a.Sub("collectors"));
  EXPECT_EQ(ChooseWorkingTreePath(a.path(), b.path()), a.path());
  EXPECT_EQ(ChooseWorkingTreePath("", b.path()), b.path());
  YAMLService svc([&] { return ChooseWorkingTreePath(a.path(), b.path()); });
  EXPECT_EQ(svc.BasePath(), a.path());
  // The braces matter: with parentheses this line would declare a function. An empty base path
  // makes writes fail, while listings come back empty.
  YAMLService unset(std::string{});
  Value::Map m;
  EXPECT_THROW(unset.CreateGroup(m), Error);
  EXPECT_TRUE(unset.ListGroups().empty());
}

}  // namespace
}  // namespace dovretan::gitops

namespace dovretan::gitops {
namespace {

// The start-up wiring over a real embedded store: deregistered collectors lose their
// directories, every registered collector gets its default route back.
TEST(StartupTasks, RunOverTheEmbeddedStore) {
  TempTree tree;
  // The store file lives in a directory of its own, outside the tree whose contents are checked.
  TempTree data(false);
  auto ds = store::bolt::NewBoltStore(data.Sub("dovretan.db"));
  CancelSource root;
  Context ctx = root.context();
  // The three collectors cover the three cases: "active" loses its route below, "gone" is
  // deregistered but still has files, and "fresh" is registered without any directory.
  for (const char* id : {"active", "gone", "fresh"}) {
    models::Collector c;
    c.collectorId = id;
    c.name = id;
    ds->Collectors().Create(ctx, c);
  }
  ds->Collectors().Deregister(ctx, "gone");
  auto svc = NewWorkingTreeYAMLService(nullptr, ctx, tree.path(), NewGitService());
  ASSERT_TRUE(svc->BootstrapDefaultConfig("active"));
  ASSERT_TRUE(svc->BootstrapDefaultConfig("gone"));
  for (const std::string& f : tree.Entries("collectors/active/routes")) {
    fs::remove(tree.Sub("collectors/active/routes/" + f));
  }
  LogCapture logs;
  CollectorIDLister lister = ActiveCollectorLister(*ds, ctx);
  // Both tasks use one lister over the store, which leaves out the deregistered collector, so
  // "gone" is removed and not then migrated.
  RunOrphanDirCleanupTask(ctx, *svc, lister);
  RunOutputRetirementTask(ctx, *svc, lister);
  EXPECT_EQ(svc->ListAllCollectorIDs(), (std::vector<std::string>{"active", "fresh"}));
  EXPECT_EQ(svc->ListRoutes("active").size(), 1u);
  // Retirement writes just the missing route, so "fresh" gets no sources or destinations
  // directory, unlike a collector set up through EnsureCollectorDir.
  EXPECT_EQ(tree.Entries("collectors/fresh"), std::vector<std::string>{"routes"});
  EXPECT_EQ(svc->ListRoutes("fresh").size(), 1u);
  auto removed = logs.WithMessage("startup orphan-YAML reconcile removed dirs");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["collectorIds"], nlohmann::json::array({"gone"}));
  ds->Close(ctx);
}

}  // namespace
}  // namespace dovretan::gitops
