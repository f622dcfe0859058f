/*
 * Tests the fleet summary and health operations by serving hand-made requests on routers, over a
 * temporary store that each test fills with collectors through Add. The verdict function is also
 * checked alone with a table, and a store whose reads fail shows that errors are not answered as
 * an empty fleet. Each handler has a router of its own because both register the same paths, "/"
 * and "/{id}".
 */
#include "server/internal/api/handlers/fleet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/internal/api/handlers/test_store.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::api::handlers {
namespace {

using handlers::testing::TempStore;
using nlohmann::json;

class FleetTest : public ::testing::Test {
 protected:
  FleetTest() {
    fleet_.RegisterOperations(*RegisterGroupAPI(fleet_router_, NewRestConfig()));
    health_.RegisterOperations(*RegisterGroupAPI(health_router_, NewRestConfig()));
  }
  // Sends a request straight to the router. The full path and the route path are equal because no
  // parent router takes off a prefix.
  static json Get(const Router& r, const std::string& path, int want_status = 200) {
    Request req;
    req.msg.method(http::verb::get);
    req.msg.target(path);
    req.path = req.route_path = path;
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(static_cast<int>(res.result_int()), want_status) << path << " " << res.body();
    // Parsing without exceptions gives a discarded value for a body that is not JSON, so the test
    // fails on its checks instead of a throw.
    return json::parse(res.body(), nullptr, false);
  }
  void Add(const std::string& id, const std::string& status, const std::string& mode = "agent",
           bool deregistered = false) {
    models::Collector c;
    c.collectorId = id;
    c.name = id;
    c.status = status;
    c.managementMode = mode;
    c.environment = "prod";
    c.deregistered = deregistered;
    store_->Collectors().Create(Context::Background(), c);
  }

  // Declared first because the handlers below bind to the store while they are initialized; it is
  // also destroyed after them.
  TempStore store_;
  FleetHandler fleet_{*store_};
  PipelineHealthHandler health_{*store_};
  std::shared_ptr<Router> fleet_router_ = std::make_shared<Router>();
  std::shared_ptr<Router> health_router_ = std::make_shared<Router>();
};

// The rows cover the empty fleet, a fleet wholly and partly offline, "error" winning over
// "warning", "warning" winning over "offline", and a status the verdict does not check.
TEST(FleetHealthVerdict, Table) {
  struct Case {
    std::map<std::string, int64_t> statuses;
    int64_t total;
    std::string want;
  } cases[] = {
      {{}, 0, "healthy"},
      {{{"offline", 2}}, 2, "offline"},
      {{{"offline", 1}, {"healthy", 1}}, 2, "healthy"},
      {{{"error", 1}, {"warning", 1}}, 2, "error"},
      {{{"warning", 1}, {"offline", 1}}, 2, "warning"},
      {{{"awaiting_connection", 1}}, 1, "healthy"},
  };
  for (const auto& c : cases) EXPECT_EQ(FleetHealthVerdict(c.statuses, c.total), c.want);
}

TEST_F(FleetTest, EmptyFleet) {
  json s = Get(*fleet_router_, "/");
  // Compares the whole object, so a breakdown given as null instead of {} would fail.
  EXPECT_EQ(s["data"], json({{"total", 0},
                             {"byMode", json::object()},
                             {"byStatus", json::object()},
                             {"byEnvironment", json::object()}}));
  json h = Get(*health_router_, "/");
  EXPECT_EQ(h["data"]["health"], "healthy");
  // The health counts list the four known statuses at zero, while the summary's byStatus above is
  // empty.
  EXPECT_EQ(h["data"]["statuses"],
            json({{"error", 0}, {"healthy", 0}, {"offline", 0}, {"warning", 0}}));
}

TEST_F(FleetTest, DeregisteredCollectorsAreOutOfEveryRollUp) {
  Add("a", "error");
  Add("b", "warning", "opamp");
  Add("c", "awaiting_connection");
  Add("gone", "healthy", "agent", true);
  json s = Get(*fleet_router_, "/")["data"];
  // Four collectors are added and one is deregistered, which leaves three.
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["byMode"], json({{"agent", 2}, {"opamp", 1}}));
  // Reading a missing key of a non-const json gives null. The only healthy collector is the
  // deregistered one, so byStatus has no such key.
  EXPECT_EQ(s["byStatus"]["healthy"], nullptr);
  json h = Get(*health_router_, "/")["data"];
  EXPECT_EQ(h["health"], "error");
  EXPECT_EQ(h["collectors"], 3);
  // A status outside the four seeded ones still gets its own count.
  EXPECT_EQ(h["statuses"]["awaiting_connection"], 1);
  // Zero here and not null, because the health counts start with this key.
  EXPECT_EQ(h["statuses"]["healthy"], 0);

  json one = Get(*health_router_, "/b")["data"];
  // Name and id are equal because Add uses the id for both, and health repeats the status.
  EXPECT_EQ(
      one,
      json({{"collectorId", "b"}, {"name", "b"}, {"status", "warning"}, {"health", "warning"}}));
  EXPECT_EQ(Get(*fleet_router_, "/a")["data"]["collectorId"], "a");
  EXPECT_EQ(Get(*fleet_router_, "/zz", 404)["error"], "Collector not found");
  EXPECT_EQ(Get(*health_router_, "/zz", 404)["error"], "Collector not found");
}

TEST_F(FleetTest, AFailedListingIsAnError) {
  store::testing::FakeStore failing;  // its collector listing and counts fail
  FleetHandler fleet(failing);
  PipelineHealthHandler health(failing);
  auto fleet_router = std::make_shared<Router>();
  auto health_router = std::make_shared<Router>();
  fleet.RegisterOperations(*RegisterGroupAPI(fleet_router, NewRestConfig()));
  health.RegisterOperations(*RegisterGroupAPI(health_router, NewRestConfig()));
  // Health fails on its listing and the summary on its counts, so the two lines cover separate
  // error paths.
  EXPECT_EQ(Get(*health_router, "/", 500)["success"], false);
  EXPECT_EQ(Get(*fleet_router, "/", 500)["success"], false);
}

}  // namespace
}  // namespace dovretan::api::handlers
