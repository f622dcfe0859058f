/*
 * Calls the endpoint handlers directly, without an HTTP server, and checks the JSON they produce.
 * The fixture gives each test its own bolt store on disk and a fake clock, so expiry windows and
 * uptime can be checked to the exact second. Call runs a handler and returns the parsed envelope,
 * from which the tests pick "data". The ConfigScript tests need neither store nor clock and
 * compare the generated text itself.
 */
#include "server/internal/api/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/hash.h"
#include "server/internal/api/root_router.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A fresh embedded store in a temporary directory.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("system-test-" + RandomHex(6));
    fs::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "data.db").string(), {});
  }
  void TearDown() override {
    // The store is closed before its directory is removed, so it never works on deleted files.
    store_->Close(Context::Background());
    fs::remove_all(dir_);
  }
  Json Call(const Handler& h) {
    Request req;
    Response res;
    // A new Beast response already has status 200. Starting from 0 makes the check below fail for
    // a handler that never sets a status.
    res.result(0u);
    h(req, res);
    // EXPECT lets the test go on after a wrong status, with the body in the failure message; a
    // body that is not JSON then makes parse throw, which also fails the test.
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    return Json::parse(res.body());
  }

  fs::path dir_;
  std::unique_ptr<store::DataStore> store_;
  // Handlers share ownership of this clock, so advancing it here moves the time they see on their
  // next call.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(SystemTest, HealthSummaryOfAnEmptyFleet) {
  const Json data = Call(SystemHealthHandler(store_.get(), BuildInfo{.version = "1.2.3"}, clock_,
                                             [] { return size_t{3}; }))["data"];
  // Pins that statuses without collectors appear as zeros and not as missing keys.
  EXPECT_EQ(data["fleet"], Json::parse(R"({"total":0,"healthy":0,"warning":0,"error":0,
                                           "offline":0,"awaiting":0})"));
  EXPECT_EQ(data["expiringCerts"], Json::array());
  EXPECT_EQ(data["recentEvents"], Json::array());
  EXPECT_EQ(data["totalThroughput"], 0);
  EXPECT_EQ(data["server"]["database"], "connected");
  EXPECT_EQ(data["server"]["activeStreams"], 3);
  EXPECT_EQ(data["server"]["version"], "1.2.3");
  // The real value depends on the test process, so this only proves that /proc/self/statm was read
  // and converted.
  EXPECT_GT(data["server"]["rssMb"].get<int64_t>(), 0);
}

TEST_F(SystemTest, HealthSummaryListsCertificatesExpiringWithinThirtyDays) {
  const Time now = clock_->Now();
  // Only "soon" meets every condition; each of the others breaks exactly one. "exactly-30" sits on
  // the strict upper bound, and "gone" has a day left but is deregistered.
  const struct {
    const char* id;
    std::optional<Time> expires;
    bool deregistered;
    bool listed;
  } cases[] = {
      {"soon", now + std::chrono::hours(24 * 29), false, true},
      {"exactly-30", now + std::chrono::hours(24 * 30), false, false},
      {"expired", now - std::chrono::hours(1), false, false},
      {"none", std::nullopt, false, false},
      {"gone", now + std::chrono::hours(24), true, false},
  };
  for (const auto& c : cases) {
    models::Collector col;
    col.collectorId = c.id;
    col.name = std::string("name-") + c.id;
    col.status = "healthy";
    col.certExpiresAt = c.expires;
    col.deregistered = c.deregistered;
    store_->Collectors().Create(Context::Background(), col);
  }
  models::CollectorEvent event;
  // The event belongs to the deregistered collector, so the name lookup has to miss while the
  // event itself is still returned.
  event.collectorId = "gone";
  event.type = "registered";
  event.message = "m";
  event.createdAt = now;
  store_->CollectorEvents().Create(Context::Background(), event);

  // Passing nullptr for the agent count also covers the handler's fallback for an empty function.
  const Json data = Call(SystemHealthHandler(store_.get(), {}, clock_, nullptr))["data"];
  ASSERT_EQ(data["expiringCerts"].size(), 1u) << data.dump();
  EXPECT_EQ(data["expiringCerts"][0]["collectorId"], "soon");
  // Five collectors were created, all "healthy", and one is deregistered. Both counts are 4, so
  // the store's count by status must leave out deregistered collectors just as the filtered total
  // does.
  EXPECT_EQ(data["fleet"]["total"], 4);
  EXPECT_EQ(data["fleet"]["healthy"], 4);
  ASSERT_EQ(data["recentEvents"].size(), 1u);
  // The event's collector is deregistered: no name.
  EXPECT_EQ(data["recentEvents"][0]["collectorName"], "");
  // 24 hex digits stand for a 12-byte id. The event was created without setting one, so the store
  // must have assigned it.
  EXPECT_EQ(data["recentEvents"][0]["id"].get<std::string>().size(), 24u);
}

TEST_F(SystemTest, HealthAndVersion) {
  Json health = Call(HealthHandler(store_.get(), "9.9.9"));
  EXPECT_EQ(health["data"]["checks"]["database"], "connected");
  EXPECT_EQ(health["data"]["checks"]["storage"]["backend"], "bolt");
  // Call also checks the status, so this pins that a missing store still answers 200.
  Json none = Call(HealthHandler(nullptr, "9.9.9"));
  EXPECT_EQ(none["data"]["checks"]["database"], "not configured");
  EXPECT_EQ(none["data"]["checks"]["storage"]["backend"], "unknown");

  config::Config cfg;
  cfg.environment = "staging";
  const BuildInfo build{.version = "9.9.9", .git_commit = "abc", .build_date = "today"};
  // The handler must exist before the clock moves, because it records its start time when made.
  // Advancing by 61500 ms then gives an uptime of 61, which shows that the fraction is cut and not
  // rounded.
  Handler version = SystemVersionHandler(cfg, store_.get(), build, clock_);
  clock_->Advance(std::chrono::milliseconds(61500));
  const Json v = Call(version)["data"];
  EXPECT_EQ(v["uptime"], 61);
  EXPECT_EQ(v["version"], "9.9.9");
  EXPECT_EQ(v["gitCommit"], "abc");
  EXPECT_EQ(v["buildDate"], "today");
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["storageBackend"], "bolt");
  EXPECT_EQ(v["environment"], "staging");
}

// Compares the whole script, so a change of key order, indentation or the trailing statement fails
// here. The null discovery function is fine because local mode does not call it.
TEST(ConfigScriptTest, ExactTextInLocalMode) {
  config::Config cfg;
  cfg.auth.mode = "local";
  EXPECT_EQ(ConfigScript(cfg, nullptr),
            "window.APP_CONFIG = {\n"
            "  \"apiUrl\": \"/api/v1\",\n"
            "  \"auth\": {\n"
            "    \"authApiUrl\": \"\",\n"
            "    \"azure\": {\n      \"enabled\": false\n    },\n"
            "    \"defaultMethod\": \"password\",\n"
            "    \"google\": {\n      \"enabled\": false\n    },\n"
            "    \"ldap\": {\n      \"enabled\": false\n    },\n"
            "    \"local\": {\n      \"enabled\": true\n    },\n"
            "    \"oauth\": {\n      \"enabled\": false\n    },\n"
            "    \"token\": {\n      \"enabled\": false\n    },\n"
            "    \"tokenKey\": \"auth_token\",\n"
            "    \"userKey\": \"auth_user\"\n"
            "  }\n"
            "};\n"
            "// Resolve authApiUrl at runtime so login works from any host\n"
            "if (window.APP_CONFIG.auth && !window.APP_CONFIG.auth.authApiUrl) { "
            "window.APP_CONFIG.auth.authApiUrl = window.location.origin; }\n");
}

TEST(ConfigScriptTest, ExternalModeTakesDiscoveredValuesAndEscapesMarkup) {
  config::Config cfg;
  cfg.auth.mode = "external";
  // A value that would end an inline script element if it were written out as it is.
  cfg.auth.external.clientId = "</script><script>alert(1)</script>";
  cfg.auth.external.clientSecret = "never-shown";
  const std::string script = ConfigScript(cfg, [] {
    return std::pair<std::string, std::string>{"https://idp/discovered", "https://idp/authorize"};
  });
  // The secret is set in the config only to prove that it does not reach the script.
  EXPECT_EQ(script.find("never-shown"), std::string::npos);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  // Only the angle brackets are escaped; the slash stays, which is why it appears plainly between
  // the two escapes.
  EXPECT_NE(script.find("\\u003c/script\\u003e"), std::string::npos);
  // Neither URL is set in cfg, so both have to come from the discovery function.
  EXPECT_NE(script.find("\"issuer\": \"https://idp/discovered\""), std::string::npos);
  EXPECT_NE(script.find("\"authUrl\": \"https://idp/authorize\""), std::string::npos);
  EXPECT_NE(script.find("\"defaultMethod\": \"oauth\""), std::string::npos);
}

}  // namespace
}  // namespace dovretan::api
