/*
 * Runs ReconnectHandler against a real push service and store, with two temporary directories
 * standing for the working and the production clone. A test stores git settings, connects a
 * recording stream, calls Reconnect and then reads the stream's pushes and the stored jobs.
 * Reconnect waits for both background executors, so the checks after it see settled results.
 */
#include "server/internal/grpc/push_reconnect.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/internal/grpc/push_fixture_test.h"

namespace dovretan::grpc {
namespace {

namespace fs = std::filesystem;

class ReconnectTest : public PushServiceTest {
 protected:
  void SetUp() override {
    PushServiceTest::SetUp();
    working_ = dir_ + "/working";
    production_ = dir_ + "/production";
    fs::create_directories(working_ + "/.git");
    fs::create_directories(production_ + "/.git");
    handler_ = std::make_unique<ReconnectHandler>(
        *store_, *svc_,
        ReconnectOptions{.working_clone_path = working_,
                         .production_clone_path = production_,
                         .bootstrap = [this](std::string_view id) {
                           // Records the call and reports success without creating files, so a
                           // test decides itself what is published.
                           bootstrapped_.emplace_back(id);
                           return true;
                         }});
  }
  void TearDown() override {
    // The handler refers to the service and the store, so it must be gone before the base fixture
    // tears them down.
    handler_.reset();
    PushServiceTest::TearDown();
  }
  void Settings(const std::string& status, const std::string& production) {
    models::GitSettingsDoc s;
    s.status = status;
    s.workingClonePath = working_;
    s.productionClonePath = production;
    store_->GitSettings().Upsert(ctx_, s);
  }
  void Reconnect(const std::string& id) {
    handler_->OnReconnect(ctx_, id);
    // The order matters: a generation ends by creating a push job, so waiting for the service
    // first could return before that job exists.
    handler_->WaitIdle();
    svc_->WaitIdle();
  }
  std::vector<models::ConfigPushJob> Jobs(const std::string& id) {
    // "pushing" can be left out because the tests ask after the service is idle.
    return store_->ConfigPushJobs().FindByCollectorAndStatus(
        ctx_, id, {"pending", "applied", "retrying", "failed", "permanently_failed"});
  }

  std::string working_, production_;
  std::vector<std::string> bootstrapped_;
  std::unique_ptr<ReconnectHandler> handler_;
};

TEST_F(ReconnectTest, FirstConnectionGetsThePublishedConfigurationOnce) {
  Settings("ready", "");  // no production path stored: the configured one is used
  fs::create_directories(production_ + "/collectors/agent-1");
  auto stream = Connect("agent-1");
  Reconnect("agent-1");
  EXPECT_EQ(bootstrapped_, std::vector<std::string>{"agent-1"});
  ASSERT_EQ(stream->pushes.size(), 1u);
  // No configuration row existed for the collector, so numbering starts at 1.
  EXPECT_EQ(stream->pushes[0].version, 1);
  auto jobs = Jobs("agent-1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].createdBy, "auto-reconnect");
  EXPECT_EQ(jobs[0].status, "completed");

  // Applied: reconnecting sends nothing more.
  Reconnect("agent-1");
  EXPECT_EQ(stream->pushes.size(), 1u);
  EXPECT_EQ(Jobs("agent-1").size(), 1u);
}

TEST_F(ReconnectTest, NoPublishedTreeForTheCollectorSkipsThePush) {
  Settings("ready", production_);
  // The production clone exists but has no collectors/agent-1, and the bootstrap callback's
  // success does not make up for that.
  auto stream = Connect("agent-1");
  Reconnect("agent-1");
  EXPECT_TRUE(stream->pushes.empty());
  EXPECT_TRUE(Jobs("agent-1").empty());
}

TEST_F(ReconnectTest, LostWorkingCopyDisconnectsAndResendsFailedTargets) {
  Settings("ready", production_);
  fs::remove_all(working_ + "/.git");
  // Two jobs whose target failed while the agent was away.
  auto j1 = svc_->CreatePushJob(ctx_, {"agent-1"}, "a", {}, "otel-yaml", "reapply");
  // No stream is registered yet, so the delivery ends as "failed" without a scheduled retry. It
  // still stores configuration version 1; the second job below stores version 2.
  svc_->WaitIdle();
  // Gives the jobs distinct creation times, which the resend sorts by.
  clock_->Advance(std::chrono::seconds(1));
  auto j2 = svc_->CreatePushJob(ctx_, {"agent-1"}, "b", {}, "otel-yaml", "reapply");
  svc_->WaitIdle();
  ASSERT_EQ((*Job(j1).targets)[0].status, "failed");

  auto stream = Connect("agent-1");
  Reconnect("agent-1");
  auto s = store_->GitSettings().Get(ctx_);
  EXPECT_EQ(s.status, "disconnected");
  EXPECT_EQ(s.statusMessage, "Working copy lost (pod restart). Re-run Clone & Initialize.");
  // The older configuration is superseded; the newer one is delivered.
  ASSERT_EQ(stream->pushes.size(), 1u);
  // Both targets are reset and resent, oldest first. The hash of "a" differs from the latest
  // row's, which is newer than j1, so j1 is dropped; "b" matches that row and keeps its version 2.
  EXPECT_EQ(stream->pushes[0].config, "b");
  EXPECT_EQ(stream->pushes[0].version, 2);
  EXPECT_EQ((*Job(j1).targets)[0].message, "Superseded by a newer configuration");
  EXPECT_EQ((*Job(j2).targets)[0].status, "applied");
  EXPECT_EQ(Job(j2).status, "completed");
}

}  // namespace
}  // namespace dovretan::grpc
