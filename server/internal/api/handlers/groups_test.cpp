/*
 * Drives both handlers through real routers against a temporary tree and store, and checks the
 * answers as well as the files left behind. Requests go through two helpers: Do reaches the group
 * routes directly, and Act goes through a root router under the full activation path. Tests first
 * create a group, whose generated id then appears in the later paths and file names. Refusals are
 * kept in tables of request, status and exact error text, so changing a message in the handlers
 * breaks them.
 */
#include "server/internal/api/handlers/groups.h"

#include <gtest/gtest.h>

#include "server/internal/api/handlers/handler_test_util.h"
#include "server/internal/gitops/yaml_parse.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::Serve;
using V = http::verb;

class GroupsTest : public ::testing::Test {
 protected:
  // The activation operations need {groupId} from the path they are mounted on, so they sit on
  // root_ under the whole pattern. The group routes are relative to their own mount point and can
  // be served from router_ alone.
  GroupsTest() {
    groups_.Routes(*router_);
    activations_.RegisterOperations(
        *RegisterGroupAPI(root_->Route("/collector-groups/{groupId}/destinations"), rest_));
  }
  Answer Do(V m, const std::string& path, const std::string& body = "") {
    return Serve(*router_, m, path, body);
  }
  Answer Act(V m, const std::string& path, const std::string& body = "") {
    return Serve(*root_, m, "/collector-groups" + path, body);
  }
  std::string CreateGroup(const json& body) {
    Answer a = Do(V::post, "/", body.dump());
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and so
    // cannot be used in one that returns a string.
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.body["data"]["groupId"];
  }
  void AddCollector(const std::string& id, const std::string& name) {
    // The type, version, platform and environment are left unset on purpose: the summary test
    // expects them as empty texts.
    models::Collector c;
    c.collectorId = id;
    c.name = name;
    c.hostname = name + ".local";
    c.status = "healthy";
    env_.ds().Collectors().Create(Context::Background(), c);
  }
  models::Destination AddDestination(const std::string& name, const std::string& type,
                                     bool is_template) {
    models::Destination d;
    d.name = name;
    d.exporterType = type;
    d.isTemplate = is_template;
    d.signalTypes = std::vector<std::string>{"logs"};
    // Create has to fill in d.id, because the tests use the id of the returned copy in requests
    // and comparisons.
    env_.ds().Destinations().Create(Context::Background(), d);
    return d;
  }

  // Must stay ahead of the handlers: members are initialized in the order of declaration, and both
  // handlers take references to the store and YAML service in env_.
  testing::TreeAndStore env_;
  RestConfig rest_ = NewRestConfig();
  GroupsHandler groups_{env_.ds(), env_.yaml()};
  GroupDestActivationsHandler activations_{env_.ds(), env_.yaml()};
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<Router> root_ = std::make_shared<Router>();
};

TEST_F(GroupsTest, CreateListUpdateAndDelete) {
  Answer empty = Do(V::get, "/");
  EXPECT_EQ(empty.status, 200);
  // Compares the whole body, so a data key with null would fail here: an empty list is answered
  // without data.
  EXPECT_EQ(empty.body, json::parse(R"({"success":true,"count":0})"));

  // Sends a groupId of its own to show that the service's generated id takes its place.
  Answer created = Do(V::post, "/", R"({"name":"edge","groupId":"ignored","tier":1})");
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["data"]["groupId"];
  EXPECT_TRUE(gitops::IsHexID(id)) << id;
  EXPECT_EQ(created.body["data"]["_id"], id);
  EXPECT_EQ(created.body["data"]["name"], "edge");
  EXPECT_FALSE(env_.Read("groups/" + id + ".yaml").empty());

  Answer patched = Do(V::patch, "/" + id, R"({"name":"core","groupId":"other","extra":true})");
  ASSERT_EQ(patched.status, 200) << patched.raw;
  EXPECT_EQ(patched.body["data"]["name"], "core");
  EXPECT_EQ(patched.body["data"]["tier"], 1);  // not named: kept
  EXPECT_EQ(patched.body["data"]["groupId"], id);
  EXPECT_EQ(patched.body["data"]["_id"], id);
  // Reads the group back through the service, since the answer is built from a copy in memory and
  // would not show a wrong write.
  auto stored = env_.yaml().GetGroup(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(gitops::Value(*stored).GetString("name"), "core");
  EXPECT_EQ(gitops::Value(*stored).GetInt("tier"), 1);
  EXPECT_EQ(gitops::Value(*stored).GetString("groupId"), id);

  Do(V::post, "/" + id + "/collectors", R"({"collectorId":"c1"})");
  Answer list = Do(V::get, "/");
  EXPECT_EQ(list.body["count"], 1);
  EXPECT_EQ(list.body["data"][0]["collectorCount"], 1);

  // Deleting takes the group's folder (activations and routes) with it.
  std::filesystem::create_directories(env_.tree() / "collector-groups" / id / "routes");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the delete request runs.
  std::ofstream(env_.tree() / "collector-groups" / id / "routes/r.yaml") << "name: r\n";
  Answer deleted = Do(V::delete_, "/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body["data"]["deleted"], true);
  EXPECT_FALSE(std::filesystem::exists(env_.tree() / "groups" / (id + ".yaml")));
  EXPECT_FALSE(std::filesystem::exists(env_.tree() / "collector-groups" / id));
  // The group's file is gone by now, so the existence check answers 404 before anything is
  // removed.
  EXPECT_EQ(Do(V::delete_, "/" + id).status, 404);
}

TEST_F(GroupsTest, RefusalsAndUnknownIds) {
  // Has the right form, 24 hexadecimal characters, so it passes the id check and the cases reach
  // the lookup behind it.
  const std::string unknown = "0123456789abcdef01234567";
  struct Case {
    V method;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // The rows also fix the order of checks: an unknown group with an empty collectorId gets 400 and
  // not 404, because the body is looked at before the group is read.
  const std::vector<Case> cases = {
      {V::get, "/" + unknown, "", 404, "Collector group not found"},
      {V::patch, "/" + unknown, "{}", 404, "Group not found"},
      {V::delete_, "/" + unknown, "", 404, "Collector group not found"},
      {V::post, "/" + unknown + "/collectors", R"({"collectorId":"c"})", 404, "Group not found"},
      {V::delete_, "/" + unknown + "/collectors/c", "", 404, "Group not found"},
      {V::post, "/" + unknown + "/collectors", R"({"collectorId":""})", 400,
       "collectorId is required"},
      {V::post, "/" + unknown + "/collectors", R"({"collectorId":7})", 400,
       "collectorId is required"},
      {V::get, "/..", "", 400, "invalid group id: must be 24 hexadecimal characters"},
      {V::delete_, "/not-hex", "", 400, "invalid group id: must be 24 hexadecimal characters"},
      {V::post, "/", "[1]", 400, "invalid request body: expected a JSON object, got array"},
      {V::post, "/" + unknown + "/sync", "", 501,
       "Syncing a group's configuration is not implemented"},
      {V::post, "/" + unknown + "/sources", "", 501,
       "Assigning a source to a group is not implemented"},
      {V::delete_, "/" + unknown + "/sources/s", "", 501,
       "Removing a source from a group is not implemented"},
      {V::post, "/" + unknown + "/processors", "", 501,
       "Setting the processors of a group is not implemented"},
  };
  for (const Case& c : cases) {
    Answer a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.raw;
    EXPECT_EQ(a.body["error"], c.error) << c.path;
    if (c.status == 501) EXPECT_EQ(a.body["code"], "NOT_IMPLEMENTED");
  }
  Answer bad = Do(V::post, "/", "{\"a\":");
  EXPECT_EQ(bad.status, 400);
  // Compares just the start, since the rest of the message is the parser's own wording.
  EXPECT_EQ(bad.body["error"].get<std::string>().rfind("invalid request body: ", 0), 0u);
  EXPECT_EQ(Do(V::post, "/", std::string(200, '[') + std::string(200, ']')).status, 400);
  // null reads as an empty group.
  Answer null_body = Do(V::post, "/", "null");
  EXPECT_EQ(null_body.status, 201) << null_body.raw;
}

TEST_F(GroupsTest, MembersAndSummaries) {
  // c1 and c3 get records and c2 does not, so that a member without one sits between two that have
  // one.
  AddCollector("c1", "one");
  AddCollector("c3", "three");
  const std::string id = CreateGroup({{"name", "g"}});
  const std::string file = "groups/" + id + ".yaml";

  ASSERT_EQ(Do(V::post, "/" + id + "/collectors", R"({"collectorId":"c1"})").status, 200);
  // Keeps the raw text of the file, so the later comparison would notice even a rewrite that
  // changed nothing but formatting.
  const std::string once = env_.Read(file);
  Answer again = Do(V::post, "/" + id + "/collectors", R"({"collectorId":"c1"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["data"]["collectorIds"], json::array({"c1"}));
  EXPECT_EQ(env_.Read(file), once);  // nothing written the second time

  // c2 has no record: counted, not summarised.
  Do(V::post, "/" + id + "/collectors", R"({"collectorId":"c2"})");
  Do(V::post, "/" + id + "/collectors", R"({"collectorId":"c3"})");
  Answer got = Do(V::get, "/" + id);
  ASSERT_EQ(got.status, 200) << got.raw;
  // Three ids are listed but two have records, so the count and the length of collectors differ.
  EXPECT_EQ(got.body["data"]["collectorCount"], 3);
  ASSERT_EQ(got.body["data"]["collectors"].size(), 2u);
  EXPECT_EQ(got.body["data"]["collectors"][0],
            json::parse(R"({"collectorId":"c1","name":"one","hostname":"one.local",
                "status":"healthy","collectorType":"","version":"","platform":"",
                "environment":""})"));
  EXPECT_EQ(got.body["data"]["collectors"][1]["collectorId"], "c3");

  // A member listed twice is removed entirely; a non-member changes nothing.
  ASSERT_EQ(Do(V::patch, "/" + id, R"({"collectorIds":["c2","c9","c2"]})").status, 200);
  Answer removed = Do(V::delete_, "/" + id + "/collectors/c2");
  EXPECT_EQ(removed.body["data"]["collectorIds"], json::array({"c9"}));
  Answer none = Do(V::delete_, "/" + id + "/collectors/c9");
  // Removing the last member leaves an empty list in the group, not a missing key.
  EXPECT_EQ(none.body["data"]["collectorIds"], json::array());
  Answer no_members = Do(V::get, "/" + id);
  // With no summary to add, collectors is null rather than an empty array, unlike collectorIds
  // above.
  EXPECT_TRUE(no_members.body["data"]["collectors"].is_null());
  EXPECT_EQ(no_members.body["data"]["collectorCount"], 0);
}

TEST(GroupMembers, NonTextIdsInTheirDefaultTextForm) {
  // One item of each kind checks the text form and the order together: 1, "a", 2.5 and true come
  // out as "1", "a", "2.5" and "true".
  gitops::Value::Map g{{"collectorIds", gitops::Value::List{1, "a", 2.5, true}}};
  EXPECT_EQ(MemberIDs(g), (std::vector<std::string>{"1", "a", "2.5", "true"}));
  // A single text in place of a list is not taken as one member; it gives none.
  EXPECT_TRUE(MemberIDs(gitops::Value::Map{{"collectorIds", "c1"}}).empty());
  EXPECT_TRUE(MemberIDs(gitops::Value::Map{}).empty());
}

TEST_F(GroupsTest, DestinationActivations) {
  const std::string gid = CreateGroup({{"name", "g"}});
  // Two destinations share the type loki, one real and one a template, while kafka has just a
  // template. The fallback by type is tested on both situations further down.
  models::Destination real = AddDestination("Loki", "loki", false);
  models::Destination tpl = AddDestination("Loki template", "loki", true);
  models::Destination tpl_only = AddDestination("Kafka template", "kafka", true);
  const std::string base = "/" + gid + "/destinations";

  Answer made =
      Act(V::post, base,
          json{{"destinationId", real.id.Hex()}, {"configOverrides", {{"endpoint", "http://l"}}}}
              .dump());
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string aid = made.body["data"]["_id"];
  EXPECT_EQ(made.body["data"]["destinationId"], real.id.Hex());
  EXPECT_EQ(made.body["data"]["groupId"], gid);
  auto file =
      gitops::ParseYAML(env_.Read("collector-groups/" + gid + "/destinations/" + aid + ".yaml"));
  ASSERT_TRUE(file.has_value());
  // Checks the name in the file, because listing relies on it to find the destination again.
  EXPECT_EQ(file->GetString("destinationName"), "Loki");
  EXPECT_EQ(file->GetString("destinationActivationId"), aid);

  const std::string unknown = "0123456789abcdef01234567";
  struct Case {
    V method;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // The first three rows fail at the destination, before the group is looked up. The fourth uses a
  // valid destination so that the missing group is what gets reported, and the empty body shows
  // that a missing destinationId is answered as an unknown one.
  const std::vector<Case> cases = {
      {V::post, base, json{{"destinationId", tpl.id.Hex()}}.dump(), 400,
       "Cannot activate a template destination directly. Create a destination from the template "
       "first."},
      {V::post, base, json{{"destinationId", unknown}}.dump(), 404, "Destination not found"},
      {V::post, base, "{}", 404, "Destination not found"},
      {V::post, "/" + unknown + "/destinations", json{{"destinationId", real.id.Hex()}}.dump(), 404,
       "Collector group not found: " + unknown},
      {V::patch, base + "/" + unknown, "{}", 404, "Destination activation not found"},
      {V::get, "/xyz/destinations", "", 400, "invalid group id: must be 24 hexadecimal characters"},
  };
  for (const Case& c : cases) {
    Answer a = Act(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.raw;
    EXPECT_EQ(a.body["error"], c.error) << c.path;
  }

  // The id keys cannot be changed; other keys are overlaid.
  Answer patched = Act(V::patch, base + "/" + aid,
                       R"({"destinationActivationId":"x","_id":"y","processors":[{"a":1}]})");
  ASSERT_EQ(patched.status, 200) << patched.raw;
  EXPECT_EQ(patched.body["data"], json({{"updated", true}, {"id", aid}}));

  // Entries found by name, by exporter type (the non-template one), and by neither.
  auto write = [&](const std::string& name, const std::string& type) {
    // Writes through the service, because the handler would refuse destinations that do not exist.
    // signalTypes is left out so that the list has to show it as null.
    gitops::Value::Map m{{"destinationName", name}, {"destinationExporterType", type}};
    return env_.yaml().CreateGroupDestinationActivation(gid, m);
  };
  // "renamed" matches no name and falls back to loki, giving the real destination. "gone" falls
  // back to kafka, where the template is the sole choice. "nothing" has an unknown type too, so
  // its stored name and type are shown.
  write("renamed", "loki");
  write("gone", "kafka");
  write("nothing", "otlp");
  Answer list = Act(V::get, base);
  ASSERT_EQ(list.status, 200) << list.raw;
  // One activation made through the handler and three written directly.
  ASSERT_EQ(list.body["count"], 4);
  std::map<std::string, json> by_name;
  // Keyed by name, so the checks do not depend on the order of files, whose ids are generated.
  for (const json& e : list.body["data"]) by_name[e["destinationName"]] = e;
  // The id is unchanged although the patch sent "x" and "y" for the two id keys, while processors
  // from the same patch shows up below.
  EXPECT_EQ(by_name["Loki"]["_id"], aid);
  EXPECT_EQ(by_name["Loki"]["destination"]["_id"], real.id.Hex());
  EXPECT_EQ(by_name["Loki"]["configOverrides"], json({{"endpoint", "http://l"}}));
  EXPECT_EQ(by_name["Loki"]["processors"], json::parse(R"([{"a":1}])"));
  EXPECT_EQ(by_name["Loki"]["groupId"], gid);
  EXPECT_EQ(by_name["renamed"]["destination"]["_id"], real.id.Hex());
  EXPECT_EQ(by_name["renamed"]["signalTypes"], nullptr);
  EXPECT_EQ(by_name["gone"]["destination"]["_id"], tpl_only.id.Hex());
  EXPECT_EQ(by_name["nothing"]["destination"],
            json({{"name", "nothing"}, {"exporterType", "otlp"}}));

  EXPECT_EQ(Act(V::delete_, base + "/" + aid).status, 200);
  Answer second = Act(V::delete_, base + "/" + aid);
  // The first delete removed the file, so the repeat is reported as not found and not as a
  // success.
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body["error"], "Destination activation not found");
}

}  // namespace
}  // namespace dovretan::api::handlers
