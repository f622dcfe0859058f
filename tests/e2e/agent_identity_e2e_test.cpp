// Agent identity on the TLS port of the real server, with client certificates of the server's
// own internal CA (made by "cert init").
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/agent_e2e_util.h"

namespace dovretan::e2e {
namespace {

using ::grpc::StatusCode;

TEST(AgentIdentityE2E, ClientCertificateDecidesWhoMayRegister) {
  TempDir dir;
  const std::string secret = "e2e-ca-secret";
  WriteFile(dir.path() / "config.yaml",
            ServerConfig(dir.path(),
                         {.extra = "ca:\n  serverSecret: " + secret + "\n  keySize: 2048\n"}));
  auto [init_status, init_out] = RunServerCommand(dir.path(), {"cert", "init"});
  ASSERT_EQ(init_status, 0) << init_out;
  const std::string store_path = (dir.path() / "data/state.db").string();
  auto agent1 = agentsim::IssueFromStore(store_path, secret, "agent-1");
  auto revoked = agentsim::IssueFromStore(store_path, secret, "agent-r");
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    models::RevokedCertificate rc;
    rc.serialNumber = revoked.serialHex;
    rc.collectorId = "agent-r";
    rc.reason = "test";
    st.RevokedCertificates().Create(ctx, rc);
  });
  std::ifstream ca_in(dir.path() / "grpc/ca.crt");
  const std::string ca_pem((std::istreambuf_iterator<char>(ca_in)), {});
  const agentsim::TLSMaterial agent1_tls{ca_pem, agent1.certPEM, agent1.keyPEM};
  auto foreign = agentsim::TestPKI::Shared().Client("agent-1");

  const int port = GRPCPort(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  struct Case {
    std::string name;
    agentsim::TLSMaterial tls;
    std::string agent_id;
    StatusCode want;
  } cases[] = {
      {"no client certificate", {ca_pem, "", ""}, "agent-1", StatusCode::UNAVAILABLE},
      {"foreign CA", {ca_pem, foreign.certPEM, foreign.keyPEM}, "agent-1", StatusCode::UNAVAILABLE},
      {"certificate of agent-1 claiming agent-2", agent1_tls, "agent-2",
       StatusCode::PERMISSION_DENIED},
      {"revoked serial",
       {ca_pem, revoked.certPEM, revoked.keyPEM},
       "agent-r",
       StatusCode::UNAUTHENTICATED},
      {"agent_id ../x", agent1_tls, "../x", StatusCode::INVALID_ARGUMENT},
      {"agent_id of 129 bytes", agent1_tls, std::string(129, 'a'), StatusCode::INVALID_ARGUMENT},
      {"agent-1", agent1_tls, "agent-1", StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = TLSAgent(port, c.tls);
    agent->Register(c.agent_id, "host-" + c.name);
    ::grpc::Status st =
        c.want == StatusCode::OK ? agent->Close() : *agent->WaitDone(std::chrono::seconds(30));
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
  }
  EXPECT_TRUE(server.WaitForOutput("\"clientCN\":\"agent-1\"", std::chrono::seconds(5)));
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();

  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto all = st.Collectors().List(ctx, {});
    ASSERT_EQ(all.size(), 1u) << "only agent-1 was registered";
    EXPECT_EQ(all[0].collectorId, "agent-1");
    EXPECT_EQ(all[0].hostname, "host-agent-1");
  });
}

}  // namespace
}  // namespace dovretan::e2e

namespace dovretan::e2e {
namespace {

// The registration road with a second, independent client (grpc-js) on the TLS port.
TEST(AgentIdentityE2E, IndependentClientRegisters) {
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::filesystem::path peer = std::filesystem::path(src) / "tests/peers/grpc";
  if (!std::filesystem::exists(peer / "node_modules/@grpc/grpc-js")) {
    GTEST_SKIP() << "run npm ci in " << peer;
  }
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path()));
  WriteTestCerts(dir.path());
  auto client = agentsim::TestPKI::Shared().Client("node-agent");
  WriteFile(dir.path() / "client.crt", client.certPEM);
  WriteFile(dir.path() / "client.key", client.keyPEM);
  const int port = GRPCPort(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  auto run = [&](const std::string& id) {
    std::string cmd = "node " + (peer / "client.js").string() +
                      " --target 127.0.0.1:" + std::to_string(port) + " --proto " +
                      (std::filesystem::path(src) / "server/internal/proto/agent.proto").string() +
                      " --id " + id + " --ca " + (dir.path() / "grpc/ca.crt").string() +
                      " --cert " + (dir.path() / "client.crt").string() + " --key " +
                      (dir.path() / "client.key").string() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    return out;
  };
  EXPECT_NE(run("node-agent").find("{\"code\":0"), std::string::npos);
  EXPECT_NE(run("someone-else").find("{\"code\":7"), std::string::npos)
      << "PERMISSION_DENIED for an id that is not the certificate's";
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto c = st.Collectors().Get(ctx, "node-agent");
    EXPECT_EQ(c.hostname, "node-host");
    EXPECT_EQ(c.version, "9.9.9");
    EXPECT_EQ(c.environment, "peer");
    auto rows = st.ComponentThroughput().FindByCollector(ctx, {.collectorId = "node-agent"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recordsPerSec, 42);
    EXPECT_THROW(st.Collectors().Get(ctx, "someone-else"), Error);
  });
}

}  // namespace
}  // namespace dovretan::e2e
