// Collector groups, group destination activations, discovery and service detection through the
// real server binary: groups and activations in the working tree, the permission guards, and a
// simulated agent that answers "discover" and sends a service-detection report over the real
// agent channel.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/context.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/yaml_parse.h"
#include "server/internal/models/catalog.h"
#include "server/internal/models/fleet.h"
#include "server/internal/models/identity.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The same id is used for the seeded collector record, the group member and the simulated agent's
// registration, so the HTTP routes, the store and the agent channel all refer to one collector.
const std::string kMember = "edge-member";

// Values the tests can't know in advance: raw tokens come back from minting and ids are read after
// each insert, so Seed collects them here while the store is open.
struct Seeded {
  std::string admin;      // every permission these routes need
  std::string read_only;  // reads only
  std::string destination_id;
  std::string template_id;
};

// Before the first start: a collector record, a catalog destination and a template, and two
// service-account tokens.
Seeded Seed(const fs::path& dir) {
  fs::create_directories(dir / "data");
  Seeded s;
  // The lambda fills s by reference, so everything the tests need is copied out as plain strings
  // before the store handle goes away.
  WithStore(dir, [&](store::DataStore& ds, const Context& ctx) {
    models::Collector c;
    c.collectorId = kMember;
    c.name = "Edge member";
    c.hostname = "edge-1";
    c.status = "healthy";
    ds.Collectors().Create(ctx, c);
    for (bool is_template : {false, true}) {
      models::Destination d;
      d.name = is_template ? "Loki (template)" : "Loki prod";
      d.exporterType = "loki";
      d.isTemplate = is_template;
      d.signalTypes = std::vector<std::string>{"logs"};
      // The id is read after Create, and the conditional picks which field to assign: the false
      // pass fills destination_id, the true pass template_id.
      ds.Destinations().Create(ctx, d);
      (is_template ? s.template_id : s.destination_id) = d.id.Hex();
    }
    models::ServiceAccount sa;
    sa.name = "ops";
    sa.isActive = true;
    // The account itself holds the wildcard, so the two tokens differ only by the scopes given to
    // Mint. The 403 expected for the viewer token therefore comes from its scopes, not from the
    // account.
    sa.permissions = std::vector<std::string>{"*"};
    sa.createdBy = "000000000000000000000001";
    ds.ServiceAccounts().Create(ctx, sa);
    auth::APITokenService tokens(ds);
    s.admin = tokens
                  .Mint(ctx, sa.id.Hex(), "admin",
                        {"collectors:read", "collectors:create", "collectors:update",
                         "collectors:delete", "destinations:read", "destinations:create",
                         "destinations:update", "destinations:delete", "sources:create"},
                        std::nullopt)
                  .RawToken;
    s.read_only = tokens
                      .Mint(ctx, sa.id.Hex(), "viewer", {"collectors:read", "destinations:read"},
                            std::nullopt)
                      .RawToken;
  });
  return s;
}

// Googletest builds a new fixture for each test, so each gets its own directory, ports, seeded
// store and server process, and no groups or reports carry over between tests.
class GroupsE2E : public ::testing::Test {
 protected:
  // The order matters: the server setup yields the agent port, the store is seeded while no server
  // has it open, and the process starts last. A constructor can't use ASSERT macros, so a failed
  // start is recorded here and the test body still runs.
  GroupsE2E() : port_(FreePort()) {
    grpc_port_ = PrepareAgentServer(dir_.path(), {.port = port_, .insecure_proxy = true});
    seeded_ = Seed(dir_.path());
    server_ = std::make_unique<ServerProcess>(dir_.path());
    EXPECT_TRUE(server_->WaitForOutput("Dovretan Server started")) << server_->Output();
  }
  // A test that already called Stop has no running process left, so the check avoids signalling it
  // again. The exit status is ignored here; Stop is the place that checks it.
  ~GroupsE2E() override {
    if (server_->Running()) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
  }
  // The path is relative to /api/v1. An empty token means the admin token, so every call made
  // through this helper is authenticated, and a JSON content type is sent only when there is a
  // body.
  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& token = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " +
                                        (token.empty() ? seeded_.admin : token)};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return Fetch(method, "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path, headers,
                 body);
  }
  // With exceptions turned off, a body that isn't JSON gives a discarded value instead of
  // throwing.
  static json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
  // Falls back to the raw body when there is no string "error" field, so a failed comparison
  // prints what the server really sent. The object check comes first because indexing a discarded
  // value by key would throw.
  static std::string ErrorOf(const HttpAnswer& a) {
    json j = Body(a);
    return j.is_object() && j["error"].is_string() ? j["error"].get<std::string>() : a.body;
  }
  fs::path Working() const { return dir_.path() / "repo/working"; }
  // Stops the server so its store can be opened.
  void Stop() {
    // Exit code 0 is required, so this also tests a clean shutdown on SIGTERM. A failed ASSERT
    // returns from this helper only, not from the calling test.
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(), 0) << server_->Output();
  }

  // Members are destroyed in reverse order, so the server object goes before the directory it runs
  // in.
  TempDir dir_;
  int port_;
  int grpc_port_ = 0;
  Seeded seeded_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(GroupsE2E, GroupsMembersAndDestinationActivations) {
  HttpAnswer created = Call("POST", "/collector-groups", R"({"name":"edge","region":"eu"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The conversion to string throws if the field is missing, which is why the status is asserted
  // first.
  const std::string gid = Body(created)["data"]["groupId"];
  EXPECT_TRUE(gitops::IsHexID(gid)) << gid;
  EXPECT_EQ(Body(created)["data"]["_id"], gid);
  // Reads the git status straight from the working tree while the server runs. "added" shows that
  // creating a group writes its file without committing it.
  auto status = gitops::NewGitService()->GetStatus(Working().string());
  ASSERT_TRUE(status.files.has_value());
  EXPECT_TRUE(
      std::any_of(status.files->begin(), status.files->end(), [&](const gitops::FileStatus& f) {
        return f.path == "groups/" + gid + ".yaml" && f.status == "added";
      }));

  // The same member is added twice. Both calls must answer 200 and the list must still hold one
  // entry, so adding is idempotent.
  for (int i = 0; i < 2; ++i) {
    HttpAnswer added = Call("POST", "/collector-groups/" + gid + "/collectors",
                            json{{"collectorId", kMember}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(Body(added)["data"]["collectorIds"], json::array({kMember}));
  }
  HttpAnswer list = Call("GET", "/collector-groups");
  EXPECT_EQ(Body(list)["count"], 1);
  EXPECT_EQ(Body(list)["data"][0]["collectorCount"], 1);
  HttpAnswer got = Call("GET", "/collector-groups/" + gid);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Body(got)["data"]["collectors"][0]["collectorId"], kMember);
  EXPECT_EQ(Body(got)["data"]["collectors"][0]["hostname"], "edge-1");
  // The collector view names its group where the collectors API is mounted.
  HttpAnswer member = Call("GET", "/collectors/" + kMember);
  if (member.status == 200) {
    EXPECT_EQ(Body(member)["data"]["lockedByGroup"]["_id"], gid);
  }

  // Only region is sent; name and members must survive, which separates a merge from a full
  // replacement.
  HttpAnswer patched = Call("PATCH", "/collector-groups/" + gid, R"({"region":"us"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Body(patched)["data"]["name"], "edge");
  EXPECT_EQ(Body(patched)["data"]["region"], "us");
  EXPECT_EQ(Body(patched)["data"]["collectorIds"], json::array({kMember}));

  // A well-formed 24-digit hex id that matches no record, so these calls exercise the
  // missing-record case, not a malformed id. GET and PATCH word the error differently, and both
  // texts are pinned.
  const std::string unknown = "0123456789abcdef01234567";
  EXPECT_EQ(ErrorOf(Call("GET", "/collector-groups/" + unknown)), "Collector group not found");
  EXPECT_EQ(ErrorOf(Call("PATCH", "/collector-groups/" + unknown, "{}")), "Group not found");
  EXPECT_EQ(Call("GET", "/collector-groups/" + unknown).status, 404);

  // Destination activations of the group.
  const std::string base = "/collector-groups/" + gid + "/destinations";
  HttpAnswer act = Call("POST", base, json{{"destinationId", seeded_.destination_id}}.dump());
  ASSERT_EQ(act.status, 201) << act.body;
  const std::string aid = Body(act)["data"]["_id"];
  EXPECT_TRUE(fs::exists(Working() / "collector-groups" / gid / "destinations" / (aid + ".yaml")));
  HttpAnswer tpl = Call("POST", base, json{{"destinationId", seeded_.template_id}}.dump());
  EXPECT_EQ(tpl.status, 400);
  EXPECT_EQ(ErrorOf(tpl),
            "Cannot activate a template destination directly. Create a destination from the "
            "template first.");
  EXPECT_EQ(ErrorOf(Call("POST", "/collector-groups/" + unknown + "/destinations",
                         json{{"destinationId", seeded_.destination_id}}.dump())),
            "Collector group not found: " + unknown);
  EXPECT_EQ(Call("POST", base, json{{"destinationId", unknown}}.dump()).status, 404);
  // The body also tries to change the activation's id. The call succeeds, but the listing below
  // must still show one activation under the original id.
  HttpAnswer upd = Call("PATCH", base + "/" + aid,
                        R"({"destinationActivationId":"changed","signalTypes":["logs"]})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  HttpAnswer acts = Call("GET", base);
  ASSERT_EQ(Body(acts)["count"], 1) << acts.body;
  EXPECT_EQ(Body(acts)["data"][0]["_id"], aid);
  // The listing embeds the destination record, not just its id.
  EXPECT_EQ(Body(acts)["data"][0]["destination"]["_id"], seeded_.destination_id);

  HttpAnswer sync = Call("POST", "/collector-groups/" + gid + "/sync", "{}");
  EXPECT_EQ(sync.status, 501);
  EXPECT_EQ(Body(sync)["code"], "NOT_IMPLEMENTED");

  // Deleting the group removes its folder (activations and routes) with the group file.
  WriteFile(Working() / "collector-groups" / gid / "routes" / "r.yaml", "name: r\n");
  // With the activation gone, the route file written above is still in the group's folder, so the
  // later folder check proves that group deletion removes remaining contents too.
  EXPECT_EQ(Call("DELETE", base + "/" + aid).status, 200);
  EXPECT_EQ(Call("DELETE", base + "/" + aid).status, 404);
  HttpAnswer deleted = Call("DELETE", "/collector-groups/" + gid);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(Working() / "groups" / (gid + ".yaml")));
  EXPECT_FALSE(fs::exists(Working() / "collector-groups" / gid));
  EXPECT_EQ(Call("DELETE", "/collector-groups/" + gid).status, 404);
}

TEST_F(GroupsE2E, DiscoveryAndServiceDetection) {
  const std::string report_path = "/collectors/" + kMember + "/discovery";
  // Without an agent.
  HttpAnswer empty = Call("GET", report_path);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A collector with no report gets 200 with blank fields, not 404; comparing the whole object
  // also catches extra fields.
  EXPECT_EQ(Body(empty)["data"],
            json({{"hostname", ""}, {"generatedAt", ""}, {"sources", json::array()}}));
  HttpAnswer no_report = Call("POST", report_path + "/approve", R"({"sourceId":"nginx-access"})");
  EXPECT_EQ(no_report.status, 404);
  EXPECT_EQ(ErrorOf(no_report), "No discovery report for this collector");
  // No report exists here either, yet the answer is 400, so the empty id is rejected before the
  // report lookup.
  HttpAnswer no_id = Call("POST", report_path + "/approve", R"({"sourceId":""})");
  EXPECT_EQ(no_id.status, 400);
  EXPECT_EQ(ErrorOf(no_id), "sourceId is required");
  HttpAnswer no_agent = Call("POST", report_path + "/scan", "{}");
  EXPECT_EQ(no_agent.status, 409);
  EXPECT_EQ(ErrorOf(no_agent), "Agent not connected; cannot trigger a scan");
  // With the admin token a missing report gives 404, so 403 here shows that permission is checked
  // first. Reading the report stays allowed for the viewer.
  HttpAnswer viewer =
      Call("POST", report_path + "/approve", R"({"sourceId":"x"})", seeded_.read_only);
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(Call("GET", report_path, "", seeded_.read_only).status, 200);

  // An agent that answers "discover" with an nginx access-log source.
  agentsim::SimAgent agent(
      agentsim::MakeChannel("127.0.0.1:" + std::to_string(grpc_port_ + 1), std::nullopt),
      {.discover_hostname = "web-1"});
  agent.Register(kMember, "web-1");
  // Waiting for the log line ensures the server knows the agent; a scan sent earlier could still
  // get the 409 seen above.
  ASSERT_TRUE(server_->WaitForOutput("Agent registered")) << server_->Output();
  HttpAnswer scan = Call("POST", report_path + "/scan", "{}");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(Body(scan)["data"], json({{"status", "requested"}, {"collectorId", kMember}}));
  // The scan reply only says "requested", and the report arrives later over the agent channel.
  // Approving before this line appears could still find no report.
  ASSERT_TRUE(server_->WaitForOutput("Discovery report received")) << server_->Output();
  HttpAnswer approved = Call("POST", report_path + "/approve", R"({"sourceId":"nginx-access"})");
  ASSERT_EQ(approved.status, 201) << approved.body;
  EXPECT_EQ(Body(approved)["data"]["receiverType"], "filelog");
  const std::string source_id = Body(approved)["data"]["sourceId"];
  const std::string activation_id = Body(approved)["data"]["activationId"];
  const fs::path activation =
      Working() / "collectors" / kMember / "sources" / (activation_id + ".yaml");
  ASSERT_TRUE(fs::exists(activation));

  // Service detection: filelog twice and a type generation does not know.
  agentsim::agentpb::AgentMessage msg;
  // Protobuf appends an underscore to field names that are C++ keywords, hence mutable_template_
  // below.
  auto* sr = msg.mutable_service_detection_report();
  sr->set_hostname("web-1");
  auto* svc = sr->add_services();
  svc->set_id("svc-1");
  svc->set_service("svc");
  auto* tpl = svc->mutable_template_();
  tpl->set_id("web-logs");
  tpl->set_version("1");
  tpl->add_receivers()->set_type("filelog");
  tpl->add_receivers()->set_type("filelog");
  tpl->add_receivers()->set_type("mystery");
  agent.Send(msg);
  ASSERT_TRUE(server_->WaitForOutput("Service-detection report received")) << server_->Output();
  HttpAnswer detected = Call("POST", "/collectors/" + kMember + "/service-detection/approve",
                             R"({"serviceId":"svc-1"})");
  ASSERT_EQ(detected.status, 201) << detected.body;
  const json data = Body(detected)["data"];
  // Three receivers give two created sources and one skipped. Names are built from service and
  // type, svc-filelog, and the second filelog gets the suffix -2 to stay unique. An unsupported
  // type is reported with a reason and doesn't fail the approval.
  ASSERT_EQ(data["created"].size(), 2u) << detected.body;
  EXPECT_EQ(data["created"][0]["name"], "svc-filelog");
  EXPECT_EQ(data["created"][1]["name"], "svc-filelog-2");
  ASSERT_EQ(data["skipped"].size(), 1u);
  EXPECT_EQ(data["skipped"][0]["receiverType"], "mystery");
  EXPECT_EQ(data["skipped"][0]["reason"],
            "not yet supported by config generation; configure manually");

  // The agent stream is closed before the server is asked to exit, and the server must exit before
  // the store is opened below.
  agent.Cancel();
  Stop();
  WithStore(dir_.path(), [&](store::DataStore& ds, const Context& ctx) {
    models::Source src = ds.Sources().Get(ctx, source_id);
    EXPECT_EQ(src.receiverType, "filelog");
    EXPECT_EQ(src.defaultConfig["include"], json::array({"/var/log/nginx/access.log"}));
    // Two scans were posted, but only the one that reached an agent is counted; the 409 attempt
    // leaves no such entry.
    EXPECT_EQ(ds.AuditLogs().List(ctx, {.action = "discovery_scan_requested"}).total, 1);
  });
  // Reads the activation file back from disk, to check that approval wrote the same receiver type
  // and include path there as in the stored source.
  auto file = gitops::ParseYAML([&] {
    std::ifstream in(activation);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->GetString("sourceReceiverType"), "filelog");
  // A missing configOverrides gives a null pointer, so the ASSERT below reports it instead of the
  // test dereferencing null.
  const gitops::Value* include =
      file->Find("configOverrides") ? file->Find("configOverrides")->Find("include") : nullptr;
  ASSERT_NE(include, nullptr);
  ASSERT_TRUE(include->IsList());
  EXPECT_EQ(*include->AsList()->at(0).AsString(), "/var/log/nginx/access.log");
}

}  // namespace
}  // namespace dovretan::e2e
