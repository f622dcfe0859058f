/*
 * Checks against a bolt store that noted contact times reach the collectors' records. The fixture
 * adds bare collectors and reads lastSeenAt back, while each test gives the writer a period of one
 * hour, so that what a check finds was written by Flush or Stop and not by the timer.
 */
#include "server/internal/opamp/last_seen.h"

#include <gtest/gtest.h>

#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::opamp {
namespace {

class LastSeenWriterTest : public store::bolt::BoltStoreTest {
 protected:
  void Add(const std::string& id) {
    models::Collector c;
    c.collectorId = id;
    c.name = id;
    store_->Collectors().Create(ctx_, c);
  }
  // Empty as long as the record has no contact time, which lets a test tell "not written yet" from
  // a wrong time.
  std::optional<Time> LastSeen(const std::string& id) {
    return store_->Collectors().Get(ctx_, id).lastSeenAt;
  }
  const Time t0_ = Time::ParseRFC3339("2025-06-01T12:00:00Z");
};

TEST_F(LastSeenWriterTest, WritesTheLatestNotedTimeOfEachCollector) {
  Add("a");
  Add("b");
  Add("c");
  // A long period: only Flush and Stop write.
  LastSeenWriter writer(*store_, std::chrono::hours(1));
  writer.Note("a", t0_ + std::chrono::seconds(5));
  writer.Note("a", t0_ + std::chrono::seconds(9));
  writer.Note("a", t0_ + std::chrono::seconds(7));  // older than what waits: ignored
  writer.Note("b", t0_);
  writer.Note("gone", t0_);  // no such collector: logged, the others still written
  // Note by itself leaves the record alone; the time waits in memory until the Flush below.
  EXPECT_FALSE(LastSeen("a"));
  writer.Flush();
  EXPECT_EQ(LastSeen("a"), t0_ + std::chrono::seconds(9));
  EXPECT_EQ(LastSeen("b"), t0_);
  EXPECT_FALSE(LastSeen("c"));
  // What waits at the stop is written.
  writer.Note("c", t0_ + std::chrono::seconds(1));
  writer.Stop();
  EXPECT_EQ(LastSeen("c"), t0_ + std::chrono::seconds(1));
  writer.Stop();  // again: nothing
}

TEST_F(LastSeenWriterTest, ManyCollectorsSpanSeveralCommits) {
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) ids.push_back("col-" + std::to_string(i));
  for (const auto& id : ids) Add(id);
  // All 600 ids wait for one Flush, and each must arrive however the writer divides them.
  LastSeenWriter writer(*store_, std::chrono::hours(1));
  for (const auto& id : ids) writer.Note(id, t0_);
  writer.Flush();
  for (const auto& id : ids) EXPECT_EQ(LastSeen(id), t0_) << id;
}

}  // namespace
}  // namespace dovretan::opamp
