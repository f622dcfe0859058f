/*
 * Exercises OTLP metrics ingestion at two levels: requests built in memory go straight to
 * OTLPMetricMapper, and serialized bodies go through OTLPHandler as HTTP requests. RequestBuilder
 * turns short Point lists into export messages; the mapper tests send them and check the returned
 * report, or read the outcome back from a temporary store as throughput rows or as the collector
 * record. A cumulative counter needs two reports before it has a rate, so the tests of such rates
 * send more than once with later point times. Sends within one test share the store, the clock and
 * the mapper's counter memory, while each test starts from a fresh fixture.
 */
#include "server/internal/api/handlers/otlp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "server/internal/api/handlers/test_store.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/connect/gzip.h"
#include "server/internal/proto/otlp/metrics_service.pb.h"

namespace dovretan::api::handlers {
namespace {

namespace pb = opentelemetry::proto;
using pb::collector::metrics::v1::ExportMetricsServiceRequest;
using pb::collector::metrics::v1::ExportMetricsServiceResponse;
using Json = nlohmann::json;

// OTLP point times are unsigned nanoseconds since the Unix epoch, so the tests write offsets as
// whole seconds times this constant.
constexpr uint64_t kSecond = 1000000000ull;
const uint64_t kT0 = 1700000000ull * kSecond;

struct Attr {
  std::string key;
  std::string value;
};

// One number point: value (a double, or an integer when is_int), time, start time, attributes.
struct Point {
  // The order of the fields matters: the tests fill a Point by position, as in {150, time,
  // attributes, start}, so a new field belongs at the end.
  double value;
  uint64_t at;
  std::vector<Attr> attrs;
  // Zero equals the protobuf default and therefore means that the point gives no start time.
  uint64_t start = 0;
  bool is_int = false;
};

// A cumulative sum is a running total since its start time, a delta sum is the amount of one
// interval, so the same value leads to different rates.
enum class Kind { kGauge, kCumulative, kDelta, kHistogram };

// Builds export requests metric by metric, one resource-metrics entry per Resource() call.
class RequestBuilder {
 public:
  RequestBuilder& Resource() {
    scope_ = req_.add_resource_metrics()->add_scope_metrics();
    return *this;
  }
  RequestBuilder& Add(const std::string& name, Kind kind, const std::vector<Point>& points) {
    // The first Add() opens a resource by itself, so a test with a single resource needs no
    // Resource() call.
    if (scope_ == nullptr) Resource();
    auto* m = scope_->add_metrics();
    m->set_name(name);
    for (const Point& p : points) {
      // A histogram point gets just a time and a count; the value and attributes of the Point are
      // dropped, because the test that uses this kind expects rejection for the shape alone.
      if (kind == Kind::kHistogram) {
        auto* h = m->mutable_histogram()->add_data_points();
        h->set_time_unix_nano(p.at);
        h->set_count(3);
        continue;
      }
      pb::metrics::v1::NumberDataPoint* dp;
      if (kind == Kind::kGauge) {
        dp = m->mutable_gauge()->add_data_points();
      } else {
        auto* sum = m->mutable_sum();
        // Temporality and the monotonic flag belong to the sum and not to its points, so each pass
        // writes the same values again.
        sum->set_aggregation_temporality(kind == Kind::kDelta
                                             ? pb::metrics::v1::AGGREGATION_TEMPORALITY_DELTA
                                             : pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
        sum->set_is_monotonic(true);
        dp = sum->add_data_points();
      }
      // The point keeps its number in a oneof, so just one of the two setters may run; the cast
      // cuts off a fraction.
      if (p.is_int) {
        dp->set_as_int(static_cast<int64_t>(p.value));
      } else {
        dp->set_as_double(p.value);
      }
      dp->set_time_unix_nano(p.at);
      dp->set_start_time_unix_nano(p.start);
      for (const Attr& a : p.attrs) {
        auto* kv = dp->add_attributes();
        kv->set_key(a.key);
        kv->mutable_value()->set_string_value(a.value);
      }
    }
    return *this;
  }
  const ExportMetricsServiceRequest& Get() const { return req_; }

 private:
  ExportMetricsServiceRequest req_;
  // Points into req_. Adding more metrics or resources leaves it valid, since protobuf keeps the
  // elements of a repeated message field at fixed addresses.
  pb::metrics::v1::ScopeMetrics* scope_ = nullptr;
};

class OTLPMapperTest : public ::testing::Test {
 protected:
  // The collector "gone" is created and then deregistered, so the store has known it; an id that
  // was never created, such as "ghost", is a separate case.
  void SetUp() override {
    for (const char* id : {"c1", "gone"}) {
      models::Collector c;
      c.collectorId = id;
      store_->Collectors().Create(ctx_, c);
    }
    store_->Collectors().Deregister(ctx_, "gone");
  }
  MappingReport Send(const RequestBuilder& b, const std::string& collector = "c1") {
    return mapper_.Dispatch(ctx_, collector, b.Get());
  }
  // The stored rows of c1, oldest first.
  std::vector<models::ComponentThroughput> Rows() {
    store::ThroughputQuery q;
    q.collectorId = "c1";
    return store_->ComponentThroughput().FindByCollector(ctx_, q);
  }

  Context ctx_ = Context::Background();
  testing::TempStore store_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared last because it is built from the store and the clock above, and members are
  // constructed in order of declaration. The bound of 8 keys is low enough for a test to overflow
  // it with 20 series.
  OTLPMetricMapper mapper_{*store_, clock_, CounterMemoryLimits{.max_keys_per_collector = 8}};
};

// The counter goes from 100 to 150 while the point time moves on 10 s, so the rate is (150 - 100)
// / 10 = 5. Both reports carry the same start time; a new one would count as a restart and give no
// rate.
TEST_F(OTLPMapperTest, ExporterCounterBecomesARateOnTheSecondReport) {
  const std::vector<Attr> otlp = {{"exporter", "otlp"}};
  auto first = Send(RequestBuilder().Add("otelcol_exporter_sent_spans", Kind::kCumulative,
                                         {{100, kT0, otlp, kT0 - 60 * kSecond}}));
  EXPECT_EQ(first.rejected, 0);
  EXPECT_TRUE(Rows().empty()) << "a first report gives no rate";
  clock_->Advance(std::chrono::seconds(10));
  Send(RequestBuilder().Add("otelcol_exporter_sent_spans", Kind::kCumulative,
                            {{150, kT0 + 10 * kSecond, otlp, kT0 - 60 * kSecond}}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].componentKey, "otlp");
  EXPECT_EQ(rows[0].componentType, "exporter");
  EXPECT_DOUBLE_EQ(rows[0].recordsPerSec, 5);
  EXPECT_EQ(rows[0].source, "otlp-push");
  // Rows are stamped from the injected clock, which is why the test can compare the time exactly.
  EXPECT_EQ(rows[0].timestamp, clock_->Now());
}

// Every series keeps its own memory: spans and log records of one exporter, or two transports of
// one receiver, are rated apart and their rates add up in the component's row.
TEST_F(OTLPMapperTest, SeriesAreRatedApartAndAddUpPerComponent) {
  auto report = [&](double spans, double logs, double http, double grpc, uint64_t at) {
    const std::vector<Attr> exp = {{"exporter", "otlphttp/self"}};
    return RequestBuilder()
        .Add("otelcol_exporter_sent_spans", Kind::kCumulative, {{spans, at, exp}})
        .Add("otelcol_exporter_sent_log_records", Kind::kCumulative, {{logs, at, exp}})
        .Add("otelcol_receiver_accepted_metric_points", Kind::kCumulative,
             {{http, at, {{"receiver", "otlp"}, {"transport", "http"}}},
              {grpc, at, {{"receiver", "otlp"}, {"transport", "grpc"}}}});
  };
  // The fake clock stands still between these two sends, so the 10 s in the rates come from the
  // point times alone.
  Send(report(1000, 10, 500, 7, kT0));
  EXPECT_EQ(Send(report(1100, 30, 600, 27, kT0 + 10 * kSecond)).rejected, 0);
  std::map<std::string, models::ComponentThroughput> by_key;
  for (auto& r : Rows()) by_key[r.componentKey] = r;
  ASSERT_EQ(by_key.size(), 2u);
  // Spans rise by 100 and log records by 20 over 10 s, which gives 10 and 2; the http and grpc
  // series of the receiver rise by the same amounts.
  EXPECT_DOUBLE_EQ(by_key["otlphttp/self"].recordsPerSec, 10 + 2);
  EXPECT_DOUBLE_EQ(by_key["otlp"].recordsPerSec, 10 + 2);
  EXPECT_EQ(by_key["otlp"].componentType, "receiver");
}

// A receiver and an exporter of one name (the common "otlp" in, "otlp" out) keep their own rows,
// kinds and rates, each under its kind-qualified key; both survive in the store and both show in
// the latest throughput. A name of one kind keeps its bare key.
TEST_F(OTLPMapperTest, KindsSharingAComponentNameKeepTheirOwnRows) {
  auto report = [&](double in, double out, double self, uint64_t at) {
    return RequestBuilder()
        .Add("otelcol_receiver_accepted_spans", Kind::kCumulative,
             {{in, at, {{"receiver", "otlp"}}}})
        .Add("otelcol_exporter_sent_spans", Kind::kCumulative,
             {{out, at, {{"exporter", "otlp"}}}, {self, at, {{"exporter", "otlphttp/self"}}}})
        .Add("otelcol_exporter_queue_size", Kind::kGauge, {{3, at, {{"exporter", "otlp"}}}});
  };
  // Counters give no rate yet, but a gauge needs no earlier report. A row written for it here must
  // already use the qualified key, or the store would end up with a fourth key, "otlp", and fail
  // the size check.
  Send(report(100, 1000, 0, kT0));
  clock_->Advance(std::chrono::seconds(10));
  Send(report(150, 1010, 40, kT0 + 10 * kSecond));
  struct Want {
    const char* key;
    const char* type;
    double records;
    int64_t queue;
  };
  // Over 10 s the rates are (150 - 100) / 10 = 5, (1010 - 1000) / 10 = 1 and (40 - 0) / 10 = 4.
  // Just the exporter named otlp sends a queue gauge, so the other two expect 0.
  const Want want[] = {{"receiver/otlp", "receiver", 5, 0},
                       {"exporter/otlp", "exporter", 1, 3},
                       {"otlphttp/self", "exporter", 4, 0}};
  std::map<std::string, models::ComponentThroughput> stored;
  // Rows() runs from oldest to newest, so the newest row of a key is the one that stays in the
  // map.
  for (auto& r : Rows()) stored[r.componentKey] = r;
  std::map<std::string, store::ThroughputSummary> latest;
  for (auto& s : store_->ComponentThroughput().LatestByCollector(ctx_, "c1")) {
    latest[s.componentKey] = s;
  }
  ASSERT_EQ(stored.size(), std::size(want));
  ASSERT_EQ(latest.size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.key);
    // Must come before the lookups with [], which would insert an empty entry for a missing key
    // and hide the real cause.
    ASSERT_TRUE(stored.count(w.key));
    EXPECT_EQ(stored[w.key].componentType, w.type);
    EXPECT_DOUBLE_EQ(latest[w.key].recordsPerSec, w.records);
    EXPECT_EQ(latest[w.key].componentType, w.type);
    EXPECT_EQ(latest[w.key].queueSize, w.queue);
  }
}

// A counter reset (value down, or a new start time) and a delta sum never give a negative or
// huge rate; after a reset the next report rates against the new value.
TEST_F(OTLPMapperTest, ResetsAndDeltaSumsGiveSoundRates) {
  const std::vector<Attr> a = {{"processor", "batch"}};
  const uint64_t start = kT0 - 100 * kSecond;
  // The steps run against one mapper, so each is judged by the memory its predecessors left. The
  // resent 80 spans no time and gives no row; the 100 ten seconds later gives (100 - 80) / 10 = 2.
  // The delta of 50 covers the interval from 40 s to 50 s, hence 50 / 10 = 5, and the 30 without a
  // start time is spread over the 10 s since that point, hence 3.
  struct Step {
    Kind kind;
    double value;
    uint64_t at, start;
    std::optional<double> want;  // incomingPerSec of the row written, none for no row
  } steps[] = {
      {Kind::kCumulative, 1000, kT0, start, std::nullopt},
      {Kind::kCumulative, 10, kT0 + 10 * kSecond, start, std::nullopt},  // went down
      {Kind::kCumulative, 60, kT0 + 20 * kSecond, start, 5},             // rates from 10
      {Kind::kCumulative, 80, kT0 + 30 * kSecond, kT0 + 25 * kSecond, std::nullopt},  // restart
      {Kind::kCumulative, 80, kT0 + 30 * kSecond, kT0 + 25 * kSecond, std::nullopt},  // resent
      {Kind::kCumulative, 100, kT0 + 40 * kSecond, kT0 + 25 * kSecond, 2},
      // A delta sum: its value over its own interval, from the first report on.
      {Kind::kDelta, 50, kT0 + 50 * kSecond, kT0 + 40 * kSecond, 5},
      {Kind::kDelta, 30, kT0 + 60 * kSecond, 0, 3},  // no start time: since its last point
      {Kind::kDelta, -30, kT0 + 70 * kSecond, kT0 + 60 * kSecond, std::nullopt},
  };
  size_t rows = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    // Moving the clock in each step gives later rows later stamps, so the newest row is at the
    // back of Rows().
    clock_->Advance(std::chrono::seconds(10));
    Send(RequestBuilder().Add("otelcol_processor_incoming_items", s.kind,
                              {{s.value, s.at, a, s.start}}));
    auto stored = Rows();
    // A step without a rate must add no row at all; a row holding 0 would fail here too.
    if (!s.want) {
      EXPECT_EQ(stored.size(), rows) << "step " << i;
      continue;
    }
    // The macro evaluates its arguments once, so the expected count grows by exactly one for each
    // step that has a rate.
    ASSERT_EQ(stored.size(), ++rows) << "step " << i;
    EXPECT_DOUBLE_EQ(stored.back().incomingPerSec, *s.want) << "step " << i;
  }
}

TEST_F(OTLPMapperTest, RejectedPointsAndTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rejections count points while the number in brackets counts names, so three points named foo
  // give 3 and 1. Among the non-finite values, NaN and both infinities are refused, but the finite
  // point without attributes is accepted, hence 3 and not 4. An unresolved collector refuses the
  // whole request, and its message takes the place of the one about unknown names, as the "ghost"
  // row shows.
  struct Row {
    std::string name;
    RequestBuilder request;
    std::string collector;
    int64_t rejected;
    std::string message;
  } rows[] = {
      {"unknown names beside a known one",
       RequestBuilder()
           .Add("foo", Kind::kGauge, {{1, kT0, {}}, {2, kT0, {}}, {3, kT0, {}}})
           .Add("otelcol_exporter_queue_size", Kind::kGauge, {{1, kT0, {{"exporter", "x"}}}}),
       "c1", 3, "3 data points with unrecognized metric names (1 distinct)"},
      {"unlisted otelcol_ names count as unknown",
       RequestBuilder()
           .Add("otelcol_process_uptime", Kind::kGauge, {{1, kT0, {}}})
           .Add("otelcol_process_memory_rss", Kind::kGauge, {{1, kT0, {}}}),
       "c1", 2, "2 data points with unrecognized metric names (2 distinct)"},
      {"a histogram under a recognised name",
       RequestBuilder().Add("otelcol_exporter_sent_spans", Kind::kHistogram,
                            {{0, kT0, {}}, {0, kT0, {}}}),
       "c1", 2, "2 data points rejected"},
      {"non-finite values",
       RequestBuilder()
           .Add("otelcol_exporter_sent_spans", Kind::kCumulative,
                {{nan, kT0, {{"exporter", "a"}}}, {inf, kT0, {{"exporter", "b"}}}, {1, kT0, {}}})
           .Add("process.memory.usage", Kind::kGauge, {{-inf, kT0, {}}}),
       "c1", 3, "3 data points rejected"},
      {"a deregistered collector",
       RequestBuilder().Add("otelcol_exporter_sent_spans", Kind::kCumulative, {{1, kT0, {}}}),
       "gone", 1, "1 data points without resolvable dovretan.collector.id"},
      {"an unknown collector",
       RequestBuilder().Add("foo", Kind::kGauge, {{1, kT0, {}}, {2, kT0, {}}}), "ghost", 2,
       "2 data points without resolvable dovretan.collector.id"},
  };
  for (auto& r : rows) {
    MappingReport report = Send(r.request, r.collector);
    EXPECT_EQ(report.rejected, r.rejected) << r.name;
    EXPECT_EQ(report.ErrorMessage(), r.message) << r.name;
  }
}

// 7.9 loses its fraction and becomes 7. 1e300 is far outside int64, where a plain cast is
// undefined behaviour in C++, so the largest int64 is expected. Size and capacity of "a" arrive as
// separate metrics but meet in one row.
TEST_F(OTLPMapperTest, QueueGaugesAreTruncatedAndClamped) {
  Send(
      RequestBuilder()
          .Add("otelcol_exporter_queue_size", Kind::kGauge, {{7.9, kT0, {{"exporter", "a"}}}})
          .Add("otelcol_exporter_queue_capacity", Kind::kGauge, {{1e300, kT0, {{"exporter", "a"}}}})
          .Add("otelcol_exporter_queue_size", Kind::kGauge, {{3, kT0, {}}}));
  std::map<std::string, models::ComponentThroughput> by_key;
  for (auto& r : Rows()) by_key[r.componentKey] = r;
  ASSERT_EQ(by_key.size(), 2u);
  EXPECT_EQ(by_key["a"].queueSize, 7);
  EXPECT_EQ(by_key["a"].queueCapacity, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(by_key["unknown"].queueSize, 3) << "no exporter attribute";
}

// Host figures: the newest point of each series; CPU utilization is the non-idle share averaged
// over the CPUs; memory utilization is the "used" state.
TEST_F(OTLPMapperTest, HostFiguresReachTheCollectorRecord) {
  auto cpu = [](const char* n, const char* state, double v, uint64_t at) {
    return Point{v, at, {{"cpu", n}, {"state", state}}};
  };
  // The older points, 50 MiB and the 0.9 of cpu0, must be replaced by the newer ones and not added
  // to them. The newer memory point is an integer while the older is a double, so the two forms
  // have to be compared as one series.
  Send(RequestBuilder()
           .Add("process.memory.usage", Kind::kGauge,
                {{50.0 * 1048576, kT0 - kSecond, {}}, {100.0 * 1048576, kT0, {}, 0, true}})
           .Add("process.uptime", Kind::kGauge, {{42, kT0, {}}})
           .Add("process.cpu.utilization", Kind::kGauge,
                {{0.05, kT0, {{"state", "user"}}}, {0.01, kT0, {{"state", "system"}}}})
           .Add("system.cpu.utilization", Kind::kGauge,
                {cpu("cpu0", "user", 0.9, kT0 - kSecond), cpu("cpu0", "user", 0.2, kT0),
                 cpu("cpu0", "system", 0.1, kT0), cpu("cpu0", "idle", 0.7, kT0),
                 cpu("cpu1", "user", 0.4, kT0), cpu("cpu1", "idle", 0.6, kT0)})
           .Add("system.memory.utilization", Kind::kGauge,
                {{0.25, kT0, {{"state", "used"}}},
                 {0.70, kT0, {{"state", "free"}}},
                 {0.05, kT0, {{"state", "cached"}}}}));
  models::Collector c = store_->Collectors().Get(ctx_, "c1");
  // 104857600 bytes divided by 1048576 give 100.
  EXPECT_DOUBLE_EQ(c.metrics.memoryMb, 100);
  EXPECT_DOUBLE_EQ(c.metrics.uptimeSeconds, 42);
  // The states of the process add up: 0.05 + 0.01 = 0.06, or 6 percent. Such fractions are not
  // exact in binary, hence the tolerance.
  EXPECT_NEAR(c.metrics.cpuPercent, 6, 1e-9);
  // cpu0 is busy for 0.2 + 0.1 = 0.3 and cpu1 for 0.4, so the mean is 0.35, or 35 percent.
  EXPECT_NEAR(c.metrics.hostCpuPercent, (0.3 + 0.4) / 2 * 100, 1e-9);
  EXPECT_DOUBLE_EQ(c.metrics.hostMemoryPercent, 25);
  EXPECT_EQ(c.updatedAt, clock_->Now());
}

// A flood of distinct attribute values stops at the per-collector bound; series idle for an
// hour make room again.
TEST_F(OTLPMapperTest, CounterMemoryIsBoundedPerCollector) {
  RequestBuilder flood;
  std::vector<Point> points;
  // Each peer value makes a series of its own, so these 20 points ask for 20 keys.
  for (int i = 0; i < 20; ++i) {
    points.push_back({1, kT0, {{"receiver", "otlp"}, {"peer", "10.0.0." + std::to_string(i)}}});
  }
  flood.Add("otelcol_receiver_accepted_spans", Kind::kCumulative, points);
  // Eight series find room and the remaining 20 - 8 = 12 points are refused.
  EXPECT_EQ(Send(flood).rejected, 12);
  EXPECT_EQ(mapper_.CounterKeysForTest("c1"), 8u);
  // Idle time is measured on the clock: it moves on 61 minutes, while the next point is just one
  // second later than the old ones.
  clock_->Advance(std::chrono::minutes(61));
  RequestBuilder later;
  later.Add("otelcol_receiver_accepted_spans", Kind::kCumulative,
            {{1, kT0 + kSecond, {{"receiver", "otlp"}, {"peer", "new"}}}});
  EXPECT_EQ(Send(later).rejected, 0);
  // The idle series are all dropped at once, so the new key stands alone and does not merely
  // replace one of the eight.
  EXPECT_EQ(mapper_.CounterKeysForTest("c1"), 1u);
}

// AnyValue holds a oneof, so each setter discards the kind set before it and one object can serve
// for the whole test. A value with no kind set renders as empty text.
TEST(OTLPAttrValueString, RendersEveryKind) {
  pb::common::v1::AnyValue v;
  EXPECT_EQ(AttrValueString(v), "");
  v.set_double_value(0.1);
  EXPECT_EQ(AttrValueString(v), "0.1");
  // A large whole number is written out in digits, without an exponent.
  v.set_double_value(1e21);
  EXPECT_EQ(AttrValueString(v), "1000000000000000000000");
  v.set_int_value(-3);
  EXPECT_EQ(AttrValueString(v), "-3");
  v.set_bool_value(true);
  EXPECT_EQ(AttrValueString(v), "true");
  auto* arr = v.mutable_array_value();
  arr->add_values()->set_string_value("a");
  arr->add_values()->set_int_value(2);
  // An array becomes compact JSON whose elements keep their types: the text is quoted, the integer
  // is not.
  EXPECT_EQ(AttrValueString(v), R"(["a",2])");
}

// ---- the HTTP operation ----

class OTLPHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::Collector c;
    c.collectorId = "c1";
    store_->Collectors().Create(ctx_, c);
  }
  // Calls the handler directly and puts the collector id into the context itself, since the bodies
  // used here name no collector. An empty content_type or encoding leaves the header out
  // altogether instead of sending it empty.
  Response Post(const std::string& body, const std::string& content_type,
                const std::string& encoding = "") {
    Request req;
    req.msg.method(http::verb::post);
    req.msg.target("/v1/metrics");
    if (!content_type.empty()) req.msg.set(http::field::content_type, content_type);
    if (!encoding.empty()) req.msg.set(http::field::content_encoding, encoding);
    req.msg.body() = body;
    req.ctx = middleware::WithOTLPCollectorID(Context::Background(), "c1");
    Response res;
    handler_.IngestMetrics(req, res);
    return res;
  }

  Context ctx_ = Context::Background();
  testing::TempStore store_;
  OTLPHandler handler_{*store_};
};

TEST_F(OTLPHandlerTest, MediaTypesEncodingsAndAnswers) {
  // The single point has an unknown name, so a well-formed request is answered with 200 and still
  // reports one rejected point.
  RequestBuilder b;
  b.Add("foo", Kind::kGauge, {{1, kT0, {}}});
  const std::string proto = b.Get().SerializeAsString();
  // Protobuf's JSON form writes 64-bit integers as strings, hence the quoted time. The unknown
  // field someNewField must not make the request fail.
  const std::string json =
      R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"foo","gauge":{"dataPoints":)"
      R"([{"asDouble":1,"timeUnixNano":"1700000000000000000"}]}}]}]}],"someNewField":1})";
  // The second piece needs the delimiter x because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  const std::string partial_json =
      R"({"partialSuccess":{"rejectedDataPoints":"1","errorMessage":"1 data points with )"
      R"x(unrecognized metric names (1 distinct)"}})x";
  // 17 MiB of zeros inflate past the limit; the compressed stream is small.
  const std::string bomb = connect::GzipCompress(std::string(17 << 20, '\0'));
  // The type is echoed as it was sent, with its case and parameters, and a request without one is
  // read as JSON. A body of zero bytes is a valid protobuf message with nothing set, hence 200.
  // For an error row, an empty answer means that the text is not compared.
  struct Row {
    std::string name, body, content_type, encoding;
    unsigned status;
    std::string answer_type;  // Content-Type of the answer
    std::string answer;       // the body, or for errors the envelope's error text
  } rows[] = {
      {"protobuf", proto, "application/x-protobuf", "", 200, "application/x-protobuf", ""},
      {"protobuf, other name", proto, "application/protobuf", "", 200, "application/protobuf", ""},
      {"json", json, "application/json", "", 200, "application/json", partial_json},
      {"json with parameters", json, "Application/JSON; charset=utf-8", "", 200,
       "Application/JSON; charset=utf-8", partial_json},
      {"no content type", json, "", "", 200, "application/json", partial_json},
      {"gzip", connect::GzipCompress(json), "application/json", "gzip", 200, "application/json",
       partial_json},
      {"empty protobuf", "", "application/x-protobuf", "", 200, "application/x-protobuf", ""},
      {"text", json, "text/plain", "", 415, "", "unsupported Content-Type: text/plain"},
      {"brotli", json, "application/json", "br", 415, "", "unsupported Content-Encoding: br"},
      {"gzip bomb", bomb, "application/x-protobuf", "gzip", 413, "",
       "read body: inflated body exceeds 16777216 bytes"},
      {"not gzip", json, "application/json", "gzip", 400, "", ""},
      {"bad protobuf", "\xff\xff\xff", "application/x-protobuf", "", 400, "",
       "decode protobuf: not a valid ExportMetricsServiceRequest message"},
      {"bad json", "{\"resourceMetrics\":5}", "application/json", "", 400, "", ""},
  };
  for (const Row& r : rows) {
    Response res = Post(r.body, r.content_type, r.encoding);
    EXPECT_EQ(res.result_int(), r.status) << r.name << ": " << res.body();
    if (r.status != 200) {
      // Errors arrive as a JSON envelope whatever the type of the request, so this parse also
      // checks their form.
      Json envelope = Json::parse(res.body());
      EXPECT_EQ(envelope["success"], false) << r.name;
      if (!r.answer.empty()) {
        EXPECT_EQ(envelope["error"], r.answer) << r.name;
      }
      continue;
    }
    EXPECT_EQ(res[http::field::content_type], r.answer_type) << r.name;
    if (r.answer_type == "application/json") {
      EXPECT_EQ(res.body(), r.answer.empty() ? "{}" : r.answer) << r.name;
    }
  }
  // The protobuf answer carries the partial success.
  Response res = Post(proto, "application/x-protobuf");
  ExportMetricsServiceResponse answer;
  ASSERT_TRUE(answer.ParseFromString(res.body()));
  EXPECT_EQ(answer.partial_success().rejected_data_points(), 1);
  EXPECT_EQ(answer.partial_success().error_message(),
            "1 data points with unrecognized metric names (1 distinct)");
  // Decoding errors name the codec.
  EXPECT_TRUE(Json::parse(Post("{\"resourceMetrics\":5}", "application/json").body())["error"]
                  .get<std::string>()
                  .starts_with("decode json: "));
}

}  // namespace
}  // namespace dovretan::api::handlers
