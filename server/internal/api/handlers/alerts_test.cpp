// The alert rule and notification operations served through a router over a real embedded store.
#include "server/internal/api/handlers/alerts.h"

#include <gtest/gtest.h>

#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/api/handlers/test_store.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using testing::Answer;
using V = http::verb;

// Mounts the four operation groups on one router over a temporary store. Requests carry no user,
// which is why acknowledgements are recorded as "system". Fixture and handler share one fake
// clock, so the ages given to the helpers line up exactly with the handler's evaluation window.
class AlertsHandlerTest : public ::testing::Test {
 protected:
  AlertsHandlerTest() {
    auto api = RegisterGroupAPI(router_, rest_);
    handler_.RegisterNotificationReads(*api, "/alerts");
    handler_.RegisterNotificationWrites(*api, "/alerts");
    handler_.RegisterRuleReads(*api, "/alerts");
    handler_.RegisterRuleWrites(*api, "/alerts");
  }
  // A null body is sent as an empty one; pass json::object() to send "{}".
  Answer Do(V m, const std::string& path, const json& body = nullptr) {
    return testing::Serve(*router_, m, path, body.is_null() ? "" : body.dump());
  }
  // Stores a notification that fired the given number of minutes ago and returns it, so that a
  // test can address it by its id.
  models::AlertNotification Notification(const std::string& status, int minutes) {
    models::AlertNotification n{.ruleId = ObjectID::New(),
                                .collectorId = "c1",
                                .collectorName = "edge-1",
                                .status = status,
                                .firedAt = clock_->Now() - std::chrono::minutes(minutes)};
    if (status == "resolved") n.resolvedAt = clock_->Now();
    store_->AlertNotifications().Create(ctx_, n);
    return n;
  }
  // Stores one throughput row of the given age. The age is also part of componentKey, so rows of
  // different ages differ in their key as well.
  void Row(const std::string& collector, double errors, int age_minutes) {
    std::vector<models::ComponentThroughput> rows(1);
    rows[0].collectorId = collector;
    rows[0].componentKey = "otlp-" + std::to_string(age_minutes);
    rows[0].errorsPerSec = errors;
    rows[0].timestamp = clock_->Now() - std::chrono::minutes(age_minutes);
    store_->ComponentThroughput().InsertBatch(ctx_, rows);
  }

  const Context ctx_ = Context::Background();
  testing::TempStore store_;
  // Starts at a whole second, with the fraction of the current time cut off.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(Time::FromUnix(Time::Now().Unix()));
  RestConfig rest_ = NewRestConfig();
  // Members are built in the order declared and destroyed in reverse: the handler needs store_ and
  // clock_ before it, and router_, whose operations point into the handler, has to go first.
  AlertsHandler handler_{*store_, clock_};
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(AlertsHandlerTest, NotificationListCountAndAcknowledge) {
  // The ages run from 10 to 34 minutes, so the resolved notification below, one minute old, is the
  // newest of 26.
  for (int i = 0; i < 25; ++i) Notification("firing", i + 10);
  const auto resolved = Notification("resolved", 1);
  // Missing, zero and negative limits fall back to 20, and 100 returns all 26. The status filter
  // still yields 20 although only one notification is resolved, which shows that it is ignored.
  for (const auto& [query, n] :
       std::vector<std::pair<std::string, size_t>>{{"", 20},
                                                   {"?limit=0", 20},
                                                   {"?limit=-5", 20},
                                                   {"?limit=100", 26},
                                                   {"?status=resolved", 20}}) {
    Answer a = Do(V::get, "/alerts/notifications" + query);
    ASSERT_EQ(a.status, 200) << query << a.raw;
    EXPECT_EQ(a.body["data"].size(), n) << query;
  }
  const json first = Do(V::get, "/alerts/notifications").body["data"][0];  // newest firedAt
  EXPECT_EQ(first["_id"], resolved.id.Hex());
  EXPECT_EQ(first["acknowledged"], true);
  EXPECT_EQ(first["pipelineName"], "edge-1");
  EXPECT_FALSE(first["resolvedAt"].is_null());

  EXPECT_EQ(Do(V::patch, "/alerts/" + resolved.id.Hex() + "/acknowledge", json::object()).body,
            (json{{"success", true}, {"data", {{"status", "already resolved"}}}}));
  // A freshly made id is well formed but names no stored notification.
  Answer unknown =
      Do(V::patch, "/alerts/" + ObjectID::New().Hex() + "/acknowledge", json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "Alert notification not found");
  const auto firing = Notification("firing", 1000);
  EXPECT_EQ(Do(V::patch, "/alerts/" + firing.id.Hex() + "/acknowledge",
               {{"acknowledgedBy", "someone else"}})
                .body["data"],
            (json{{"_id", firing.id.Hex()}, {"status", "acknowledged"}}));
  // The name sent in the body must not be the one recorded.
  EXPECT_EQ(store_->AlertNotifications().Get(ctx_, firing.id.Hex()).acknowledgedBy, "system");
  // The firing notification added last is now the acknowledged one, which leaves the 25 from the
  // loop and the resolved one: 27 in total.
  EXPECT_EQ(Do(V::get, "/alerts/notifications/count").body["data"],
            (json{{"acknowledged", 1}, {"firing", 25}, {"resolved", 1}, {"total", 27}}));
}

TEST_F(AlertsHandlerTest, RulesReplaceApplyAndEvaluate) {
  const std::string p = ObjectID::New().Hex(), q = ObjectID::New().Hex();
  // A body without rules is accepted as an empty list.
  EXPECT_EQ(Do(V::put, "/alerts/" + p, json::object()).body["data"],
            (json{{"pipelineId", p}, {"count", 0}}));
  Answer bad = Do(V::put, "/alerts/" + p, {{"rules", "text"}});
  EXPECT_EQ(bad.status, 400);
  // Searching from position 0 only makes this a check of the prefix, which leaves the rest of the
  // message free to change.
  EXPECT_EQ(bad.body["error"].get<std::string>().rfind("invalid request body: ", 0), 0u);
  // The fixed _id is there to show that identifiers from a body are replaced.
  const json rule_gt = {{"name", "gt"},
                        {"metric", "errorsPerSec"},
                        {"operator", ">"},
                        {"threshold", 0},
                        {"severity", "info"},
                        {"enabled", true},
                        {"_id", std::string(24, 'a')}};
  json rule_gte = rule_gt;
  rule_gte["name"] = "gte";
  rule_gte["operator"] = "gte";
  // The number 3 is skipped, so two pipelines with two rules each give 4. The exact comparison
  // below also proves that "failed" is absent when nothing failed.
  Answer applied = Do(V::post, "/alerts/template/apply",
                      {{"pipelineIds", {3, p, q}}, {"rules", {rule_gt, rule_gte}}});
  EXPECT_EQ(applied.body["data"], (json{{"applied", 4}}));
  const json rules = Do(V::get, "/alerts/" + q).body["data"];
  // Both rules are present, so storing the second one kept the first.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_NE(rules[0]["_id"], std::string(24, 'a'));
  EXPECT_NE(rules[0]["_id"], rules[1]["_id"]);

  // Per row, word operators only: ">" never fires, "gte" 0 fires on the oldest row.
  models::Collector c;
  // The evaluation finds rows through the list of collectors, so without this record it would see
  // none.
  c.collectorId = "c1";
  store_->Collectors().Create(ctx_, c);
  Row("c1", 0.5, 1);
  Row("c1", 0, 3);
  // If the window let this row in, it would be the oldest match and "gte" would report 9 instead
  // of 0.
  Row("c1", 9, 6);  // outside the window
  EXPECT_EQ(Do(V::post, "/alerts/" + p + "/evaluate").body["data"],
            (json{{"firing",
                   {{{"rule", "gte"},
                     {"metric", "errorsPerSec"},
                     {"value", 0},
                     {"threshold", 0},
                     {"collectorId", "c1"},
                     {"severity", "info"}}}},
                  {"evaluated", 2}}));
}

}  // namespace
}  // namespace dovretan::api::handlers
