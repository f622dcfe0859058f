/*
 * Tests the URL helpers with tables and the TLS loading and client lifecycle with real PEM files.
 * The TLSFiles fixture writes certificates and keys from a test PKI into a fresh directory for
 * each test and removes it afterwards. The lifecycle test needs no server, because creating a
 * channel does not wait for a connection.
 */
#include "agent/internal/client/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/error.h"
#include "common/testing.h"
#include "tools/agentsim/pki.h"

namespace dovretan::agent::client {
namespace {

TEST(ResolveTarget, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dv.example:50051", "dv.example:50051"},
      {"127.0.0.1:7000", "127.0.0.1:7000"},
      {"https://dv.example", "dv.example:443"},
      {"grpcs://dv.example/path?q=1", "dv.example:443"},
      {"grpc://dv.example", "dv.example:50051"},
      {"http://dv.example", "dv.example:50051"},
      {"https://user:pw@dv.example:8443/x", "dv.example:8443"},
      {"https://[::1]", "[::1]:443"},
      {"grpc://[fd00::5]:9000", "[fd00::5]:9000"},
      {"not a url", "not a url"},
      {"https://", "https://"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ResolveTarget(in), want) << in;
}

TEST(ResolveHTTPHost, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://dv.example:8443/api", "dv.example:8443"},
      {"https://dv.example/api", "dv.example"},
      {"https://[::1]:8443", "[::1]:8443"},
      {"dv.example:50051", "dv.example:50051"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ResolveHTTPHost(in), want) << in;
}

TEST(StateText, Names) {
  EXPECT_EQ(StateText(ConnectionState::kDisconnected), "disconnected");
  EXPECT_EQ(StateText(ConnectionState::kConnecting), "connecting");
  EXPECT_EQ(StateText(ConnectionState::kConnected), "connected");
  EXPECT_EQ(StateText(ConnectionState::kReconnecting), "reconnecting");
  // 9 matches no enumerator, so it reaches the return after the switch.
  EXPECT_EQ(StateText(static_cast<ConnectionState>(9)), "unknown");
}

class TLSFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("agent-tls-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    auto& pki = agentsim::TestPKI::Shared();
    const auto a = pki.Client("agent-a");
    const auto b = pki.Client("agent-b");
    Write("ca.crt", pki.caPEM());
    Write("a.crt", a.certPEM);
    Write("a.key", a.keyPEM);
    // b.key is a valid key that belongs to another certificate, for the mismatch cases; b's
    // certificate is not written.
    Write("b.key", b.keyPEM);
    Write("empty.crt", "no certificate here\n");
    // The junk block comes first, so loading this bundle shows that a foreign block is skipped and
    // does not end the search.
    Write("bundle.crt", "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" + pki.caPEM());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::string P(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(TLSFiles, LoadsAValidSetWithTheSystemRoots) {
  const TLSMaterial m = LoadTLSConfig(P("bundle.crt"), P("a.crt"), P("a.key"));
  // The CA text is found verbatim although it was parsed and encoded again.
  EXPECT_NE(m.rootsPEM.find(agentsim::TestPKI::Shared().caPEM()), std::string::npos);
  // A total above ten times the CA's size can only come from the system roots, so this test needs
  // a machine that has them installed.
  EXPECT_GT(m.rootsPEM.size(), agentsim::TestPKI::Shared().caPEM().size() * 10);
  EXPECT_NE(m.keyPEM.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(TLSFiles, Refusals) {
  struct Case {
    std::string ca, cert, key, want;
  };
  // Each row spoils one input and keeps the others usable, so the expected message belongs to that
  // input. Passing a.crt as the key gives valid PEM that holds no private key.
  const std::vector<Case> cases = {
      {"nope.crt", "a.crt", "a.key",
       "reading CA certificate " + P("nope.crt") + ": open " + P("nope.crt") +
           ": No such file or directory"},
      {"empty.crt", "a.crt", "a.key", "failed to parse CA certificate"},
      {"ca.crt", "a.crt", "nope.key",
       "loading client certificate: open " + P("nope.key") + ": No such file or directory"},
      {"ca.crt", "empty.crt", "a.key",
       "loading client certificate: tls: failed to find any PEM data in certificate input"},
      {"ca.crt", "a.crt", "a.crt",
       "loading client certificate: tls: failed to find any PEM data in key input"},
      {"ca.crt", "a.crt", "b.key",
       "loading client certificate: tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    const Error e = testing::ErrorOf([&] { LoadTLSConfig(P(c.ca), P(c.cert), P(c.key)); });
    EXPECT_EQ(std::string(e.what()), c.want);
  }
}

TEST_F(TLSFiles, ConnectFailsBeforeDiallingAndCloseIsRepeatable) {
  config::Config cfg;
  // No server is needed on this port: the checks look at the channel object and the state after
  // Close, not at a connection.
  cfg.server.url = "127.0.0.1:1";
  cfg.certificates = {P("ca.crt"), P("a.crt"), P("b.key")};
  Client c(cfg, {.first_backoff = std::chrono::milliseconds(10)});
  EXPECT_THROW(c.Connect(Context::Background()), Error);
  EXPECT_EQ(c.Conn(), nullptr);
  EXPECT_EQ(c.State(), ConnectionState::kDisconnected);

  // The client refers to cfg and does not copy it, so the next Connect sees the corrected path.
  cfg.certificates.clientKeyPath = P("a.key");
  CancelSource root;
  c.Connect(root.context());
  ASSERT_NE(c.Conn(), nullptr);
  c.Close();
  EXPECT_EQ(c.Conn(), nullptr);
  EXPECT_EQ(c.State(), ConnectionState::kDisconnected);
  c.Close();
  c.Connect(root.context());  // a new channel and monitor after Close
  EXPECT_NE(c.Conn(), nullptr);
  // Cancelling the parent context ends the monitor from outside; Close must still finish and leave
  // the state disconnected.
  root.Cancel();
  c.Close();
  EXPECT_EQ(c.State(), ConnectionState::kDisconnected);
}

}  // namespace
}  // namespace dovretan::agent::client
