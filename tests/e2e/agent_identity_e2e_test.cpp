// Agent identity on the TLS port of the real server, with client certificates of the server's
// own internal CA (made by "cert init").
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/agent_e2e_util.h"

namespace dovretan::e2e {
namespace {

using ::grpc::StatusCode;

// Used twice: as ca.serverSecret in the server's configuration and as the argument of
// IssueFromStore, which issues client certificates straight from the server's store. Both must
// have the same value.
constexpr const char* kCASecret = "e2e-ca-secret";

// Writes a server configuration into dir whose certificate authority "cert init" has made.
void InitServerWithCA(const std::filesystem::path& dir) {
  WriteFile(dir / "config.yaml", ServerConfig(dir, {.extra = std::string("ca:\n  serverSecret: ") +
                                                             kCASecret + "\n  keySize: 2048\n"}));
  auto [status, out] = RunServerCommand(dir, {"cert", "init"});
  // ASSERT_EQ returns from this helper only, not from the test that calls it, so callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE to stop there too.
  ASSERT_EQ(status, 0) << out;
}

TEST(AgentIdentityE2E, ClientCertificateDecidesWhoMayRegister) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(InitServerWithCA(dir.path()));
  const std::string store_path = (dir.path() / "data/state.db").string();
  auto agent1 = agentsim::IssueFromStore(store_path, kCASecret, "agent-1");
  auto revoked = agentsim::IssueFromStore(store_path, kCASecret, "agent-r");
  // The revocation is stored before the server starts. The certificate itself comes from the
  // server's own CA, so its serial number is the only thing that can get it refused.
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    models::RevokedCertificate rc;
    rc.serialNumber = revoked.serialHex;
    rc.collectorId = "agent-r";
    rc.reason = "test";
    st.RevokedCertificates().Create(ctx, rc);
  });
  // The server's CA certificate exists only after "cert init". The {} below is the end-of-stream
  // iterator, so the file is taken whole, newlines included.
  std::ifstream ca_in(dir.path() / "grpc/ca.crt");
  const std::string ca_pem((std::istreambuf_iterator<char>(ca_in)), {});
  const agentsim::TLSMaterial agent1_tls{ca_pem, agent1.certPEM, agent1.keyPEM};
  // Carries the right name but comes from another CA, to show that the name alone does not admit a
  // client.
  auto foreign = agentsim::TestPKI::Shared().Client("agent-1");

  const int port = GRPCPort(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  struct Case {
    std::string name;
    agentsim::TLSMaterial tls;
    std::string agent_id;
    // The status tells how far a stream got. UNAVAILABLE means the connection was refused before
    // any call ran; the other codes come from the call itself. The ids "../x" and 129 times 'a'
    // also differ from the certificate's agent-1, so INVALID_ARGUMENT instead of PERMISSION_DENIED
    // shows that the form of an id is judged before its owner.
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
    // The result is ignored because sending may already fail on a refused connection; the final
    // status decides. The host name carries the case's name, so the stored record shows which case
    // wrote it. Only the accepted stream is closed from this side; for the others the test waits
    // for the server to end them.
    agent->Register(c.agent_id, "host-" + c.name);
    ::grpc::Status st =
        c.want == StatusCode::OK ? agent->Close() : *agent->WaitDone(std::chrono::seconds(30));
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
  }
  EXPECT_TRUE(server.WaitForOutput("\"clientCN\":\"agent-1\"", std::chrono::seconds(5)));
  server.Signal(SIGTERM);
  // The store is opened again only after the server has exited, so the check sees its final state.
  ASSERT_EQ(server.Wait(), 0) << server.Output();

  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto all = st.Collectors().List(ctx, {});
    // Also guards all[0] below: on a mismatch the assertion leaves the lambda before the element
    // is read.
    ASSERT_EQ(all.size(), 1u) << "only agent-1 was registered";
    EXPECT_EQ(all[0].collectorId, "agent-1");
    EXPECT_EQ(all[0].hostname, "host-agent-1");
  });
}

// Sends bytes as the one message of an agent stream, on the generic API (no encoding of its
// own), and returns the status the server ends the stream with.
::grpc::Status SendRawMessage(const std::shared_ptr<::grpc::Channel>& channel,
                              const std::string& bytes) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  // cq.Next below blocks without a timeout of its own; the deadline makes pending operations
  // complete even if the server never answers.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ::grpc::CompletionQueue cq;
  // PrepareCall only creates the call; nothing is sent until StartCall.
  auto call = stub.PrepareCall(&ctx, "/pelistrand.agent.v1.AgentService/Connect", &cq);
  void* tag = nullptr;
  bool ok = false;
  // One operation is outstanding at a time, so the tags come back in the order 1, 2, 3, 4. ok is
  // not checked: a write may fail because the server has already ended the stream, and Finish
  // still delivers the status.
  auto step = [&](intptr_t want) {
    EXPECT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(reinterpret_cast<intptr_t>(tag), want);
  };
  call->StartCall(reinterpret_cast<void*>(1));
  step(1);
  ::grpc::Slice slice(bytes);
  ::grpc::ByteBuffer buffer(&slice, 1);
  call->Write(buffer, reinterpret_cast<void*>(2));
  step(2);
  call->WritesDone(reinterpret_cast<void*>(3));
  step(3);
  ::grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(4));
  // status is filled in only once tag 4 has come back, so it must not be read or go out of scope
  // earlier.
  step(4);
  return status;
}

// A message the server cannot keep ends the stream with INVALID_ARGUMENT, naming what is wrong,
// before anything of it is stored: bytes that are not a message, text that is not UTF-8, and
// text fields longer than a collector record keeps (a host name as DNS allows, versions and
// types 128 bytes).
TEST(AgentIdentityE2E, MessagesTheServerCannotKeepEndTheStream) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(InitServerWithCA(dir.path()));
  auto agent1 =
      agentsim::IssueFromStore((dir.path() / "data/state.db").string(), kCASecret, "agent-1");
  std::ifstream ca_in(dir.path() / "grpc/ca.crt");
  const std::string ca_pem((std::istreambuf_iterator<char>(ca_in)), {});
  const agentsim::TLSMaterial tls{ca_pem, agent1.certPEM, agent1.keyPEM};
  const int port = GRPCPort(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const auto channel = [&] {
    return agentsim::MakeChannel("127.0.0.1:" + std::to_string(port), tls);
  };

  // In a protobuf varint a set high bit means that another byte follows. All four bytes have it
  // set, so the input ends inside the first field's tag.
  EXPECT_EQ(SendRawMessage(channel(), "\xff\xff\xff\xff").error_code(),
            StatusCode::INVALID_ARGUMENT)
      << "not protobuf";
  struct Case {
    // The lengths sit one above the limits: 254 against 253, 129 against 128. The 3 MiB name (3 <<
    // 20 = 3,145,728 bytes) must get the same text as the 254-byte one, which shows that the field
    // check refused it and not a limit on message size.
    std::string name, hostname, version, type;
    std::string message;  // "": refused as undecodable
  } cases[] = {
      {"host name not UTF-8", "host-\xff", "1.0.0", "otelcol", ""},
      {"host name of 254 bytes", std::string(254, 'h'), "1.0.0", "otelcol",
       "registration.hostname is longer than 253 bytes"},
      {"host name of 3 MiB", std::string(3u << 20, 'h'), "1.0.0", "otelcol",
       "registration.hostname is longer than 253 bytes"},
      {"version of 129 bytes", "host-1", std::string(129, 'v'), "otelcol",
       "registration.version is longer than 128 bytes"},
      {"type of 129 bytes", "host-1", "1.0.0", std::string(129, 't'),
       "registration.collector_type is longer than 128 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentsim::SimAgent agent(channel());
    // The id matches the certificate in every case, so only the field under test can cause the
    // refusal.
    agent.Register("agent-1", c.hostname, c.version, c.type);
    auto st = agent.WaitDone(std::chrono::seconds(30));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), StatusCode::INVALID_ARGUMENT) << st->error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(st->error_message(), c.message);
    }
  }
  // The longest host name DNS allows registers; a heartbeat that carries a longer one ends the
  // stream and changes nothing.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  {
    agentsim::SimAgent agent(channel());
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes: three labels of the full 63, the last one
    // shortened to fit the total.
    ASSERT_TRUE(agent.Register("agent-1", longest));
    ASSERT_TRUE(agent.Flush());
    // The registration must be handled before the heartbeat goes out; otherwise the test would not
    // show that a refused heartbeat leaves an existing record alone.
    ASSERT_TRUE(server.WaitForOutput("Agent registered"));
    ::pelistrand::agent::v1::Heartbeat hb;
    hb.set_hostname(std::string(254, 'x'));
    agent.SendHeartbeat("agent-1", hb);
    auto st = agent.WaitDone(std::chrono::seconds(30));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st->error_message(), "heartbeat.hostname is longer than 253 bytes");
  }
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto all = st.Collectors().List(ctx, {});
    // One record means that the refused registrations left none behind, and its host name shows
    // that the 254 'x' of the heartbeat did not replace the registered one.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].hostname, longest);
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
  // The JavaScript packages are installed separately; without them the test is skipped before any
  // server is started.
  if (!std::filesystem::exists(peer / "node_modules/@grpc/grpc-js")) {
    GTEST_SKIP() << "run npm ci in " << peer;
  }
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path()));
  // No "cert init" here: the certificate files are written by WriteTestCerts, and the client's
  // certificate comes from the shared TestPKI, the source the first test uses as its foreign CA.
  WriteTestCerts(dir.path());
  auto client = agentsim::TestPKI::Shared().Client("node-agent");
  WriteFile(dir.path() / "client.crt", client.certPEM);
  WriteFile(dir.path() / "client.key", client.keyPEM);
  const int port = GRPCPort(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // Each run presents the same certificate, issued for node-agent; only the claimed id changes.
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
    // The exit status must be 0 for the refused id too: the client reports the gRPC code in its
    // output, not through its exit status. Error output is merged in by 2>&1, so a failure shows
    // it.
    EXPECT_EQ(::pclose(p), 0) << out;
    return out;
  };
  // gRPC numbers OK as 0 and PERMISSION_DENIED as 7.
  EXPECT_NE(run("node-agent").find("{\"code\":0"), std::string::npos);
  EXPECT_NE(run("someone-else").find("{\"code\":7"), std::string::npos)
      << "PERMISSION_DENIED for an id that is not the certificate's";
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto c = st.Collectors().Get(ctx, "node-agent");
    // run passes none of the values checked here; they have to agree with what client.js sends.
    EXPECT_EQ(c.hostname, "node-host");
    EXPECT_EQ(c.version, "9.9.9");
    EXPECT_EQ(c.environment, "peer");
    auto rows = st.ComponentThroughput().FindByCollector(ctx, {.collectorId = "node-agent"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recordsPerSec, 42);
    // Get throws for an id without a record, so this proves that the refused registration stored
    // nothing.
    EXPECT_THROW(st.Collectors().Get(ctx, "someone-else"), Error);
  });
}

}  // namespace
}  // namespace dovretan::e2e
