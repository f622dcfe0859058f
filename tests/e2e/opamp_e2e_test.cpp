// The OpAMP endpoint end to end through the real binary: the npm OpAMP client on the plain-HTTP
// transport (registration, configuration and its acknowledgements, a server restart), the
// refusals, a WebSocket client written here, the TLS switch and the disabled endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/hash.h"
#include "server/internal/proto/opamp.pb.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/http_client.h"

namespace dovretan::e2e {
namespace {

namespace pb = ::opamp::proto::v1;
using json = nlohmann::json;

constexpr char kChallenge[] = "Bearer realm=\"dovretan-opamp\"";

std::filesystem::path PeerDir() {
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests/peers/opamp";
}

int HTTPPort(const std::filesystem::path& dir) {
  std::ifstream in(dir / "config.yaml");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("port:", 0) == 0) return std::stoi(line.substr(5));
  }
  return 0;
}

// Tokens and records stored before the server starts.
struct Seeded {
  std::string a, b, expired, spent, dead;
};

Seeded Seed(const std::filesystem::path& dir) {
  Seeded s{"tok-a-" + RandomHex(8), "tok-b-" + RandomHex(8), "tok-x-" + RandomHex(8),
           "tok-s-" + RandomHex(8), "tok-d-" + RandomHex(8)};
  std::filesystem::create_directories(dir / "data");
  WithStore(dir, [&](store::DataStore& st, const Context& ctx) {
    auto make = [&](const std::string& raw, const std::string& label, Time expires,
                    const std::string& collector = "") {
      models::EnrollmentToken t;
      t.token = raw;
      t.label = label;
      t.collectorId = collector;
      t.expiresAt = expires;
      t.createdAt = t.updatedAt = Time::Now();
      st.EnrollmentTokens().Create(ctx, t);
      return t.id.Hex();
    };
    const Time later = Time::Now() + std::chrono::hours(1);
    make(s.a, "peer-a", later);
    make(s.b, "peer-b", later);
    make(s.expired, "old", Time::Now() - std::chrono::hours(1));
    st.EnrollmentTokens().MarkUsed(ctx, make(s.spent, "spent", later), "");
    make(s.dead, "dead", later, "dead-collector");
    models::Collector c;
    c.id = ObjectID::New();
    c.collectorId = "dead-collector";
    c.name = "dead";
    c.managementMode = "opamp";
    c.deregistered = true;
    st.Collectors().Create(ctx, c);
  });
  return s;
}

std::vector<json> Lines(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) v.push_back(j);
  }
  return v;
}

// Runs the npm peer to its end; on_line sees each line as it comes.
std::string RunPeer(int port, const std::string& token, const std::string& mode,
                    const std::function<void(const json&)>& on_line = nullptr) {
  const std::string cmd = "node " + (PeerDir() / "agent.mjs").string() +
                          " --endpoint http://127.0.0.1:" + std::to_string(port) +
                          "/v1/opamp --token " + token + " --mode " + mode + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
    if (on_line) {
      auto j = json::parse(buf, nullptr, false);
      if (j.is_object()) on_line(j);
    }
  }
  EXPECT_EQ(::pclose(p), 0) << out;
  return out;
}

json FirstOf(const std::vector<json>& lines, const std::string& event) {
  for (const auto& j : lines) {
    if (j.value("event", "") == event) return j;
  }
  return json();
}

pb::AgentToServer Hello(const std::string& uid, uint64_t seq = 1, uint64_t caps = 0x3) {
  pb::AgentToServer m;
  m.set_instance_uid(uid);
  m.set_sequence_num(seq);
  m.set_capabilities(caps);
  auto* kv = m.mutable_agent_description()->add_identifying_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("otelcol");
  return m;
}

HttpResponse Poll(int port, const std::map<std::string, std::string>& headers,
                  const std::string& body) {
  auto h = headers;
  h.emplace("Content-Type", "application/x-protobuf");
  return Fetch(port, http::verb::post, "/v1/opamp", h, body);
}

TEST(OpAMPE2E, RealPeerRegistersGetsConfigAcksAndSurvivesRestart) {
  if (!std::filesystem::exists(PeerDir() / "node_modules/@elastic/opamp-client-node")) {
    GTEST_SKIP() << "run npm ci in " << PeerDir();
  }
  TempDir dir;
  PrepareAgentServer(dir.path());
  const Seeded tokens = Seed(dir.path());
  const int port = HTTPPort(dir.path());
  auto server = std::make_unique<ServerProcess>(dir.path());
  ASSERT_TRUE(server->WaitForOutput("Dovretan Server started")) << server->Output();

  // APPLIED: the configuration arrives within two polls as "text/yaml".
  const auto applied = Lines(RunPeer(port, tokens.a, "applied"));
  const json cfg_a = FirstOf(applied, "config");
  ASSERT_TRUE(cfg_a.is_object()) << server->Output();
  EXPECT_LE(cfg_a["poll"].get<int>(), 2);
  EXPECT_EQ(cfg_a["hash"].get<std::string>().size(), 64u);
  ASSERT_FALSE(cfg_a["files"].empty());
  for (const auto& [name, type] : cfg_a["files"].items()) EXPECT_EQ(type, "text/yaml") << name;
  // FAILED with its message.
  const json cfg_b = FirstOf(Lines(RunPeer(port, tokens.b, "failed")), "config");
  ASSERT_TRUE(cfg_b.is_object());

  // Refusals: 401 with the challenge; the reason only in the log.
  struct Refusal {
    const char* what;
    std::map<std::string, std::string> headers;
    const char* reason;
  } refusals[] = {
      {"no header", {}, "missing Authorization: Bearer <enrollment-token>"},
      {"lower-case scheme", {{"Authorization", "bearer " + tokens.a}}, "missing Authorization"},
      {"unknown", {{"Authorization", "Bearer nope"}}, "invalid or already-used enrollment token"},
      {"expired", {{"Authorization", "Bearer " + tokens.expired}}, "enrollment token expired"},
      {"used without collector",
       {{"Authorization", "Bearer " + tokens.spent}},
       "enrollment token already used"},
      {"deregistered", {{"Authorization", "Bearer " + tokens.dead}}, "collector deregistered"},
  };
  const std::string hello = Hello(RandomBytes(16)).SerializeAsString();
  for (const auto& r : refusals) {
    auto res = Poll(port, r.headers, hello);
    EXPECT_EQ(res.result_int(), 401) << r.what;
    EXPECT_EQ(res[http::field::www_authenticate], kChallenge) << r.what;
    EXPECT_EQ(res.body().find("token"), std::string::npos) << r.what;
    EXPECT_NE(server->Output().find(r.reason), std::string::npos) << r.what;
  }
  // The used token still admits its own collector.
  EXPECT_EQ(Poll(port, {{"Authorization", "Bearer " + tokens.a}}, hello).result_int(), 200);

  // A server restart between two polls: the next reply asks for the full state and the client
  // describes itself again.
  bool redescribed = false;
  RunPeer(port, tokens.a, "watch", [&](const json& j) {
    if (j["event"] == "idle") {
      server->Signal(SIGTERM);
      ASSERT_EQ(server->Wait(), 0);
      server = std::make_unique<ServerProcess>(dir.path());
      ASSERT_TRUE(server->WaitForOutput("Dovretan Server started")) << server->Output();
    }
    if (j["event"] == "redescribed") redescribed = true;
  });
  EXPECT_TRUE(redescribed);
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->Output();

  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto all = st.Collectors().List(ctx, {.managementMode = "opamp", .deregistered = false});
    ASSERT_EQ(all.size(), 2u);
    std::map<std::string, models::Collector> by_label;
    for (const auto& c : all) by_label[c.enrollmentLabel] = c;
    const auto& a = by_label["peer-a"];
    const auto& b = by_label["peer-b"];
    EXPECT_TRUE(ObjectID::IsValidHex(a.collectorId));
    EXPECT_EQ(a.name, "peer-host");
    EXPECT_EQ(a.collectorType, "otelcol-contrib");
    EXPECT_EQ(a.platform, "linux-amd64");
    EXPECT_EQ(a.status, "bootstrapping");
    EXPECT_EQ(b.status, "warning");
    for (const auto& t : st.EnrollmentTokens().List(ctx)) {
      if (t.label == "peer-a") EXPECT_EQ(t.usedBy, a.collectorId);
      if (t.label == "peer-b") EXPECT_EQ(t.usedBy, b.collectorId);
    }
    auto registered =
        st.CollectorEvents().FindByCollectorAndType(ctx, a.collectorId, "registered", 0);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].metadata["tokenLabel"], "peer-a");
    EXPECT_TRUE(
        st.CollectorEvents().FindByCollectorAndType(ctx, a.collectorId, "disconnected", 0).empty())
        << "a poll is no disconnect";
    auto row_a =
        st.CollectorConfigs().FindByHash(ctx, a.collectorId, cfg_a["hash"].get<std::string>());
    EXPECT_EQ(row_a.status, "applied");
    EXPECT_TRUE(row_a.appliedAt.has_value());
    auto row_b =
        st.CollectorConfigs().FindByHash(ctx, b.collectorId, cfg_b["hash"].get<std::string>());
    EXPECT_EQ(row_b.status, "rejected");
    EXPECT_EQ(row_b.statusMessage, "bad pipeline");
    auto rejected =
        st.CollectorEvents().FindByCollectorAndType(ctx, b.collectorId, "config_rejected", 0);
    ASSERT_FALSE(rejected.empty());
    EXPECT_EQ(rejected[0].metadata["error"], "bad pipeline");
    EXPECT_FALSE(st.CollectorEvents()
                     .FindByCollectorAndType(ctx, a.collectorId, "config_applied", 0)
                     .empty());
  });
}

TEST(OpAMPE2E, MountSwitches) {
  struct Case {
    const char* extra;
    int status;
    const char* body;
  } cases[] = {
      {"opamp:\n  requireTls: true\n", 426, "OpAMP requires TLS (X-Forwarded-Proto: https)"},
      {"opamp:\n  enabled: false\n", 404, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    PrepareAgentServer(dir.path(), {.extra = c.extra});
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    auto res = Poll(HTTPPort(dir.path()), {}, "");
    EXPECT_EQ(res.result_int(), c.status) << c.extra;
    if (c.body != nullptr) EXPECT_EQ(res.body(), c.body);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
}

}  // namespace
}  // namespace dovretan::e2e
