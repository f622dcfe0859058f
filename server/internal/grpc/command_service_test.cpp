/*
 * Drives CommandService against the store of the BoltStoreTest fixture and checks the outcome by
 * reading records, rows and events back from it. Time comes from the fixture's clock_, which
 * stands still until a test advances it, so timestamps can be compared exactly. One test races
 * many threads through a single service, and one captures log lines through a sink.
 */
#include "server/internal/grpc/command_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::grpc {
namespace {

class CommandServiceTest : public store::bolt::BoltStoreTest {
 protected:
  // The base goes first because store_ is dereferenced for the service right after it.
  void SetUp() override {
    BoltStoreTest::SetUp();
    svc_ = std::make_unique<CommandService>(*store_, nullptr, clock_);
  }
  // A test's sink may write into a vector local to that test. Dropping it here, before the base
  // tears down, keeps later log lines from reaching a vector that is gone, even when an ASSERT
  // ended the test early.
  void TearDown() override {
    logging::SetSinkForTest(nullptr);
    BoltStoreTest::TearDown();
  }
  // Turns the store's newest-first list into oldest-first, so evs[0] is the first event and
  // evs.back() the latest.
  std::vector<models::CollectorEvent> Events(const std::string& id) {
    auto evs = store_->CollectorEvents().FindByCollector(ctx_, id, 0);
    std::reverse(evs.begin(), evs.end());
    return evs;
  }
  std::unique_ptr<CommandService> svc_;
};

// Many streams of one new collector register at once (a burst after a server restart): the
// ones that lose the create read the record instead of failing, and it is registered once.
TEST_F(CommandServiceTest, SimultaneousFirstRegistrationsOfOneCollector) {
  constexpr int kIds = 10;
  constexpr int kStreams = 16;
  for (int n = 0; n < kIds; ++n) {
    // A fresh id for each round means every race starts without a record.
    const std::string id = "burst-" + std::to_string(n);
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.emplace_back([&] {
        // Start gate: each thread counts itself in and spins until all 16 have arrived, so the
        // calls overlap instead of running one after another.
        ++ready;
        while (ready.load() < kStreams) std::this_thread::yield();
        // An exception that leaves a thread's function ends the whole process, so it is turned
        // into a test failure here.
        try {
          svc_->ProcessRegistration(ctx_, id, "host", "1.0.0", "otelcol", "prod");
        } catch (const std::exception& e) {
          ++failed;
          ADD_FAILURE() << e.what();
        }
      });
    }
    // The threads hold references to id, ready and failed, so they must be joined before these are
    // read or go out of scope.
    for (auto& t : streams) t.join();
    EXPECT_EQ(failed.load(), 0) << id;
    auto evs = Events(id);
    // The streams that lose the create find a "healthy" record and write no event, which leaves
    // just the winner's. The ASSERT also protects the evs[0] access below.
    ASSERT_EQ(evs.size(), 1u) << id;
    EXPECT_EQ(evs[0].type, "registered");
    EXPECT_EQ(store_->Collectors().Get(ctx_, id).status, "healthy");
  }
}

// Follows one record through three registrations: new, repeated while healthy, and repeated after
// going offline. Hostname, version and environment vary between the calls to show which fields
// follow and which stay.
TEST_F(CommandServiceTest, NewAgentThenReRegistrations) {
  svc_->ProcessRegistration(ctx_, "agent-1", "web-01", "1.2.3", "otelcol", "prod");
  auto c = store_->Collectors().Get(ctx_, "agent-1");
  EXPECT_EQ(c.name, "web-01");
  EXPECT_EQ(c.status, "healthy");
  EXPECT_EQ(c.managementMode, "agent");
  EXPECT_EQ(c.connectionProtocol, "grpc");
  EXPECT_EQ(c.environment, "prod");
  EXPECT_EQ(c.collectorType, "otelcol");
  // Must hold before tags is dereferenced on the next line.
  ASSERT_TRUE(c.tags.has_value());
  EXPECT_TRUE(c.tags->empty());
  // Exact equality works because the clock has not moved since the call.
  EXPECT_EQ(c.lastSeenAt, clock_->Now());
  auto evs = Events("agent-1");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "registered");
  EXPECT_EQ(evs[0].message, "Agent registered: web-01 (otelcol 1.2.3)");
  EXPECT_EQ(evs[0].metadata, (models::Map{{"version", "1.2.3"}, {"collectorType", "otelcol"}}));

  // Healthy re-registration: the record follows, no event; the environment stays.
  clock_->Advance(std::chrono::seconds(5));
  svc_->ProcessRegistration(ctx_, "agent-1", "web-02", "1.2.4", "otelcol", "staging");
  c = store_->Collectors().Get(ctx_, "agent-1");
  EXPECT_EQ(c.hostname, "web-02");
  EXPECT_EQ(c.version, "1.2.4");
  EXPECT_EQ(c.name, "web-01") << "a record with a name keeps it";
  EXPECT_EQ(c.environment, "prod");
  // connectedSince moves with a repeated registration even though that one writes no event.
  EXPECT_EQ(c.connectedSince, clock_->Now());
  EXPECT_EQ(Events("agent-1").size(), 1u);

  // After "offline": updated and "reconnected".
  store_->Collectors().UpdateStatus(ctx_, "agent-1", "offline");
  // Puts the second event at a later time than the first, ten seconds in all, so their order is
  // clear.
  clock_->Advance(std::chrono::seconds(5));
  svc_->ProcessRegistration(ctx_, "agent-1", "web-02", "1.2.4", "otelcol", "prod");
  EXPECT_EQ(store_->Collectors().Get(ctx_, "agent-1").status, "healthy");
  evs = Events("agent-1");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].type, "reconnected");
  EXPECT_EQ(evs[1].message, "Agent reconnected: web-02 (otelcol 1.2.4)");
}

// The seeded record has a foreign mode and no name, so a single registration shows both rules: the
// mode stays and the name is filled from the hostname.
TEST_F(CommandServiceTest, OtherModeIsKeptAndEmptyNameTakesHostname) {
  std::vector<std::string> lines;
  // With the level at info, the warning gets through to the sink.
  logging::Init("production", "info");
  logging::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  models::Collector c;
  c.collectorId = "oc-1";
  c.managementMode = "opamp";
  c.status = "healthy";
  store_->Collectors().Create(ctx_, c);
  svc_->ProcessRegistration(ctx_, "oc-1", "host-x", "2.0", "otelcol", "prod");
  auto got = store_->Collectors().Get(ctx_, "oc-1");
  EXPECT_EQ(got.managementMode, "opamp");
  EXPECT_EQ(got.name, "host-x");
  EXPECT_EQ(got.hostname, "host-x");
  bool warned = false;
  for (const auto& l : lines) {
    // The match runs from the message across both fields, so it also pins their order and values.
    // All captured lines are searched, since others may be logged as well.
    warned |= l.find(
                  "\"msg\":\"gRPC heartbeat received for non-agent collector — preserving "
                  "recorded mode\",\"collectorId\":\"oc-1\",\"recordedMode\":\"opamp\"") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// The second registration uses a different hostname and version, so a write that slipped through
// would show in the record.
TEST_F(CommandServiceTest, DeregisteredCollectorIsRefused) {
  svc_->ProcessRegistration(ctx_, "gone", "h", "1", "otelcol", "prod");
  store_->Collectors().Deregister(ctx_, "gone");
  // Read after Deregister, so the comparison at the end covers only what the refused registration
  // did.
  auto before = store_->Collectors().Get(ctx_, "gone");
  try {
    svc_->ProcessRegistration(ctx_, "gone", "h2", "2", "otelcol", "prod");
    FAIL() << "expected PermissionDenied";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(Code::kPermissionDenied)) << e.what();
  }
  EXPECT_EQ(store_->Collectors().Get(ctx_, "gone").hostname, before.hostname);
}

// Creates seven pending rows, one per version, each with its own hash. The cases report on six of
// them; row 6 gets no report and serves as the control.
TEST_F(CommandServiceTest, ConfigReportsWriteEventsAndMoveTheRow) {
  svc_->ProcessRegistration(ctx_, "a", "h", "1", "otelcol", "prod");
  for (int v = 1; v <= 7; ++v) {
    models::CollectorConfig row;
    row.collectorId = "a";
    row.version = v;
    row.configHash = "hash-" + std::to_string(v);
    row.status = "pending";
    row.createdAt = clock_->Now();
    store_->CollectorConfigs().Create(ctx_, row);
    clock_->Advance(std::chrono::seconds(1));
  }
  // The two "pending" results differ in cause: version 7 has the reported word written to its row,
  // while version 5 reports an empty status and its row is left as created.
  struct Case {
    int version;
    std::string status, message;
    std::string type, text;  // empty type: no event
    std::string row;
  } cases[] = {
      {1, "APPLIED", "", "config_applied", "Config applied: v1", "applied"},
      {2, "failed", "bad exporter", "config_failed", "Config apply failed: v2 — bad exporter",
       "failed"},
      {3, "Unchanged", "", "", "", "applied"},
      {4, "rolled_back", "health check", "config_rolled_back",
       "Config rolled back: v4 (health check)", "rolled_back"},
      {7, "pending", "", "config_report", "Config report: v7 pending", "pending"},
      {5, "", "", "config_report", "Config report: v5 ", "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Makes the event of this case the newest, so evs.back() below is the one just written.
    clock_->Advance(std::chrono::seconds(1));
    size_t before = Events("a").size();
    agentpb::ConfigReport r;
    r.set_version(c.version);
    r.set_status(c.status);
    r.set_message(c.message);
    svc_->ProcessConfigReport(ctx_, "a", r);
    auto evs = Events("a");
    if (c.type.empty()) {
      EXPECT_EQ(evs.size(), before);
    } else {
      ASSERT_EQ(evs.size(), before + 1);
      EXPECT_EQ(evs.back().type, c.type);
      EXPECT_EQ(evs.back().message, c.text);
      // The metadata keeps the reported spelling: case 1 has "APPLIED" here but "applied" in its
      // row.
      EXPECT_EQ(evs.back().metadata, (models::Map{{"version", c.version}, {"status", c.status}}));
    }
    auto row =
        store_->CollectorConfigs().FindByHash(ctx_, "a", "hash-" + std::to_string(c.version));
    EXPECT_EQ(row.status, c.row);
    // Also covers "Unchanged", which sets appliedAt although it writes no event.
    EXPECT_EQ(row.appliedAt.has_value(), c.row == "applied");
  }
  // A report must move only the row of its own version.
  EXPECT_EQ(store_->CollectorConfigs().FindByHash(ctx_, "a", "hash-6").status, "pending");
}

}  // namespace
}  // namespace dovretan::grpc
