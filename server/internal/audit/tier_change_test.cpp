/*
 * Checks the tier-change audit record against a fake store, a failing store and the embedded
 * store. The table test compares every detail of the record, the failure test captures the log
 * output through a test sink, and the embedded-store test writes to a temporary database and reads
 * the entry back. The last test pins the mode-to-name mapping on its own.
 */
#include "server/internal/audit/tier_change.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/hash.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::audit {
namespace {

using store::testing::FakeStore;

// Each case gives the modes, source and actor passed in, followed by the tiers and actor expected
// in the record.
TEST(TierChangeTest, Records) {
  const struct {
    const char* previous_mode;
    const char* new_mode;
    const char* source;
    const char* actor_id;
    const char* actor_email;
    const char* want_previous_tier;
    const char* want_new_tier;
    const char* want_actor_id;
    const char* want_actor_email;
  } cases[] = {
      // The system's own detection always acts as "system", whatever actor was passed.
      {"agent", "opamp", "system", "", "", "Managed", "Standards", "system", "system"},
      {"agent", "opamp", "system", "u1", "a@b", "Managed", "Standards", "system", "system"},
      {"", "opamp", "system", "", "", "", "Standards", "system", "system"},
      {"alloy-remotecfg", "agent", "user", "u1", "ops@example.test", "alloy-remotecfg", "Managed",
       "u1", "ops@example.test"},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    // A new store per case keeps the count at one and makes audit[0] the record of this case.
    FakeStore s;
    LogTierChange(Context::Background(), &s, "col-1", "web-01", c.previous_mode, c.new_mode,
                  c.source, "opamp_registration", c.actor_id, c.actor_email, &clock);
    ASSERT_EQ(s.state().audit.size(), 1u) << c.previous_mode;
    const models::AuditLog& e = s.state().audit[0];
    EXPECT_FALSE(e.id.IsZero());
    EXPECT_EQ(e.action, "collector_tier_changed");
    EXPECT_EQ(e.resource, "Collector");
    EXPECT_EQ(e.resourceId, "col-1");
    // LogTierChange never sets ip, so the field keeps its default.
    EXPECT_EQ(e.ip, "");
    EXPECT_EQ(e.createdAt, clock.Now());
    EXPECT_EQ(e.actorId, c.want_actor_id);
    EXPECT_EQ(e.actorEmail, c.want_actor_email);
    // Comparing the whole object also catches an extra or a missing key, which checks of single
    // fields would let through.
    EXPECT_EQ(e.details, (nlohmann::json{{"previousTier", c.want_previous_tier},
                                         {"newTier", c.want_new_tier},
                                         {"previousMode", c.previous_mode},
                                         {"newMode", c.new_mode},
                                         {"source", c.source},
                                         {"detectedVia", "opamp_registration"},
                                         {"collectorName", "web-01"}}));
  }
}

// The first two calls must leave no record: one has an empty collector id, the other a null store.
// The third has both but meets a failing store, and must return normally with one warning logged.
TEST(TierChangeTest, NothingWithoutStoreOrCollectorAndFailuresOnlyWarn) {
  FakeStore s;
  LogTierChange(Context::Background(), &s, "", "x", "agent", "opamp", "system", "p", "", "");
  LogTierChange(Context::Background(), nullptr, "c", "x", "agent", "opamp", "system", "p", "", "");
  EXPECT_TRUE(s.state().audit.empty());

  std::vector<nlohmann::json> lines;
  std::mutex mu;
  logging::Init("test", "info");
  // The sink parses each log line as JSON, so the checks below can read fields by name.
  logging::SetSinkForTest([&](std::string_view line) {
    std::lock_guard l(mu);
    lines.push_back(nlohmann::json::parse(line));
  });
  s.state().fail_audit = true;
  LogTierChange(Context::Background(), &s, "col-9", "x", "agent", "opamp", "system", "p", "", "");
  // The sink refers to the local variables lines and mu, so it is removed before the test can
  // return.
  logging::SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "audit.LogTierChange: write failed");
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["collectorId"], "col-9");
  EXPECT_EQ(lines[0]["previousMode"], "agent");
  EXPECT_EQ(lines[0]["newMode"], "opamp");
  EXPECT_EQ(lines[0]["source"], "system");
  EXPECT_TRUE(lines[0].contains("err"));
}

TEST(TierChangeTest, WrittenToTheEmbeddedStore) {
  namespace fs = std::filesystem;
  // The random part of the name keeps test runs that share the temporary directory apart.
  const fs::path dir = fs::temp_directory_path() / ("audit-test-" + RandomHex(6));
  fs::create_directories(dir);
  {
    auto s = store::bolt::NewBoltStore((dir / "data.db").string(), {});
    try {
      // Probes whether this store offers audit logs. GTEST_SKIP returns from the test, so the
      // store is closed and the directory removed before it.
      s->AuditLogs();
    } catch (const Error& e) {
      s->Close(Context::Background());
      fs::remove_all(dir);
      GTEST_SKIP() << "embedded audit store not built yet";
    }
    LogTierChange(Context::Background(), s.get(), "col-1", "web-01", "agent", "opamp", "system",
                  "opamp_registration", "", "");
    auto page = s->AuditLogs().List(Context::Background(), {});
    ASSERT_EQ(page.total, 1);
    EXPECT_EQ(page.entries[0].action, "collector_tier_changed");
    EXPECT_EQ(page.entries[0].details["newTier"], "Standards");
    // The store is closed here and destroyed at the end of the block, before its directory is
    // deleted.
    s->Close(Context::Background());
  }
  fs::remove_all(dir);
}

TEST(TierChangeTest, TierNames) {
  EXPECT_EQ(TierName("agent"), "Managed");
  EXPECT_EQ(TierName("opamp"), "Standards");
  // The mapping is case-sensitive, and the empty mode stays empty.
  EXPECT_EQ(TierName("Agent"), "Agent");
  EXPECT_EQ(TierName(""), "");
}

}  // namespace
}  // namespace dovretan::audit
