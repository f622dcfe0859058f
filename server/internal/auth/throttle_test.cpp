#include "server/internal/auth/throttle.h"

#include <gtest/gtest.h>

namespace dovretan::auth {
namespace {

using std::chrono::seconds;

class ThrottleTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  LoginThrottler t_{{.clock = clock_, .start_cleanup = false}};
};

TEST_F(ThrottleTest, AddressBackOffTable) {
  // Expected block after the n-th failure of a run, each failure 1 s after the block ended.
  const int64_t want[] = {0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (size_t i = 0; i < std::size(want); ++i) {
    // Distinct identifiers keep the per-identifier cap out of the way.
    t_.RecordFailure("10.0.0.1", "user" + std::to_string(i));
    ThrottleDecision d = t_.Check("10.0.0.1", "probe");
    if (want[i] == 0) {
      EXPECT_TRUE(d.allowed) << "failure " << i + 1;
    } else {
      EXPECT_FALSE(d.allowed) << "failure " << i + 1;
      EXPECT_EQ(d.wait, seconds(want[i])) << "failure " << i + 1;
      // Blocks longer than the 60 s run gap cannot be waited out without ending the run, so the
      // next failure comes right after the block only while it is short.
    }
    clock_->Advance(seconds(std::min<int64_t>(want[i], 59)));
    if (want[i] > 59) {
      // Still blocked; another failure within 60 s continues the run.
      EXPECT_FALSE(t_.Check("10.0.0.1", "probe").allowed);
    }
  }
  EXPECT_TRUE(t_.Check("10.0.0.2", "probe").allowed);  // other addresses are untouched
}

TEST_F(ThrottleTest, AFailureAfterMoreThanAMinuteStartsANewRun) {
  for (int i = 0; i < 11; ++i) t_.RecordFailure("a", "id" + std::to_string(i));
  EXPECT_EQ(t_.Check("a", "x").wait, seconds(64));
  clock_->Advance(seconds(64));
  EXPECT_TRUE(t_.Check("a", "x").allowed);
  t_.RecordFailure("a", "x");  // 64 s after the last: failure 1 of a new run
  EXPECT_TRUE(t_.Check("a", "y").allowed);
}

TEST_F(ThrottleTest, BlockRunOutThenNextFailureTakesTheNextStep) {
  for (int i = 0; i < 5; ++i) t_.RecordFailure("a", "id" + std::to_string(i));
  clock_->Advance(seconds(1));
  EXPECT_TRUE(t_.Check("a", "x").allowed);
  t_.RecordFailure("a", "x");
  EXPECT_EQ(t_.Check("a", "x").wait, seconds(2));
}

TEST_F(ThrottleTest, HourlyCapPerIdentifierAcrossAddresses) {
  const Time first = clock_->Now();
  for (int i = 0; i < 10; ++i) {
    t_.RecordFailure("192.0.2." + std::to_string(i), "ann@example.com");
    clock_->Advance(seconds(30));
  }
  ThrottleDecision d = t_.Check("198.51.100.1", "ann@example.com");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(clock_->Now() + d.wait, first + std::chrono::hours(1));
  EXPECT_TRUE(t_.Check("198.51.100.1", "bob@example.com").allowed);
  EXPECT_TRUE(t_.Check("198.51.100.1", "ANN@example.com").allowed);  // keys are exact
  clock_->Set(first + std::chrono::hours(1));
  EXPECT_FALSE(t_.Check("198.51.100.1", "ann@example.com").allowed);  // cut-off stays
  clock_->Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(t_.Check("198.51.100.1", "ann@example.com").allowed);
}

TEST_F(ThrottleTest, SuccessClearsBothHistories) {
  for (int i = 0; i < 9; ++i) t_.RecordFailure("a", "ann");
  EXPECT_FALSE(t_.Check("a", "ann").allowed);
  t_.RecordSuccess("a", "ann");
  EXPECT_TRUE(t_.Check("a", "ann").allowed);
  t_.RecordFailure("a", "ann");
  EXPECT_TRUE(t_.Check("a", "ann").allowed);  // run restarted at 1
}

TEST_F(ThrottleTest, PruneForgetsIdleEntries) {
  t_.RecordFailure("a", "ann");
  clock_->Advance(std::chrono::minutes(61));
  t_.PruneForTest();
  EXPECT_EQ(t_.IdentifierEntriesForTest(), 0u);
  EXPECT_EQ(t_.AddressEntriesForTest(), 1u);
  clock_->Advance(std::chrono::minutes(60));
  t_.PruneForTest();
  EXPECT_EQ(t_.AddressEntriesForTest(), 0u);
}

TEST(ThrottleCap, TablesStayWithinTheirLimit) {
  auto clock = std::make_shared<FakeClock>();
  LoginThrottler t({.clock = clock, .start_cleanup = false, .max_entries = 3});
  for (int i = 0; i < 10; ++i) {
    t.RecordFailure("ip" + std::to_string(i), "id" + std::to_string(i));
    clock->Advance(seconds(1));
  }
  EXPECT_EQ(t.AddressEntriesForTest(), 3u);
  EXPECT_EQ(t.IdentifierEntriesForTest(), 3u);
}

}  // namespace
}  // namespace dovretan::auth
