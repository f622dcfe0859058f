// The direct record writer must give the codec's text byte for byte: stored values stay what
// they were.
#include "server/internal/store/bolt/record_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/internal/models/models.h"

namespace dovretan::store::bolt {
namespace {

template <models::Record R>
void ExpectSameText(const R& r) {
  std::string direct;
  AppendRecordText(direct, r);
  EXPECT_EQ(direct, models::ToJsonText(r));
}

// Texts that take every escaping path: quotes and backslashes, control characters, multi-byte
// UTF-8, invalid UTF-8 (written as U+FFFD), DEL and an empty text.
const std::string kTexts[] = {"",
                              "plain",
                              "quote \" back \\ slash / solidus",
                              "tab\tnew\nline\rcr\bbs\ffeed\x01\x1f",
                              "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                              "bad \xff\xfe byte \xc3 cut",
                              "del \x7f",
                              std::string("nul \0 inside", 12)};

// Numbers across the formats of the serializer: integers, fractions, exponents, zero signs,
// extremes and non-finite values (written as null).
const double kNumbers[] = {0.0,
                           -0.0,
                           1.0,
                           12.5,
                           0.1,
                           1e15,
                           1e16,
                           1e21,
                           1e-5,
                           123456789.123456789,
                           -3.4e-300,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()};

TEST(RecordTextTest, TextsAndNumbersAsTheCodecWritesThem) {
  for (const auto& text : kTexts) {
    for (double d : kNumbers) {
      models::ComponentThroughput s;
      s.collectorId = text;
      s.componentKey = "receiver/" + text;
      s.recordsPerSec = d;
      s.bytesPerSec = -d;
      s.queueSize = std::numeric_limits<int64_t>::min();
      s.queueCapacity = std::numeric_limits<int64_t>::max();
      s.timestamp = Time::FromUnix(1750000000, 123456000);
      s.entityId = ObjectID::New();
      s.source = text;
      SCOPED_TRACE(text + " / " + std::to_string(d));
      ExpectSameText(s);
    }
  }
}

TEST(RecordTextTest, OptionalsListsNestedRecordsAndMaps) {
  models::Collector c;
  ExpectSameText(c);  // zero values: omitted optionals, null lists, zero times
  c.id = ObjectID::New();
  c.collectorId = "c-1";
  c.tags = std::vector<std::string>{};
  c.processors = std::vector<models::ProcessorRef>{};
  ExpectSameText(c);  // present but empty lists
  c.tags = std::vector<std::string>{"linux", "edge \"1\""};
  models::ProcessorRef p;
  p.config = models::Map::parse(R"({"z":1,"a":[1.5,"x",null,{"k":true}]})");
  c.processors->push_back(p);
  c.processors->push_back(models::ProcessorRef{});
  c.lastSeenAt = Time::FromUnix(1750000000, 1);
  c.metrics.cpuPercent = 99.25;
  c.configDrift = true;
  ExpectSameText(c);

  models::Route r;
  ExpectSameText(r);
  r.tags = {{"team", "obs"}, {"z\n", "\xc3\xa9"}};
  r.destinationIds = std::vector<ObjectID>{ObjectID::New()};
  r.pipelineParameterOverrides = models::Map::parse(R"({"b":{"c":-1},"a":1e300})");
  r.deployedTo = models::RouteLegacyDeployedTo{};
  r.pipelineProcessorKeys.emplace_back();
  ExpectSameText(r);
}

}  // namespace
}  // namespace dovretan::store::bolt
