/*
 * Exercises push jobs end to end: a test creates a job, waits until delivery has gone quiet, then
 * compares what the recording stream received with the rows and target states in the store.
 * Delivery runs on background threads, so WaitIdle() comes before reading results that depend on
 * it. Time moves by advancing clock_, which lets retry delays of minutes be checked without
 * sleeping. Failures are switched on through a flag on the stream or in the OpAMP callback.
 */
#include "server/internal/grpc/push_service.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/grpc/push_fixture_test.h"

namespace dovretan::grpc {
namespace {

// The expected digests are hashes of hand-joined text, so the table pins down order and joining
// rather than SHA-256 itself. In the last case "B.yaml" sorts before "a.yaml" because uppercase
// letters have lower byte values.
TEST(HashConfigTest, Table) {
  struct Case {
    std::string config;
    Files files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"receivers: {}\n", {}, Sha256Hex("receivers: {}\n")},
      {"", {}, Sha256Hex("")},
      // Names in bytewise order, name then text, no separator; the config text is ignored.
      {"ignored", {{"b", "2"}, {"a", "1"}}, Sha256Hex("a1b2")},
      {"", {{"a", "1"}, {"b", "2"}}, Sha256Hex("a1b2")},
      {"x",
       {{"b.yaml", "B"}, {"B.yaml", "c"}, {"a.yaml", "A"}},
       Sha256Hex("B.yamlca.yamlAb.yamlB")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashConfig(c.config, c.files), c.want) << c.config;
    // A SHA-256 digest has 32 bytes, hence 64 hexadecimal characters.
    EXPECT_EQ(c.want.size(), 64u);
  }
}

// One row with version 7 yields 8, which shows that the number comes from the row's version and
// not from counting rows.
TEST_F(PushServiceTest, NextVersion) {
  EXPECT_EQ(NextVersion(*store_, "c-1"), 1);
  models::CollectorConfig row;
  row.collectorId = "c-1";
  row.version = 7;
  row.createdAt = row.updatedAt = clock_->Now();
  store_->CollectorConfigs().Create(ctx_, row);
  EXPECT_EQ(NextVersion(*store_, "c-1"), 8);
}

// The existing row has version 3, so the two jobs must get 4 and 5. The second job is created
// without waiting for the first, which puts both into the same collector's turn.
TEST_F(PushServiceTest, BackToBackJobsArriveInOrderWithTheirOwnVersions) {
  auto stream = Connect("agent-1");
  models::CollectorConfig old;
  old.collectorId = "agent-1";
  old.version = 3;
  old.createdAt = old.updatedAt = clock_->Now();
  store_->CollectorConfigs().Create(ctx_, old);

  auto j1 = svc_->CreatePushJob(ctx_, {"agent-1"}, "first", {}, "otel-yaml", "reapply");
  EXPECT_EQ(j1.status, "in-progress");
  ASSERT_EQ(j1.targets->size(), 1u);
  // The returned job is the state at creation. It reads "pending" even if a background thread has
  // already begun the delivery.
  EXPECT_EQ((*j1.targets)[0].status, "pending");
  const Files files = {{"b.yaml", "2"}, {"a.yaml", "1"}};
  auto j2 = svc_->CreatePushJob(ctx_, {"agent-1"}, "second", files, "otel-yaml", "rollback");
  svc_->WaitIdle();

  ASSERT_EQ(stream->pushes.size(), 2u);
  EXPECT_FALSE(stream->overlapped);
  EXPECT_EQ(stream->pushes[0].config, "first");
  EXPECT_EQ(stream->pushes[0].version, 4);
  EXPECT_EQ(stream->pushes[0].hash, HashConfig("first", {}));
  EXPECT_EQ(stream->pushes[1].config, "second");
  EXPECT_EQ(stream->pushes[1].version, 5);
  EXPECT_EQ(stream->pushes[1].hash, HashConfig("second", files));
  EXPECT_EQ(stream->pushes[1].files, files);

  // Each send matches its own row.
  for (const auto& p : stream->pushes) {
    // The two jobs hash differently, so looking up by the sent hash finds exactly the row that
    // belongs to that send.
    auto row = store_->CollectorConfigs().FindByHash(ctx_, "agent-1", p.hash);
    EXPECT_EQ(row.version, p.version);
    EXPECT_EQ(row.config, p.config);
    // A successful send marks the job's target "applied" but leaves the configuration row
    // "pending"; the two states are separate.
    EXPECT_EQ(row.status, "pending");
  }
  EXPECT_EQ(
      store_->CollectorConfigs().FindByHash(ctx_, "agent-1", stream->pushes[1].hash).createdBy,
      "rollback");

  for (const auto& j : {j1, j2}) {
    auto got = Job(j);
    EXPECT_EQ(got.status, "completed");
    EXPECT_EQ((*got.targets)[0].status, "applied");
    // The clock is not advanced in this test, so the moment of delivery equals the current
    // reading.
    EXPECT_EQ((*got.targets)[0].appliedAt, clock_->Now());
  }
}

// "agent-2" is known but has no stream, and "never-seen" has no collector record at all. Both take
// the agent lane and fail, and one success beside two failures makes the job "partial".
TEST_F(PushServiceTest, ConnectedAndUnconnectedTargetsEndPartial) {
  auto stream = Connect("agent-1");
  AddCollector("agent-2", "agent");
  auto j = svc_->CreatePushJob(ctx_, {"agent-1", "agent-2", "never-seen"}, "cfg", {}, "otel-yaml",
                               "reapply");
  svc_->WaitIdle();
  auto got = Job(j);
  EXPECT_EQ(got.status, "partial");
  ASSERT_EQ(got.targets->size(), 3u);
  EXPECT_EQ((*got.targets)[0].status, "applied");
  for (size_t i : {1, 2}) {
    EXPECT_EQ((*got.targets)[i].status, "failed");
    EXPECT_EQ((*got.targets)[i].message, "Agent not connected");
    // A missing connection ends the target at once: it is not counted as a failed send and does
    // not enter the retry schedule.
    EXPECT_EQ((*got.targets)[i].retryCount, 0);
  }
  EXPECT_EQ(stream->pushes.size(), 1u);
}

// The first send fails before the loop, and each pass then triggers one more failure. Four passes
// bring the count from 1 to 5, where the target stops being retried.
TEST_F(PushServiceTest, FailingSendsRetryOnScheduleThenFailPermanently) {
  auto stream = Connect("agent-1");
  stream->fail = true;
  auto j = svc_->CreatePushJob(ctx_, {"agent-1"}, "cfg", {}, "otel-yaml", "reapply");
  svc_->WaitIdle();

  const std::vector<int64_t> delays = {5, 15, 45, 135};
  for (size_t n = 1; n <= delays.size(); ++n) {
    auto got = Job(j);
    const auto& t = (*got.targets)[0];
    ASSERT_EQ(t.status, "retrying") << n;
    EXPECT_EQ(t.retryCount, static_cast<int64_t>(n));
    EXPECT_EQ(t.lastFailureReason, "Send failed: agent stream closed");
    ASSERT_TRUE(t.nextRetryAt);
    EXPECT_EQ(*t.nextRetryAt, clock_->Now() + std::chrono::seconds(delays[n - 1]));
    // A target waiting for a retry keeps its job open; the job is settled only after the last
    // attempt.
    EXPECT_EQ(got.status, "in-progress");

    // Not due yet: nothing is sent again.
    clock_->Advance(std::chrono::seconds(delays[n - 1]) - std::chrono::seconds(1));
    // In the first pass the clock stands at 4 s of a 5 s delay, so this call must leave the retry
    // count alone.
    svc_->RetryDue();
    svc_->WaitIdle();
    EXPECT_EQ((*Job(j).targets)[0].retryCount, static_cast<int64_t>(n));
    // The last second makes the current time equal to nextRetryAt, so a target counts as due at
    // that exact moment, not only after it.
    clock_->Advance(std::chrono::seconds(1));
    svc_->RetryDue();
    svc_->WaitIdle();
  }
  auto got = Job(j);
  EXPECT_EQ((*got.targets)[0].status, "permanently_failed");
  EXPECT_EQ((*got.targets)[0].retryCount, 5);
  EXPECT_EQ((*got.targets)[0].message, "Send failed: agent stream closed");
  EXPECT_EQ(got.status, "failed");
  // Retries resend the job's own row: one row, no new versions.
  EXPECT_EQ(store_->CollectorConfigs().FindByCollector(ctx_, "agent-1", 0).size(), 1u);
}

TEST_F(PushServiceTest, RetrySucceedsWithTheRowsVersion) {
  auto stream = Connect("agent-1");
  stream->fail = true;
  auto j = svc_->CreatePushJob(ctx_, {"agent-1"}, "cfg", {}, "otel-yaml", "reapply");
  svc_->WaitIdle();
  {
    std::lock_guard lock(stream->mu);
    stream->fail = false;
  }
  clock_->Advance(std::chrono::seconds(5));
  svc_->RetryDue();
  svc_->WaitIdle();
  // The failed first attempt is not recorded by the stream, so the single entry is the retry.
  ASSERT_EQ(stream->pushes.size(), 1u);
  // The first attempt already wrote the row with version 1, and the retry reuses it. Allocating
  // again would give 2.
  EXPECT_EQ(stream->pushes[0].version, 1);
  auto got = Job(j);
  EXPECT_EQ(got.status, "completed");
  EXPECT_EQ((*got.targets)[0].status, "applied");
}

TEST_F(PushServiceTest, RetryOfASupersededConfigurationIsNotSent) {
  auto stream = Connect("agent-1");
  stream->fail = true;
  auto old_job = svc_->CreatePushJob(ctx_, {"agent-1"}, "old", {}, "otel-yaml", "reapply");
  svc_->WaitIdle();
  stream->fail = false;
  // This job allocates version 2 while the old target still waits with version 1, which is what
  // makes the old one superseded when its retry falls due.
  svc_->CreatePushJob(ctx_, {"agent-1"}, "new", {}, "otel-yaml", "reapply");
  svc_->WaitIdle();
  clock_->Advance(std::chrono::seconds(5));
  svc_->RetryDue();
  svc_->WaitIdle();
  // The count covers both jobs: "new" was delivered and the due retry of "old" sent nothing.
  ASSERT_EQ(stream->pushes.size(), 1u);
  EXPECT_EQ(stream->pushes[0].config, "new");
  auto got = Job(old_job);
  EXPECT_EQ((*got.targets)[0].status, "failed");
  EXPECT_EQ((*got.targets)[0].message, "Superseded by a newer configuration");
  EXPECT_EQ(got.status, "failed");
}

TEST_F(PushServiceTest, ReconnectResendsOpenTargetsOldestFirst) {
  auto stream = Connect("agent-1");
  stream->fail = true;
  auto failed = svc_->CreatePushJob(ctx_, {"agent-1"}, "a", {}, "otel-yaml", "reapply");
  svc_->WaitIdle();
  ASSERT_EQ((*Job(failed).targets)[0].status, "retrying");

  // A job stored but never dispatched (the process stopped first): its target is "pending" and
  // it has no row yet.
  clock_->Advance(std::chrono::seconds(1));
  // The one-second step gives this job a later creation time than the first, so "oldest first" has
  // a definite answer, and it stays below the 5 s retry delay.
  models::ConfigPushJob cut;
  cut.config = "b";
  cut.format = "otel-yaml";
  cut.targets = std::vector<models::PushTarget>{{.collectorId = "agent-1", .status = "pending"}};
  cut.status = "in-progress";
  cut.createdBy = "reapply";
  cut.createdAt = cut.updatedAt = clock_->Now();
  // Writing straight to the store bypasses CreatePushJob, so nothing queues this target until the
  // resend.
  store_->ConfigPushJobs().Create(ctx_, cut);

  // The agent comes back on a new stream before any retry is due.
  auto back = std::make_shared<RecordingStream>();
  // Registering the same id replaces the entry with the failing stream, so the resends reach the
  // new one.
  registry_->Register({.CollectorID = "agent-1", .Stream = back});
  svc_->ResendOpenTargets("agent-1");
  svc_->WaitIdle();

  ASSERT_EQ(back->pushes.size(), 2u);
  EXPECT_EQ(back->pushes[0].config, "a");
  // "a" keeps the version from its failed first attempt, while "b" gets its row only during this
  // resend and therefore takes 2.
  EXPECT_EQ(back->pushes[0].version, 1);
  EXPECT_EQ(back->pushes[1].config, "b");
  EXPECT_EQ(back->pushes[1].version, 2);
  EXPECT_EQ(Job(failed).status, "completed");
  EXPECT_EQ(Job(cut).status, "completed");
  EXPECT_EQ((*Job(cut).targets)[0].status, "applied");

  // Nothing open any more: a second reconnect sends nothing.
  svc_->ResendOpenTargets("agent-1");
  svc_->WaitIdle();
  EXPECT_EQ(back->pushes.size(), 2u);
}

TEST_F(PushServiceTest, OpAMPLane) {
  AddCollector("op-1", "opamp");
  auto j = svc_->CreatePushJob(ctx_, {"op-1"}, "cfg", {}, "otel-yaml", "reapply");
  svc_->WaitIdle();
  auto got = Job(j);
  // An unbound lane is a final failure, not a retryable one, so binding the function later does
  // not revive this job.
  EXPECT_EQ((*got.targets)[0].status, "failed");
  EXPECT_EQ((*got.targets)[0].message, "OpAMP transport not wired (SetOpAMPPush was never called)");
  EXPECT_EQ(got.status, "failed");

  std::vector<Files> sets;
  bool fail = false;
  // The callback runs during background delivery and uses sets and fail by reference, so the test
  // touches them only before creating a job or after WaitIdle().
  svc_->SetOpAMPPush([&](const Context&, const std::string& id, const Files& files) {
    EXPECT_EQ(id, "op-1");
    if (fail) throw Error::Unavailable("agent offline");
    sets.push_back(files);
  });
  struct Case {
    std::string config;
    Files files;
    Files want;
  };
  // The config text becomes "config.yaml" only when the job has no files. With files it is
  // dropped, so in the last case the job's own "config.yaml" keeps the text "file" rather than
  // "cfg".
  const std::vector<Case> cases = {
      {"cfg", {}, {{"config.yaml", "cfg"}}},
      {"", {{"a.yaml", "A"}}, {{"a.yaml", "A"}}},  // no empty config.yaml
      {"cfg",
       {{"config.yaml", "file"}, {"b.yaml", "B"}},
       {{"config.yaml", "file"}, {"b.yaml", "B"}}},
  };
  for (const auto& c : cases) {
    // Clearing per case lets the size check below prove one push per job.
    sets.clear();
    auto job = svc_->CreatePushJob(ctx_, {"op-1"}, c.config, c.files, "otel-yaml", "reapply");
    svc_->WaitIdle();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], c.want);
    EXPECT_EQ(Job(job).status, "completed");
  }
  fail = true;
  auto failing = svc_->CreatePushJob(ctx_, {"op-1"}, "cfg", {}, "otel-yaml", "reapply");
  svc_->WaitIdle();
  got = Job(failing);
  EXPECT_EQ((*got.targets)[0].status, "retrying");
  // The reason is the exception's text behind a prefix naming the lane.
  EXPECT_EQ((*got.targets)[0].lastFailureReason, "OpAMP push failed: agent offline");
  EXPECT_EQ(got.status, "in-progress");
}

// A job aimed only at such a collector is refused, while a mixed list just loses it. The three ids
// given below shrink to one target, because "agent-1" is also listed twice.
TEST_F(PushServiceTest, AlloyCollectorsNeverGetAJob) {
  AddCollector("alloy-1", "alloy-remotecfg");
  auto stream = Connect("agent-1");
  try {
    svc_->CreatePushJob(ctx_, {"alloy-1"}, "cfg", {}, "alloy", "reapply");
    FAIL() << "expected a refusal";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kFailedPrecondition);
  }
  auto j = svc_->CreatePushJob(ctx_, {"alloy-1", "agent-1", "agent-1"}, "cfg", {}, "otel-yaml",
                               "publish");
  ASSERT_EQ(j.targets->size(), 1u);
  EXPECT_EQ((*j.targets)[0].collectorId, "agent-1");
  svc_->WaitIdle();
  // Neither the refused call nor the mixed job may leave a target for this collector.
  EXPECT_TRUE(store_->ConfigPushJobs()
                  .FindByCollectorAndStatus(ctx_, "alloy-1", {"pending", "applied", "failed"})
                  .empty());
  EXPECT_TRUE(store_->CollectorConfigs().FindByCollector(ctx_, "alloy-1", 0).empty());
  EXPECT_EQ(Job(j).status, "completed");
  EXPECT_EQ(stream->pushes.size(), 1u);
}

// An empty id list is accepted, unlike a list emptied by leaving out collectors. No target will
// ever finish to settle the job, so it must already be stored as completed when the call returns,
// hence no WaitIdle().
TEST_F(PushServiceTest, EmptyJobIsCompleted) {
  auto j = svc_->CreatePushJob(ctx_, {}, "cfg", {}, "otel-yaml", "reapply");
  EXPECT_EQ(j.status, "in-progress");
  EXPECT_EQ(Job(j).status, "completed");
}

}  // namespace
}  // namespace dovretan::grpc
