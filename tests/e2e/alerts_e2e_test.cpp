// Alert rules, the alert evaluator and the notifications API through the real binary: rules
// stored per pipeline, throughput fed by the real OTLP intake, passes of the evaluator every
// quarter second (DOVRETAN_TEST_HOOKS=1 with DOVRETAN_TEST_ALERT_INTERVAL_MS), webhooks received
// by the node receiver of tests/peers/webhook on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/webhook_support.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Starts a real server process and follows alert rules from the API to stored notifications and
// delivered webhooks. Site prepares certificates, configuration and a store with two collectors
// before the process starts, then wraps what a test needs: JSON API calls as the admin, and OTLP
// metric posts under a collector's own token. The evaluator runs inside the server on its own
// timer, so a test posts a counter and then waits for a webhook or for logged passes before it
// reads the notifications. The store is opened directly only while no server process is running on
// it.
constexpr uint64_t kSecond = 1000000000ull;
const std::string kPassLog = "Alert evaluator: pass complete";

// Parses without exceptions: text that is not JSON gives a discarded value, which is not an
// object, so ErrorText then falls back to the raw body.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
std::string ErrorText(const HttpAnswer& a) {
  json b = Body(a);
  return b.is_object() && b.contains("error") ? b["error"].get<std::string>() : a.body;
}

// A rule as the operator writes it.
json Rule(double threshold) {
  // The comparison is strict. With threshold 1 the rule holds at the 5 errors a second fed below
  // and stops holding at 0; thresholds 100 and 200 are never reached here.
  return {{"name", "High errors"},  {"metric", "errorsPerSec"}, {"operator", ">"},
          {"threshold", threshold}, {"severity", "critical"},   {"enabled", true}};
}

class Site {
 public:
  // The port is picked first because the configuration file, the admin login and the metric posts
  // all use it.
  explicit Site(std::map<std::string, std::string> env = {}) : port_(FreePort()) {
    WriteTestCerts(dir_.path());
    WriteFile(dir_.path() / "config.yaml",
              ServerConfig(dir_.path(), {.port = port_,
                                         .extra = "security:\n  allowPrivateWebhookTargets: true\n"
                                                  "logging:\n  level: debug\n"}));
    fs::create_directories(dir_.path() / "data");
    // Seeding happens before Start(), while no server has the store open. The minted token texts
    // are kept, as Errors() needs them to post on a collector's behalf.
    WithStore(dir_.path(), [&](store::DataStore& st, const Context& ctx) {
      for (const char* id : {"c-a", "c-b"}) {
        models::Collector c;
        c.collectorId = id;
        // id + 2 skips the "c-" prefix, so "c-a" is named "edge-a", the name that the alert
        // message is later expected to carry.
        c.name = std::string("edge-") + (id + 2);
        c.managementMode = "opamp";
        st.Collectors().Create(ctx, c);
        tokens_[id] = st.OTLPTokens().Mint(ctx, id, Duration::zero());
      }
    });
    env_ = std::move(env);
    // Set after the caller's map is moved in, so these two values win over entries of the same
    // name.
    env_["DOVRETAN_TEST_HOOKS"] = "1";
    env_["DOVRETAN_TEST_ALERT_INTERVAL_MS"] = "250";
    Start();
  }

  // Kept apart from the constructor because ASSERT_TRUE needs a function returning void. It also
  // serves for a restart on the same directory, port and environment, with a new login; call
  // Stop() first, since the new process is created before the old process object is released.
  void Start() {
    server_ = std::make_unique<ServerProcess>(dir_.path(), std::vector<std::string>{}, env_);
    ASSERT_TRUE(server_->WaitForOutput("Dovretan Server started")) << server_->Output();
    api_ = {port_, LoginAsAdmin(dir_.path(), port_)};
  }
  // Waits for the exit as well as sending the signal, so that the store can be opened directly or
  // a new server started afterwards.
  void Stop() {
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(), 0) << server_->Output();
  }

  HttpAnswer Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    // A null body sends no text at all, while json::object() sends "{}".
    return api_.Call(method, "/api/v1" + path, body.is_null() ? "" : body.dump());
  }
  // A wrong status is reported but does not stop the test, and an object without a "data" member
  // gives null.
  json Data(const std::string& method, const std::string& path, const json& body = nullptr,
            int status = 200) {
    HttpAnswer a = Call(method, path, body);
    EXPECT_EQ(a.status, status) << method << " " << path << " " << a.body;
    return Body(a)["data"];
  }

  // An exporter's failed-send counter at value, its time at + t0; errorsPerSec from the second
  // report on.
  void Errors(const std::string& collector, double value, uint64_t at) {
    // OTLP's JSON form writes 64-bit times as strings. The start time stays the same in each
    // report, so the points read as one counter that was never reset. The additional brace level
    // around the attribute makes a list of one object.
    const json point = {
        {"asDouble", value},
        {"startTimeUnixNano", std::to_string(kT0)},
        {"timeUnixNano", std::to_string(kT0 + at)},
        {"attributes", {{{"key", "exporter"}, {"value", {{"stringValue", "otlp"}}}}}}};
    // Temporality 2 is cumulative in OTLP: value is a running total, not an increment. Totals of
    // 100 at 0 s and 150 at 10 s make (150 - 100) / 10 = 5 errors a second.
    const json body = {{"resourceMetrics",
                        {{{"scopeMetrics",
                           {{{"metrics",
                              {{{"name", "otelcol_exporter_send_failed_spans"},
                                {"sum",
                                 {{"aggregationTemporality", 2},
                                  {"isMonotonic", true},
                                  {"dataPoints", {point}}}}}}}}}}}}}};
    // Nothing in the payload names the collector; the bearer token alone ties the report to it.
    HttpAnswer a =
        Fetch("POST", "http://127.0.0.1:" + std::to_string(port_) + "/v1/metrics",
              {"Content-Type: application/json", "Authorization: Bearer " + tokens_[collector]},
              body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }

  // Waits for `passes` more complete evaluator passes.
  void Passes(size_t passes) {
    // Passes logged before the call do not count. One already under way does, and it may have read
    // the state from before the caller's last change, so ask for at least two when a whole pass
    // must follow that change.
    const size_t seen = Count(kPassLog);
    ASSERT_TRUE(server_->WaitForCount(kPassLog, seen + passes)) << server_->Output();
  }
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& m : LogMessages(server_->Output())) n += m == text;
    return n;
  }

  // The notifications listed for the alert bell.
  json Notifications() { return Data("GET", "/alerts/notifications?limit=100"); }

  ServerProcess& server() { return *server_; }
  const fs::path& path() const { return dir_.path(); }

  // Report times are offsets from this fixed base, not from the clock, so two reports posted back
  // to back can lie 10 seconds apart.
  const uint64_t kT0 = 1760000000ull * kSecond;

 private:
  // Members are destroyed in reverse order, so server_ goes before the directory its process works
  // in.
  TempDir dir_;
  int port_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> tokens_;
  std::unique_ptr<ServerProcess> server_;
  Api api_;
};

TEST(AlertsE2E, RuleWritesWaitForGitOpsReadsDoNot) {
  Site site(std::map<std::string, std::string>{{"DOVRETAN_GIT_AUTOINIT", "false"}});
  // No pipeline has this id. The rule list still answers 200 for it, so the reads depend neither
  // on GitOps nor on the pipeline's existence.
  const std::string p = std::string(24, 'a');
  struct Row {
    std::string method, path;
    json body;
    int status;
  } rows[] = {
      {"PUT", "/alerts/" + p, {{"rules", {Rule(1)}}}, 503},
      {"POST", "/alerts/template/apply", {{"pipelineIds", {p}}, {"rules", {Rule(1)}}}, 503},
      {"POST", "/alerts/" + p + "/evaluate", json::object(), 503},
      {"PATCH", "/alerts/" + std::string(24, 'b') + "/acknowledge", json::object(), 503},
      {"GET", "/alerts/" + p, nullptr, 200},
      {"GET", "/alerts/notifications", nullptr, 200},
      {"GET", "/alerts/notifications/count", nullptr, 200},
  };
  for (const Row& r : rows) {
    HttpAnswer a = site.Call(r.method, r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << " " << a.body;
    if (r.status == 503) EXPECT_EQ(Body(a)["code"], "GITOPS_NOT_READY") << a.body;
  }
  EXPECT_EQ(site.Data("GET", "/alerts/notifications/count"),
            (json{{"acknowledged", 0}, {"firing", 0}, {"resolved", 0}, {"total", 0}}));
}

// The number of webhooks received marks the progress: 1 when c-a fires, 2 when it resolves, 3 when
// c-b fires. Each later step builds on the counter values and times already sent, so the order of
// the posts matters.
TEST(AlertsE2E, RulesFireResolveAndAreAcknowledgedThroughTheRealPath) {
  WebhookReceiver receiver;
  Site site;
  const std::string channel = site.Data(
      "POST", "/notifications/channels",
      {{"name", "hook"}, {"type", "webhook"}, {"config", {{"url", receiver.URL("/hook")}}}},
      201)["_id"];
  ASSERT_FALSE(channel.empty());
  const std::string p = site.Data("POST", "/pipelines", {{"name", "P"}}, 201)["_id"];
  const std::string q = site.Data("POST", "/pipelines", {{"name", "Q"}}, 201)["_id"];
  const std::string z = site.Data("POST", "/pipelines", {{"name", "Z"}}, 201)["_id"];
  site.Data(
      "POST", "/routes",
      {{"name", "to-p"}, {"scope", {{"kind", "collector"}, {"id", "c-a"}}}, {"pipelineId", p}});

  // A replacement lists its rules with fresh ids, under the pipeline, whatever the body says.
  json replaced =
      site.Data("PUT", "/alerts/" + z, {{"rules", {Rule(100), Rule(200)}}, {"ignored", true}});
  EXPECT_EQ(replaced, (json{{"pipelineId", z}, {"count", 2}}));
  HttpAnswer bad = site.Call("PUT", "/alerts/" + z, {{"rules", "not a list"}});
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(ErrorText(bad).rfind("invalid request body: ", 0), 0u) << bad.body;
  // One template on two pipelines: each gets its copy.
  EXPECT_EQ(site.Data("POST", "/alerts/template/apply",
                      {{"pipelineIds", {7, p, q}}, {"rules", {Rule(1)}}}),
            (json{{"applied", 2}}));
  // The 7 among the template's pipeline ids is not a string and is left out of the count, hence 2
  // applied. Z was not in that list and keeps the two rules it got by PUT.
  for (const auto& [pipeline, n] :
       std::vector<std::pair<std::string, size_t>>{{p, 1}, {q, 1}, {z, 2}}) {
    json rules = site.Data("GET", "/alerts/" + pipeline);
    ASSERT_EQ(rules.size(), n) << pipeline;
    EXPECT_EQ(rules[0]["name"], "High errors");
  }

  // c-a routes P, c-b routes nothing: both report 5 errors a second.
  for (const char* c : {"c-a", "c-b"}) {
    site.Errors(c, 100, 0);
    site.Errors(c, 150, 10 * kSecond);
  }
  ASSERT_TRUE(receiver.WaitFor(1)) << site.server().Output();
  // The further passes give c-b, whose rate is the same, the chance to fire as well. A list of one
  // shows that Q's rule does not apply to a collector that routes nothing.
  site.Passes(2);
  json list = site.Notifications();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const json fired = list[0];
  EXPECT_EQ(fired["collectorId"], "c-a");
  EXPECT_EQ(fired["status"], "firing");
  EXPECT_EQ(fired["acknowledged"], false);
  EXPECT_EQ(fired["message"], "critical: errorsPerSec > 1.00 (current: 5.00) on edge-a");
  EXPECT_EQ(fired["pipelineName"], "edge-a");
  EXPECT_TRUE(fired["resolvedAt"].is_null());
  json hook = json::parse(receiver.Requests()[0]["body"].get<std::string>());
  EXPECT_EQ(hook["text"], ":rotating_light: *firing* — " + fired["message"].get<std::string>());
  EXPECT_EQ(site.Data("GET", "/alerts/notifications/count"),
            (json{{"acknowledged", 0}, {"firing", 1}, {"resolved", 0}, {"total", 1}}));

  // Worse: refreshed in place, no second webhook.
  site.Errors("c-a", 250, 20 * kSecond);
  // The rate is now (250 - 150) / 10 = 10. The loop gives up after 40 passes, and the checks below
  // it decide the result.
  for (int i = 0; i < 40 && site.Notifications()[0]["currentValue"] != 10; ++i) site.Passes(1);
  list = site.Notifications();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["currentValue"], 10);
  EXPECT_EQ(receiver.Requests().size(), 1u);

  // Gone: resolved, with the resolved webhook.
  site.Errors("c-a", 250, 30 * kSecond);
  // The total stayed at 250 from 20 s to 30 s, so the rate is 0 and no longer above 1.
  ASSERT_TRUE(receiver.WaitFor(2)) << site.server().Output();
  json resolved = site.Notifications()[0];
  EXPECT_EQ(resolved["status"], "resolved");
  EXPECT_EQ(resolved["acknowledged"], true);
  EXPECT_FALSE(resolved["resolvedAt"].is_null());
  hook = json::parse(receiver.Requests()[1]["body"].get<std::string>());
  EXPECT_EQ(hook["status"], "resolved");
  EXPECT_EQ(hook["text"].get<std::string>().rfind(":white_check_mark: *resolved*", 0), 0u);
  // A resolved notification reads as acknowledged, yet the counts place it under resolved alone.
  EXPECT_EQ(site.Data("GET", "/alerts/notifications/count"),
            (json{{"acknowledged", 0}, {"firing", 0}, {"resolved", 1}, {"total", 1}}));
  EXPECT_EQ(site.Data("PATCH", "/alerts/" + resolved["_id"].get<std::string>() + "/acknowledge",
                      json::object()),
            (json{{"status", "already resolved"}}));
  HttpAnswer unknown =
      site.Call("PATCH", "/alerts/" + std::string(24, 'f') + "/acknowledge", json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ErrorText(unknown), "Alert notification not found");

  // c-b starts routing Q: its errors fire Q's rule; acknowledged, it does not fire again while
  // they last, and the acknowledgement names the caller.
  site.Data(
      "POST", "/routes",
      {{"name", "to-q"}, {"scope", {{"kind", "collector"}, {"id", "c-b"}}}, {"pipelineId", q}});
  // c-b's last report was 150 at 10 s, so 200 at 20 s keeps its rate at 5, above Q's threshold of
  // 1.
  site.Errors("c-b", 200, 20 * kSecond);
  ASSERT_TRUE(receiver.WaitFor(3)) << site.server().Output();
  std::string b_id;
  for (const json& n : site.Notifications()) {
    if (n["collectorId"] == "c-b") b_id = n["_id"];
  }
  ASSERT_FALSE(b_id.empty());
  // The name in the body is not the caller's; the store is checked for the real one after the
  // stop.
  EXPECT_EQ(site.Data("PATCH", "/alerts/" + b_id + "/acknowledge", {{"acknowledgedBy", "mallory"}}),
            (json{{"_id", b_id}, {"status", "acknowledged"}}));
  // (300 - 200) / 10 = 10 keeps the condition true, so only the acknowledgement can hold back a
  // fourth webhook. The three passes give one time to show up.
  site.Errors("c-b", 300, 30 * kSecond);
  site.Passes(3);
  EXPECT_EQ(receiver.Requests().size(), 3u);
  EXPECT_EQ(site.Data("GET", "/alerts/notifications/count"),
            (json{{"acknowledged", 1}, {"firing", 0}, {"resolved", 1}, {"total", 2}}));

  // After a restart the rules are still there; the acknowledgement is the admin's.
  site.Stop();
  WithStore(site.path(), [&](store::DataStore& st, const Context& ctx) {
    EXPECT_EQ(st.AlertNotifications().Get(ctx, b_id).acknowledgedBy, "admin");
  });
  site.Start();
  EXPECT_EQ(site.Data("GET", "/alerts/" + z).size(), 2u);
  EXPECT_EQ(site.Data("GET", "/alerts/" + p).size(), 1u);
}

}  // namespace
}  // namespace dovretan::e2e
