/*
 * Drives both handlers through a Router with a fake agent side and checks the answers, the stored
 * sources, the activations and the audit counts. A test fills the report maps of agents_, sends
 * requests with Do and reads the effects back through env_. Collector c1 is the one with a record,
 * so requests for other ids show refusals. Effects add up within a test, so the counts depend on
 * which requests came before; the next test starts with a new fixture.
 */
#include "server/internal/api/handlers/discovery.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "server/internal/api/handlers/handler_test_util.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using testing::Answer;
using V = http::verb;

// Reports and commands as the agent server would hold and send them.
class FakeAgents final : public DiscoveryProvider, public CommandSender {
 public:
  std::pair<std::shared_ptr<const agentpb::DiscoveryReport>, bool> Get(
      const std::string& id) const override {
    auto it = discovery.find(id);
    if (it == discovery.end()) return {nullptr, false};
    // Hands out a copy, so a test can replace the entry in the map without changing a report
    // already given out.
    return {std::make_shared<agentpb::DiscoveryReport>(it->second), true};
  }
  std::pair<std::shared_ptr<const agentpb::ServiceDetectionReport>, bool> GetServices(
      const std::string& id) const {
    auto it = services.find(id);
    if (it == services.end()) return {nullptr, false};
    return {std::make_shared<agentpb::ServiceDetectionReport>(it->second), true};
  }
  void SendCommand(const std::string& id, const std::string& command,
                   const std::map<std::string, std::string>& params) override {
    // Keeps the contract of CommandSender, which throws for an agent that is not connected.
    // Nothing is added to sent in that case.
    if (!connected) throw Error::Unavailable("agent not connected");
    // One text holds id, command and number of parameters, for example "c1:discover:0", so a test
    // can compare the whole history at once.
    sent.push_back(id + ":" + command + ":" + std::to_string(params.size()));
  }

  // Both maps are keyed by collector id; a missing key stands for a collector that sent no report.
  std::map<std::string, agentpb::DiscoveryReport> discovery;
  std::map<std::string, agentpb::ServiceDetectionReport> services;
  // Set to false to have commands refused from then on.
  bool connected = true;
  std::vector<std::string> sent;
};

// The service-detection side of FakeAgents (its Get would clash with the discovery one).
class ServicesOf final : public ServiceDetectionProvider {
 public:
  explicit ServicesOf(const FakeAgents& a) : a_(a) {}
  std::pair<std::shared_ptr<const agentpb::ServiceDetectionReport>, bool> Get(
      const std::string& id) const override {
    return a_.GetServices(id);
  }

 private:
  // Held by reference, so reports that a test adds later are seen. The FakeAgents must outlive
  // this object.
  const FakeAgents& a_;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    // Generic over the handler type, since both handlers have List, Approve and Scan with the same
    // parameters.
    auto bind = [](Router& r, auto& h) {
      // The lambdas keep a reference to the handler, not a copy, so the handler must live as long
      // as requests are served. The handlers are fixture members for that reason.
      r.Get("/", [&h](Request& q, Response& s) { h.List(q, s); });
      r.Post("/approve", [&h](Request& q, Response& s) { h.Approve(q, s); });
      r.Post("/scan", [&h](Request& q, Response& s) { h.Scan(q, s); });
    };
    bind(*root_->Route("/collectors/{collectorId}/discovery"), discovery_);
    bind(*root_->Route("/collectors/{collectorId}/service-detection"), detection_);
    // The same handler type without reports and without a sender, under its own path so that it
    // can be asked beside the full one.
    bind(*root_->Route("/bare/{collectorId}/discovery"), bare_);
    // This record lets c1 pass CheckCollector.
    models::Collector c;
    c.collectorId = "c1";
    env_.ds().Collectors().Create(Context::Background(), c);
  }
  Answer Do(V m, const std::string& path, const std::string& body = "") {
    return testing::Serve(*root_, m, path, body);
  }
  int64_t Audits(const std::string& action) {
    // Counts the records of one action, so a test can show both that a record was written and that
    // a refused request wrote none.
    return env_.ds().AuditLogs().List(Context::Background(), {.action = action}).total;
  }

  // The order of these members matters, as they are built from top to bottom: env_ and agents_
  // come first because deps_ and the handlers take their addresses.
  testing::TreeAndStore env_;
  FakeAgents agents_;
  ServicesOf services_{agents_};
  // The clock stays null, so sources made here get the wall-clock time.
  DiscoveryDeps deps_{.ds = &env_.ds(), .yaml = &env_.yaml(), .commander = &agents_};
  DiscoveryHandler discovery_{deps_, &agents_};
  ServiceDetectionHandler detection_{deps_, &services_};
  // The sender is left at null and so are the reports, which covers the handler's two optional
  // parts.
  DiscoveryHandler bare_{{.ds = &env_.ds(), .yaml = &env_.yaml()}, nullptr};
  std::shared_ptr<Router> root_ = std::make_shared<Router>();
};

// Builds three entries: a complete one, one with nothing but an id, and one whose config is not
// JSON. An empty hostname lets a test check the names and descriptions made without a host.
agentpb::DiscoveryReport NginxReport(const std::string& hostname) {
  agentpb::DiscoveryReport r;
  r.set_hostname(hostname);
  r.set_generated_at("2026-01-02T03:04:05Z");
  auto* s = r.add_sources();
  s->set_id("nginx-access");
  s->set_kind("file");
  s->set_service("nginx");
  s->add_paths("/var/log/nginx/access.log");
  s->set_format("nginx");
  s->mutable_receiver()->set_type("filelog");
  s->mutable_receiver()->set_config_json(R"({"include":["/var/log/nginx/access.log"]})");
  // With service, type and config all unset, approval has to fall back on its defaults.
  auto* bare = r.add_sources();
  bare->set_id("bare");
  auto* broken = r.add_sources();
  broken->set_id("broken");
  broken->set_service("app");
  // Text that does not parse; the view must show {} for it and not fail.
  broken->mutable_receiver()->set_config_json("{not json");
  return r;
}

TEST_F(DiscoveryTest, ReportViews) {
  // The same empty shape is expected whether the provider has no report or there is no provider at
  // all.
  const json empty_discovery = {{"hostname", ""}, {"generatedAt", ""}, {"sources", json::array()}};
  EXPECT_EQ(Do(V::get, "/collectors/c1/discovery").body["data"], empty_discovery);
  EXPECT_EQ(Do(V::get, "/bare/c1/discovery").body["data"], empty_discovery);
  EXPECT_EQ(Do(V::get, "/collectors/c1/service-detection").body["data"],
            json({{"hostname", ""}, {"generatedAt", ""}, {"services", json::array()}}));

  agents_.discovery["c1"] = NginxReport("web-1");
  Answer a = Do(V::get, "/collectors/c1/discovery");
  ASSERT_EQ(a.status, 200);
  const json& sources = a.body["data"]["sources"];
  ASSERT_EQ(sources.size(), 3u);
  // Compares the whole entry, which also fixes sampleLines as null: the report set no sample
  // lines.
  EXPECT_EQ(sources[0], json::parse(R"({"id":"nginx-access","kind":"file","service":"nginx",
      "paths":["/var/log/nginx/access.log"],"format":"nginx","sampleLines":null,
      "receiver":{"type":"filelog","config":{"include":["/var/log/nginx/access.log"]}}})"));
  // The view leaves the type empty and does not show the "filelog" that approval would use.
  EXPECT_EQ(sources[1]["receiver"], json({{"type", ""}, {"config", json::object()}}));
  EXPECT_EQ(sources[2]["receiver"]["config"], json::object());

  agentpb::ServiceDetectionReport sr;
  auto* svc = sr.add_services();
  svc->set_id("s1");
  auto* tpl = svc->mutable_template_();
  tpl->set_processors_json(R"([{"batch":{}}])");
  tpl->add_receivers()->set_type("filelog");
  // A type unknown to config generation, next to a known one, to see both values of "supported".
  tpl->add_receivers()->set_type("mystery");
  sr.add_services()->set_id("s2");
  agents_.services["c1"] = sr;
  Answer d = Do(V::get, "/collectors/c1/service-detection");
  // Refers into d, which must stay in scope while t is used.
  const json& t = d.body["data"]["services"][0]["template"];
  // Processors may be an array; they are not reduced to an object as a receiver's config is.
  EXPECT_EQ(t["processors"], json::parse(R"([{"batch":{}}])"));
  EXPECT_EQ(t["receivers"][0]["supported"], true);
  EXPECT_EQ(t["receivers"][1]["supported"], false);
  EXPECT_TRUE(t["destinationHints"].is_null());
  // The key has to be missing, not present with null.
  EXPECT_FALSE(d.body["data"]["services"][1].contains("template"));
}

TEST_F(DiscoveryTest, ApproveDiscoveredSource) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // Runs before a report is set, so even a well-formed body stops at the missing report. The first
  // three bodies, empty, with an empty text and with a number, must give the same answer.
  const std::vector<Case> refusals = {
      {"/collectors/c1/discovery/approve", "", 400, "sourceId is required"},
      {"/collectors/c1/discovery/approve", R"({"sourceId":""})", 400, "sourceId is required"},
      {"/collectors/c1/discovery/approve", R"({"sourceId":5})", 400, "sourceId is required"},
      {"/collectors/c1/discovery/approve", R"({"sourceId":"x"})", 404,
       "No discovery report for this collector"},
      {"/bare/c1/discovery/approve", R"({"sourceId":"x"})", 404,
       "No discovery report for this collector"},
  };
  for (const Case& c : refusals) {
    Answer a = Do(V::post, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  agents_.discovery["c1"] = NginxReport("web-1");
  // A report without a collector record: the request gets past the report and entry lookups and
  // must stop at the record check.
  agents_.discovery["ghost"] = NginxReport("web-1");
  Answer missing = Do(V::post, "/collectors/c1/discovery/approve", R"({"sourceId":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "Discovered source not found");
  // A report for a collector without a record writes nothing.
  Answer ghost = Do(V::post, "/collectors/ghost/discovery/approve", R"({"sourceId":"bare"})");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body["error"], "Collector not found");
  // No folder and no source shows that the check came before both EnsureDir and the store write.
  EXPECT_FALSE(std::filesystem::exists(env_.tree() / "collectors/ghost"));
  EXPECT_TRUE(env_.ds().Sources().List(Context::Background()).empty());

  Answer ok = Do(V::post, "/collectors/c1/discovery/approve", R"({"sourceId":"nginx-access"})");
  ASSERT_EQ(ok.status, 201) << ok.raw;
  EXPECT_EQ(ok.body["data"]["receiverType"], "filelog");
  EXPECT_EQ(ok.body["data"]["service"], "nginx");
  const std::string source_id = ok.body["data"]["sourceId"];
  // Reads the source by the id from the answer, so the stored record is checked and not merely the
  // reply.
  models::Source src = env_.ds().Sources().Get(Context::Background(), source_id);
  EXPECT_EQ(src.name, "nginx-web-1");
  EXPECT_EQ(src.description, "Auto-discovered on web-1");
  EXPECT_EQ(src.platform, "linux");
  EXPECT_EQ(src.defaultConfig, json::parse(R"({"include":["/var/log/nginx/access.log"]})"));
  EXPECT_EQ(src.signalTypes, std::vector<std::string>{"logs"});
  auto acts = env_.yaml().ListSourceActivations("c1");
  // Exactly one activation: the refused requests above made none.
  ASSERT_EQ(acts.size(), 1u);
  gitops::Value act(acts[0]);
  // The id in the answer must be the one the activation itself carries.
  EXPECT_EQ(act.GetString("sourceActivationId"), ok.body["data"]["activationId"]);
  EXPECT_EQ(act.GetString("sourceName"), "nginx-web-1");
  EXPECT_EQ(act.GetString("sourceReceiverType"), "filelog");
  // The refused approvals left no record, so the one success makes the count 1.
  EXPECT_EQ(Audits("discovery_source_approved"), 1);

  // No service, no hostname, no receiver: "logs", an empty description tail, filelog, {}.
  agents_.discovery["c1"] = NginxReport("");
  Answer bare = Do(V::post, "/collectors/c1/discovery/approve", R"({"sourceId":"bare"})");
  ASSERT_EQ(bare.status, 201) << bare.raw;
  models::Source b = env_.ds().Sources().Get(Context::Background(),
                                             bare.body["data"]["sourceId"].get<std::string>());
  EXPECT_EQ(b.name, "logs");
  EXPECT_EQ(b.description, "Auto-discovered on ");
  EXPECT_EQ(b.receiverType, "filelog");
  // An object and not null, although the entry had no receiver to take a config from.
  EXPECT_EQ(b.defaultConfig, json::object());
}

TEST_F(DiscoveryTest, ApproveDetectedServiceTemplate) {
  agentpb::ServiceDetectionReport sr;
  sr.set_hostname("h");
  auto* svc = sr.add_services();
  svc->set_id("s1");
  svc->set_service("svc");
  auto* tpl = svc->mutable_template_();
  tpl->set_id("nginx-basic");
  tpl->set_version("1.2");
  auto* r1 = tpl->add_receivers();
  r1->set_type("filelog");
  r1->set_config_json(R"({"include":["/a"]})");
  // A second receiver of the same type, without a config, to force a numbered name.
  tpl->add_receivers()->set_type("filelog");
  tpl->add_receivers()->set_type("hostmetrics");
  tpl->add_receivers()->set_type("mystery");
  // A service whose template has nothing that can be created.
  auto* only_unknown = sr.add_services();
  only_unknown->set_id("s2");
  only_unknown->mutable_template_()->add_receivers()->set_type("mystery");
  sr.add_services()->set_id("s3");  // no template
  agents_.services["c1"] = sr;

  Answer no_tpl = Do(V::post, "/collectors/c1/service-detection/approve", R"({"serviceId":"s3"})");
  EXPECT_EQ(no_tpl.status, 404);
  EXPECT_EQ(no_tpl.body["error"], "Detected service (or its template) not found");
  // c2 has neither a report nor a record. The report is looked up first, so its message is the one
  // expected.
  Answer no_report =
      Do(V::post, "/collectors/c2/service-detection/approve", R"({"serviceId":"s1"})");
  EXPECT_EQ(no_report.body["error"], "No service-detection report for this collector");
  EXPECT_EQ(Do(V::post, "/collectors/c1/service-detection/approve", "{}").body["error"],
            "serviceId is required");

  // Skipping every receiver still counts as a successful approval: 201, an empty array and nothing
  // stored.
  Answer skipped_only =
      Do(V::post, "/collectors/c1/service-detection/approve", R"({"serviceId":"s2"})");
  ASSERT_EQ(skipped_only.status, 201) << skipped_only.raw;
  EXPECT_EQ(skipped_only.body["data"]["created"], json::array());
  EXPECT_TRUE(env_.ds().Sources().List(Context::Background()).empty());

  Answer ok = Do(V::post, "/collectors/c1/service-detection/approve", R"({"serviceId":"s1"})");
  ASSERT_EQ(ok.status, 201) << ok.raw;
  const json& data = ok.body["data"];
  EXPECT_EQ(data["service"], "svc");
  EXPECT_EQ(data["templateId"], "nginx-basic");
  EXPECT_EQ(data["templateVersion"], "1.2");
  // Three of the four receivers are created; "mystery" is the one skipped.
  ASSERT_EQ(data["created"].size(), 3u);
  EXPECT_EQ(data["created"][0]["name"], "svc-filelog");
  // The second "filelog" finds "svc-filelog" taken and gets "-2", while "hostmetrics" has its own
  // base name and needs no number.
  EXPECT_EQ(data["created"][1]["name"], "svc-filelog-2");
  EXPECT_EQ(data["created"][2]["name"], "svc-hostmetrics");
  EXPECT_EQ(data["skipped"], json::parse(R"([{"receiverType":"mystery",
                "reason":"not yet supported by config generation; configure manually"}])"));
  models::Source metrics = env_.ds().Sources().Get(
      Context::Background(), data["created"][2]["sourceId"].get<std::string>());
  // The signals follow from the receiver type; they are not the fixed "logs" of a discovery
  // approval.
  EXPECT_EQ(metrics.signalTypes, std::vector<std::string>{"metrics"});
  EXPECT_EQ(metrics.tags, std::vector<std::string>{"template:nginx-basic@1.2"});
  EXPECT_EQ(metrics.description, "From template nginx-basic@1.2 on h");
  EXPECT_EQ(env_.yaml().ListSourceActivations("c1").size(), 3u);
  // Two approvals succeeded, s2 with nothing created and s1 with three sources. The three refused
  // requests add nothing.
  EXPECT_EQ(Audits("service_template_approved"), 2);
}

TEST_F(DiscoveryTest, Scan) {
  Answer ok = Do(V::post, "/collectors/c1/discovery/scan");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["data"], json({{"status", "requested"}, {"collectorId", "c1"}}));
  Do(V::post, "/collectors/c1/service-detection/scan");
  // Shows that the handlers send different commands, in the order of the requests and without
  // parameters.
  EXPECT_EQ(agents_.sent, (std::vector<std::string>{"c1:discover:0", "c1:detect:0"}));
  EXPECT_EQ(Audits("discovery_scan_requested"), 1);
  EXPECT_EQ(Audits("service_detection_scan_requested"), 1);

  agents_.connected = false;
  Answer refused = Do(V::post, "/collectors/c1/discovery/scan");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"], "Agent not connected; cannot trigger a scan");
  // The status is the same in both handlers, but each has its own refusal text.
  EXPECT_EQ(Do(V::post, "/collectors/c1/service-detection/scan").body["error"],
            "Agent not connected; cannot trigger detection");
  EXPECT_EQ(Audits("discovery_scan_requested"), 1);  // no record for a refused scan

  // A missing channel answers 503, apart from the 409 for an agent that is not connected.
  Answer no_channel = Do(V::post, "/bare/c1/discovery/scan");
  EXPECT_EQ(no_channel.status, 503);
  EXPECT_EQ(no_channel.body["error"], "Command channel unavailable");
}

}  // namespace
}  // namespace dovretan::api::handlers
