// The OTLP metrics intake through the real server binary: independent exporters (npm
// @opentelemetry/sdk-metrics with its protobuf and JSON OTLP/HTTP exporters, cumulative and
// delta, gzip on and off), bodies with the collector's own metric names and attributes, the
// generated self-telemetry settings applied to the npm exporter, and the protocol's refusals.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/write.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "server/internal/configgen/self_telemetry.h"
#include "server/internal/configgen/yaml_read.h"
#include "server/internal/connect/gzip.h"
#include "server/internal/proto/otlp/metrics_service.pb.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
namespace pb = opentelemetry::proto;
using Json = nlohmann::json;

constexpr uint64_t kSecond = 1000000000ull;

std::string SourceDir() {
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  return src ? src : DOVRETAN_SOURCE_DIR;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Protobuf export requests built point by point with string attributes.
class Body {
 public:
  explicit Body(std::vector<std::pair<std::string, std::string>> resource = {}) {
    auto* rm = req_.add_resource_metrics();
    for (const auto& [k, v] : resource) Attr(rm->mutable_resource()->add_attributes(), k, v);
    scope_ = rm->add_scope_metrics();
  }
  // A cumulative sum (or a gauge) with one point per entry of points.
  Body& Metric(const std::string& name, bool gauge,
               const std::vector<std::pair<double, std::map<std::string, std::string>>>& points,
               uint64_t at, uint64_t start = 0) {
    auto* m = scope_->add_metrics();
    m->set_name(name);
    for (const auto& [value, attrs] : points) {
      pb::metrics::v1::NumberDataPoint* p;
      if (gauge) {
        p = m->mutable_gauge()->add_data_points();
      } else {
        m->mutable_sum()->set_aggregation_temporality(
            pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
        m->mutable_sum()->set_is_monotonic(true);
        p = m->mutable_sum()->add_data_points();
        p->set_start_time_unix_nano(start);
      }
      p->set_as_double(value);
      p->set_time_unix_nano(at);
      for (const auto& [k, v] : attrs) Attr(p->add_attributes(), k, v);
    }
    return *this;
  }
  std::string Bytes() const { return req_.SerializeAsString(); }

 private:
  static void Attr(pb::common::v1::KeyValue* kv, const std::string& k, const std::string& v) {
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
  pb::collector::metrics::v1::ExportMetricsServiceRequest req_;
  pb::metrics::v1::ScopeMetrics* scope_;
};

// gzip of `size` zero bytes, made in pieces so the test never holds the inflated bytes.
std::string GzipZeros(size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t done = 0; done < size; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    const int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

class OTLPE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTestCerts(dir_.path());
    WriteFile(dir_.path() / "config.yaml", ServerConfig(dir_.path(), {.port = port_}));
    fs::create_directories(dir_.path() / "data");
    WithStore(dir_.path(), [&](store::DataStore& st, const Context& ctx) {
      for (const char* id : {"c-proto", "c-json", "c-delta", "c-delta-json", "c-raw", "c-self",
                             "c-flood", "c-gone"}) {
        models::Collector c;
        c.collectorId = id;
        c.managementMode = "opamp";
        st.Collectors().Create(ctx, c);
        tokens_[id] = st.OTLPTokens().Mint(ctx, id, Duration::zero());
      }
      st.Collectors().Deregister(ctx, "c-gone");
      tokens_["ghost"] = st.OTLPTokens().Mint(ctx, "ghost", Duration::zero());
      reader_ = ServiceAccountToken(st, ctx, "reader", {"collectors:read"}, {"collectors:read"});
    });
    server_ = std::make_unique<ServerProcess>(dir_.path());
    ASSERT_TRUE(server_->WaitForOutput("Dovretan Server started")) << server_->Output();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/metrics"; }

  bool PeerInstalled() {
    return fs::exists(fs::path(SourceDir()) / "tests/peers/otlp/node_modules/@opentelemetry");
  }

  // Runs the npm exporter; returns its JSON answer.
  Json Peer(const std::vector<std::string>& args, const Json& steps) {
    std::string cmd = "node " + (fs::path(SourceDir()) / "tests/peers/otlp/exporter.mjs").string();
    for (const std::string& a : args) cmd += " " + ShellQuote(a);
    cmd += " --steps " + ShellQuote(steps.dump()) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    Json j = Json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << out;
    return j;
  }

  HttpResponse Post(const std::string& body, std::map<std::string, std::string> headers,
                    const std::string& collector = "c-raw") {
    if (!headers.count("Authorization")) headers["Authorization"] = "Bearer " + tokens_[collector];
    return Fetch(port_, http::verb::post, "/v1/metrics", headers, body);
  }

  // The collector's latest throughput per component, by component key.
  std::map<std::string, Json> Throughput(const std::string& id) {
    HttpResponse r = Fetch(port_, http::verb::get, "/api/v1/collectors/" + id + "/throughput",
                           {{"Authorization", "Bearer " + reader_}});
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    std::map<std::string, Json> out;
    const Json answer = Json::parse(r.body());
    for (const Json& row : answer["data"]) out[row["componentKey"]] = row;
    return out;
  }

  Json Collector(const std::string& id) {
    HttpResponse r = Fetch(port_, http::verb::get, "/api/v1/collectors/" + id,
                           {{"Authorization", "Bearer " + reader_}});
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    return Json::parse(r.body())["data"];
  }

  void Stop() {
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(), 0) << server_->Output();
  }

  TempDir dir_;
  int port_ = FreePort();
  std::map<std::string, std::string> tokens_;
  std::string reader_;
  std::unique_ptr<ServerProcess> server_;
};

// An exporter counter at 100, then at 150 ten seconds later: about 5 records per second for
// that exporter, with both npm exporters, both temporalities, gzip on and off.
TEST_F(OTLPE2E, NpmExportersGiveComponentThroughput) {
  if (!PeerInstalled()) GTEST_SKIP() << "run npm ci in tests/peers/otlp";
  const Json attrs = {{"exporter", "otlp"}};
  const Json steps = Json::array(
      {{{"advanceMs", 0},
        {"counters", {{{"name", "otelcol_exporter_sent_spans"}, {"add", 100}, {"attrs", attrs}}}}},
       {{"advanceMs", 10000},
        {"counters", {{{"name", "otelcol_exporter_sent_spans"}, {"add", 50}, {"attrs", attrs}}}}}});
  const struct {
    std::string collector, protocol, temporality, compression;
  } runs[] = {
      {"c-proto", "proto", "cumulative", "none"},
      {"c-json", "json", "cumulative", "gzip"},
      {"c-delta", "proto", "delta", "gzip"},
      {"c-delta-json", "json", "delta", "none"},
  };
  for (const auto& run : runs) {
    Json out = Peer({"--url", URL(), "--token", tokens_[run.collector], "--protocol", run.protocol,
                     "--temporality", run.temporality, "--compression", run.compression},
                    steps);
    ASSERT_EQ(out["steps"].size(), 2u) << out.dump();
    for (const Json& s : out["steps"]) {
      EXPECT_EQ(s["code"], 0) << run.collector << " " << out.dump();
      EXPECT_TRUE(s["partialSuccess"].is_null()) << run.collector << " " << out.dump();
    }
    auto rows = Throughput(run.collector);
    ASSERT_EQ(rows.size(), 1u) << run.collector;
    const Json& row = rows["otlp"];
    EXPECT_EQ(row["componentType"], "exporter") << run.collector;
    EXPECT_NEAR(row["recordsPerSec"].get<double>(), 5, 0.05) << run.collector << row.dump();
  }
}

// The collector's own names and attributes: receivers, exporters and processors from
// otelcol_* counters ("_log_records" as well as "_logs"), host metrics per CPU and state, the
// process's memory; a non-finite point rejected; a flood of attribute values bounded.
TEST_F(OTLPE2E, CollectorTelemetryBecomesHostFiguresAndThroughput) {
  const uint64_t t0 = 1760000000ull * kSecond, start = t0 - 300 * kSecond;
  auto report = [&](uint64_t at, double n) {
    using Points = std::vector<std::pair<double, std::map<std::string, std::string>>>;
    auto cpu = [](const char* c, const char* state) {
      return std::map<std::string, std::string>{{"cpu", c}, {"state", state}};
    };
    return Body({{"service.name", "otelcol-contrib"}, {"service.instance.id", "elsewhere"}})
        .Metric("otelcol_receiver_accepted_log_records", false,
                Points{{10 * n, {{"receiver", "filelog"}, {"transport", ""}}}}, at, start)
        .Metric("otelcol_receiver_refused_logs", false, Points{{n, {{"receiver", "filelog"}}}}, at,
                start)
        .Metric("otelcol_exporter_sent_log_records", false,
                Points{{20 * n, {{"exporter", "otlphttp/backend"}}}}, at, start)
        .Metric("otelcol_exporter_sent_spans", false,
                Points{{30 * n, {{"exporter", "otlphttp/backend"}}}}, at, start)
        .Metric("otelcol_exporter_queue_size", true,
                Points{{3, {{"exporter", "otlphttp/backend"}}}}, at)
        .Metric("otelcol_processor_incoming_items", false,
                Points{{40 * n, {{"processor", "batch"}, {"otel.signal", "logs"}}},
                       {std::nan(""), {{"processor", "batch"}, {"otel.signal", "traces"}}}},
                at, start)
        .Metric("system.cpu.utilization", true,
                Points{{0.5, cpu("0", "user")},
                       {0.1, cpu("0", "system")},
                       {0.4, cpu("0", "idle")},
                       {0.2, cpu("1", "user")},
                       {0.8, cpu("1", "idle")}},
                at)
        .Metric("system.memory.utilization", true,
                Points{{0.4, {{"state", "used"}}}, {0.6, {{"state", "free"}}}}, at)
        .Metric("process.memory.usage", true, Points{{256.0 * 1048576, {}}}, at)
        .Bytes();
  };
  HttpResponse r = Post(report(t0, 100), {{"Content-Type", "application/x-protobuf"}});
  ASSERT_EQ(r.result_int(), 200u) << r.body();
  EXPECT_EQ(r[http::field::content_type], "application/x-protobuf");
  pb::collector::metrics::v1::ExportMetricsServiceResponse answer;
  ASSERT_TRUE(answer.ParseFromString(r.body()));
  EXPECT_EQ(answer.partial_success().rejected_data_points(), 1) << "the NaN point";
  r = Post(connect::GzipCompress(report(t0 + 10 * kSecond, 200)),
           {{"Content-Type", "application/x-protobuf"}, {"Content-Encoding", "gzip"}});
  ASSERT_EQ(r.result_int(), 200u) << r.body();

  auto rows = Throughput("c-raw");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["filelog"]["componentType"], "receiver");
  EXPECT_DOUBLE_EQ(rows["filelog"]["recordsPerSec"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(rows["filelog"]["errorsPerSec"].get<double>(), 10);
  EXPECT_DOUBLE_EQ(rows["otlphttp/backend"]["recordsPerSec"].get<double>(), 200 + 300);
  EXPECT_EQ(rows["otlphttp/backend"]["queueSize"], 3);
  EXPECT_DOUBLE_EQ(rows["batch"]["incomingPerSec"].get<double>(), 400);
  const Json c = Collector("c-raw");
  EXPECT_DOUBLE_EQ(c["metrics"]["memoryMb"].get<double>(), 256);
  EXPECT_NEAR(c["metrics"]["hostCpuPercent"].get<double>(), (0.6 + 0.2) / 2 * 100, 1e-9);
  EXPECT_NEAR(c["metrics"]["hostMemoryPercent"].get<double>(), 40, 1e-9);

  // 10,050 distinct attribute values: the memory of one collector stops at 10,000 series.
  std::vector<std::pair<double, std::map<std::string, std::string>>> flood;
  for (int i = 0; i < 10050; ++i) {
    flood.push_back({1, {{"receiver", "otlp"}, {"client", "c" + std::to_string(i)}}});
  }
  r = Post(Body().Metric("otelcol_receiver_accepted_spans", false, flood, t0).Bytes(),
           {{"Content-Type", "application/x-protobuf"}}, "c-flood");
  ASSERT_EQ(r.result_int(), 200u) << r.body();
  ASSERT_TRUE(answer.ParseFromString(r.body()));
  EXPECT_EQ(answer.partial_success().rejected_data_points(), 50);
  EXPECT_EQ(answer.partial_success().error_message(), "50 data points rejected");
}

// The self-telemetry the generator injects, its settings applied to the npm exporter: the
// host-metrics exporter (otlphttp, protobuf, gzip by default) and the service telemetry reader
// (http/protobuf), with the token from the environment variable the settings name.
TEST_F(OTLPE2E, GeneratedSelfTelemetryIsAccepted) {
  if (!PeerInstalled()) GTEST_SKIP() << "run npm ci in tests/peers/otlp";
  const configgen::Value cfg = configgen::ParseYAML(
      configgen::InjectSelfTelemetry("", {.ServerURL = "http://127.0.0.1:" + std::to_string(port_),
                                          .CollectorID = "c-self",
                                          .HostMetrics = true,
                                          .ServiceTelemetry = true}));
  auto expand = [&](std::string v) {
    const std::string ref = "${env:DOVRETAN_OTLP_TOKEN}";
    if (auto p = v.find(ref); p != std::string::npos) v.replace(p, ref.size(), tokens_["c-self"]);
    return v;
  };
  const configgen::Value& exporter = cfg["exporters"]["otlphttp/self"];
  Json exporter_headers = Json::object();
  for (const auto& [k, v] : exporter["headers"].items()) exporter_headers[k] = expand(v);
  const configgen::Value& reader =
      cfg["service"]["telemetry"]["metrics"]["readers"][0]["periodic"]["exporter"]["otlp"];
  ASSERT_EQ(reader["protocol"], "http/protobuf");
  Json reader_headers = Json::object();
  for (const auto& h : reader["headers"])
    reader_headers[h["name"].get<std::string>()] = expand(h["value"]);

  // What the generated host-metrics scrapers report.
  auto cpu = [](const char* c, const char* state, double v) {
    return Json{{"name", "system.cpu.utilization"},
                {"value", v},
                {"attrs", {{"cpu", c}, {"state", state}}}};
  };
  const Json host = Json::array(
      {{{"advanceMs", 0},
        {"gauges",
         {cpu("cpu0", "user", 0.3),
          cpu("cpu0", "idle", 0.7),
          cpu("cpu1", "user", 0.1),
          cpu("cpu1", "idle", 0.9),
          {{"name", "system.memory.utilization"}, {"value", 0.5}, {"attrs", {{"state", "used"}}}},
          {{"name", "process.memory.usage"}, {"value", 64 * 1048576}},
          {{"name", "process.uptime"}, {"value", 12}},
          // A scraper metric the intake does not read: rejected, and the export still succeeds.
          {{"name", "system.cpu.time"},
           {"value", 123},
           {"attrs", {{"cpu", "cpu0"}, {"state", "user"}}}},
          {{"name", "process.cpu.utilization"},
           {"value", 0.02},
           {"attrs", {{"state", "user"}}}}}}}});
  Json out = Peer(
      {"--url", exporter["metrics_endpoint"], "--headers", exporter_headers.dump(), "--protocol",
       "proto", "--compression", exporter.value("compression", std::string("gzip"))},
      host);
  EXPECT_EQ(out["steps"][0]["code"], 0) << out.dump();
  EXPECT_EQ(out["steps"][0]["partialSuccess"]["errorMessage"],
            "1 data points with unrecognized metric names (1 distinct)")
      << out.dump();
  const Json own = {{"name", "otelcol_exporter_sent_metric_points"},
                    {"attrs", {{"exporter", "otlphttp/self"}}}};
  Json step1 = own, step2 = own;
  step1["add"] = 60;
  step2["add"] = 300;
  out =
      Peer({"--url", reader["endpoint"], "--headers", reader_headers.dump(), "--protocol", "proto"},
           Json::array({{{"advanceMs", 0}, {"counters", {step1}}},
                        {{"advanceMs", 30000}, {"counters", {step2}}}}));
  for (const Json& s : out["steps"]) EXPECT_EQ(s["code"], 0) << out.dump();

  const Json c = Collector("c-self");
  EXPECT_DOUBLE_EQ(c["metrics"]["memoryMb"].get<double>(), 64);
  EXPECT_DOUBLE_EQ(c["metrics"]["uptimeSeconds"].get<double>(), 12);
  EXPECT_NEAR(c["metrics"]["cpuPercent"].get<double>(), 2, 1e-9);
  EXPECT_NEAR(c["metrics"]["hostCpuPercent"].get<double>(), 20, 1e-9);
  EXPECT_NEAR(c["metrics"]["hostMemoryPercent"].get<double>(), 50, 1e-9);
  auto rows = Throughput("c-self");
  EXPECT_NEAR(rows["otlphttp/self"]["recordsPerSec"].get<double>(), 10, 0.05);
}

TEST_F(OTLPE2E, RefusalsAndLimits) {
  const std::string unknown =
      R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"foo","gauge":{"dataPoints":)"
      R"([{"asDouble":1,"timeUnixNano":"1"},{"asInt":"2","timeUnixNano":"1"}]}}]}]}]})";
  const std::string json = "application/json";
  const std::string proto_body =
      Body().Metric("otelcol_exporter_sent_spans", false, {{1, {{"exporter", "x"}}}}, 1).Bytes();
  struct Row {
    std::string name, body;
    std::map<std::string, std::string> headers;
    std::string collector;
    unsigned status;
    std::string answer;  // the JSON answer, or the envelope's error text for a refusal
  } rows[] = {
      {"no token",
       unknown,
       {{"Authorization", ""}},
       "",
       401,
       "OTLP ingest requires a Bearer token"},
      {"not a bearer",
       unknown,
       {{"Authorization", "Basic abc"}},
       "",
       401,
       "OTLP ingest requires a Bearer token"},
      {"unknown names",
       unknown,
       {{"Content-Type", json}},
       "c-raw",
       200,
       R"({"partialSuccess":{"rejectedDataPoints":"2","errorMessage":"2 data points with )"
       R"x(unrecognized metric names (1 distinct)"}})x"},
      {"json with a charset",
       unknown,
       {{"Content-Type", "application/json; charset=utf-8"}},
       "c-raw",
       200,
       ""},
      {"gzip",
       connect::GzipCompress(unknown),
       {{"Content-Type", json}, {"Content-Encoding", "gzip"}},
       "c-raw",
       200,
       ""},
      {"text",
       unknown,
       {{"Content-Type", "text/plain"}},
       "c-raw",
       415,
       "unsupported Content-Type: text/plain"},
      {"another encoding",
       unknown,
       {{"Content-Type", json}, {"Content-Encoding", "deflate"}},
       "c-raw",
       415,
       "unsupported Content-Encoding: deflate"},
      {"a deregistered collector",
       unknown,
       {{"Content-Type", json}},
       "c-gone",
       200,
       R"({"partialSuccess":{"rejectedDataPoints":"2","errorMessage":"2 data points without )"
       R"(resolvable dovretan.collector.id"}})"},
      {"a token without a collector",
       unknown,
       {{"Content-Type", json}},
       "ghost",
       200,
       R"({"partialSuccess":{"rejectedDataPoints":"2","errorMessage":"2 data points without )"
       R"(resolvable dovretan.collector.id"}})"},
      {"protobuf", proto_body, {{"Content-Type", "application/x-protobuf"}}, "c-raw", 200, ""},
  };
  for (const Row& r : rows) {
    auto headers = r.headers;
    HttpResponse res = r.collector.empty()
                           ? Fetch(port_, http::verb::post, "/v1/metrics", headers, r.body)
                           : Post(r.body, headers, r.collector);
    EXPECT_EQ(res.result_int(), r.status) << r.name << ": " << res.body();
    if (r.status == 200) {
      EXPECT_EQ(res[http::field::content_type], r.headers.at("Content-Type")) << r.name;
      if (!r.answer.empty()) {
        EXPECT_EQ(res.body(), r.answer) << r.name;
      }
    } else if (!r.answer.empty()) {
      EXPECT_EQ(Json::parse(res.body())["error"], r.answer) << r.name;
    }
  }
  // A wrong token: 401 each time, one audit record a minute.
  for (int i = 0; i < 3; ++i) {
    HttpResponse res = Post(unknown, {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(Json::parse(res.body())["error"], "OTLP ingest: invalid bearer token");
  }

  // More than 8 MiB announced: 413 from the headers alone, the body never sent.
  {
    HttpClient c(port_);
    const std::string head = "POST /v1/metrics HTTP/1.1\r\nHost: x\r\nContent-Type: " + json +
                             "\r\nAuthorization: Bearer " + tokens_["c-raw"] +
                             "\r\nContent-Length: " + std::to_string((8 << 20) + 1) + "\r\n\r\n";
    boost::asio::write(c.socket(), boost::asio::buffer(head));
    boost::beast::flat_buffer buf;
    HttpResponse res;
    http::read(c.socket(), buf, res);
    EXPECT_EQ(res.result_int(), 413u);
  }
  // A gzip bomb: 1 GiB of zeros in a few MiB, refused with 413 at 16 MiB of inflated bytes.
  const long before = PeakRSSKiB(server_->Pid());
  HttpResponse bomb = Post(GzipZeros(size_t{1} << 30), {{"Content-Type", "application/x-protobuf"},
                                                        {"Content-Encoding", "gzip"}});
  EXPECT_EQ(bomb.result_int(), 413u) << bomb.body();
  const long after = PeakRSSKiB(server_->Pid());
  EXPECT_LT(after - before, 256 * 1024) << "peak memory grew from " << before << " KiB";

  Stop();
  WithStore(dir_.path(), [&](store::DataStore& st, const Context& ctx) {
    std::map<std::string, int> reasons;
    for (const auto& e : st.AuditLogs().List(ctx, {.action = "otlp_auth_failed"}).entries) {
      ++reasons[e.details.value("reason", "")];
    }
    EXPECT_EQ(reasons, (std::map<std::string, int>{{"missing_or_malformed_bearer", 1},
                                                   {"token_unknown_or_revoked_or_expired", 1}}));
  });
}

}  // namespace
}  // namespace dovretan::e2e
