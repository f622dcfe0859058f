// Push jobs through the real binary with simulated agents: the first connection of a collector
// that production does not know, a publish while the agent is away, the push it gets when it
// comes back (created by "auto-reconnect") and a later reconnection that needs nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;

const char kAgent[] = "push-e2e";

class PushE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    http_port_ = FreePort();
    grpc_port_ = PrepareAgentServer(dir_.path(), {.port = http_port_, .insecure_proxy = true});
    server_ = std::make_unique<ServerProcess>(dir_.path());
    ASSERT_TRUE(server_->WaitForOutput("Dovretan Server started")) << server_->Output();
    ASSERT_TRUE(server_->WaitForOutput("output-retirement migration complete"))
        << server_->Output();
    token_ = LoginAsAdmin(dir_.path(), http_port_);
  }
  void TearDown() override {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Output();
  }

  json Call(const std::string& method, const std::string& path) {
    HttpAnswer a = Fetch(method, "http://127.0.0.1:" + std::to_string(http_port_) + path,
                         {"Authorization: Bearer " + token_, "Content-Type: application/json"});
    EXPECT_LT(a.status, 300) << method << " " << path << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }
  // The collector's push jobs, newest first.
  json History() {
    json h = Call("GET", std::string("/api/v1/collectors/") + kAgent + "/config-history");
    return h.contains("data") ? h["data"] : h;
  }
  // Waits until the newest job and its target are settled; returns the job.
  json WaitSettledJob(size_t jobs) {
    for (int i = 0; i < 500; ++i) {
      json h = History();
      if (h.is_array() && h.size() >= jobs) {
        const std::string st = h[0]["targets"][0]["status"];
        if (st != "pending" && st != "pushing" && h[0]["status"] != "in-progress") return h[0];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no settled job: " << History().dump();
    return json();
  }

  TempDir dir_;
  int http_port_ = 0;
  int grpc_port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST_F(PushE2E, PublishWhileAwayThenTheReconnectPushThenNothingToDo) {
  // First connection: production has no configuration for the collector yet.
  {
    auto agent = PlainAgent(grpc_port_);
    ASSERT_TRUE(agent->Register(kAgent));
    ASSERT_TRUE(WaitForCount(*server_, "skipping auto-push", 1)) << server_->Output();
    EXPECT_EQ(CountOf(server_->Output(), "Auto-push: bootstrapped default config"), 1u);
    EXPECT_TRUE(History().empty());
    agent->Cancel();
  }
  ASSERT_TRUE(WaitForCount(*server_, "Agent disconnected", 1)) << server_->Output();

  // A publish while the agent is away: its target fails at once.
  json published = Call("POST", "/api/v1/config-as-code/publish");
  ASSERT_TRUE(published.is_object()) << published;
  json away = WaitSettledJob(1);
  EXPECT_EQ(away["targets"][0]["status"], "failed");
  EXPECT_EQ(away["targets"][0]["message"], "Agent not connected");

  // Back again: the published configuration arrives with its version, text, files and hash.
  {
    auto agent = PlainAgent(grpc_port_);
    ASSERT_TRUE(agent->Register(kAgent));
    std::optional<agentsim::agentpb::ServerMessage> m;
    while ((m = agent->Next()) && !m->has_config_push()) {
    }
    ASSERT_TRUE(m.has_value()) << server_->Output();
    const auto& push = m->config_push();
    EXPECT_EQ(push.version(), 2);  // the publish's row was version 1
    EXPECT_FALSE(push.config().empty());
    EXPECT_FALSE(push.files().empty());
    EXPECT_TRUE(std::regex_match(push.config_hash(), std::regex("[0-9a-f]{64}")))
        << push.config_hash();
    json job = WaitSettledJob(2);
    EXPECT_EQ(job["createdBy"], "auto-reconnect");
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["targets"][0]["status"], "applied");
    agent->Cancel();
  }
  ASSERT_TRUE(WaitForCount(*server_, "Agent disconnected", 2)) << server_->Output();

  // Once more: the newest target is applied, so nothing is pushed.
  auto agent = PlainAgent(grpc_port_);
  ASSERT_TRUE(agent->Register(kAgent));
  ASSERT_TRUE(WaitForCount(*server_, "config already deployed", 1)) << server_->Output();
  EXPECT_EQ(History().size(), 2u);
}

}  // namespace
}  // namespace dovretan::e2e
