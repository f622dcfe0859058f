/*
 * Exercises the JSON text codec and the small rule methods of the record types. The codec tests
 * fill a record, turn it into text with ToJsonText, then either inspect the parsed text or decode
 * it again with FromJsonText. What they pin down is which keys appear, in what order, and how
 * null, empty and zero values differ. The rule tests call record methods directly with fixed
 * times, so no clock is involved. Each test builds its own records and shares no state with the
 * others.
 */
#include "server/internal/models/codec.h"

#include <gtest/gtest.h>

#include "server/internal/models/models.h"

namespace dovretan::models {
namespace {

using OJ = nlohmann::ordered_json;

// Returns top-level keys in the order the text has them. This depends on ordered_json, which keeps
// insertion order; plain nlohmann::json would sort them and hide an ordering mistake.
std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  OJ j = OJ::parse(text);
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Collector's table has 24 fields. Six are kOmitEmpty and unset here, such as lastSeenAt, which
// leaves the 18 keys listed.
TEST(CodecTest, CollectorKeysInDeclarationOrderWithEmptyOnesLeftOut) {
  Collector c;
  EXPECT_EQ(Keys(ToJsonText(c)),
            (std::vector<std::string>{"_id", "collectorId", "name", "managementMode", "environment",
                                      "status", "version", "hostname", "platform", "collectorType",
                                      "tags", "enrollmentLabel", "metrics", "processors",
                                      "configDrift", "deregistered", "createdAt", "updatedAt"}));
  OJ j = OJ::parse(ToJsonText(c));
  // The zero id still appears because kOmitZeroInDocument does not affect JSON text.
  EXPECT_EQ(j["_id"], "000000000000000000000000");
  EXPECT_TRUE(j["tags"].is_null());
  EXPECT_TRUE(j["processors"].is_null());
  EXPECT_EQ(j["createdAt"], "0001-01-01T00:00:00Z");
  // CollectorMetrics with collectorHealthy false and no error text carries neither key.
  EXPECT_FALSE(j["metrics"].contains("collectorHealthy"));
  EXPECT_FALSE(j["metrics"].contains("collectorHealthError"));
  EXPECT_FALSE(j["metrics"].contains("diskUsageMb"));
  EXPECT_TRUE(j["metrics"].contains("cpuPercent"));
}

TEST(CodecTest, RoundTripsKeepIdsListsAndTimes) {
  Collector c;
  c.id = ObjectID();
  c.collectorId = "c1";
  // A present but empty list must become [] and not null, so the two states stay distinct after
  // decoding.
  c.tags = std::vector<std::string>{};
  c.lastSeenAt = Time::ParseRFC3339("2025-03-01T10:15:30.25Z");
  c.metrics.configVersion = 0;
  c.metrics.collectorHealthy = true;
  c.processors = std::vector<ProcessorRef>{ProcessorRef{}};

  std::string text = ToJsonText(c);
  OJ j = OJ::parse(text);
  EXPECT_TRUE(j["tags"].is_array());
  EXPECT_TRUE(j["tags"].empty());
  EXPECT_EQ(j["lastSeenAt"], "2025-03-01T10:15:30.25Z");
  EXPECT_EQ(j["createdAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["metrics"]["configVersion"], 0);  // a present optional is written, also when 0
  EXPECT_EQ(j["processors"][0]["templateId"], "000000000000000000000000");

  Collector back = FromJsonText<Collector>(text);
  // Comparing whole texts covers key order and every written field at once, including those not
  // checked one by one below.
  EXPECT_EQ(ToJsonText(back), text);
  ASSERT_TRUE(back.tags.has_value());
  EXPECT_TRUE(back.tags->empty());
  EXPECT_TRUE(back.id.IsZero());
  EXPECT_TRUE(back.createdAt.IsZero());
  EXPECT_EQ(back.lastSeenAt->RFC3339(), "2025-03-01T10:15:30.25Z");

  Collector none = FromJsonText<Collector>(R"({"tags":null,"collectorId":"x"})");
  EXPECT_FALSE(none.tags.has_value());
  EXPECT_EQ(OJ::parse(ToJsonText(none))["tags"], nullptr);
}

TEST(CodecTest, DecodingIgnoresUnknownKeysAndKeepsMissingOnes) {
  Role r;
  r.name = "kept";
  // This overload decodes into an existing record, so name keeps its earlier value because the
  // text has no such key.
  FromJsonText(R"({"slug":"admin","unknown":{"deep":[1,2]},"isDefault":true})", r);
  EXPECT_EQ(r.slug, "admin");
  EXPECT_EQ(r.name, "kept");
  EXPECT_TRUE(r.isDefault);
}

TEST(CodecTest, WrongTypesAreInvalidArgument) {
  // Missing keys are accepted, so each object below fails only because of the one value it
  // carries.
  const char* bad[] = {
      R"({"name":5})",                        // text
      R"({"configDrift":"yes"})",             // bool
      R"({"createdAt":"yesterday"})",         // time
      R"({"_id":"xyz"})",                     // id
      R"({"tags":"a"})",                      // list
      R"({"tags":[1]})",                      // list element
      R"({"metrics":{"restartCount":1.5}})",  // integer
      R"({"metrics":[]})",                    // nested record
      R"([1,2])",                             // not an object
      R"({"name":)",                          // malformed
  };
  for (const char* text : bad) {
    try {
      FromJsonText<Collector>(text);
      // ADD_FAILURE does not end the test, so the remaining inputs are still tried.
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument()) << text << ": " << e.what();
    }
  }
}

TEST(CodecTest, OmitWhenEmptyRules) {
  User u;
  EXPECT_FALSE(OJ::parse(ToJsonText(u)).contains("passwordHash"));
  u.passwordHash = "$2b$12$x";
  EXPECT_EQ(OJ::parse(ToJsonText(u))["passwordHash"], "$2b$12$x");

  Destination d;
  EXPECT_FALSE(OJ::parse(ToJsonText(d)).contains("_forwardingTarget"));
  d.forwardingTarget = "legacy";
  EXPECT_EQ(OJ::parse(ToJsonText(d))["_forwardingTarget"], "legacy");
  EXPECT_EQ(FromJsonText<Destination>(ToJsonText(d)).forwardingTarget, "legacy");

  OTLPToken t;  // expiresAt is always in JSON, zero time when unset
  EXPECT_EQ(OJ::parse(ToJsonText(t))["expiresAt"], "0001-01-01T00:00:00Z");

  Route r;
  OJ rj = OJ::parse(ToJsonText(r));
  EXPECT_FALSE(rj.contains("deployedTo"));
  EXPECT_FALSE(rj.contains("matchFilterKey"));
  EXPECT_FALSE(rj.contains("pipelineProcessorKeys"));
  EXPECT_FALSE(rj.contains("tags"));
  EXPECT_TRUE(rj["destinationIds"].is_null());
  r.destinationIds = std::vector<ObjectID>{ObjectID()};
  // Presence decides here: a default-constructed value inside the optional is still written, as an
  // object.
  r.deployedTo = RouteLegacyDeployedTo{};
  rj = OJ::parse(ToJsonText(r));
  EXPECT_EQ(rj["destinationIds"][0], "000000000000000000000000");
  EXPECT_TRUE(rj["deployedTo"].is_object());

  CollectorEvent e;
  EXPECT_FALSE(OJ::parse(ToJsonText(e)).contains("metadata"));
  e.metadata = Map{{"b", 1}, {"a", "x"}};
  // Free-form maps keep sorted keys.
  EXPECT_EQ(OJ::parse(ToJsonText(e))["metadata"].dump(), R"({"a":"x","b":1})");

  ComponentThroughput s;
  EXPECT_FALSE(OJ::parse(ToJsonText(s)).contains("entityId"));
  // A present zero id is written too, since kOmitEmpty on an optional looks at presence and not at
  // the value inside.
  s.entityId = ObjectID();
  EXPECT_EQ(OJ::parse(ToJsonText(s))["entityId"], "000000000000000000000000");
}

TEST(CodecTest, InvalidUtf8IsReplacedNotRefused) {
  Collector c;
  // The byte 0xff can never occur in UTF-8. It comes back as EF BF BD, the encoding of U+FFFD, so
  // this name does not survive a round trip unchanged.
  c.name = std::string("bad\xff-name");
  Collector back = FromJsonText<Collector>(ToJsonText(c));
  EXPECT_EQ(back.name, "bad\xef\xbf\xbd-name");
}

TEST(CodecTest, NlohmannHooksWork) {
  AlertRule rule;
  rule.operator_ = "gt";
  // The conversion relies on hooks the library finds for the record type. They must serve both
  // json and ordered_json, and the library applies them per element for the vector below.
  nlohmann::json j = rule;
  EXPECT_EQ(j["operator"], "gt");
  EXPECT_EQ(j.get<AlertRule>().operator_, "gt");
  std::vector<AlertRule> rules{rule, rule};
  nlohmann::ordered_json list = rules;
  EXPECT_EQ(list.size(), 2u);
}

TEST(RulesTest, ModesSourcesAndExpiry) {
  Collector c;
  // An unset mode counts as managed.
  EXPECT_TRUE(c.IsManagedMode());
  c.managementMode = "AGENT";
  EXPECT_FALSE(c.IsManagedMode());
  c.managementMode = "opamp";
  EXPECT_TRUE(c.IsStandardsMode());
  c.managementMode = "alloy-remotecfg";
  EXPECT_FALSE(c.IsManagedMode());
  EXPECT_FALSE(c.IsStandardsMode());

  ComponentThroughput s;
  EXPECT_EQ(s.EffectiveSource(), "agent");
  s.source = "otlp-push";
  EXPECT_EQ(s.EffectiveSource(), "otlp-push");

  Time now = Time::FromUnix(1700000000);
  APIToken a;
  // The expiry instant itself is still valid, because IsExpired uses a strict comparison;
  // Duration(1) later the token is inactive.
  a.expiresAt = now;
  EXPECT_TRUE(a.IsActive(now));
  EXPECT_FALSE(a.IsActive(now + Duration(1)));

  OTLPToken o;
  // The default zero expiresAt means no expiry, so even a far later time does not expire the
  // token. Revoking it still makes it inactive.
  EXPECT_FALSE(o.IsExpired(Time::FromUnix(4000000000)));
  o.revoked = true;
  EXPECT_FALSE(o.IsActive(now));

  UserInvite inv;
  inv.expiresAt = now + std::chrono::hours(1);
  EXPECT_TRUE(inv.IsPending(now));
  // The expiry is still an hour ahead, so the false result below comes from these two fields.
  inv.acceptedAt = now;
  inv.revokedAt = now;
  EXPECT_FALSE(inv.IsPending(now));

  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_FALSE((RouteScope{"collector", ""}.IsZero()));
  EXPECT_TRUE(RouteScope{}.IsZero());
}

TEST(RulesTest, DeriveStableIDIsTheSlugDigestPrefix) {
  // The fixed value guards the derivation: any change to it would give existing slugs different
  // ids.
  EXPECT_EQ(DeriveStableID("cc-masking").Hex(), "094e384e1864319c66a898a5");
}

}  // namespace
}  // namespace dovretan::models
