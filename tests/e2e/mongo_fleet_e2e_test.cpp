// The fleet on the MongoDB store through the real server: simulated agents registering,
// heartbeating and taking a publish, the throughput history beside the embedded store's,
// expiry by the database's TTL indexes, the status monitor's offline marking, certificate
// revocations and rotated own-metrics tokens at the bearer checks. What the server stored is
// read back with the official Node driver, or with the store itself on the server's database
// while the server runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/hash.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/mongo_site.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;

json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// The "data" of an answer that succeeded (null otherwise, with a test failure).
json DataOf(const Api& api, const std::string& path) {
  HttpAnswer a = api.Call("GET", path);
  EXPECT_EQ(a.status, 200) << path << ": " << a.body;
  json j = Body(a);
  return j.is_object() && j.contains("data") ? j["data"] : json();
}

// The store of the running server's database (MongoDB has no file lock).
std::unique_ptr<store::DataStore> OpenStore(const std::string& uri) {
  return store::mongo::OpenMongoDataStore(Context::Background(), uri);
}

agentsim::agentpb::Heartbeat BeatOf(int n) {
  agentsim::agentpb::Heartbeat hb;
  hb.set_cpu_percent(10.5 + n);
  hb.set_memory_mb(128.25);
  hb.set_uptime_seconds(60.0 * (n + 1));
  hb.set_version("1.0.0");
  hb.set_host_cpu_percent(33.5);
  hb.set_host_memory_percent(41.75);
  struct Component {
    const char* key;
    const char* type;
    double rps;
  };
  for (const Component& c : {Component{"receiver/otlp", "receiver", 100.5},
                             Component{"processor/batch", "processor", 99.25},
                             Component{"exporter/otlp", "exporter", 98.0}}) {
    auto* m = hb.add_component_metrics();
    m->set_component_key(c.key);
    m->set_component_type(c.type);
    m->set_records_per_sec(c.rps + n);
    m->set_bytes_per_sec(1024.5 * (n + 1));
    m->set_errors_per_sec(n % 2 == 0 ? 0 : 0.5);
    m->set_incoming_per_sec(c.rps + n + 1);
    m->set_queue_size(3 + n);
    m->set_queue_capacity(1000);
  }
  return hb;
}

// A throughput history with the values the server gives each row on receipt (its _id and
// timestamp) checked for their form and replaced by placeholders.
json WithoutReceiptValues(json rows) {
  static const std::regex hex("[0-9a-f]{24}");
  static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  for (json& row : rows) {
    EXPECT_TRUE(std::regex_match(row.value("_id", ""), hex)) << row;
    EXPECT_TRUE(std::regex_match(row.value("timestamp", ""), rfc3339)) << row;
    row["_id"] = "<id>";
    row["timestamp"] = "<time>";
  }
  return rows;
}

// Sends the heartbeats 0..n-1 of BeatOf as agent id on a plain stream of grpc_port and waits
// until the server handled them (handled more than `before` heartbeats in all).
void Heartbeats(ServerProcess& server, int grpc_port, const std::string& id, int n, size_t before) {
  auto agent = PlainAgent(grpc_port);
  ASSERT_TRUE(agent->Register(id, "twin-host"));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(agent->SendHeartbeat(id, BeatOf(i)));
  ASSERT_TRUE(agent->Flush());
  ASSERT_TRUE(WaitForCount(server, "\"msg\":\"Heartbeat processed\"", before + n))
      << server.Output();
  agent->Cancel();
}

using MongoFleetE2E = MongoTest;

// 50 simulated agents on the MongoDB store: listed and searched case-insensitively, stored with
// ObjectId identifiers, millisecond dates and the metrics sub-document; a publish settles every
// target "applied"; the history lists every target state; an agent that comes back with a
// "retrying" target is sent it again; the status monitor marks a silent collector offline.
TEST_F(MongoFleetE2E, FiftyAgentsRegisterHeartbeatAndTakeAPublish) {
  MongoSite site(Env());
  ASSERT_TRUE(site.Start()) << site.Output();
  ASSERT_TRUE(site.process().WaitForOutput("output-retirement migration complete"))
      << site.Output();
  const Api admin = site.Admin();
  ASSERT_FALSE(admin.bearer.empty()) << site.Output();
  const int grpc = site.grpc_port();

  constexpr int kAgents = 50;
  auto id_of = [](int i) {
    return std::string("fleet-") + (i < 10 ? "0" : "") + std::to_string(i);
  };
  std::vector<std::unique_ptr<agentsim::SimAgent>> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(PlainAgent(grpc));
    ASSERT_TRUE(agents.back()->Register(id_of(i), "host-" + id_of(i)));
  }
  ASSERT_TRUE(site.process().WaitForCount("Auto-push: bootstrapped default config", kAgents))
      << site.Output();
  for (int i = 0; i < kAgents; ++i) {
    ASSERT_TRUE(agents[i]->SendHeartbeat(id_of(i), BeatOf(i)));
  }
  ASSERT_TRUE(site.process().WaitForCount("\"msg\":\"Heartbeat processed\"", kAgents))
      << site.Output();

  // The list and the case-insensitive search (name, host name and collector id).
  EXPECT_EQ(DataOf(admin, "/api/v1/collectors").size(), static_cast<size_t>(kAgents));
  EXPECT_EQ(DataOf(admin, "/api/v1/collectors?search=HOST-FLEET-4").size(), 10u);
  const json one = DataOf(admin, "/api/v1/collectors?search=Fleet-07");
  ASSERT_EQ(one.size(), 1u) << one;
  EXPECT_EQ(one[0]["collectorId"], "fleet-07");
  EXPECT_TRUE(DataOf(admin, "/api/v1/collectors?search=fleet.07").empty());

  // As the Node driver reads them.
  // Extended JSON leaves out a fraction of whole seconds.
  const std::regex millis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z)");
  const json docs = Read({"docs", "collectors"});
  ASSERT_EQ(docs.size(), static_cast<size_t>(kAgents));
  for (const json& d : docs) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["_id"]["type"], "objectId");
    for (const char* key : {"lastSeenAt", "createdAt", "updatedAt"}) {
      ASSERT_EQ(d[key]["type"], "date") << key;
      EXPECT_TRUE(std::regex_match(d[key]["value"]["$date"].get<std::string>(), millis)) << key;
    }
    ASSERT_EQ(d["metrics"]["type"], "object");
    const json& m = d["metrics"]["fields"];
    const int n = std::stoi(d["collectorId"]["value"].get<std::string>().substr(6));
    EXPECT_EQ(m["cpuPercent"]["type"], "double");
    EXPECT_EQ(m["cpuPercent"]["value"], 10.5 + n);
    EXPECT_EQ(m["memoryMb"]["value"], 128.25);
    EXPECT_EQ(m["hostMemoryPercent"]["value"], 41.75);
  }

  // A publish: every agent is sent its configuration and every target settles "applied".
  HttpAnswer published = admin.Call("POST", "/api/v1/config-as-code/publish");
  ASSERT_LT(published.status, 300) << published.body;
  std::set<std::string> open;
  for (int i = 0; i < kAgents; ++i) open.insert(id_of(i));
  for (int round = 0; round < 300 && !open.empty(); ++round) {
    for (auto it = open.begin(); it != open.end();) {
      const json h = DataOf(admin, "/api/v1/collectors/" + *it + "/config-history");
      const bool applied = h.is_array() && !h.empty() && h[0]["status"] == "completed" &&
                           h[0]["targets"][0]["status"] == "applied";
      it = applied ? open.erase(it) : std::next(it);
    }
    if (!open.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(open.empty()) << json(open) << site.Output();
  for (int i = 0; i < kAgents; ++i) {
    std::optional<agentsim::agentpb::ServerMessage> m;
    while ((m = agents[i]->Next()) && !m->has_config_push()) {
    }
    ASSERT_TRUE(m.has_value()) << id_of(i);
    EXPECT_FALSE(m->config_push().config().empty()) << id_of(i);
  }

  // The history of fleet-03 lists a job for every target state.
  auto ds = OpenStore(uri_ + db_);
  const Context ctx = Context::Background();
  const std::vector<std::string> states = {"pending",  "pushing", "applied",
                                           "retrying", "failed",  "permanently_failed"};
  auto job_for = [&](const std::string& collector, const std::string& state,
                     const std::string& config) {
    models::ConfigPushJob job;
    job.config = config;
    job.format = "yaml";
    job.status = "in-progress";
    job.createdBy = "e2e";
    job.createdAt = Time::Now();
    models::PushTarget t{.collectorId = collector, .status = state};
    if (state == "retrying") {
      t.retryCount = 1;
      t.nextRetryAt = Time::Now() + std::chrono::hours(1);  // the retry loop leaves it alone
    }
    job.targets = std::vector<models::PushTarget>{t};
    ds->ConfigPushJobs().Create(ctx, job);
    return job;
  };
  for (const std::string& state : states) job_for("fleet-03", state, "# " + state + "\n");
  std::set<std::string> listed;
  for (const json& job : DataOf(admin, "/api/v1/collectors/fleet-03/config-history")) {
    listed.insert(job["targets"][0]["status"].get<std::string>());
  }
  EXPECT_EQ(listed, std::set<std::string>(states.begin(), states.end()));

  // fleet-02 goes away; a target of it is left "retrying"; it comes back and is sent that job.
  const size_t gone = CountOf(site.Output(), "Agent disconnected");
  agents[2]->Cancel();
  ASSERT_TRUE(site.process().WaitForCount("Agent disconnected", gone + 1)) << site.Output();
  const std::string marker = "# sent again after a reconnection\n";
  const models::ConfigPushJob retry = job_for("fleet-02", "retrying", marker);
  auto back = PlainAgent(grpc);
  ASSERT_TRUE(back->Register("fleet-02", "host-fleet-02"));
  std::optional<agentsim::agentpb::ServerMessage> m;
  for (int i = 0; i < 10; ++i) {
    m = back->Next();
    if (!m || (m->has_config_push() && m->config_push().config() == marker)) break;
  }
  ASSERT_TRUE(m && m->has_config_push()) << site.Output();
  EXPECT_EQ(m->config_push().config(), marker);
  bool applied = false;
  for (int i = 0; i < 200 && !applied; ++i) {
    applied = ds->ConfigPushJobs().Get(ctx, retry.id.Hex()).targets->at(0).status == "applied";
    if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(applied);

  // A collector silent for two minutes is marked offline by the monitor's conditional write;
  // the heartbeating ones are not.
  const size_t beats = CountOf(site.Output(), "\"msg\":\"Heartbeat processed\"");
  for (int i = 0; i < kAgents; ++i) {
    if (i == 2) {
      ASSERT_TRUE(back->SendHeartbeat(id_of(i), BeatOf(i)));
    } else {
      ASSERT_TRUE(agents[i]->SendHeartbeat(id_of(i), BeatOf(i)));
    }
  }
  ASSERT_TRUE(site.process().WaitForCount("\"msg\":\"Heartbeat processed\"", beats + kAgents))
      << site.Output();
  models::Collector silent;
  silent.collectorId = "silent-1";
  silent.name = "silent";
  silent.managementMode = "agent";
  silent.status = "healthy";
  silent.lastSeenAt = Time::Now() - std::chrono::seconds(120);
  ds->Collectors().Create(ctx, silent);
  ASSERT_TRUE(site.process().WaitForOutput("Collector marked offline (no heartbeat)"))
      << site.Output();
  const auto marked = Records(site.Output(), "Collector marked offline (no heartbeat)");
  ASSERT_EQ(marked.size(), 1u) << site.Output();
  EXPECT_EQ(marked[0]["collectorId"], "silent-1");
  EXPECT_EQ(ds->Collectors().Get(ctx, "silent-1").status, "offline");
  const auto events = ds->CollectorEvents().FindByCollector(ctx, "silent-1", 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "disconnected");
  EXPECT_NE(ds->Collectors().Get(ctx, "fleet-09").status, "offline");
  ds->Close(ctx);
}

// The same heartbeats give the same throughput history on both stores (but for the identifier
// and receipt time each row gets from the server).
TEST_F(MongoFleetE2E, ThroughputHistoryAnswersAlikeOnBothStores) {
  constexpr int kBeats = 3;
  MongoSite site(Env());
  ASSERT_TRUE(site.Start()) << site.Output();
  Heartbeats(site.process(), site.grpc_port(), "twin", kBeats, 0);
  const json on_mongo = DataOf(site.Admin(), "/api/v1/collectors/twin/throughput/history");

  TempDir dir;
  const int port = FreePort();
  const int grpc = PrepareAgentServer(dir.path(), {.port = port, .insecure_proxy = true});
  ServerProcess embedded(dir.path());  // this executable leaves the store at "bolt"
  ASSERT_TRUE(embedded.WaitForOutput("Dovretan Server started")) << embedded.Output();
  ASSERT_EQ(Records(embedded.Output(), "Using MongoDB storage").size(), 0u);
  Heartbeats(embedded, grpc, "twin", kBeats, 0);
  const json on_bolt = DataOf(Api{port, LoginAsAdmin(dir.path(), port)},
                              "/api/v1/collectors/twin/throughput/history");
  embedded.Signal(SIGTERM);
  EXPECT_EQ(embedded.Wait(), 0);

  ASSERT_EQ(on_mongo.size(), 3u * kBeats) << on_mongo;
  EXPECT_EQ(WithoutReceiptValues(on_mongo), WithoutReceiptValues(on_bolt))
      << on_mongo.dump(1) << "\n"
      << on_bolt.dump(1);
}

// Rows older than their collection's TTL, seeded with the Node driver, are gone within the test
// server's expiry pass; younger ones stay.
TEST_F(MongoFleetE2E, RowsOlderThanTheirTTLExpire) {
  MongoSite site(Env());  // audit retention 30 days
  ASSERT_TRUE(site.Start()) << site.Output();
  const auto ago = [](std::chrono::hours h) {
    return json{{"$date", (Time::Now() - h).RFC3339()}};
  };
  struct Row {
    const char* collection;
    const char* key;
    std::chrono::hours ttl;
  };
  const Row rows[] = {
      {"componentthroughputs", "timestamp", std::chrono::hours(24)},
      {"collectormetrics", "timestamp", std::chrono::hours(24)},
      {"collectorevents", "createdAt", std::chrono::hours(24 * 30)},
      {"alertnotifications", "createdAt", std::chrono::hours(24 * 90)},
      {"auditlogs", "createdAt", std::chrono::hours(24 * 30)},
  };
  for (const Row& r : rows) {
    const json docs = {{{"age", "old"}, {r.key, ago(r.ttl + std::chrono::hours(1))}},
                       {{"age", "young"}, {r.key, ago(r.ttl - std::chrono::hours(2))}}};
    Read({"insert", r.collection, docs.dump()});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.collection);
    json left;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      left = Read({"docs", r.collection});
    } while (left.size() > 1 && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(left.size(), 1u) << left;
    EXPECT_EQ(left[0]["age"]["value"], "young");
  }
}

// Revoking one serial twice: the second is refused and the revocation list names it once. A
// rotated own-metrics token: the old one is refused by the bearer checks of the OTLP intake and
// of Alloy's remote configuration, the new one accepted; only digests are stored.
TEST_F(MongoFleetE2E, RevocationsAndRotatedOwnMetricsTokens) {
  MongoSite site(Env());
  ASSERT_TRUE(site.Start()) << site.Output();
  const Api admin = site.Admin();
  const json revoke = {
      {"serialNumber", "0a1b2c3d4e5f"}, {"collectorId", "gone-1"}, {"reason", "key lost"}};
  HttpAnswer first = admin.Call("POST", "/api/v1/certificates/revoke", revoke.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  HttpAnswer second = admin.Call("POST", "/api/v1/certificates/revoke", revoke.dump());
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(Body(second)["error"], "Certificate already revoked") << second.body;
  HttpAnswer crl = Api{site.port(), ""}.Call("GET", "/api/v1/ca/crl", "", "");
  ASSERT_EQ(crl.status, 200) << crl.body;
  size_t listed = 0;
  const json revocations = Body(crl)["data"];
  for (const json& r : revocations) listed += r["serialNumber"] == "0a1b2c3d4e5f";
  EXPECT_EQ(listed, 1u) << crl.body;
  EXPECT_EQ(Read({"docs", "revokedcertificates"}).size(), 1u);

  auto ds = OpenStore(uri_ + db_);
  models::Collector c;
  c.collectorId = "otel-1";
  c.name = "otel-1";
  c.managementMode = "alloy-remotecfg";
  c.collectorType = "alloy";
  c.status = "healthy";
  ds->Collectors().Create(Context::Background(), c);
  ds->Close(Context::Background());
  auto mint = [&] {
    HttpAnswer a = admin.Call("POST", "/api/v1/collectors/otel-1/otlp-token");
    EXPECT_EQ(a.status, 200) << a.body;
    return Body(a)["data"].value("token", "");
  };
  const std::string old_token = mint();
  const std::string new_token = mint();
  ASSERT_EQ(new_token.size(), 64u);
  ASSERT_NE(old_token, new_token);

  const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
  auto otlp = [&](const std::string& token) {
    return Fetch("POST", base + "/v1/metrics",
                 {"Authorization: Bearer " + token, "Content-Type: application/json"}, "{}");
  };
  auto alloy = [&](const std::string& token) {
    return Fetch("POST", base + "/collector.v1.CollectorService/GetConfig",
                 {"Authorization: Bearer " + token, "Content-Type: application/json"},
                 R"({"id":"otel-1"})");
  };
  EXPECT_EQ(otlp(old_token).status, 401);
  EXPECT_EQ(otlp(new_token).status, 200) << otlp(new_token).body;
  HttpAnswer refused = alloy(old_token);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(Body(refused)["code"], "unauthenticated") << refused.body;
  HttpAnswer accepted = alloy(new_token);
  EXPECT_NE(accepted.status, 401) << accepted.body;
  EXPECT_NE(Body(accepted).value("code", ""), "unauthenticated") << accepted.body;

  const json tokens = Read({"docs", "otlptokens"});
  ASSERT_EQ(tokens.size(), 2u) << tokens;
  for (const json& t : tokens) {
    const bool current = t["tokenHash"]["value"] == Sha256Hex(new_token);
    EXPECT_TRUE(current || t["tokenHash"]["value"] == Sha256Hex(old_token)) << t;
    EXPECT_EQ(t["revoked"]["value"], !current) << t;
  }
  EXPECT_EQ(tokens.dump().find(old_token), std::string::npos);
  EXPECT_EQ(tokens.dump().find(new_token), std::string::npos);
}

// Audit paging through the server over 120 entries seeded with the Node driver: 50 a page, newest
// first, the last page holds the oldest 20. A search (a store filter the REST group does not
// offer) takes "." literally, on the database the server writes.
TEST_F(MongoFleetE2E, AuditPagesAndLiteralSearch) {
  MongoSite site(Env());
  ASSERT_TRUE(site.Start()) << site.Output();
  const Api admin = site.Admin();
  const Time base = Time::Now() - std::chrono::hours(1);
  json docs = json::array();
  for (int i = 0; i < 120; ++i) {
    docs.push_back({{"action", "paging_probe"},
                    {"actorId", "u1"},
                    {"actorEmail", i % 2 == 0 ? "ops.team@example.com" : "opsXteam@example.com"},
                    {"resource", "Collector"},
                    {"resourceId", "c-" + std::to_string(i)},
                    {"details", json::object()},
                    {"ip", "10.0.0.1"},
                    {"createdAt", {{"$date", (base + std::chrono::seconds(i)).RFC3339()}}}});
  }
  Read({"insert", "auditlogs", docs.dump()});

  std::set<std::string> seen;
  std::vector<json> pages;
  for (int page = 1; page <= 3; ++page) {
    HttpAnswer a = admin.Call(
        "GET", "/api/v1/audit-log?action=paging_probe&limit=50&page=" + std::to_string(page));
    ASSERT_EQ(a.status, 200) << a.body;
    const json j = Body(a);
    EXPECT_EQ(j["pagination"], json({{"page", page}, {"limit", 50}, {"total", 120}, {"pages", 3}}));
    for (const json& e : j["data"]) seen.insert(e["_id"].get<std::string>());
    pages.push_back(j["data"]);
  }
  EXPECT_EQ(seen.size(), 120u);
  ASSERT_EQ(pages[0].size(), 50u);
  EXPECT_EQ(pages[0][0]["resourceId"], "c-119");
  ASSERT_EQ(pages[2].size(), 20u);
  for (size_t k = 0; k < 20; ++k) {
    EXPECT_EQ(pages[2][k]["resourceId"], "c-" + std::to_string(19 - k));
  }

  auto ds = OpenStore(uri_ + db_);
  const Context ctx = Context::Background();
  EXPECT_EQ(ds->AuditLogs().List(ctx, {.search = "ops.team@"}).total, 60);
  EXPECT_EQ(ds->AuditLogs().List(ctx, {.search = "OPS.TEAM"}).total, 60);
  EXPECT_EQ(ds->AuditLogs().List(ctx, {.action = "paging_probe", .search = "."}).total, 120);
  EXPECT_EQ(ds->AuditLogs().List(ctx, {.search = "ops.*@"}).total, 0);
  ds->Close(ctx);
}

}  // namespace
}  // namespace dovretan::e2e
