/*
 * Exercises the renewal code against real certificate files in a temporary directory. The first
 * tests check the due date and the rounding as plain arithmetic. The fixture then issues a server
 * and a client certificate from one CA, and a renewal runs over mutual TLS either against the real
 * agent server or against a stub whose answers each test case scripts. Outcomes are judged by
 * comparing snapshots of certificate, key and CA file taken before and after, so a refused or
 * failed renewal must leave all three byte for byte as they were. The last test builds the
 * leftovers of an interrupted replacement by hand and needs no server.
 */
#include "agent/internal/renewal/renewal.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/testing.h"
#include "server/internal/ca/renewal.h"
#include "server/internal/ca/service.h"
#include "server/internal/grpc/server.h"
#include "server/internal/proto/agent.grpc.pb.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::agent::renewal {
namespace {

namespace fs = std::filesystem;
namespace agentpb = ::pelistrand::agent::v1;
using std::chrono::hours;
using std::chrono::minutes;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the comparisons and not as an exception.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it. An existing file is truncated and keeps its mode.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
// Permission bits only: the mask 07777 removes the file type. The struct starts zeroed, so a
// failed stat gives 0, which matches neither mode the tests expect.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RenewalDueTest, TwoThirdsOfTheLifetime) {
  const Time nb = Time::FromUnix(1700000000);
  // 90 days are 2160 hours, so the threshold lies at 1440 hours (60 days). The case just below it,
  // 59 days and 10 hours, is 1426 hours.
  const Time na = nb + hours(90 * 24);
  struct Case {
    Duration passed;
    bool due;
  } cases[] = {
      {hours(0), false},      {hours(24 * 59) + hours(10), false},  // 66 %
      {hours(24 * 60), true},                                       // exactly two thirds
      {hours(24 * 63), true},                                       // 70 %
      {hours(24 * 91), true},                                       // expired
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenewalDue(nb, na, nb + c.passed), c.due) << FormatDuration(c.passed);
  }
  // With no lifetime the threshold falls on the start itself, so the certificate is due at once.
  EXPECT_TRUE(RenewalDue(nb, nb, nb)) << "no lifetime at all";
}

// The cases sit on both sides of the half hour: 1439h30m goes up to 1440h, 1439h29m down to 1439h.
// Minus 30 minutes becomes -1h, away from zero, and a result of zero is written "0s" without
// hours.
TEST(RenewalDueTest, RemainingTimeIsRoundedToWholeHours) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {hours(1439), "1439h0m0s"},
      {hours(1439) + minutes(30), "1440h0m0s"},
      {hours(1439) + minutes(29), "1439h0m0s"},
      {minutes(-30), "-1h0m0s"},
      {minutes(29), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundedHours(c.d), c.want);
}

// One CA for everything (as the server's internal CA is), a bolt store, the real agent server
// with the renewal service on its TLS port, and an agent's files and configuration.
class RenewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dovretan-agent-renewal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = store::bolt::NewBoltStore((dir_ / "state.db").string(), {});
    authority_ = ca::NewService(*store_, "secret", 2048, 0, ca::Subject{"Test CA", {"Org"}, {}},
                                {.leafKeyBits = 2048});
    // The root must exist before the certificates below can be signed by it.
    authority_->EnsureRootCA(ctx_);
    const auto server =
        authority_->IssueServerCert(ctx_, "localhost", {"localhost"}, {"127.0.0.1"}, 0);
    Write(dir_ / "server.crt", server.certPEM);
    Write(dir_ / "server.key", server.keyPEM);
    Write(dir_ / "ca.crt", authority_->GetCACertPEM(ctx_));
    const auto client = authority_->SignClientCert(ctx_, "agent-1", 0);
    Write(dir_ / "client.crt", client.certPEM);
    Write(dir_ / "client.key", client.keyPEM);
    ::chmod((dir_ / "client.key").c_str(), 0600);
    models::Collector c;
    c.collectorId = "agent-1";
    // The server compares this serial with the certificate being renewed; without it the first
    // renewal would be refused.
    c.certSerialNumber = client.serialHex;
    store_->Collectors().Create(ctx_, c);
    cfg_.agent.id = "agent-1";
    cfg_.certificates = {(dir_ / "ca.crt").string(), (dir_ / "client.crt").string(),
                         (dir_ / "client.key").string()};
  }
  // The server goes first because it holds raw pointers to the renewal service and the store. It
  // is null in tests that never called StartServer.
  void TearDown() override {
    if (server_) server_->Close(ctx_);
    server_.reset();
    renewal_.reset();
    store_->Close(ctx_);
    fs::remove_all(dir_);
  }
  // Port 0 lets the system pick a free port, which is known only after Start. The URL is therefore
  // set last, and a test must call this before it renews.
  void StartServer() {
    server_ = grpc::Server::New({.certFile = (dir_ / "server.crt").string(),
                                 .keyFile = (dir_ / "server.key").string(),
                                 .caFile = (dir_ / "ca.crt").string(),
                                 .store = store_.get()});
    renewal_ = std::make_unique<ca::RenewalService>(*store_, *authority_);
    server_->SetRenewalService(renewal_.get());
    server_->Start(0);
    cfg_.server.url = "127.0.0.1:" + std::to_string(server_->tlsPort());
  }
  struct Files {
    std::string cert, key, ca;
    bool operator==(const Files&) const = default;
  };
  // Snapshot of the three files, not a time. The defaulted comparison of Files covers all of them,
  // so one changed byte in any file fails a check.
  Files Now() {
    return {Read(dir_ / "client.crt"), Read(dir_ / "client.key"), Read(dir_ / "ca.crt")};
  }
  // Returns the error text, or an empty string when the renewal succeeded. Exceptions other than
  // Error pass through and fail the test.
  std::string FailureOf(Renewer& r) {
    try {
      r.RenewCertificate();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  const Context ctx_ = Context::Background();
  fs::path dir_;
  std::unique_ptr<store::DataStore> store_;
  std::unique_ptr<ca::Service> authority_;
  std::unique_ptr<ca::RenewalService> renewal_;
  std::unique_ptr<grpc::Server> server_;
  config::Config cfg_;
};

TEST_F(RenewerTest, RenewalReplacesThePairTogetherAndARefusalChangesNothing) {
  StartServer();
  std::atomic<int> renewed = 0;
  Renewer r(cfg_);
  r.SetOnRenewed([&] { ++renewed; });
  const Files before = Now();
  ::chmod((dir_ / "client.crt").c_str(), 0640);
  r.RenewCertificate();
  EXPECT_EQ(renewed, 1);
  const Files after = Now();
  EXPECT_NE(after.cert, before.cert);
  EXPECT_NE(after.key, before.key);
  EXPECT_EQ(after.ca, before.ca) << "the same CA is not rewritten";
  auto cert = ca::ParseCertificatePEM(after.cert);
  auto key = ca::ParsePrivateKeyPEM(after.key);
  // Both files being new is not enough: this proves that the new certificate certifies the new
  // key.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(ModeOf(dir_ / "client.key"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "client.crt"), 0640u) << "the replaced file's mode";
  // The server moved its record to the new serial, which is what lets the next renewal present the
  // new certificate.
  EXPECT_EQ(store_->Collectors().Get(ctx_, "agent-1").certSerialNumber, ca::SerialHex(cert.get()));
  for (const char* left : {"client.crt.renew", "client.key.renew", "ca.crt.renew"}) {
    EXPECT_FALSE(fs::exists(dir_ / left)) << left;
  }

  // The record now names another certificate: the server refuses, the files stay.
  store_->Collectors().UpdateFields(ctx_, "agent-1", {{"certSerialNumber", "0abc"}});
  EXPECT_EQ(FailureOf(r),
            "renewal failed: rpc error: code = FailedPrecondition desc = Serial number does not "
            "match current certificate");
  EXPECT_EQ(Now(), after);
  EXPECT_EQ(renewed, 1);

  // No server: the request fails; a stopped renewer refuses at once.
  server_->Close(ctx_);
  // rfind from position 0 is a prefix test; the rest of the message is gRPC's own wording and is
  // left open.
  EXPECT_EQ(FailureOf(r).rfind("renewal request failed: rpc error: code = Unavailable", 0), 0u);
  r.Stop();
  // The server is still down, yet the text is no longer Unavailable: the stop is reported instead
  // of a connection failure.
  EXPECT_EQ(FailureOf(r), "renewal request failed: the agent is stopping");
  EXPECT_EQ(Now(), after);
}

// A server whose answer is whatever the test says.
class CannedService final : public agentpb::AgentService::CallbackService {
 public:
  // Must be set before a call arrives, since calling an empty function throws. Nothing locks it,
  // so change it only between calls.
  std::function<void(const agentpb::RenewCertificateRequest&, agentpb::RenewCertificateResponse&)>
      answer;
  ::grpc::ServerUnaryReactor* RenewCertificate(::grpc::CallbackServerContext* ctx,
                                               const agentpb::RenewCertificateRequest* req,
                                               agentpb::RenewCertificateResponse* resp) override {
    // The response is filled before Finish sends it. The status is OK whatever the answer holds,
    // so a refusal in this test comes from the agent's own checks.
    answer(*req, *resp);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(::grpc::Status::OK);
    return reactor;
  }
};

TEST_F(RenewerTest, AnswersThatDoNotFitAreRefusedAndChangeNothing) {
  CannedService canned;
  ::grpc::SslServerCredentialsOptions ssl(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = Read(dir_ / "ca.crt");
  // The pair takes the private key first, then the certificate.
  ssl.pem_key_cert_pairs.push_back({Read(dir_ / "server.key"), Read(dir_ / "server.crt")});
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(ssl), &port);
  b.RegisterService(&canned);
  auto server = b.BuildAndStart();
  // BuildAndStart fills in the port; it stays 0 when the address could not be bound.
  ASSERT_GT(port, 0);
  cfg_.server.url = "127.0.0.1:" + std::to_string(port);

  // Another CA, in a store of its own.
  auto foreign_store = store::bolt::NewBoltStore((dir_ / "foreign.db").string(), {});
  ca::Service foreign(*foreign_store, "other", 1024, 0, ca::Subject{"Foreign", {}, {}},
                      {.leafKeyBits = 2048});
  foreign.EnsureRootCA(ctx_);
  // Signs with the agent's own CA, so such a certificate chains correctly and only its key or its
  // name can be at fault.
  auto signed_for = [&](EVP_PKEY* key, const std::string& cn) {
    return authority_->SignClientCertForKey(ctx_, cn, 90, key).certPEM;
  };
  // Takes the public key out of the agent's request, so the answer certifies the right key and the
  // check of the name or the chain is reached.
  auto requested_key = [](const agentpb::RenewCertificateRequest& req) {
    return ca::CertificateRequestPublicKey(req.certificate_request(), 2048);
  };
  auto other_key = ca::GenerateRSAKey(2048);
  struct Case {
    std::string name;
    std::function<void(const agentpb::RenewCertificateRequest&, agentpb::RenewCertificateResponse&)>
        answer;
    std::string want;
  };
  const std::string ca_pem = Read(dir_ / "ca.crt");
  // From the third case on, each answer has a single defect: wrong key with the right name, right
  // key with the wrong name, then both right but a foreign signer. The expected text thus shows
  // which check refused it.
  const std::vector<Case> cases = {
      {"no certificate", [](auto&, auto&) {}, "renewal response unsuccessful"},
      {"not a certificate", [](auto&, auto& resp) { resp.set_client_certificate("garbage"); },
       "renewal response: no PEM block"},
      {"another key",
       [&](auto&, auto& resp) {
         resp.set_client_certificate(signed_for(other_key.get(), "agent-1"));
       },
       "renewal response: certificate does not certify the requested key"},
      {"another collector",
       [&](auto& req, auto& resp) {
         resp.set_client_certificate(signed_for(requested_key(req).get(), "agent-2"));
       },
       "renewal response: certificate names agent-2, not agent-1"},
      {"an unknown CA, not in the answer",
       [&](auto& req, auto& resp) {
         resp.set_client_certificate(
             foreign.SignClientCertForKey(ctx_, "agent-1", 90, requested_key(req).get()).certPEM);
         // The answer carries the agent's own CA, not the foreign one, so neither the answer nor
         // the file on disk can verify the certificate.
         resp.set_ca_certificate(ca_pem);
       },
       "renewal response: certificate does not chain to the CA certificate"},
  };
  // One renewer serves all cases, which also shows that a refusal leaves it able to make the next
  // attempt.
  Renewer r(cfg_);
  const Files before = Now();
  for (const auto& c : cases) {
    canned.answer = c.answer;
    EXPECT_EQ(FailureOf(r), c.want) << c.name;
    EXPECT_EQ(Now(), before) << c.name;
  }
  server->Shutdown();
  foreign_store->Close(ctx_);
}

TEST_F(RenewerTest, AnInterruptedReplacementIsFinishedOrUndoneAtStart) {
  const Files before = Now();
  const auto next = authority_->SignClientCert(ctx_, "agent-1", 90);
  // Stopped before the key was replaced: the old pair stays.
  Write(dir_ / "client.key.renew", next.keyPEM);
  Write(dir_ / "client.crt.renew", next.certPEM);
  // The key in place decides. client.key is still the old one, so the waiting certificate does not
  // match it, although its own key waits beside it, and both leftovers are removed.
  RecoverInterruptedRenewal(cfg_);
  EXPECT_EQ(Now(), before);
  EXPECT_FALSE(fs::exists(dir_ / "client.key.renew"));
  EXPECT_FALSE(fs::exists(dir_ / "client.crt.renew"));

  // A waiting certificate that does not fit the key is dropped.
  Write(dir_ / "client.crt.renew", next.certPEM);
  RecoverInterruptedRenewal(cfg_);
  EXPECT_EQ(Now(), before);
  EXPECT_FALSE(fs::exists(dir_ / "client.crt.renew"));

  // Stopped between the renames: the new key is in place, its certificate waits beside it.
  Write(dir_ / "client.key", next.keyPEM);
  Write(dir_ / "client.crt.renew", next.certPEM);
  RecoverInterruptedRenewal(cfg_);
  EXPECT_EQ(Read(dir_ / "client.crt"), next.certPEM);
  EXPECT_FALSE(fs::exists(dir_ / "client.crt.renew"));
  // No CA file was waiting, so finishing the replacement leaves the CA as it was.
  EXPECT_EQ(Read(dir_ / "ca.crt"), before.ca);
}

}  // namespace
}  // namespace dovretan::agent::renewal
