/*
 * Runs StatusMonitor on a bolt-backed store, a clock that tests move by hand and a sink that keeps
 * events in memory. A test seeds collectors with Add, runs Check directly (or Start for the loop),
 * then compares the stored status, the collector's timeline, the captured log lines and the
 * broadcast events. The monitor remembers what it saw in earlier checks, so the first Check
 * registers the listed collectors and later ones report only differences plus a summary. Take
 * empties the sink, which is how a test separates the events of one check from those of the next.
 */
#include "server/internal/livefeed/status_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::livefeed {
namespace {

using nlohmann::json;

// Records every event; wakes waiters on each.
class RecordingSink final : public EventSink {
 public:
  void Broadcast(std::string_view type, json data) override {
    std::lock_guard lock(mu_);
    events_.push_back({{"type", type}, {"data", std::move(data)}});
    cv_.notify_all();
  }
  // Hands over the events so far and leaves the list empty, so the next call yields only what came
  // after this one.
  std::vector<json> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // Waits for an event of that type.
  void WaitFor(const std::string& type) {
    // The predicate scans the whole list, so an event that arrived before the call also ends the
    // wait. Nothing is removed; a later Take still returns it.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const auto& e : events_) {
        if (e["type"] == type) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

class StatusMonitorTest : public store::bolt::BoltStoreTest {
 protected:
  void SetUp() override {
    BoltStoreTest::SetUp();
    // Lines are parsed as JSON, which is what the logger writes unless Init was given
    // "development"; text lines would make the parse throw. The trailing newline is whitespace to
    // the parser.
    logging::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_.push_back(json::parse(line));
    });
    monitor_ =
        std::make_unique<StatusMonitor>(*store_, sink_, StatusMonitorOptions{.clock = clock_});
  }
  void TearDown() override {
    // The monitor was built on *store_ and sink_, so it goes before the base class tears down the
    // store. The log sink captures this and must be unset before the fixture dies.
    monitor_.reset();
    logging::SetSinkForTest(nullptr);
    BoltStoreTest::TearDown();
  }
  // A collector last seen `silent` ago (none when negative).
  void Add(const std::string& id, const std::string& status, std::chrono::milliseconds silent,
           const std::string& mode = "agent", bool deregistered = false) {
    models::Collector c;
    c.collectorId = id;
    c.name = "name-" + id;
    c.hostname = "host-" + id;
    c.status = status;
    c.managementMode = mode;
    c.deregistered = deregistered;
    if (silent.count() >= 0) c.lastSeenAt = clock_->Now() - silent;
    store_->Collectors().Create(ctx_, c);
  }
  std::string StatusOf(const std::string& id) { return store_->Collectors().Get(ctx_, id).status; }
  // Joins type and message so that a single comparison covers both, as in "disconnected: Agent
  // went offline ...".
  std::vector<std::string> Timeline(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : store_->CollectorEvents().FindByCollector(ctx_, id, 0)) {
      out.push_back(e.type + ": " + e.message);
    }
    return out;
  }
  std::vector<json> LogsWith(const std::string& msg) {
    std::lock_guard lock(log_mu_);
    std::vector<json> out;
    for (const auto& l : logs_) {
      if (l["msg"] == msg) out.push_back(l);
    }
    return out;
  }

  // Declared before monitor_, which is given a reference to it, so that it is destroyed later.
  RecordingSink sink_;
  std::unique_ptr<StatusMonitor> monitor_;
  // Guards logs_, since a started monitor may log from another thread while a test reads.
  std::mutex log_mu_;
  std::vector<json> logs_;
};

// Add skips lastSeenAt for a negative value; zero would mean seen just now.
constexpr std::chrono::milliseconds kNever{-1};

// The rows bracket the limits: for "agent" a silence of exactly 60 s is still fine and 61 s is
// not, while "alloy-remotecfg" is left alone at 179 s and marked at 181 s. Collectors that are
// already offline, awaiting connection or never seen stay as they are however long the silence.
TEST_F(StatusMonitorTest, OfflineMarkingTable) {
  struct Case {
    std::string id, status;
    std::chrono::milliseconds silent;
    std::string mode;
    int marked_after;  // the seconds in the event text; 0: not marked
  } cases[] = {
      {"exactly-60s", "healthy", std::chrono::milliseconds(60000), "agent", 0},
      {"61s", "warning", std::chrono::milliseconds(61000), "agent", 61},
      {"opamp-61.9s", "healthy", std::chrono::milliseconds(61900), "opamp", 61},  // cut off
      {"already-offline", "offline", std::chrono::milliseconds(600000), "agent", 0},
      {"awaiting", "awaiting_connection", std::chrono::milliseconds(600000), "agent", 0},
      {"never-seen", "healthy", kNever, "agent", 0},
      {"alloy-179s", "healthy", std::chrono::milliseconds(179000), "alloy-remotecfg", 0},
      {"alloy-181s", "healthy", std::chrono::milliseconds(181000), "alloy-remotecfg", 181},
  };
  for (const auto& c : cases) Add(c.id, c.status, c.silent, c.mode);
  // Kept out of the table because it must cause no event and not count in the total of 8 below.
  Add("gone", "healthy", std::chrono::milliseconds(600000), "agent", /*deregistered=*/true);

  monitor_->Check(ctx_);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(StatusOf(c.id), c.marked_after ? "offline" : c.status);
    if (c.marked_after) {
      EXPECT_EQ(Timeline(c.id), std::vector<std::string>{"disconnected: Agent went offline (no "
                                                         "heartbeat for " +
                                                         std::to_string(c.marked_after) + "s)"});
    } else {
      EXPECT_TRUE(Timeline(c.id).empty());
    }
  }
  EXPECT_EQ(StatusOf("gone"), "healthy");  // deregistered collectors are not listed
  auto marked = LogsWith("Collector marked offline (no heartbeat)");
  // The three rows with a nonzero marked_after: 61s, opamp-61.9s and alloy-181s.
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_EQ(marked[0]["collectorId"], "61s");
  EXPECT_EQ(marked[0]["lastSeen"], "2025-06-01T11:58:59Z");

  // The first check announces every listed collector with its current status, then the summary.
  auto events = sink_.Take();
  // Eight registrations, one for each row, and one summary: 9 events.
  ASSERT_EQ(events.size(), std::size(cases) + 1);
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "collector.registered");
    EXPECT_EQ(events[i]["data"].size(), 4u);
  }
  json first_61s;
  for (const auto& e : events) {
    // The summary's data has no collectorId, so value() falls back to "" there instead of
    // throwing.
    if (e["data"].value("collectorId", "") == "61s") first_61s = e["data"];
  }
  EXPECT_EQ(first_61s, (json{{"collectorId", "61s"},
                             {"name", "name-61s"},
                             {"status", "offline"},
                             {"hostname", "host-61s"}}));
  // The four offline are the three just marked plus already-offline; the three healthy are
  // exactly-60s, never-seen and alloy-179s. The summary thus counts statuses after marking, not as
  // first listed.
  EXPECT_EQ(events.back(),
            (json{{"type", "fleet.summary"},
                  {"data",
                   {{"total", 8},
                    {"statuses", {{"offline", 4}, {"healthy", 3}, {"awaiting_connection", 1}}}}}}));
}

TEST_F(StatusMonitorTest, LaterChecksReportChangesRemovalsAndNewCollectors) {
  Add("a", "healthy", std::chrono::milliseconds(1000));
  Add("b", "healthy", std::chrono::milliseconds(1000));
  monitor_->Check(ctx_);
  // Discards the two registrations and the summary, leaving a monitor that already knows a and b.
  sink_.Take();

  // Nothing changed: only the summary.
  monitor_->Check(ctx_);
  auto events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "fleet.summary");

  // a goes silent for 61 s, b is deregistered, c appears.
  clock_->Advance(std::chrono::seconds(61));
  store_->Collectors().Deregister(ctx_, "b");
  Add("c", "awaiting_connection", kNever);
  monitor_->Check(ctx_);
  events = sink_.Take();
  // Listed collectors come first (a changed, c registered), then the removal of b, then the
  // summary.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (json{{"type", "collector.status_changed"},
                             {"data",
                              {{"collectorId", "a"},
                               {"name", "name-a"},
                               {"oldStatus", "healthy"},
                               {"newStatus", "offline"},
                               {"hostname", "host-a"}}}}));
  EXPECT_EQ(events[1]["type"], "collector.registered");
  EXPECT_EQ(events[1]["data"]["collectorId"], "c");
  EXPECT_EQ(events[2], (json{{"type", "collector.removed"}, {"data", {{"collectorId", "b"}}}}));
  EXPECT_EQ(events[3]["data"],
            (json{{"total", 2}, {"statuses", {{"offline", 1}, {"awaiting_connection", 1}}}}));

  // Already offline: not marked again.
  clock_->Advance(std::chrono::minutes(10));
  monitor_->Check(ctx_);
  EXPECT_EQ(Timeline("a").size(), 1u);
  // Only the summary: neither a nor c has a new status to report.
  EXPECT_EQ(sink_.Take().size(), 1u);

  // An empty fleet: total 0 and an empty statuses object; the last ones are removed.
  store_->Collectors().Deregister(ctx_, "a");
  store_->Collectors().Deregister(ctx_, "c");
  monitor_->Check(ctx_);
  events = sink_.Take();
  ASSERT_EQ(events.size(), 3u);
  // The empty object is compared exactly; a null statuses would fail here.
  EXPECT_EQ(events[2]["data"], (json{{"total", 0}, {"statuses", json::object()}}));
}

// The hook stores a fresh heartbeat after the monitor has listed racer as 120 s silent but before
// it writes. The mark must therefore depend on the record as stored at that moment, not on the
// listed copy.
TEST_F(StatusMonitorTest, AHeartbeatBetweenTheReadAndTheWriteIsNeverOverwritten) {
  Add("racer", "healthy", std::chrono::milliseconds(120000));
  monitor_->SetAfterListHookForTest([this] {
    store::HeartbeatData hb;
    hb.status = "warning";
    hb.lastSeenAt = clock_->Now();
    store_->Collectors().UpdateHeartbeat(ctx_, "racer", hb);
  });
  monitor_->Check(ctx_);
  EXPECT_EQ(StatusOf("racer"), "warning");
  EXPECT_TRUE(Timeline("racer").empty());
  EXPECT_TRUE(LogsWith("Collector marked offline (no heartbeat)").empty());
  auto events = sink_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["status"], "healthy");  // as listed, never "offline"
}

// With the store closed the listing fails, and Check must return without throwing. It must not
// send a summary either, since a total of 0 would report an empty fleet. A working check would
// have marked a, which is 120 s silent.
TEST_F(StatusMonitorTest, AFailedListingSkipsTheCheck) {
  Add("a", "healthy", std::chrono::milliseconds(120000));
  store_->Close(ctx_);
  monitor_->Check(ctx_);
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(StatusMonitorTest, StartChecksAtOnceAndStopEndsTheLoop) {
  CancelSource root;
  // With an interval of one hour, the summary awaited below can only come from the check made at
  // the start.
  StatusMonitor monitor(*store_, sink_, {.interval = std::chrono::hours(1), .clock = clock_});
  monitor.Start(root.context());
  sink_.WaitFor("fleet.summary");
  // The "stopped" line is looked up right after this call, so Stop may return only once that line
  // has been logged.
  monitor.Stop();
  ASSERT_EQ(LogsWith("Status monitor started").size(), 1u);
  EXPECT_EQ(LogsWith("Status monitor started")[0]["interval"], "1h0m0s");
  EXPECT_EQ(LogsWith("Status monitor stopped").size(), 1u);
}

}  // namespace
}  // namespace dovretan::livefeed
