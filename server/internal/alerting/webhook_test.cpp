/*
 * Checks the parts of the webhook code that need no network: payload members and markers, reading
 * a channel config, the headers of the built request, and header names. Each test compares results
 * with literal values, so a changed member order, marker or spelling fails here.
 */
#include "server/internal/alerting/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovretan::alerting {
namespace {

// Builds a notification with fixed values except severity and status. The message keeps its
// "warning:" prefix whatever the severity, and resolvedAt stays unset until a test sets it.
models::AlertNotification Notification(std::string severity, std::string status) {
  models::AlertNotification n;
  n.id = ObjectID::FromHex("65f0a1b2c3d4e5f601234567");
  n.ruleName = "High errors";
  n.collectorId = "c-1";
  n.collectorName = "edge-1";
  n.metric = "errorsPerSec";
  n.threshold = 0;
  n.currentValue = 0.75;
  n.severity = std::move(severity);
  n.status = std::move(status);
  n.message = "warning: errorsPerSec > 0.00 (current: 0.75) on edge-1";
  n.firedAt = Time::ParseRFC3339("2025-03-01T12:00:00Z");
  return n;
}

TEST(NotificationPayloadTest, MembersMarkersAndResolvedAt) {
  struct Row {
    std::string severity;
    std::string status;
    bool resolved;
    // The rows fix the precedence of the markers: "Critical" with a capital falls back to the
    // warning sign because the comparison is exact, and "resolved" wins over "critical".
    std::string marker;
  } rows[] = {
      {"warning", "firing", false, ":warning:"},
      {"critical", "firing", false, ":rotating_light:"},
      {"Critical", "firing", false, ":warning:"},
      {"critical", "resolved", true, ":white_check_mark:"},
      {"info", "acknowledged", false, ":warning:"},
  };
  for (const Row& row : rows) {
    models::AlertNotification n = Notification(row.severity, row.status);
    // The fraction .25 must come back unchanged in the payload, so formatting may neither drop nor
    // pad it.
    if (row.resolved) n.resolvedAt = Time::ParseRFC3339("2025-03-01T12:05:30.25Z");
    nlohmann::ordered_json p = NotificationPayload(n);
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    // ElementsAre also compares the order, which a receiver sees in the serialized text.
    EXPECT_THAT(keys,
                ::testing::ElementsAre("alertId", "collectorId", "collectorName", "currentValue",
                                       "firedAt", "message", "metric", "resolvedAt", "ruleName",
                                       "severity", "status", "text", "threshold"));
    EXPECT_EQ(p["alertId"], "65f0a1b2c3d4e5f601234567");
    EXPECT_EQ(p["firedAt"], "2025-03-01T12:00:00Z");
    EXPECT_EQ(p["currentValue"], 0.75);
    // An unset time must be present as null; the key check above already demands the member in
    // every row.
    EXPECT_EQ(p["resolvedAt"],
              row.resolved ? nlohmann::ordered_json("2025-03-01T12:05:30.25Z") : nullptr)
        << row.status;
    EXPECT_EQ(p["text"], row.marker + " *" + row.status + "* \u2014 " + n.message) << row.severity;
  }
}

TEST(WebhookTargetTest, ReadsUrlMethodAndTextHeaders) {
  EXPECT_FALSE(WebhookTargetOf(models::Map::object()));
  EXPECT_FALSE(WebhookTargetOf({{"url", ""}}));
  EXPECT_FALSE(WebhookTargetOf({{"url", 42}}));
  // nullptr becomes a JSON null, which is not an object and so gives no target.
  EXPECT_FALSE(WebhookTargetOf(nullptr));

  // An empty method counts as absent, so the default POST stays.
  auto plain = WebhookTargetOf({{"url", "https://hooks.example.com/a"}, {"method", ""}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->method, "POST");
  EXPECT_TRUE(plain->headers.empty());
  // A method or headers member of the wrong type is ignored and does not make the whole config
  // invalid.
  EXPECT_EQ(WebhookTargetOf({{"url", "https://h/"}, {"method", 7}})->method, "POST");
  EXPECT_TRUE(WebhookTargetOf({{"url", "https://h/"}, {"headers", "x"}})->headers.empty());

  auto full = WebhookTargetOf({{"url", "https://hooks.example.com/a"},
                               {"method", "PUT"},
                               {"headers",
                                {{"x-api-key", "k"},
                                 {"X-Retries", 3},
                                 {"content-type", "text/plain"},
                                 {"bad name", "v"}}}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->method, "PUT");
  using H = std::pair<std::string, std::string>;
  // Three of the four members remain: X-Retries is a number and is skipped, while "bad name" holds
  // a space and keeps its spelling. The order is left open here.
  EXPECT_THAT(full->headers,
              ::testing::UnorderedElementsAre(H{"X-Api-Key", "k"}, H{"Content-Type", "text/plain"},
                                              H{"bad name", "v"}));
  // The configured Content-Type replaces the JSON one; configured headers stay on their host.
  netsec::Request req = WebhookRequest(*full, "{}");
  EXPECT_TRUE(req.headers.empty());
  // All three configured headers land here, Content-Type included.
  EXPECT_EQ(req.host_headers.size(), 3u);
  netsec::Request json = WebhookRequest(*plain, "{}");
  EXPECT_THAT(json.headers, ::testing::ElementsAre(H{"Content-Type", "application/json"}));
}

TEST(WebhookTargetTest, CanonicalHeaderNames) {
  struct Row {
    const char* in;
    // "x--a" shows that a letter after two dashes is still raised, "a b" that one forbidden
    // character leaves the whole name alone, and the last row that an empty name is accepted.
    const char* want;
  } rows[] = {{"x-api-key", "X-Api-Key"},
              {"AUTHORIZATION", "Authorization"},
              {"content-TYPE", "Content-Type"},
              {"x--a", "X--A"},
              {"a b", "a b"},
              {"", ""}};
  for (const Row& row : rows) EXPECT_EQ(CanonicalHeaderName(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace dovretan::alerting
