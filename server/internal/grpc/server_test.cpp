/*
 * Runs a real agent server over loopback, drives it with simulated agents, and checks the results
 * in the hooks, the registry, the store, the log and the status the client sees. The fixture
 * writes TLS files into the store fixture's directory, StartServer installs hooks that record what
 * the handler threads deliver, and a test blocks in WaitHeartbeats until enough has arrived.
 * Because a stream's messages are handled in order, a recorded heartbeat proves that everything
 * sent before it on that stream was handled too. State shared with server threads sits behind two
 * mutexes, one for the hook records and one for the captured log.
 */
#include "server/internal/grpc/server.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "server/internal/ca/pki.h"
#include "server/internal/ca/renewal.h"
#include "server/internal/ca/service.h"
#include "server/internal/logging/logging.h"
#include "server/internal/proto/agent.grpc.pb.h"
#include "server/internal/store/bolt/store_fixture_test.h"
#include "tools/agentsim/pki.h"
#include "tools/agentsim/sim.h"

namespace dovretan::grpc {
namespace {

using agentsim::MakeChannel;
using agentsim::SimAgent;
using agentsim::TestPKI;
using agentsim::TLSMaterial;
using ::grpc::StatusCode;

// Holds one server per test on top of the bolt store fixture. The server keeps a plain pointer to
// store_, and the hooks and the log sink capture this, so the server must be gone and the sink
// removed before the base fixture is torn down.
class ServerTest : public store::bolt::BoltStoreTest {
 protected:
  void SetUp() override {
    BoltStoreTest::SetUp();
    logging::Init("production", "info");
    // The sink is called from whichever thread logs, hence the lock. It has its own mutex rather
    // than mu_, so a test can read Log() while it holds mu_.
    logging::SetSinkForTest([this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_.append(l);
    });
    auto& pki = TestPKI::Shared();
    auto server = pki.Server();
    Write("server.crt", server.certPEM);
    Write("server.key", server.keyPEM);
    Write("ca.crt", pki.caPEM());
  }
  void TearDown() override {
    // Closing joins the server's workers while the store, the records and the sink they use still
    // exist. server_ is null if the test never got as far as creating it, and a test that already
    // called Close is fine because repeated calls are harmless.
    if (server_) server_->Close(ctx_);
    server_.reset();
    logging::SetSinkForTest(nullptr);
    BoltStoreTest::TearDown();
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  // Fills in the file paths and the store over whatever the caller passed, so tests only name the
  // options they vary. A caller passing its own options must set plainListener again, since the
  // default argument is then replaced as a whole.
  void StartServer(ServerOptions o = {.plainListener = true}) {
    o.certFile = dir_ + "/server.crt";
    o.keyFile = dir_ + "/server.key";
    o.caFile = dir_ + "/ca.crt";
    o.store = store_.get();
    server_ = Server::New(o);
    // The hooks are plain members without a lock, so they have to be in place before Start lets
    // streams in.
    server_->OnRegistration = [this](const Context&, const std::string& id, const std::string&,
                                     const std::string&, const std::string&, const std::string&) {
      std::lock_guard lock(mu_);
      registrations_.push_back(id);
    };
    server_->OnHeartbeat = [this](const Context&, const std::string& id,
                                  const agentpb::Heartbeat& hb) {
      std::lock_guard lock(mu_);
      // A failing call throws before it records anything, so it neither counts towards
      // WaitHeartbeats nor wakes it. With a value of 1 and two heartbeats sent, heartbeats_ ends
      // up with one entry.
      if (failing_heartbeats_ > 0) {
        --failing_heartbeats_;
        throw std::runtime_error("hook broke");
      }
      heartbeats_.push_back(id);
      last_components_ = hb.component_metrics_size();
      cv_.notify_all();
    };
    // Port 0 lets the system choose, so tests do not collide on a fixed port; the targets below
    // read the chosen ports back.
    server_->Start(0);
    ASSERT_GT(server_->tlsPort(), 0);
    if (o.plainListener) {
      ASSERT_GT(server_->plainPort(), 0);
    }
  }
  std::string TLSTarget() const { return "127.0.0.1:" + std::to_string(server_->tlsPort()); }
  std::string PlainTarget() const { return "127.0.0.1:" + std::to_string(server_->plainPort()); }
  std::unique_ptr<SimAgent> TLSAgent(const TLSMaterial& tls, agentsim::SimOptions o = {}) {
    return std::make_unique<SimAgent>(MakeChannel(TLSTarget(), tls), o);
  }
  std::unique_ptr<SimAgent> PlainAgent(agentsim::SimOptions o = {}) {
    return std::make_unique<SimAgent>(MakeChannel(PlainTarget(), std::nullopt), o);
  }
  // Registers on a and then proves the server handled it with a heartbeat round.
  void WaitHeartbeats(size_t n) {
    // n is the total since the test began, over all agents, not the number of new arrivals:
    // heartbeats_ is never cleared, so successive rounds ask for 1, 2, 3. Takes mu_ itself, so the
    // caller must not hold it.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return heartbeats_.size() >= n; }));
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registrations_;  // guarded by mu_
  std::vector<std::string> heartbeats_;     // guarded by mu_
  // Starts at -1 so that "no heartbeat yet" differs from a heartbeat with zero metrics.
  int last_components_ = -1;                // guarded by mu_
  int failing_heartbeats_ = 0;              // guarded by mu_: hook calls that throw
  std::mutex log_mu_;
  std::string log_;
};

// Checks each way a TLS stream can be refused for its identity, then that a matching certificate
// and agent_id pass on the same server, so the refusals cannot come from a broken setup.
TEST_F(ServerTest, TLSIdentityTable) {
  StartServer();
  auto& pki = TestPKI::Shared();
  auto revoked = pki.Client("agent-revoked");
  models::RevokedCertificate rc;
  // The case below is refused only if ClientTLS presents the certificate with this serial.
  rc.serialNumber = revoked.serialHex;
  rc.collectorId = "agent-revoked";
  store_->RevokedCertificates().Create(ctx_, rc);

  // A client certificate from another CA.
  auto foreign_key = ca::GenerateRSAKey(2048);
  ca::CertSpec spec;
  // Common name, client usage and validity are all acceptable, which leaves the issuer as the only
  // reason to refuse it.
  spec.commonName = "agent-1";
  spec.clientAuth = true;
  spec.notBefore = Time::Now() - std::chrono::hours(1);
  spec.notAfter = Time::Now() + std::chrono::hours(1);
  auto foreign =
      ca::BuildCertificate(spec, ca::RandomSerial128(), foreign_key.get(), nullptr, nullptr);
  // Carries the shared CA as its trust root, so the client accepts the server and the failure
  // comes from the server's check of the client.
  TLSMaterial foreign_tls{pki.caPEM(), ca::CertificateToPEM(foreign.get()),
                          ca::PrivateKeyToPKCS1PEM(foreign_key.get())};

  // The first two cases fail in the TLS handshake, before any stream exists, so the client reports
  // UNAVAILABLE rather than a status from the handler. "../x" also differs from the common name
  // "agent-1", yet INVALID_ARGUMENT is expected: the form of the id is judged before it is
  // compared with the certificate.
  struct Case {
    std::string name;
    TLSMaterial tls;
    std::string agent_id;
    StatusCode want;
  } cases[] = {
      {"no client certificate", {pki.caPEM(), "", ""}, "agent-1", StatusCode::UNAVAILABLE},
      {"foreign CA", foreign_tls, "agent-1", StatusCode::UNAVAILABLE},
      {"other agent_id", pki.ClientTLS("agent-1"), "agent-2", StatusCode::PERMISSION_DENIED},
      {"revoked serial", pki.ClientTLS("agent-revoked"), "agent-revoked",
       StatusCode::UNAUTHENTICATED},
      {"path agent_id", pki.ClientTLS("agent-1"), "../x", StatusCode::INVALID_ARGUMENT},
      {"long agent_id", pki.ClientTLS("agent-1"), std::string(129, 'a'),
       StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = TLSAgent(c.tls);
    agent->Register(c.agent_id);
    auto st = agent->WaitDone(std::chrono::seconds(30));
    ASSERT_TRUE(st.has_value()) << "the stream is refused";
    EXPECT_EQ(st->error_code(), c.want) << st->error_message();
    EXPECT_EQ(server_->registry().Count(), 0u);
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(registrations_.empty()) << "a refused stream stores nothing";
  }

  auto ok = TLSAgent(pki.ClientTLS("agent-1"));
  ok->Register("agent-1");
  // The heartbeat is what makes the wait meaningful: once it is recorded, the registration ahead
  // of it has been handled and the registry can be read.
  ok->SendHeartbeat("agent-1", agentpb::Heartbeat());
  WaitHeartbeats(1);
  EXPECT_TRUE(server_->registry().Get("agent-1").has_value());
  EXPECT_NE(Log().find("\"clientCN\":\"agent-1\""), std::string::npos);
  EXPECT_EQ(ok->Close().error_code(), StatusCode::OK);
}

// A PEM certificate request for key.
std::string RequestFor(EVP_PKEY* key) {
  // The request carries a public key and its signature but no subject, so the name in a renewed
  // certificate cannot have come from here.
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), &X509_REQ_free);
  X509_REQ_set_pubkey(req.get(), key);
  X509_REQ_sign(req.get(), key, EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509_REQ(out.get(), req.get());
  char* data = nullptr;
  // data points into memory owned by the BIO and is not null-terminated, so the text is copied by
  // length before out is freed.
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Walks a renewal through its refusals, one success and a repeat with the old certificate. The
// refusals come first because the success changes the serial on record.
TEST_F(ServerTest, RenewCertificateOnlyForTheCallersOwnCurrentCertificate) {
  StartServer();
  auto& pki = TestPKI::Shared();
  const auto mine = pki.Client("agent-renew");
  // Both collectors exist with a serial of their own, so asking for "agent-other" is refused
  // because of the caller's identity and not because the record is absent.
  for (const std::string id : {"agent-renew", "agent-other"}) {
    models::Collector c;
    c.collectorId = id;
    c.certSerialNumber = id == "agent-renew" ? mine.serialHex : "0a0b";
    store_->Collectors().Create(ctx_, c);
  }
  auto key = ca::GenerateRSAKey(2048);
  // Makes one call on a stub of its own; the deadline turns a hanging call into a failed
  // expectation. The same key is requested each time, so the issued certificate can be matched
  // against it.
  auto call = [&](const std::string& target, const std::optional<TLSMaterial>& tls,
                  const std::string& id, const std::string& serial,
                  agentpb::RenewCertificateResponse* resp = nullptr) {
    auto stub = agentpb::AgentService::NewStub(MakeChannel(target, tls));
    agentpb::RenewCertificateRequest req;
    req.set_collector_id(id);
    req.set_current_serial_number(serial);
    req.set_certificate_request(RequestFor(key.get()));
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    agentpb::RenewCertificateResponse ignored;
    return stub->RenewCertificate(&ctx, req, resp ? resp : &ignored);
  };
  const auto tls = pki.ClientTLS("agent-renew");
  EXPECT_EQ(call(TLSTarget(), tls, "agent-renew", mine.serialHex).error_code(),
            StatusCode::UNAVAILABLE)
      << "no renewal service yet";

  ca::Service authority(*store_, "secret", 1024, 0, {"Test CA", {"Dovretan"}, {}},
                        {.leafKeyBits = 1024});
  authority.EnsureRootCA(ctx_);
  ca::RenewalService renewal(*store_, authority);
  // The server keeps only the pointer, and renewal is a local that ends before TearDown closes the
  // server, which is why the last line of the test resets it to null.
  server_->SetRenewalService(&renewal);
  struct Case {
    std::string name;
    bool plain;
    std::string id, serial;
    StatusCode want;
  } cases[] = {
      {"plaintext port", true, "agent-renew", mine.serialHex, StatusCode::PERMISSION_DENIED},
      {"another collector's id", false, "agent-other", mine.serialHex,
       StatusCode::PERMISSION_DENIED},
      {"a serial not the certificate's", false, "agent-renew", "0a0b",
       StatusCode::INVALID_ARGUMENT},
      {"path id", false, "../x", mine.serialHex, StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    const auto st = c.plain ? call(PlainTarget(), std::nullopt, c.id, c.serial)
                            : call(TLSTarget(), tls, c.id, c.serial);
    EXPECT_EQ(st.error_code(), c.want) << c.name << ": " << st.error_message();
  }
  // None of the refused calls may have touched the record.
  EXPECT_EQ(store_->Collectors().Get(ctx_, "agent-renew").certSerialNumber, mine.serialHex);

  agentpb::RenewCertificateResponse resp;
  const auto ok = call(TLSTarget(), tls, "agent-renew", mine.serialHex, &resp);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  auto cert = ca::ParseCertificatePEM(resp.client_certificate());
  // Success has to show in four places: the certificate matches the requested key and the caller's
  // name, the record moves to the new serial, and the old serial becomes revoked.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(ca::SubjectCommonName(cert.get()), "agent-renew");
  EXPECT_EQ(resp.ca_certificate(), authority.GetCACertPEM(ctx_));
  EXPECT_TRUE(Time::TryParseRFC3339(resp.cert_expires_at()).has_value());
  EXPECT_EQ(store_->Collectors().Get(ctx_, "agent-renew").certSerialNumber,
            ca::SerialHex(cert.get()));
  EXPECT_TRUE(store_->RevokedCertificates().IsRevoked(ctx_, mine.serialHex));
  EXPECT_NE(Log().find("\"msg\":\"Certificate renewed\""), std::string::npos) << Log();

  // The old certificate renews once more within the grace (its answer may have been lost),
  // unless it was also revoked for another reason.
  EXPECT_TRUE(call(TLSTarget(), tls, "agent-renew", mine.serialHex).ok());
  authority.RevokeCert(ctx_, mine.serialHex, "agent-renew", "key compromise", "admin");
  EXPECT_FALSE(call(TLSTarget(), tls, "agent-renew", mine.serialHex).ok());
  server_->SetRenewalService(nullptr);
}

// Sends two heartbeats and an empty message around an ignored registration, then registers
// properly on the same stream. The final heartbeat is handled last, so waiting for it alone shows
// what the earlier messages did.
TEST_F(ServerTest, MessagesBeforeRegistrationAndEmptyIdHaveNoEffect) {
  StartServer();
  auto a = PlainAgent();
  a->SendHeartbeat("x", agentpb::Heartbeat());
  a->Register("");  // ignored: the stream stays unregistered
  a->SendHeartbeat("x", agentpb::Heartbeat());
  agentpb::AgentMessage empty;
  a->Send(empty);
  a->Register("late");
  a->SendHeartbeat("late", agentpb::Heartbeat());
  WaitHeartbeats(1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(heartbeats_, std::vector<std::string>{"late"});
  EXPECT_EQ(registrations_, std::vector<std::string>{"late"});
  size_t warnings = 0;
  std::string log = Log();
  // Stepping p one past each match start finds the next one; the two heartbeats sent while
  // unregistered give 2.
  for (size_t p = 0;
       (p = log.find("Agent sent heartbeat before registration", p)) != std::string::npos; ++p)
    ++warnings;
  EXPECT_EQ(warnings, 2u);
}

TEST_F(ServerTest, AFailingHookIsLoggedAndTheStreamReadsOn) {
  // Set before the server starts, so no handler thread can be reading it yet and no lock is
  // needed.
  failing_heartbeats_ = 1;
  StartServer();
  auto a = PlainAgent();
  a->Register("hooked");
  a->SendHeartbeat("hooked", agentpb::Heartbeat());
  a->SendHeartbeat("hooked", agentpb::Heartbeat());
  // Only the second heartbeat is recorded. The first was finished before it, including its log
  // line, so the log can be read at once. The hook throws std::runtime_error, so the stream has to
  // survive more than the project's own Error.
  WaitHeartbeats(1);
  std::string log = Log();
  EXPECT_NE(log.find("\"msg\":\"Heartbeat processing failed\",\"collectorId\":\"hooked\","
                     "\"error\":\"hook broke\""),
            std::string::npos)
      << log;
}

TEST_F(ServerTest, HeartbeatComponentMetricsAreBounded) {
  StartServer();
  auto a = PlainAgent();
  a->Register("many");
  agentpb::Heartbeat hb;
  // One more than the default maxComponentMetrics of 1000, so exactly one entry must be dropped
  // and the heartbeat itself still delivered.
  for (int i = 0; i < 1001; ++i) hb.add_component_metrics()->set_component_key(std::to_string(i));
  a->SendHeartbeat("many", hb);
  WaitHeartbeats(1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(last_components_, 1000);
}

TEST_F(ServerTest, NewerStreamWinsAndOlderStreamClosingKeepsIt) {
  StartServer();
  auto old_stream = PlainAgent();
  old_stream->Register("dup");
  old_stream->SendHeartbeat("dup", agentpb::Heartbeat());
  WaitHeartbeats(1);
  auto new_stream = PlainAgent();
  new_stream->Register("dup");
  new_stream->SendHeartbeat("dup", agentpb::Heartbeat());
  WaitHeartbeats(2);
  // The older stream ends after the newer one took over the id; its cleanup must leave the entry
  // that now belongs to the newer stream. The command sent next proves which stream the entry
  // leads to.
  EXPECT_EQ(old_stream->Close().error_code(), StatusCode::OK);
  ASSERT_TRUE(server_->registry().Get("dup").has_value());
  EXPECT_EQ(server_->registry().Count(), 1u);
  server_->registry().SendCommand("dup", "discover", {});
  auto msg = new_stream->Next();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->command().type(), "discover");
  EXPECT_TRUE(msg->message_id().empty());
  try {
    server_->registry().SendCommand("nobody", "detect", {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "agent not connected");
  }
  // A stream that registered two ids unregisters both when it ends.
  new_stream->Register("dup-2");
  new_stream->SendHeartbeat("dup-2", agentpb::Heartbeat());
  WaitHeartbeats(3);
  EXPECT_EQ(server_->registry().Count(), 2u);
  new_stream->Close();
  // Unregistering happens on the server's side, so the count is polled, for up to 100 × 50 ms = 5
  // s.
  for (int i = 0; i < 100 && server_->registry().Count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server_->registry().Count(), 0u);
}

// An agent that never reads lets the transport's buffers fill until a write cannot finish, which
// is the only way to reach the send deadline here; it is cut to 500 ms to keep the wait short.
TEST_F(ServerTest, AgentThatStopsReadingHitsTheSendDeadline) {
  StartServer({.sendDeadline = std::chrono::milliseconds(500), .plainListener = true});
  auto stuck = PlainAgent({.read = false});
  stuck->Register("stuck");
  stuck->SendHeartbeat("stuck", agentpb::Heartbeat());
  WaitHeartbeats(1);
  const std::string big(1 << 20, 'y');
  bool hit = false;
  for (int i = 0; i < 200 && !hit; ++i) {
    try {
      // Each push carries the 1 MiB text twice, about 2 MiB, and blocks until written. Early
      // pushes succeed by filling buffers; the loop stops at the first that times out, before the
      // stream's entry is looked up again.
      server_->registry().Get("stuck")->Stream->SendConfigPush(big, i, "h", {{"config.yaml", big}});
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(Code::kDeadlineExceeded)) << e.what();
      hit = true;
    }
  }
  ASSERT_TRUE(hit) << "the transport never filled";
  // The server cancelled the stream: it leaves the registry and further sends fail at once.
  for (int i = 0; i < 100 && server_->registry().Count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server_->registry().Count(), 0u);
  // The line is written just after the stream leaves the registry.
  const std::string line = "\"msg\":\"Agent disconnected\",\"collectorId\":\"stuck\"";
  for (int i = 0; i < 100 && Log().find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(Log().find(line), std::string::npos);
}

TEST_F(ServerTest, FloodingAgentDoesNotStarveOthers) {
  // With a single worker the two agents compete for every turn. The quiet agent should wait behind
  // at most one queued flood message, not behind all 3000.
  StartServer({.handlerThreads = 1, .plainListener = true});
  constexpr int kFlood = 3000;
  auto flooder = PlainAgent();
  flooder->Register("flood");
  for (int i = 0; i < kFlood; ++i) flooder->SendHeartbeat("flood", agentpb::Heartbeat());
  WaitHeartbeats(1);  // the flood is being handled
  auto quiet = PlainAgent();
  quiet->Register("quiet");
  quiet->SendHeartbeat("quiet", agentpb::Heartbeat());
  {
    std::unique_lock lock(mu_);
    // Waits for the id rather than a count, since flood heartbeats would satisfy any count.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(heartbeats_.begin(), heartbeats_.end(), "quiet") != heartbeats_.end();
    }));
    auto flood_before = std::count(heartbeats_.begin(), heartbeats_.end(), "flood");
    EXPECT_LT(flood_before, kFlood) << "the quiet agent waited for the whole flood";
  }
  // All 3000 flood heartbeats and the quiet one must arrive: fairness delays messages but drops
  // none. It stands outside the block above because WaitHeartbeats locks mu_ again.
  WaitHeartbeats(kFlood + 1);
}

TEST_F(ServerTest, CloseCutsOpenStreamsOnBothServersAfterTheLimit) {
  // Neither agent ends its stream, so a graceful stop cannot complete and both servers must run
  // into the 300 ms limit, one after the other.
  StartServer({.stopTimeout = std::chrono::milliseconds(300), .plainListener = true});
  auto tls = TLSAgent(TestPKI::Shared().ClientTLS("agent-1"));
  tls->Register("agent-1");
  tls->SendHeartbeat("agent-1", agentpb::Heartbeat());
  auto plain = PlainAgent();
  plain->Register("plain-1");
  plain->SendHeartbeat("plain-1", agentpb::Heartbeat());
  WaitHeartbeats(2);
  server_->Close(ctx_);
  // The clients must see their streams end, which shows that the cut reached them and that Close
  // did not merely stop waiting.
  EXPECT_TRUE(tls->WaitDone(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(plain->WaitDone(std::chrono::seconds(10)).has_value());
  std::string log = Log();
  EXPECT_NE(
      log.find("\"msg\":\"gRPC graceful stop timed out, forcing Stop()\",\"server\":\"mtls\""),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("\"msg\":\"gRPC graceful stop timed out, forcing Stop()\",\"server\":\"insecure\""),
      std::string::npos);
  EXPECT_EQ(server_->registry().Count(), 0u);
}

// Needs no fixture, because New fails while loading the files, before anything listens or a store
// is used.
TEST(ServerNewTest, TLSConfigErrors) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/grpc_server_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto server = TestPKI::Shared().Server();
  std::ofstream(dir + "/s.crt") << server.certPEM;
  std::ofstream(dir + "/s.key") << server.keyPEM;
  std::ofstream(dir + "/bad.crt") << "not a certificate";
  // The first row has a bad CA file as well as a missing certificate and expects the certificate
  // error, which fixes the order of loading.
  struct Case {
    std::string cert, key, ca, want;
  } cases[] = {
      {"missing.crt", "s.key", "bad.crt", "loading TLS config: loading server cert: "},
      {"s.crt", "s.key", "missing.crt", "loading TLS config: reading CA cert: "},
      {"s.crt", "s.key", "bad.crt", "loading TLS config: failed to parse CA cert"},
  };
  for (const auto& c : cases) {
    try {
      Server::New({.certFile = dir + "/" + c.cert,
                   .keyFile = dir + "/" + c.key,
                   .caFile = dir + "/" + c.ca});
      ADD_FAILURE() << c.want;
    } catch (const Error& e) {
      // rfind from position 0 can match only at the start, so this is a prefix test; the system's
      // own wording after the prefix is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dovretan::grpc
