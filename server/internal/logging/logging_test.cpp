/*
 * Checks level parsing and both line formats by capturing the logger's output through
 * SetSinkForTest. The tests that log call Init first, because format and threshold are
 * process-wide state.
 */
#include "server/internal/logging/logging.h"

#include <gtest/gtest.h>

#include <vector>

namespace dovretan::logging {
namespace {

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetSinkForTest(nullptr);
    // Puts back JSON at info level so that later tests in the same process don't inherit a test's
    // settings.
    Init("production", "info");
  }
  std::vector<std::string> lines_;
};

TEST_F(LoggingTest, LevelTextsMapAsDocumented) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"WARNING", Level::kWarn}, {"Warn", Level::kWarn},
               {"error", Level::kError}, {"info", Level::kInfo},    {"", Level::kInfo},
               {"verbose", Level::kInfo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
}

TEST_F(LoggingTest, JsonLinesKeepAttributeOrderAndDropBelowThreshold) {
  Init("production", "warn");
  Info("dropped");
  Warn("Stopping component", {{"name", "http"}, {"attempt", 2}, {"ok", false}});
  ASSERT_EQ(lines_.size(), 1u);
  // ordered_json keeps the keys as written; plain json would sort them and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(lines_[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "name", "attempt", "ok"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "Stopping component");
  EXPECT_EQ(j["attempt"], 2);
  EXPECT_EQ(lines_[0].back(), '\n');
}

TEST_F(LoggingTest, DevelopmentGivesTextAndCapitalisedWordGivesJson) {
  Init("development", "debug");
  Debug("HTTP server listening", {{"port", 8080}, {"path", "/v1 x"}});
  ASSERT_EQ(lines_.size(), 1u);
  // The match starts at " level=" because the time before it differs from run to run. The port
  // stays bare, while the path is quoted for its space.
  EXPECT_NE(lines_[0].find(" level=DEBUG msg=\"HTTP server listening\" port=8080 path=\"/v1 x\""),
            std::string::npos)
      << lines_[0];
  // The environment is compared case-sensitively, unlike the level text, so this selects JSON.
  Init("Development", "info");
  Info("x");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1][0], '{');
}

}  // namespace
}  // namespace dovretan::logging
