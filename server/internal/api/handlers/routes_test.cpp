/*
 * Sends requests through a router to the route handler and checks the outcome twice: in the JSON
 * answer, and in the route store behind it. Each test gets a fresh fixture with its own temporary
 * store and tree, seeded with one usable collector, one deregistered collector and one group, so
 * route counts and priorities do not leak between tests. Operations on single routes are called
 * directly on their router. The group operations sit on a second router, which has to be mounted
 * under a path with {groupId} before they can succeed.
 */
#include "server/internal/api/handlers/routes.h"

#include <gtest/gtest.h>

#include "server/internal/api/handlers/routing_test_env.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::RoutingEnv;

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    env_.AddCollector("c1");
    // This record exists but is deregistered, and the tests expect scopes naming it to be refused
    // with the same "not found" as an unknown id.
    env_.AddCollector("c-old", "offline", "", true);
    gitops::Value::Map group{{"name", gitops::Value("g")}};
    group_ = env_.tree().CreateGroup(group);
    handler_.RegisterOperations(*RegisterGroupAPI(routes_, rest_));
    handler_.RegisterGroupRouteOperations(*RegisterGroupAPI(group_routes_, rest_));
  }
  // A null body is sent as an empty request body, not as the JSON text null.
  Answer Call(http::verb m, const std::string& path, const json& body = nullptr) {
    return RoutingEnv::Serve(*routes_, m, path, body.is_null() ? "" : body.dump());
  }
  // Fills in the scope of collector c1 unless the body brings its own. A status other than 200
  // marks the test as failed but does not stop it, so later checks may fail as a consequence.
  json Create(json body) {
    if (!body.contains("scope")) body["scope"] = {{"kind", "collector"}, {"id", "c1"}};
    Answer a = Call(http::verb::post, "/", body);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["data"];
  }

  // Declared first because the stores and the handler below are built from its store and tree.
  // Members are destroyed in reverse order, so it also outlives them.
  RoutingEnv env_;
  std::string group_;
  gitops::RouteStore route_store_{env_.tree()};
  gitops::PipelineStore pipeline_store_{env_.tree()};
  RouteEntityHandler handler_{env_.store(), env_.tree(), route_store_, pipeline_store_};
  RestConfig rest_ = NewRestConfig();
  std::shared_ptr<Router> routes_ = std::make_shared<Router>();
  std::shared_ptr<Router> group_routes_ = std::make_shared<Router>();
};

TEST_F(RoutesTest, CreateDefaultsAndRefusals) {
  json plain = Create({{"name", "plain"}, {"priority", -5}});
  EXPECT_EQ(plain["priority"], -5);
  EXPECT_EQ(plain["enabled"], true);
  EXPECT_EQ(plain["isFinal"], true);
  // Neither enabled nor isFinal is sent here, yet both come back false, while the plain route gets
  // true for both. The defaults therefore depend on the rest of the body.
  json filtered = Create(
      {{"name", "filtered"}, {"inputFilter", "false"}, {"deployedTo", {{"groupIds", {"x"}}}}});
  EXPECT_EQ(filtered["priority"], 100);
  EXPECT_EQ(filtered["enabled"], false);
  EXPECT_EQ(filtered["isFinal"], false);
  EXPECT_EQ(filtered["deployedTo"], json({{"groupIds", {"x"}}}));
  // The answer echoes deployedTo, but the route read back from the store has none.
  auto stored = route_store_.Get(filtered["_id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->deployedTo);
  EXPECT_EQ(
      Create({{"name", "in-group"}, {"scope", {{"kind", "group"}, {"id", group_}}}})["scope"]["id"],
      group_);

  // A row gives either the exact error or, with error left empty, only its beginning, for messages
  // whose tail comes from the JSON decoding.
  struct Case {
    json body;
    int status;
    std::string error;  // "" when only the prefix below is checked
    std::string prefix;
  } cases[] = {
      {{{"scope", {{"kind", "collector"}, {"id", "c1"}}}}, 400, "Route name is required", ""},
      {{{"name", "x"}, {"priority", "high"}}, 400, "", "Invalid JSON body: "},
      {{{"name", "x"}, {"_id", "not-hex"}}, 400, "", "Invalid JSON body: "},
      {{{"name", "x"}, {"scope", {{"kind", "group"}, {"id", "nope"}}}},
       422,
       "scope: collector group \"nope\" not found",
       ""},
      {{{"name", "x"}, {"scope", {{"kind", "collector"}, {"id", "../c1"}}}},
       422,
       "scope: collector \"../c1\" not found",
       ""},
      {{{"name", "x"}, {"scope", {{"kind", "collector"}, {"id", "c-old"}}}},
       422,
       "scope: collector \"c-old\" not found",
       ""},
      {{{"name", "x"}, {"scope", {{"kind", "collector"}}}},
       422,
       "scope.id required when scope.kind=collector",
       ""},
      {{{"name", "x"}, {"scope", {{"kind", "group"}}}},
       422,
       "scope.id required when scope.kind=group",
       ""},
      {{{"name", "x"}, {"scope", {{"id", "c1"}}}},
       422,
       "scope.kind must be \"collector\" or \"group\" (got \"\")",
       ""},
      {{{"name", "x"}, {"scope", {{"kind", "pipeline"}, {"id", "p"}}}},
       422,
       "scope.kind must be \"collector\" or \"group\" (got \"pipeline\")",
       ""},
  };
  for (const auto& c : cases) {
    json body = c.body;
    // Adds a usable scope to rows that have a name but no scope, so that a row about priority or
    // _id can fail on that field alone. Rows that test the scope are sent unchanged.
    if (!body.contains("scope") && body.contains("name"))
      body["scope"] = {{"kind", "collector"}, {"id", "c1"}};
    Answer a = Call(http::verb::post, "/", body);
    EXPECT_EQ(a.status, c.status) << body.dump() << a.raw;
    const std::string error = a.body.value("error", "");
    if (c.error.empty()) {
      // Searching backwards from position 0 can only match at the very start, so 0 means that the
      // error begins with the prefix. A missing error field reads as "" and fails this check.
      EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // Nothing but the three good routes was written.
  EXPECT_EQ(route_store_.List("", std::nullopt, "", std::nullopt, "").size(), 3u);
}

TEST_F(RoutesTest, PatchTouchesOnlyPresentKeys) {
  // No destinations with these ids are created; the route accepts them all the same.
  const std::string d1 = "111111111111111111111111", d2 = "222222222222222222222222";
  json r = Create({{"name", "keep"},
                   {"inputFilter", "x"},
                   {"destinationIds", {d1}},
                   {"tags", {{"team", "a"}}}});
  const std::string path = "/" + r["_id"].get<std::string>();
  // Each key shows a different rule: an empty name is ignored, an empty inputFilter clears the
  // filter, adding an id that is already listed does not duplicate it, and tags with only a number
  // and a boolean leave the route without tags, so the earlier team tag is gone too.
  Answer a = Call(http::verb::patch, path,
                  {{"name", ""},
                   {"inputFilter", ""},
                   {"addDestinationId", d1},
                   {"tags", {{"n", 1}, {"b", true}}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["name"], "keep");
  EXPECT_EQ(a.body["data"]["inputFilter"], "");
  EXPECT_EQ(a.body["data"]["destinationIds"], json({d1}));
  EXPECT_FALSE(a.body["data"].contains("tags"));
  EXPECT_FALSE(a.body["data"].contains("matchFilterKey"));
  // The new list is applied before the removal, and the removal takes out every copy: {d2, d1, d2}
  // without d2 leaves {d1}. The priority is cut towards zero, so -3.7 becomes -3 and not -4.
  a = Call(http::verb::patch, path,
           {{"destinationIds", {d2, d1, d2}}, {"removeDestinationId", d2}, {"priority", -3.7}});
  EXPECT_EQ(a.body["data"]["destinationIds"], json({d1}));
  EXPECT_EQ(a.body["data"]["priority"], -3);

  // Refusals leave the stored route as it was.
  struct Case {
    // The two out-of-range rows probe both ends: -1e19 is below the smallest signed 64-bit integer
    // (about -9.2e18), and 18446744073709551615 is 2^64-1, above the largest one.
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"scope", nullptr}}, 500, "invalid scope kind: \"\""},
      {{{"scope", json::object()}}, 500, "invalid scope kind: \"\""},
      {{{"pipelineId", "xyz"}}, 400, "Invalid pipelineId"},
      {{{"pipelineId", "0123456789ABCDEF01234567"}},
       400,
       "Referenced pipeline not found: 0123456789ABCDEF01234567"},
      {{{"priority", -1e19}}, 400, "priority out of range"},
      {{{"priority", 18446744073709551615u}}, 400, "priority out of range"},
      {{{"destinationSelector", {{"bad key", "v"}}}},
       400,
       "invalid selector key \"bad key\": must be alphanumeric with -, _, . and at most 63 chars"},
      {{{"scope", {{"kind", "collector"}, {"id", "c-old"}}}},
       422,
       "scope: collector \"c-old\" not found"},
  };
  // The refused patches all go to the same route, so one that was partly applied would show in the
  // stored values checked afterwards.
  for (const auto& c : cases) {
    Answer bad = Call(http::verb::patch, path, c.body);
    EXPECT_EQ(bad.status, c.status) << c.body.dump() << bad.raw;
    EXPECT_EQ(bad.body.value("error", ""), c.error);
  }
  auto stored = route_store_.Get(r["_id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->priority, -3);
  EXPECT_EQ(stored->scope.id, "c1");
  EXPECT_EQ(Call(http::verb::patch, "/0123456789abcdef01234567", {{"name", "x"}}).status, 404);
}

TEST_F(RoutesTest, GroupListReorderAndDelete) {
  // The two group routes differ only in the case of their name, which makes the list order depend
  // on byte comparison. The third route belongs to c1 and must not appear in the group's list.
  const json scope = {{"kind", "group"}, {"id", group_}};
  json a = Create({{"name", "b"}, {"scope", scope}});
  json b = Create({{"name", "B"}, {"scope", scope}});
  json own = Create({{"name", "own"}});
  Answer list = RoutingEnv::Serve(*group_routes_, http::verb::get, "/");
  // Served outside its mount no group id is captured.
  EXPECT_EQ(list.status, 400) << list.raw;
  EXPECT_EQ(list.body["error"], "groupId is required");
  // The mount captures groupId from the path and hands the rest to the group router, which
  // supplies what the direct call above lacked.
  auto mounted = std::make_shared<Router>();
  mounted->Mount("/collector-groups/{groupId}/routes", group_routes_);
  list = RoutingEnv::Serve(*mounted, http::verb::get, "/collector-groups/" + group_ + "/routes");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["data"].size(), 2u);
  EXPECT_EQ(list.body["data"][0]["name"], "B");  // byte order: upper case first
  const std::string reorder = "/collector-groups/" + group_ + "/routes/reorder";
  // Ids are handled one after the other and nothing is rolled back: the first gets priority 10,
  // then the second is refused because it belongs to c1.
  Answer r = RoutingEnv::Serve(*mounted, http::verb::post, reorder,
                               json{{"orderedIds", {a["_id"], own["_id"]}}}.dump());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"], "route \"" + own["_id"].get<std::string>() +
                                 "\" does not belong to this group " + group_);
  EXPECT_EQ(route_store_.Get(a["_id"].get<std::string>())->priority, 10);  // written before
  r = RoutingEnv::Serve(*mounted, http::verb::post, reorder,
                        json{{"orderedIds", {"ffffffffffffffffffffffff"}}}.dump());
  EXPECT_EQ(r.body["error"], "route \"ffffffffffffffffffffffff\" not found");
  // A body without orderedIds is refused as well.
  EXPECT_EQ(RoutingEnv::Serve(*mounted, http::verb::post, reorder, "{}").status, 422);

  // Deleting an id that has no route is answered like a real deletion, so a repeated delete
  // succeeds.
  Answer gone = Call(http::verb::delete_, "/ffffffffffffffffffffffff");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["status"], "deleted");
  EXPECT_EQ(Call(http::verb::delete_, "/" + b["_id"].get<std::string>()).status, 200);
  EXPECT_FALSE(route_store_.Get(b["_id"].get<std::string>()));
}

}  // namespace
}  // namespace dovretan::api::handlers
