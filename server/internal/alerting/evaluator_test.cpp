/*
 * Tests the evaluator against a real embedded store in a temporary directory. The fixture supplies
 * rules, throughput rows and a route map, moves a fake clock and calls Evaluate directly, so its
 * passes need no thread and no waiting. Callbacks append to fired_ and resolved_, which the tests
 * compare with what the store holds. A separate test runs the real loop on a short interval, and
 * the last one checks how routes in a working tree become the pipeline map that the evaluator
 * takes.
 */
#include "server/internal/alerting/evaluator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/alerting/notification_writes.h"
#include "server/internal/alerting/pipeline_routes.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::alerting {
namespace {

// Passes over a real embedded store, with a clock the test moves and the callbacks recorded.
class EvaluatorTest : public ::testing::Test {
 protected:
  // The random suffix gives each test its own database, so no state carries over from one to the
  // next.
  EvaluatorTest()
      : dir_(std::filesystem::temp_directory_path() / ("evaluator-test-" + RandomHex(6))) {
    std::filesystem::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "data.db").string());
  }
  ~EvaluatorTest() override {
    // The order matters: the evaluator holds a reference to the store, and the store has its file
    // in the directory. The error_code form keeps a failed removal from throwing out of the
    // destructor.
    evaluator_.reset();
    store_->Close(ctx_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    // The two live collectors. Any other id a test routes to is unknown to the store and gets
    // ignored by the evaluator.
    for (const char* id : {"c1", "c2"}) {
      models::Collector c;
      c.collectorId = id;
      c.name = std::string("edge-") + id;
      store_->Collectors().Create(ctx_, c);
    }
    evaluator_ = std::make_unique<Evaluator>(
        *store_,
        EvaluatorOptions{
            .clock = clock_,
            .pipeline_collectors =
                [this](const Context&) {
                  // Looked up anew in each pass through `this`, so a test can change routes_ or
                  // routes_fail_ between two calls of Evaluate.
                  if (routes_fail_) throw Error::Internal("routes unreadable");
                  return routes_;
                },
            .on_fire = [this](const models::AlertNotification& n) { fired_.push_back(n); },
            .on_resolve = [this](const models::AlertNotification& n) { resolved_.push_back(n); },
        });
  }

  // Stores rules for a pipeline; their ids.
  std::vector<models::AlertRule> Rules(const std::string& pipeline,
                                       std::vector<models::AlertRule> rules) {
    store_->AlertRules().ReplaceForPipeline(ctx_, pipeline, rules);
    return rules;
  }
  // One throughput row per (component, errors) of the collector, stamped now - age.
  void Rows(const std::string& collector, const std::vector<std::pair<std::string, double>>& errors,
            Duration age = Duration::zero(), int64_t queue = 0) {
    std::vector<models::ComponentThroughput> rows;
    for (const auto& [component, e] : errors) {
      models::ComponentThroughput r;
      r.collectorId = collector;
      r.componentKey = component;
      r.componentType = "exporter";
      r.errorsPerSec = e;
      // Fixed per component, so two components in the window add up to 20 records per second; the
      // throughput cases below count on it.
      r.recordsPerSec = 10;
      r.queueSize = queue;
      // Stamped by the same clock the evaluator uses, so ages relative to the window are exact.
      r.timestamp = clock_->Now() - age;
      rows.push_back(r);
    }
    store_->ComponentThroughput().InsertBatch(ctx_, rows);
  }
  std::vector<models::AlertNotification> Stored(const std::string& status = "") {
    return store_->AlertNotifications().List(ctx_, {.status = status});
  }

  const std::string kP = ObjectID::New().Hex(), kQ = ObjectID::New().Hex();
  Context ctx_ = Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<store::DataStore> store_;
  // Starts on a whole second, so the times compared after a trip through the store have no
  // fraction to lose.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(Time::FromUnix(Time::Now().Unix()));
  std::map<std::string, std::set<std::string>> routes_;
  bool routes_fail_ = false;
  std::vector<models::AlertNotification> fired_, resolved_;
  std::unique_ptr<Evaluator> evaluator_;
};

// The comparison is strict, so with threshold 0 one positive error rate fires and a rate of
// exactly 0 counts as gone.
models::AlertRule ErrorsAbove(double threshold) {
  return {.name = "errors",
          .metric = "errorsPerSec",
          .operator_ = ">",
          .threshold = threshold,
          .severity = "warning",
          .enabled = true};
}

// Fire, refresh, resolve, cooldown: one notification per rule and collector all along.
TEST_F(EvaluatorTest, FiresRefreshesResolvesAndCoolsDown) {
  routes_[kP] = {"c1"};
  Rules(kP, {ErrorsAbove(0)});
  Rows("c1", {{"otlp", 0.5}, {"kafka", 0.25}});
  Rows("c1", {{"otlp", 9}}, std::chrono::minutes(6));  // outside the window: not counted

  PassSummary s = evaluator_->Evaluate(ctx_);
  EXPECT_EQ(s.fired, 1u);
  ASSERT_EQ(fired_.size(), 1u);
  // A copy and not a reference, because a later push_back may move the elements of fired_.
  const models::AlertNotification n = fired_[0];
  EXPECT_EQ(n.status, "firing");
  EXPECT_EQ(n.collectorName, "edge-c1");
  EXPECT_DOUBLE_EQ(n.currentValue, 0.75);
  EXPECT_EQ(n.message, "warning: errorsPerSec > 0.00 (current: 0.75) on edge-c1");
  EXPECT_EQ(Stored("firing").size(), 1u);

  // Still holding a minute later: refreshed, no second notification or callback.
  clock_->Advance(std::chrono::minutes(1));
  // Only otlp reports again. The kafka row is a minute old and still the newest of its key, so the
  // value becomes 2 + 0.25 = 2.25.
  Rows("c1", {{"otlp", 2}});
  s = evaluator_->Evaluate(ctx_);
  EXPECT_EQ(s.refreshed, 1u);
  EXPECT_EQ(fired_.size(), 1u);
  auto firing = Stored("firing");
  ASSERT_EQ(firing.size(), 1u);
  EXPECT_EQ(firing[0].id, n.id);
  EXPECT_DOUBLE_EQ(firing[0].currentValue, 2.25);
  EXPECT_EQ(firing[0].updatedAt, clock_->Now());

  // Gone: resolved, with its first message kept.
  clock_->Advance(std::chrono::minutes(1));
  // Both components need a zero row: kafka's 0.25 is two minutes old, still in the window, and
  // alone would keep the sum above 0.
  Rows("c1", {{"otlp", 0}, {"kafka", 0}});
  evaluator_->Evaluate(ctx_);
  ASSERT_EQ(resolved_.size(), 1u);
  EXPECT_EQ(resolved_[0].id, n.id);
  EXPECT_EQ(resolved_[0].status, "resolved");
  EXPECT_EQ(resolved_[0].resolvedAt, clock_->Now());
  // The message is text made when the alert fired, so it still shows 0.75 although currentValue is
  // now 0.
  EXPECT_EQ(store_->AlertNotifications().Get(ctx_, n.id.Hex()).message, n.message);

  // Back within five minutes of the resolution: held back; after them: fires anew.
  clock_->Advance(std::chrono::minutes(2));
  Rows("c1", {{"otlp", 1}});
  evaluator_->Evaluate(ctx_);
  EXPECT_EQ(fired_.size(), 1u);
  // Together with the two minutes before, this is 5:01 after the resolution, one second past the
  // cooldown.
  clock_->Advance(std::chrono::minutes(3) + std::chrono::seconds(1));
  Rows("c1", {{"otlp", 1}});
  evaluator_->Evaluate(ctx_);
  ASSERT_EQ(fired_.size(), 2u);
  // A return of the condition makes a new notification; the resolved one is not reopened.
  EXPECT_NE(fired_[1].id, n.id);
}

// A pipeline's rule reaches only the collectors that route that pipeline; the same template on
// two pipelines gives a collector routing one of them one notification.
TEST_F(EvaluatorTest, RulesApplyToTheCollectorsRoutingTheirPipeline) {
  routes_[kP] = {"c1"};
  // This collector is not registered, so the second rule has no live target. In turn c2 is live
  // and over the threshold, but no route names it.
  routes_[kQ] = {"gone-or-unknown"};
  Rules(kP, {ErrorsAbove(1)});
  Rules(kQ, {ErrorsAbove(1)});
  Rows("c1", {{"otlp", 5}});
  Rows("c2", {{"otlp", 5}});
  evaluator_->Evaluate(ctx_);
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].collectorId, "c1");

  // Routes that cannot be read: the pipelines' rules wait, nothing is resolved.
  routes_fail_ = true;
  clock_->Advance(std::chrono::minutes(1));
  // If it were evaluated, 0 > 1 would be false and the open alert resolved. The route error ends
  // the pass before that comparison.
  Rows("c1", {{"otlp", 0}});
  EXPECT_EQ(evaluator_->Evaluate(ctx_).evaluated, 0u);
  EXPECT_TRUE(resolved_.empty());
}

// Acknowledged: not refreshed and not fired again while the condition holds; resolved once it no
// longer holds, without touching what the acknowledgement wrote.
TEST_F(EvaluatorTest, AcknowledgedAlertsDoNotFireAgain) {
  routes_[kP] = {"c1"};
  Rules(kP, {ErrorsAbove(0)});
  Rows("c1", {{"otlp", 1}});
  evaluator_->Evaluate(ctx_);
  ASSERT_EQ(fired_.size(), 1u);
  models::AlertNotification n = fired_[0];
  n.status = "acknowledged";
  n.acknowledgedBy = "ops@example.com";
  n.acknowledgedAt = clock_->Now();
  // Does what an acknowledgement does: the status moves from firing through the same conditional
  // write the evaluator uses.
  ASSERT_TRUE(UpdateNotificationIfStatus(*store_, ctx_, n, "firing"));
  models::AlertNotification stale = fired_[0];  // a change computed before the acknowledgement
  stale.currentValue = 9;
  // The stored status is acknowledged by now, so the late change is refused and the value 9 is not
  // written.
  EXPECT_FALSE(UpdateNotificationIfStatus(*store_, ctx_, stale, "firing"));
  stale.id = ObjectID::New();
  // An id the store does not hold is an error, not a false, which keeps it apart from a status
  // that has moved on.
  EXPECT_THROW(UpdateNotificationIfStatus(*store_, ctx_, stale, "firing"), Error);

  // Both passes see the value 3, which still holds, yet the stored value stays at the 1 it fired
  // with.
  for (int i = 0; i < 2; ++i) {
    clock_->Advance(std::chrono::minutes(1));
    Rows("c1", {{"otlp", 3}});
    evaluator_->Evaluate(ctx_);
  }
  EXPECT_EQ(fired_.size(), 1u);
  EXPECT_DOUBLE_EQ(store_->AlertNotifications().Get(ctx_, n.id.Hex()).currentValue, 1);

  clock_->Advance(std::chrono::minutes(1));
  Rows("c1", {{"otlp", 0}});
  evaluator_->Evaluate(ctx_);
  ASSERT_EQ(resolved_.size(), 1u);
  auto stored = store_->AlertNotifications().Get(ctx_, n.id.Hex());
  EXPECT_EQ(stored.status, "resolved");
  // Survives because the evaluator resolves a copy of the notification as it read it,
  // acknowledgement fields included.
  EXPECT_EQ(stored.acknowledgedBy, "ops@example.com");
}

// The value a rule compares and how, one row per case; each case on a fresh rule set.
TEST_F(EvaluatorTest, MetricsAndOperators) {
  // `value` is checked just for cases that fire; elsewhere it is a filler 0. The first two rows
  // show the boundary: 0.5 + 0.25 = 0.75 satisfies >= 0.75 but not gt 0.75. "nonsense" compares 0
  // < 1 and so fires, while "above" is no known operator and does not, even at 5 errors.
  struct Case {
    const char* metric;
    const char* op;
    double threshold;
    std::vector<std::pair<std::string, double>> errors;
    int64_t queue;
    bool fires;
    double value;
  } cases[] = {
      {"errorsPerSec", ">=", 0.75, {{"a", 0.5}, {"b", 0.25}}, 0, true, 0.75},
      {"error_rate", "gt", 0.75, {{"a", 0.5}, {"b", 0.25}}, 0, false, 0},
      {"throughput", "==", 20, {{"a", 0}, {"b", 0}}, 0, true, 20},
      {"recordsPerSec", "lte", 19, {{"a", 0}, {"b", 0}}, 0, false, 0},
      {"queue_depth", ">=", 10, {{"a", 0}}, 12, true, 12},
      {"nonsense", "lt", 1, {{"a", 5}}, 0, true, 0},
      {"errorsPerSec", "above", 0, {{"a", 5}}, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.metric) + " " + c.op);
    // A new id per case: routes_ then names this pipeline alone, so the pass does not load the
    // rules of earlier cases.
    const std::string pipeline = ObjectID::New().Hex();
    routes_ = {{pipeline, {"c2"}}};
    // Only this case's rule is enabled.
    Rules(pipeline, {{.name = "r",
                      .metric = c.metric,
                      .operator_ = c.op,
                      .threshold = c.threshold,
                      .severity = "info",
                      .enabled = true}});
    clock_->Advance(std::chrono::minutes(10));  // earlier cases' rows leave the window
    Rows("c2", c.errors, Duration::zero(), 0);
    // The queue sits on a component of its own next to "a" with 0, so the expected 12 shows that
    // the largest size is taken.
    if (c.queue) Rows("c2", {{"q", 0}}, Duration::zero(), c.queue);
    // Cleared so that the count below covers this case alone.
    fired_.clear();
    evaluator_->Evaluate(ctx_);
    ASSERT_EQ(fired_.size(), c.fires ? 1u : 0u);
    if (c.fires) EXPECT_DOUBLE_EQ(fired_[0].currentValue, c.value);
  }
}

// The loop: the first pass one interval after the start, then one per interval, until stopped.
TEST(EvaluatorLoop, PassesRunEveryIntervalUntilStopped) {
  auto dir = std::filesystem::temp_directory_path() / ("evaluator-loop-" + RandomHex(6));
  std::filesystem::create_directories(dir);
  {
    // The inner block destroys the evaluator and the store before the directory is removed.
    auto store = store::bolt::NewBoltStore((dir / "data.db").string());
    models::Collector c;
    c.collectorId = "c1";
    store->Collectors().Create(Context::Background(), c);
    std::vector<models::AlertRule> rules = {ErrorsAbove(0)};
    const std::string pipeline = ObjectID::New().Hex();
    store->AlertRules().ReplaceForPipeline(Context::Background(), pipeline, rules);
    std::vector<models::ComponentThroughput> rows(1);
    rows[0].collectorId = "c1";
    rows[0].componentKey = "otlp";
    rows[0].errorsPerSec = 1;
    // No clock is set in the options, so the evaluator uses the system clock and the row needs a
    // real current time to fall in its window.
    rows[0].timestamp = Time::Now();
    store->ComponentThroughput().InsertBatch(Context::Background(), rows);

    // Declared before the evaluator, so it outlives the thread that sets it. A second set_value
    // would throw, but later passes find the firing notification and refresh it without calling
    // on_fire.
    std::promise<void> fired;
    Evaluator e(*store, {.interval = std::chrono::milliseconds(50),
                         .pipeline_collectors =
                             [&](const Context&) {
                               std::map<std::string, std::set<std::string>> out;
                               out[pipeline] = {"c1"};
                               return out;
                             },
                         .on_fire = [&](const models::AlertNotification&) { fired.set_value(); }});
    e.Start(Context::Background());
    // The first pass is due after 50 ms; the long limit just leaves room for a slow machine.
    ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    e.Stop();
    // The second call finds the thread already joined and must return without effect. Both come
    // before Close, so no pass is still using the store when it closes.
    e.Stop();
    store->Close(Context::Background());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace dovretan::alerting

namespace dovretan::alerting {
namespace {

// Routes of collectors and of groups, enabled or not, read from a working tree.
TEST(PipelineCollectorsFromRoutes, CollectorAndGroupRoutes) {
  auto dir = std::filesystem::temp_directory_path() / ("pipeline-routes-" + RandomHex(6));
  std::filesystem::create_directories(dir);
  {
    gitops::YAMLService yaml(dir.string());
    gitops::Value::Map group;
    group["name"] = gitops::Value("edge");
    group["collectorIds"] =
        gitops::Value(gitops::Value::List{gitops::Value("c2"), gitops::Value("c3")});
    // Returns the id of the new group, which the group route below refers to.
    const std::string g = yaml.CreateGroup(group);
    const ObjectID p = ObjectID::New(), q = ObjectID::New(), off = ObjectID::New();
    gitops::RouteStore routes(yaml);
    struct R {
      std::string kind, id;
      ObjectID pipeline;
      bool enabled;
    } rows[] = {{"collector", "c1", p, true},
                {"group", g, p, true},
                {"collector", "c4", q, true},
                {"collector", "c5", off, false}};
    for (const R& r : rows) {
      models::Route route;
      route.name = "r";
      route.scope = {r.kind, r.id};
      route.pipelineId = r.pipeline;
      route.enabled = r.enabled;
      routes.Create(route);
    }
    // The factory returns a callable like the one the evaluator's options take; here it is called
    // once, directly.
    auto got = PipelineCollectorsFromRoutes(yaml)(Context::Background());
    // The first pipeline joins c1 from its own route with c2 and c3 from the group. The pipeline
    // whose one route is disabled has no entry at all, not an empty set.
    EXPECT_EQ(got, (std::map<std::string, std::set<std::string>>{{p.Hex(), {"c1", "c2", "c3"}},
                                                                 {q.Hex(), {"c4"}}}));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace dovretan::alerting
