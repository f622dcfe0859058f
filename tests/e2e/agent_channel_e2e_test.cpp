// The agent channel through the real server binary: listeners, start-up failures, the
// registration, heartbeat and configuration-report road on the loopback port, two streams of
// one agent and the shutdown with open streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "tests/e2e/agent_e2e_util.h"

namespace dovretan::e2e {
namespace {

namespace agentpb = ::pelistrand::agent::v1;

// A socket that holds a port until destroyed.
class PortHolder {
 public:
  // Failures don't throw: a failed bind or listen ends up in ok(), which a test must assert before
  // it starts the server. Otherwise a port that was never held would make the start-up check
  // meaningless.
  PortHolder(const char* addr, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sockaddr_in wants the port in network byte order, so 1 is stored as the bytes 00 01; without
    // htons a little-endian machine would bind port 256 instead.
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    // The && skips listen when bind fails, so ok_ is true only if this process has the port and is
    // listening on it. Nothing ever accepts; occupying the port is enough.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing the socket frees the port, so the holder has to outlive the server run it blocks. In
  // StartupFailures it is declared before the ServerProcess and is therefore destroyed after it.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

TEST(AgentChannelE2E, ListenersAndShutdownWithOpenStreams) {
  TempDir dir;
  // One number stands for both listeners: the log checks below expect the mTLS one on port and the
  // plain one on port + 1.
  const int port = PrepareAgentServer(dir.path(), {.insecure_proxy = true});
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  std::string out = server.Output();
  EXPECT_NE(out.find("\"msg\":\"gRPC server configured with mTLS\""), std::string::npos);
  EXPECT_NE(out.find("\"msg\":\"gRPC server listening\",\"port\":" + std::to_string(port)),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("\"msg\":\"gRPC insecure proxy listening\",\"port\":" + std::to_string(port + 1)),
      std::string::npos);
  EXPECT_NE(out.find("\"level\":\"WARN\",\"msg\":\"gRPC insecure proxy listener enabled: it "
                     "trusts the agent_id each stream sends"),
            std::string::npos)
      << out;
  // 127.0.0.1, as an IPv4 socket or an IPv4-mapped IPv6 one, and nothing else.
  auto plain_addrs = ListeningAddresses(port + 1);
  // An assertion that ends the test, because plain_addrs[0] is read next and would be out of
  // bounds on an empty list.
  ASSERT_EQ(plain_addrs.size(), 1u);
  EXPECT_TRUE(plain_addrs[0] == "0100007F" || plain_addrs[0] == "0000000000000000FFFF00000100007F")
      << "the plain port listens on 127.0.0.1 only: " << plain_addrs[0];

  // One open stream on each port, then SIGTERM.
  auto tls = TLSAgent(port, agentsim::TestPKI::Shared().ClientTLS("agent-tls"));
  tls->Register("agent-tls");
  auto plain = PlainAgent(port);
  plain->Register("agent-plain");
  // The cut-off id "agent-" matches both agent-tls and agent-plain. Each registration accounts for
  // two matching lines, as in the twin test below, so two agents make 4. Waiting here makes sure
  // both streams are established before the signal.
  ASSERT_TRUE(WaitForCount(server, "\"msg\":\"Agent registered\",\"collectorId\":\"agent-", 4))
      << server.Output();
  // Neither client closes its stream, so a graceful stop, which waits for running calls, can't
  // finish. Both servers must run into their timeout, and the process must still exit with 0.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0) << server.Output();
  // The earlier copy of the output was taken before the signal and can't hold the shutdown lines.
  out = server.Output();
  EXPECT_NE(out.find("\"msg\":\"Stopping gRPC server\""), std::string::npos);
  EXPECT_NE(out.find("\"msg\":\"gRPC graceful stop timed out, forcing Stop()\",\"server\":\"mtls\","
                     "\"timeout\":\"5s\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"msg\":\"gRPC graceful stop timed out, forcing Stop()\",\"server\":"
                     "\"insecure\""),
            std::string::npos);
  EXPECT_NE(out.find("Dovretan Server stopped"), std::string::npos);
  // The forced stop must end the call on the client side too. Only the arrival of a status within
  // the time limit is checked, not its code.
  EXPECT_TRUE(tls->WaitDone(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(plain->WaitDone(std::chrono::seconds(10)).has_value());
}

// Without grpc.insecureProxy nothing listens on the plain port, so no local process can pose as
// a collector there.
TEST(AgentChannelE2E, PlainListenerOnlyWhenEnabled) {
  TempDir dir;
  const int port = PrepareAgentServer(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  EXPECT_TRUE(ListeningAddresses(port + 1).empty());
  EXPECT_EQ(server.Output().find("insecure proxy"), std::string::npos) << server.Output();
  auto plain = PlainAgent(port);
  // With no listener the failure doesn't show here; it is read from the final status of the
  // stream, which must be UNAVAILABLE.
  plain->Register("agent-plain");
  auto st = plain->WaitDone(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error_code(), ::grpc::StatusCode::UNAVAILABLE) << st->error_message();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();
  // The store is opened only after the server has exited. An empty list shows that the attempted
  // registration left no record.
  WithStore(dir.path(), [](store::DataStore& st, const Context& ctx) {
    EXPECT_TRUE(st.Collectors().List(ctx, {}).empty());
  });
}

// Each case has its own scope, so its server, port holder and directory are gone before the next
// one begins. A taken plain port only costs a warning, while a taken TLS port or a missing CA file
// must end the process with status 1.
TEST(AgentChannelE2E, StartupFailures) {
  {
    SCOPED_TRACE("plain port taken: a warning");
    TempDir dir;
    const int port = PrepareAgentServer(dir.path(), {.insecure_proxy = true});
    // Held before the server starts, on the same loopback address the plain listener uses.
    PortHolder hold("127.0.0.1", port + 1);
    ASSERT_TRUE(hold.ok());
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    EXPECT_NE(server.Output().find("\"level\":\"WARN\",\"msg\":\"Could not start insecure gRPC "
                                   "listener\",\"port\":" +
                                   std::to_string(port + 1)),
              std::string::npos)
        << server.Output();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
  {
    SCOPED_TRACE("TLS port taken: exit 1");
    TempDir dir;
    WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path()));
    WriteTestCerts(dir.path());
    // Binding the wildcard address makes the port conflict whichever IPv4 address the server tries
    // to listen on.
    PortHolder hold("0.0.0.0", GRPCPort(dir.path()));
    ASSERT_TRUE(hold.ok());
    // No signal is sent in this case: the server has to give up by itself, and its exit status and
    // output come back together.
    auto [status, out] = RunServerCommand(dir.path(), {});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("\"msg\":\"Failed to start gRPC server\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Dovretan Server started"), std::string::npos);
  }
  {
    SCOPED_TRACE("CA file missing: exit 1 with the cert init hint");
    TempDir dir;
    WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path()));
    WriteTestCerts(dir.path());
    // Removed after the full set of certificates was written, so the CA file is the only thing
    // missing and the error can't come from another file.
    std::filesystem::remove(dir.path() / "grpc/ca.crt");
    auto [status, out] = RunServerCommand(dir.path(), {});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("\"msg\":\"gRPC CA certificate missing\",\"path\":\"" +
                       (dir.path() / "grpc/ca.crt").string() +
                       "\",\"hint\":\"run: dovretan-server cert init"),
              std::string::npos)
        << out;
  }
}

// Builds a heartbeat whose components have distinct keys and a rate equal to their index:
// components = 2 gives exporter/c0 with 0 records per second and exporter/c1 with 1. An empty
// error stands for a healthy collector.
agentpb::Heartbeat Beat(double cpu, double mem, int restarts, const std::string& error,
                        const std::string& hash, int components) {
  agentpb::Heartbeat hb;
  hb.set_cpu_percent(cpu);
  hb.set_memory_mb(mem);
  hb.set_restart_count(restarts);
  hb.set_collector_health_error(error);
  hb.set_config_hash(hash);
  for (int i = 0; i < components; ++i) {
    auto* cm = hb.add_component_metrics();
    cm->set_component_key("exporter/c" + std::to_string(i));
    cm->set_component_type("exporter");
    cm->set_records_per_sec(i);
  }
  return hb;
}

// Rows start as "pending", so a later "applied" or "failed" can only come from the agent's
// reports.
models::CollectorConfig Row(const std::string& id, int version, const std::string& hash, Time at) {
  models::CollectorConfig row;
  row.collectorId = id;
  row.version = version;
  row.configHash = hash;
  row.status = "pending";
  row.createdAt = at;
  return row;
}

TEST(AgentChannelE2E, RegistrationHeartbeatsAndConfigReports) {
  TempDir dir;
  const int port = PrepareAgentServer(dir.path(), {.insecure_proxy = true});
  // 64 equal characters make the shortened form easy to check: the drift message below must show
  // just the first 12.
  const std::string stored_hash(64, 'c');
  {
    ServerProcess first(dir.path());  // creates the store, then stops
    ASSERT_TRUE(first.WaitForOutput("Dovretan Server started")) << first.Output();
    first.Signal(SIGTERM);
    // The first process must be gone before the store is opened directly for seeding.
    ASSERT_EQ(first.Wait(), 0);
  }
  // Seeded while the server is stopped: another mode, an offline record, configuration rows.
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    models::Collector opamp;
    opamp.collectorId = "op-1";
    opamp.name = "op";
    opamp.managementMode = "opamp";
    opamp.status = "healthy";
    st.Collectors().Create(ctx, opamp);
    models::Collector off;
    off.collectorId = "off-1";
    off.name = "off";
    off.managementMode = "agent";
    off.status = "offline";
    st.Collectors().Create(ctx, off);
    // Starting an hour back and adding v seconds gives each row its own time in the past, rising
    // with the version, so version 4 is the newest.
    Time t = Time::Now() - std::chrono::hours(1);
    for (int v = 1; v <= 4; ++v) {
      // Only version 4 carries stored_hash, the value that the reported "deadbeef" is later
      // compared with.
      auto row = Row("agent-1", v, v == 4 ? stored_hash : "hash-" + std::to_string(v),
                     t + std::chrono::seconds(v));
      st.CollectorConfigs().Create(ctx, row);
    }
  });

  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  {
    auto early = PlainAgent(port);
    // The heartbeat uses the id "early" but the registration uses "early-reg". A record named
    // "early" could therefore only come from the unregistered heartbeat, and the store check below
    // expects none.
    early->SendHeartbeat("early", Beat(1, 1, 0, "", "", 2));  // before registration
    early->Register("early-reg");
    EXPECT_EQ(early->Close().error_code(), ::grpc::StatusCode::OK);
  }
  auto a = PlainAgent(port);
  a->Register("agent-1", "web-01", "1.2.3", "otelcol", "prod");
  a->Register("agent-1", "web-01", "1.2.3", "otelcol", "prod");  // healthy: no event
  a->SendHeartbeat("agent-1", Beat(10, 100, 0, "", "", 8));
  // Two changes in one beat: the error appears and the restart count goes from 0 to 1, which gives
  // the collector_unhealthy and collector_restarted events.
  a->SendHeartbeat("agent-1", Beat(10, 100, 1, "exporter down", "", 8));
  // The error is cleared, giving collector_healthy, while the restart count stays at 1 and adds no
  // second restart event. The hash differs from the stored one and sets the drift flag.
  a->SendHeartbeat("agent-1", Beat(80.0, 1024.0, 1, "", "deadbeef", 8));
  a->SendConfigReport(1, "applied", "");
  a->SendConfigReport(2, "failed", "bad exporter");
  // "unchanged" turns the row of version 3 into "applied" but adds no event, so four reports lead
  // to three config events.
  a->SendConfigReport(3, "unchanged", "");
  a->SendConfigReport(4, "pending", "");
  EXPECT_EQ(a->Close().error_code(), ::grpc::StatusCode::OK) << "handled in order, then closed";

  auto op = PlainAgent(port);
  op->Register("op-1", "op-host", "2.0", "otelcol", "prod");
  // off-1 was seeded as offline, so its registration must be recorded as "reconnected" and not as
  // "registered".
  auto off = PlainAgent(port);
  off->Register("off-1", "off-host", "2.1", "otelcol", "prod");
  EXPECT_EQ(op->Close().error_code(), ::grpc::StatusCode::OK);
  EXPECT_EQ(off->Close().error_code(), ::grpc::StatusCode::OK);
  const std::string out = server.Output();
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();

  EXPECT_NE(out.find("\"level\":\"WARN\",\"msg\":\"Agent sent heartbeat before registration\""),
            std::string::npos);
  EXPECT_NE(out.find("\"msg\":\"gRPC heartbeat received for non-agent collector — preserving "
                     "recorded mode\",\"collectorId\":\"op-1\",\"recordedMode\":\"opamp\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"msg\":\"Config drift detected\",\"collectorId\":\"agent-1\",\"agentHash\":"
                     "\"deadbeef\",\"expectedHash\":\"cccccccccccc\""),
            std::string::npos);

  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    EXPECT_THROW(st.Collectors().Get(ctx, "early"), Error) << "nothing stored before registration";
    EXPECT_TRUE(st.ComponentThroughput().FindByCollector(ctx, {.collectorId = "early"}).empty());

    auto c = st.Collectors().Get(ctx, "agent-1");
    EXPECT_EQ(c.status, "healthy") << "80.0 % and 1024.0 MB are healthy";
    EXPECT_EQ(c.managementMode, "agent");
    EXPECT_EQ(c.connectionProtocol, "grpc");
    EXPECT_EQ(c.environment, "prod");
    EXPECT_TRUE(c.configDrift);
    EXPECT_EQ(c.metrics.restartCount, 1);
    // Three heartbeats with 8 components each make 24 rows.
    EXPECT_EQ(st.ComponentThroughput().FindByCollector(ctx, {.collectorId = "agent-1"}).size(),
              24u);
    EXPECT_EQ(st.CollectorMetrics().FindByCollector(ctx, "agent-1", Time()).size(), 1u)
        << "at most one history sample a minute";

    auto evs = st.CollectorEvents().FindByCollector(ctx, "agent-1", 0);
    std::vector<std::string> got;
    for (auto it = evs.rbegin(); it != evs.rend(); ++it)
      got.push_back(it->type + "|" + it->message);
    std::vector<std::string> want = {
        "registered|Agent registered: web-01 (otelcol 1.2.3)",
        "collector_unhealthy|OTel collector unhealthy: exporter down",
        "collector_restarted|OTel collector restarted by agent",
        "collector_healthy|OTel collector is healthy",
        "config_applied|Config applied: v1",
        "config_failed|Config apply failed: v2 — bad exporter",
        "config_report|Config report: v4 pending",
    };
    // Both lists are sorted, so the comparison checks the exact events and how often each occurs,
    // whatever order the store returns them in.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    const std::map<int, std::string> row_status = {
        {1, "applied"}, {2, "failed"}, {3, "applied"}, {4, "pending"}};
    for (const auto& row : st.CollectorConfigs().FindByCollector(ctx, "agent-1", 0)) {
      // at() throws for a version missing from the map, so an unexpected row fails the test.
      EXPECT_EQ(row.status, row_status.at(static_cast<int>(row.version))) << row.version;
    }

    auto op_rec = st.Collectors().Get(ctx, "op-1");
    EXPECT_EQ(op_rec.managementMode, "opamp");
    // The recorded mode is kept, yet the host name from the registration is still taken over.
    EXPECT_EQ(op_rec.hostname, "op-host");
    auto off_evs = st.CollectorEvents().FindByCollector(ctx, "off-1", 0);
    ASSERT_EQ(off_evs.size(), 1u);
    EXPECT_EQ(off_evs[0].type, "reconnected");
    EXPECT_EQ(off_evs[0].message, "Agent reconnected: off-host (otelcol 2.1)");
    EXPECT_EQ(st.Collectors().Get(ctx, "off-1").status, "healthy");
  });
}

// Two streams share one agent id. Closing the older must not report the agent as disconnected;
// closing the newer must.
TEST(AgentChannelE2E, ClosingTheOlderOfTwoStreamsKeepsTheAgent) {
  TempDir dir;
  const int port = PrepareAgentServer(dir.path(), {.insecure_proxy = true});
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const std::string registered =
      "\"msg\":\"Agent registered\",\"collectorId\":\"twin\",\"hostname\"";
  const std::string gone = "\"msg\":\"Agent disconnected\",\"collectorId\":\"twin\"";
  auto older = PlainAgent(port);
  older->Register("twin");
  ASSERT_TRUE(WaitForCount(server, registered, 2));
  auto newer = PlainAgent(port);
  newer->Register("twin");
  // One registration gives 2 matching lines and the second brings the total to 4. The newer stream
  // must have taken over before the older closes, or the test would only show a plain disconnect.
  ASSERT_TRUE(WaitForCount(server, registered, 4));
  EXPECT_EQ(older->Close().error_code(), ::grpc::StatusCode::OK);
  // The older stream's end is handled once its status reached the client; a probe stream that
  // registers and closes afterwards proves the server got past it.
  auto probe = PlainAgent(port);
  probe->Register("probe");
  EXPECT_EQ(probe->Close().error_code(), ::grpc::StatusCode::OK);
  ASSERT_TRUE(WaitForCount(server, "\"msg\":\"Agent disconnected\",\"collectorId\":\"probe\"", 1));
  EXPECT_EQ(CountOf(server.Output(), gone), 0u) << "the newer stream still holds the entry";
  EXPECT_EQ(newer->Close().error_code(), ::grpc::StatusCode::OK);
  EXPECT_TRUE(WaitForCount(server, gone, 1));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace dovretan::e2e

namespace dovretan::e2e {
namespace {

// One agent's stream is handled one message at a time, in its turn: a flood from one agent
// does not hold back another agent's heartbeat.
TEST(AgentChannelE2E, FloodingAgentDoesNotStarveOthers) {
  TempDir dir;
  const int port = PrepareAgentServer(dir.path(), {.insecure_proxy = true});
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  constexpr int kFlood = 1000;
  const std::string flood_done = "\"msg\":\"Heartbeat processed\",\"collectorId\":\"flood\"";
  const std::string quiet_done = "\"msg\":\"Heartbeat processed\",\"collectorId\":\"quiet\"";
  // Both agents are connected before the flood starts, so the quiet heartbeat is sent while the
  // flood is still queued however fast the machine handles it.
  auto flooder = PlainAgent(port);
  flooder->Register("flood");
  auto quiet = PlainAgent(port);
  quiet->Register("quiet");
  for (int i = 0; i < kFlood; ++i)
    flooder->SendHeartbeat("flood", ::pelistrand::agent::v1::Heartbeat());
  // At least one flood heartbeat must be handled before the quiet one is sent, so the flood is
  // known to be under way.
  ASSERT_TRUE(WaitForCount(server, flood_done, 1));
  quiet->SendHeartbeat("quiet", ::pelistrand::agent::v1::Heartbeat());
  ASSERT_TRUE(WaitForCount(server, quiet_done, 1)) << server.Output().substr(0, 2000);
  const std::string out = server.Output();
  // Counts the flood lines logged ahead of the first quiet line. If 40 of them come first, 40 <
  // 1000 passes; if the quiet agent had to wait for the whole flood, the count would be 1000 and
  // fail.
  const size_t flood_before = CountOf(out.substr(0, out.find(quiet_done)), flood_done);
  EXPECT_LT(flood_before, static_cast<size_t>(kFlood))
      << "the quiet agent waited for the whole flood";
  // The longer limit leaves time for the rest of the queued flood to be handled before the stream
  // ends.
  EXPECT_EQ(flooder->Close(std::chrono::seconds(120)).error_code(), ::grpc::StatusCode::OK);
  // Every message was handled before the stream's status was sent; the log lines may still be on
  // their way through the pipe.
  EXPECT_TRUE(WaitForCount(server, flood_done, kFlood)) << CountOf(server.Output(), flood_done);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace dovretan::e2e
