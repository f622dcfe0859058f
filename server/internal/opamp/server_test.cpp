/*
 * Drives the OpAMP server in two ways: directly, with an in-memory connection that records what is
 * sent, and through real loopback WebSockets on an HTTP server. Each test starts from a server
 * over a test store and a clock that can be moved by hand. The direct tests attach a session with
 * OnConnected, feed it messages through OnMessage, and then check the returned reply, the recorded
 * sends and the stored rows. Replies come back as return values, while pushes, commands and offers
 * go through the connection, so the recorded list holds just the latter.
 */
#include "server/internal/opamp/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/hash.h"
#include "common/testing.h"
#include "server/internal/api/server.h"
#include "server/internal/ca/service.h"
#include "server/internal/opamp/rotator.h"
#include "server/internal/opamp/start.h"
#include "server/internal/opamp/transport.h"
#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::opamp {
namespace {

// A link that records what the server sends.
class FakeConn final : public Connection {
 public:
  // Secure by default; the own-metrics and rotator tests pass false to check that credentials are
  // not offered over such a link.
  explicit FakeConn(bool secure = true) : secure_(secure) {}
  void Send(const pb::ServerToAgent& msg) override {
    std::lock_guard lock(mu);
    // Thrown before the append, so a failed send leaves no record and sent.size() counts
    // successful sends alone.
    if (fail) throw Error::IO("broken pipe");
    sent.push_back(msg);
  }
  // Sets the flag and nothing more. The server is not told that the link ended, so a test has to
  // call OnConnectionClose itself.
  void Close() override { closed = true; }
  std::string RemoteAddr() const override { return "10.0.0.1:5"; }
  bool Secure() const override { return secure_; }

  std::mutex mu;
  std::vector<pb::ServerToAgent> sent;
  bool fail = false;
  bool closed = false;

 private:
  bool secure_;
};

class FakeIssuer final : public CertIssuer {
 public:
  std::string GetCACertPEM(const Context&) override { return "CA PEM"; }
  std::pair<std::string, std::string> SignClientCert(const Context&, const std::string&,
                                                     int) override {
    return {cert, "KEY PEM"};
  }
  std::string cert;
};

// Sets the low sixteen capability bits, so an agent using this default accepts restart commands,
// remote configuration and the offers tested below.
constexpr uint64_t kAllCaps = 0xffff;

class OpAMPServerTest : public store::bolt::BoltStoreTest {
 protected:
  void SetUp() override {
    BoltStoreTest::SetUp();
    srv_ = std::make_unique<Server>(store_.get(), ServerOptions{.clock = clock_});
  }
  void TearDown() override {
    // The server was built on the raw store pointer, so it goes before the base fixture tears the
    // store down.
    srv_.reset();
    BoltStoreTest::TearDown();
  }

  // Returns the row's hex id, which MarkUsed takes, not the raw token. An empty collector leaves
  // the token unbound, and a negative ttl makes one that has already expired.
  std::string Token(const std::string& raw, const std::string& collector = "",
                    Duration ttl = std::chrono::hours(1)) {
    models::EnrollmentToken t;
    t.token = raw;
    t.label = "lbl";
    t.collectorId = collector;
    t.expiresAt = clock_->Now() + ttl;
    store_->EnrollmentTokens().Create(ctx_, t);
    return t.id.Hex();
  }
  std::shared_ptr<Session> Auth(const std::string& header) {
    api::Request req;
    // An empty argument sets no Authorization field at all, so it tests a missing header rather
    // than a blank one.
    if (!header.empty()) req.msg.set(api::http::field::authorization, header);
    return srv_->Authenticate(req);
  }
  // A connected, described collector on conn.
  std::shared_ptr<Session> Connect(const std::shared_ptr<FakeConn>& conn, const std::string& id,
                                   uint64_t caps = kAllCaps) {
    auto s = std::make_shared<Session>();
    s->CollectorID = id;
    s->Label = "lbl";
    srv_->OnConnected(conn, s);
    pb::AgentToServer m;
    m.set_instance_uid(std::string(16, 'i'));
    // Uses up sequence number 1; a test that goes on with this session continues at 2 to avoid a
    // gap.
    m.set_sequence_num(1);
    m.set_capabilities(caps);
    // The mutable accessor alone makes the description present, though it has no attributes. That
    // is enough for the server to create the collector.
    m.mutable_agent_description();
    // The reply is dropped and never reaches conn, so conn->sent is still empty when Connect
    // returns.
    srv_->OnMessage(*conn, *s, m, false);
    return s;
  }
  std::vector<models::CollectorEvent> Events(const std::string& id, const std::string& type) {
    return store_->CollectorEvents().FindByCollectorAndType(ctx_, id, type, 0);
  }

  std::unique_ptr<Server> srv_;
};

// A first description's push starts at once, or, for a transport that asks, only when the
// transport starts it after queuing the reply: otherwise the pushed configuration can reach the
// agent ahead of the reply to its first message.
TEST_F(OpAMPServerTest, FirstPushWaitsForTheReplyWhenTheTransportAsks) {
  // Guards pushed, as the callback may run on another thread than the test's.
  std::mutex mu;
  std::vector<std::string> pushed;
  srv_->SetOnAgentReady([&](const Context&, const std::string& id) {
    std::lock_guard lock(mu);
    pushed.push_back(id);
  });
  auto pushes = [&] {
    // Waits before copying, so that an empty result means no push was started, not that one is
    // still on its way.
    srv_->WaitIdleForTest();
    std::lock_guard lock(mu);
    return pushed;
  };
  pb::AgentToServer m;
  m.set_instance_uid(std::string(16, 'i'));
  m.set_sequence_num(1);
  m.set_capabilities(kAllCaps);
  m.mutable_agent_description();
  auto session = [&](const std::string& id, const std::shared_ptr<FakeConn>& conn) {
    auto s = std::make_shared<Session>();
    s->CollectorID = id;
    s->Label = "lbl";
    srv_->OnConnected(conn, s);
    return s;
  };

  auto ws = std::make_shared<FakeConn>();
  auto s1 = session("col-ws", ws);
  std::string ready;
  // With the last argument given, the server writes the collector id to it and starts no push. The
  // test then takes the transport's part and calls FireAgentReady.
  srv_->OnMessage(*ws, *s1, m, false, &ready);
  EXPECT_EQ(ready, "col-ws");
  EXPECT_TRUE(pushes().empty());
  srv_->FireAgentReady(ready);
  EXPECT_EQ(pushes(), std::vector<std::string>{"col-ws"});

  auto other = std::make_shared<FakeConn>();
  auto s2 = session("col-at-once", other);
  m.set_instance_uid(std::string(16, 'j'));
  srv_->OnMessage(*other, *s2, m, false);
  // The list is never cleared, so this also shows that the first collector was not pushed a second
  // time.
  EXPECT_EQ(pushes(), (std::vector<std::string>{"col-ws", "col-at-once"}));
}

TEST_F(OpAMPServerTest, EnrollmentTokenAuthentication) {
  Token("fresh");
  Token("named", "col-7");
  Token("old", "", -std::chrono::hours(1));
  // Used, but with no collector recorded: unlike "fresh" below, it has no identity to give back
  // when presented again, and is refused.
  store_->EnrollmentTokens().MarkUsed(ctx_, Token("spent"), "");
  Token("gone", "dead");
  models::Collector dead;
  dead.collectorId = "dead";
  dead.deregistered = true;
  store_->Collectors().Create(ctx_, dead);

  auto s = Auth("Bearer fresh");
  ASSERT_TRUE(s);
  // An unbound token gets a newly made object id as collector id, whereas the bound token "named"
  // yields its own "col-7".
  EXPECT_TRUE(ObjectID::IsValidHex(s->CollectorID));
  EXPECT_EQ(s->AuthMethod, "token");
  EXPECT_EQ(store_->EnrollmentTokens().FindByToken(ctx_, "fresh").usedBy, s->CollectorID);
  // Presented again: the same collector, no second mark.
  const auto used_at = store_->EnrollmentTokens().FindByToken(ctx_, "fresh").usedAt;
  // Moves the clock so that a second mark would store a different time; without this step the
  // usedAt comparison could not fail.
  clock_->Advance(std::chrono::minutes(1));
  auto again = Auth("Bearer fresh");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CollectorID, s->CollectorID);
  EXPECT_EQ(store_->EnrollmentTokens().FindByToken(ctx_, "fresh").usedAt, used_at);
  EXPECT_EQ(Auth("Bearer named")->CollectorID, "col-7");

  // In order: no header, wrong case of the scheme, blank token, unknown token, expired, used
  // without a collector, and bound to a deregistered collector. The second shows that the scheme
  // is matched by case, since "fresh" itself was accepted above.
  for (const char* refused : {"", "bearer fresh", "Bearer    ", "Bearer nope", "Bearer old",
                              "Bearer spent", "Bearer gone"}) {
    EXPECT_FALSE(Auth(refused)) << refused;
  }
}

TEST_F(OpAMPServerTest, DescriptionsCreateAndSwitchCollectors) {
  models::Collector known;
  known.collectorId = "known";
  known.name = "k";
  // Starts in another mode and already healthy, to show that a first description switches the mode
  // but keeps the status. A newly created collector starts as "bootstrapping" instead.
  known.managementMode = "agent";
  known.status = "healthy";
  store_->Collectors().Create(ctx_, known);

  auto conn = std::make_shared<FakeConn>();
  auto s = std::make_shared<Session>();
  s->CollectorID = "known";
  srv_->OnConnected(conn, s);
  pb::AgentToServer m;
  m.set_instance_uid(std::string(16, 'k'));
  // The server has no earlier number for this connection, so a first message with 5 makes it ask
  // for the full state.
  m.set_sequence_num(5);
  auto* kv = m.mutable_agent_description()->add_non_identifying_attributes();
  kv->set_key("host.name");
  kv->mutable_value()->set_string_value("h");
  auto reply = srv_->OnMessage(*conn, *s, m, false);
  EXPECT_EQ(reply.instance_uid(), m.instance_uid());
  EXPECT_EQ(reply.capabilities(), kServerCapabilities) << "first reply";
  EXPECT_EQ(reply.flags(), uint64_t{pb::ServerToAgentFlags_ReportFullState}) << "unknown seq";
  auto c = store_->Collectors().Get(ctx_, "known");
  EXPECT_EQ(c.managementMode, "opamp");
  EXPECT_EQ(c.status, "healthy");
  EXPECT_EQ(c.hostname, "h");
  auto changed = Events("known", "mode_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].message, "Management mode changed from \"agent\" to \"opamp\"");
  auto audits = store_->AuditLogs().List(ctx_, {});
  EXPECT_EQ(audits.total, 1);

  // The next sequence number: no flag, no capabilities; a gap asks for the full state again.
  m.clear_agent_description();
  m.set_sequence_num(6);
  reply = srv_->OnMessage(*conn, *s, m, false);
  EXPECT_EQ(reply.flags(), 0u);
  EXPECT_EQ(reply.capabilities(), 0u);
  // After 6 comes 9, so 7 and 8 count as missed and the full-state flag, value 1, is set again.
  m.set_sequence_num(9);
  EXPECT_EQ(srv_->OnMessage(*conn, *s, m, false).flags(), 1u);

  // A new collector is named after its id without a host name.
  auto s2 = Connect(std::make_shared<FakeConn>(), "fresh-1");
  auto created = store_->Collectors().Get(ctx_, "fresh-1");
  EXPECT_EQ(created.name, "fresh-1");
  EXPECT_EQ(created.status, "bootstrapping");
  EXPECT_EQ(created.enrollmentLabel, "lbl");
  EXPECT_EQ(Events("fresh-1", "registered").size(), 1u);

  // An instance UID that is not 16 bytes is a bad request.
  m.set_instance_uid("short");
  EXPECT_TRUE(srv_->OnMessage(*conn, *s, m, false).has_error_response());
}

TEST_F(OpAMPServerTest, HealthEffectiveConfigAndAcknowledgements) {
  std::vector<std::string> changes;
  srv_->SetOnStatusChange(
      [&](const std::string& id, const std::string&, const std::string& from,
          const std::string& to) { changes.push_back(id + ":" + from + ">" + to); });
  auto conn = std::make_shared<FakeConn>();
  auto s = Connect(conn, "c1");
  // Reused for the whole test: a field set for one message is sent again with the next until it is
  // cleared, which several steps below depend on.
  pb::AgentToServer m;
  m.set_instance_uid(std::string(16, 'i'));
  m.set_sequence_num(2);
  m.mutable_health()->set_healthy(true);
  srv_->OnMessage(*conn, *s, m, false);  // bootstrapping -> healthy: no event
  m.set_sequence_num(3);
  m.mutable_health()->set_healthy(false);
  m.mutable_health()->set_last_error("boom");
  srv_->OnMessage(*conn, *s, m, false);
  m.set_sequence_num(4);
  srv_->OnMessage(*conn, *s, m, false);  // repeated: nothing new
  // Three health messages give one entry: the step out of bootstrapping is not reported, and the
  // repeated error changes nothing.
  EXPECT_EQ(changes, std::vector<std::string>{"c1:healthy>error"});
  EXPECT_EQ(Events("c1", "status_changed").size(), 1u);
  auto c = store_->Collectors().Get(ctx_, "c1");
  EXPECT_EQ(c.metrics.collectorHealthError, "boom");

  // Push A, the agent applies it and reports it: no drift.
  srv_->PushConfig(ctx_, "c1", {{"config.yaml", "a: 1\n"}});
  // Taken from the message that was sent, as an agent would echo it. On the wire the hash is raw
  // bytes, while the store is searched by its hex form.
  const std::string hash_a = conn->sent.back().remote_config().config_hash();
  m.clear_health();
  m.set_sequence_num(5);
  m.mutable_remote_config_status()->set_status(pb::RemoteConfigStatuses_APPLIED);
  m.mutable_remote_config_status()->set_last_remote_config_hash(hash_a);
  (*m.mutable_effective_config()->mutable_config_map()->mutable_config_map())["config.yaml"]
      .set_body("a: 1\n");
  srv_->OnMessage(*conn, *s, m, false);
  // The agent reports the same file name and body as were pushed, so its report is found under the
  // pushed hash.
  auto row = store_->CollectorConfigs().FindByHash(ctx_, "c1", HexEncode(hash_a));
  EXPECT_EQ(row.createdBy, "opamp-agent-report") << "the newest row with that hash";
  EXPECT_FALSE(store_->Collectors().Get(ctx_, "c1").configDrift);
  // Push B: the agent still runs A -> drift.
  srv_->PushConfig(ctx_, "c1", {{"config.yaml", "b: 2\n"}});
  // The message still carries the effective configuration of A from the step before, and that
  // mismatch with B is the drift. The old acknowledgement is cleared so that A is not confirmed
  // again.
  m.set_sequence_num(6);
  m.clear_remote_config_status();
  srv_->OnMessage(*conn, *s, m, false);
  EXPECT_TRUE(store_->Collectors().Get(ctx_, "c1").configDrift);
  EXPECT_EQ(Events("c1", "config_drift_detected").size(), 1u);
  // FAILED: the row of B is rejected and the collector warns.
  m.set_sequence_num(7);
  // Leaves the failure as the new information in this message; its hash is that of B, the last
  // configuration sent.
  m.clear_effective_config();
  m.mutable_remote_config_status()->set_status(pb::RemoteConfigStatuses_FAILED);
  m.mutable_remote_config_status()->set_error_message("nope");
  m.mutable_remote_config_status()->set_last_remote_config_hash(
      conn->sent.back().remote_config().config_hash());
  srv_->OnMessage(*conn, *s, m, false);
  row = store_->CollectorConfigs().FindByHash(
      ctx_, "c1", HexEncode(conn->sent.back().remote_config().config_hash()));
  EXPECT_EQ(row.status, "rejected");
  EXPECT_EQ(row.statusMessage, "nope");
  EXPECT_EQ(store_->Collectors().Get(ctx_, "c1").status, "warning");
}

TEST_F(OpAMPServerTest, PushAndCommandRules) {
  using testing::ErrorOf;
  // No collector "x" is connected, yet the error is about the files: an empty push is refused
  // before the connection is looked up.
  EXPECT_EQ(ErrorOf([&] { srv_->PushConfig(ctx_, "x", {}); }).message(),
            "opamp: empty config files");
  EXPECT_TRUE(IsAgentOffline(ErrorOf([&] { srv_->PushConfig(ctx_, "x", {{"a", "1"}}); })));
  EXPECT_TRUE(IsAgentOffline(ErrorOf([&] { srv_->SendCommand(ctx_, "x", 1); })));

  auto conn = std::make_shared<FakeConn>();
  // This agent reports status and accepts nothing. Type 1 fails as unknown and type 0 for the
  // missing capability, so the type is checked first; for the offline "x" above, even type 1 gave
  // the offline error.
  Connect(conn, "c1", pb::AgentCapabilities_ReportsStatus);
  EXPECT_TRUE(srv_->IsConnected("c1"));
  EXPECT_EQ(ErrorOf([&] { srv_->SendCommand(ctx_, "c1", 1); }).message(),
            "opamp: unknown command type 1");
  EXPECT_EQ(ErrorOf([&] { srv_->SendCommand(ctx_, "c1", 0); }).code(), Code::kFailedPrecondition)
      << "no restart for an agent that does not accept it";
  EXPECT_EQ(ErrorOf([&] {
              srv_->PushConfig(ctx_, "c1", {{"a", "1"}});
            }).code(),
            Code::kFailedPrecondition);
  // Each refusal above came before anything was sent.
  EXPECT_TRUE(conn->sent.empty());

  // The newest connection of a collector is addressed.
  auto newer = std::make_shared<FakeConn>();
  Connect(newer, "c1");
  srv_->SendCommand(ctx_, "c1", 0);
  srv_->PushConfig(ctx_, "c1", {{"a", "1"}});
  ASSERT_EQ(newer->sent.size(), 2u);
  const auto& cmd = newer->sent[0];
  EXPECT_TRUE(cmd.has_command());
  EXPECT_FALSE(cmd.has_remote_config());
  // A restart has type 0, which protobuf leaves out as a default value. The command is therefore
  // an empty submessage: tag 0x4a (field 9, length-delimited) and length 0. The explicit length 2
  // keeps the zero byte in the search string.
  EXPECT_EQ(cmd.SerializeAsString().find(std::string("\x4a\x00", 2)) != std::string::npos, true);
  const auto& push = newer->sent[1];
  // The hash covers name, zero byte, content, zero byte: four bytes for file "a" with content "1".
  // The literal is split because "\01" would be read as one octal escape, and the length is given
  // because the string contains zero bytes.
  EXPECT_EQ(HexEncode(push.remote_config().config_hash()), Sha256Hex(std::string("a\0"
                                                                                 "1\0",
                                                                                 4)));
  EXPECT_EQ(push.remote_config().config().config_map().at("a").content_type(), "text/yaml");
  EXPECT_EQ(Events("c1", "config_pushed").size(), 1u);
  // The connection's error reaches the caller of PushConfig with its code, instead of being
  // swallowed.
  newer->fail = true;
  EXPECT_EQ(ErrorOf([&] { srv_->PushConfig(ctx_, "c1", {{"a", "2"}}); }).code(), Code::kIO);

  // Closes the connection that is currently addressed, here the newer one. Its "disconnected"
  // event is checked after the close has been reported.
  srv_->Disconnect("c1");
  EXPECT_TRUE(newer->closed);
  srv_->OnConnectionClose(*newer);
  EXPECT_EQ(Events("c1", "disconnected").size(), 1u);
  // The older connection is addressed again once the newer one is gone, and none after both.
  EXPECT_TRUE(srv_->IsConnected("c1"));
  // Capabilities belong to a connection, not to the collector: the newer link accepted a restart,
  // and that does not carry over to the older one.
  EXPECT_EQ(ErrorOf([&] { srv_->SendCommand(ctx_, "c1", 0); }).code(), Code::kFailedPrecondition)
      << "the older connection does not accept restart";
  srv_->OnConnectionClose(*conn);
  EXPECT_FALSE(srv_->IsConnected("c1"));
  srv_->Disconnect("nobody");  // no error
}

TEST_F(OpAMPServerTest, OwnMetricsOffers) {
  // Both trailing slashes are removed before "/v1/metrics" is appended, so the path has no double
  // slash.
  srv_->SetOwnMetricsExternalURL("https://dov.example//");
  EXPECT_EQ(Server::OwnMetricsEndpointURL("https://dov.example//"),
            "https://dov.example/v1/metrics");
  auto plain = std::make_shared<FakeConn>(false);
  Connect(plain, "p1");
  // The check for a secure link comes before the token is created, so a refused offer leaves no
  // token behind.
  EXPECT_EQ(testing::CodeOf([&] { srv_->OfferOwnMetrics(ctx_, "p1"); }), Code::kFailedPrecondition);
  EXPECT_TRUE(store_->OTLPTokens().ListByCollector(ctx_, "p1").empty()) << "nothing minted";

  auto conn = std::make_shared<FakeConn>(true);
  Connect(conn, "s1");
  srv_->OfferOwnMetrics(ctx_, "s1");
  ASSERT_EQ(conn->sent.size(), 1u);
  const auto& om = conn->sent[0].connection_settings().own_metrics();
  EXPECT_EQ(om.destination_endpoint(), "https://dov.example/v1/metrics");
  EXPECT_EQ(om.headers().headers(0).key(), "Authorization");
  srv_->OfferOwnMetrics(ctx_, "s1");  // an active token: skipped
  EXPECT_EQ(conn->sent.size(), 1u);
  // Unlike an offer, a rotation goes ahead although a token is active, hence the second message.
  srv_->RotateOwnMetricsToken(ctx_, "s1");
  EXPECT_EQ(conn->sent.size(), 2u);
  // A failed send revokes the token it minted.
  conn->fail = true;
  EXPECT_EQ(testing::CodeOf([&] { srv_->RotateOwnMetricsToken(ctx_, "s1"); }), Code::kIO);
  // Covers every token of the collector, not just the one minted for the failed send: the earlier
  // ones must not remain active either.
  for (const auto& t : store_->OTLPTokens().ListByCollector(ctx_, "s1")) EXPECT_TRUE(t.revoked);
}

TEST_F(OpAMPServerTest, RotatorOffersCertificatesNearExpiry) {
  auto ca = ca::NewService(*store_, "secret", 2048, 10, {"Test CA", {"o"}, {"u"}},
                           {.leafKeyBits = 1024, .clock = clock_});
  ca->EnsureRootCA(ctx_);
  auto issuer = NewCAIssuer(*ca);
  // The server gets a raw pointer. The issuer is declared before the rotator, so it is still there
  // when the rotator is destroyed.
  srv_->SetCertIssuer(issuer.get());
  struct Row {
    const char* id;
    int expires_in_days;
    bool deregistered;
    bool secure;
    // With a window of 30 days, 29 days is due and 31 is not. The last two rows are due within a
    // day but are held back, one for being deregistered and one for its insecure link.
    bool offered;
  } rows[] = {{"d29", 29, false, true, true},
              {"d31", 31, false, true, false},
              {"gone", 1, true, true, false},
              {"plain", 1, false, false, false}};
  std::map<std::string, std::shared_ptr<FakeConn>> conns;
  for (const auto& r : rows) {
    conns[r.id] = std::make_shared<FakeConn>(r.secure);
    Connect(conns[r.id], r.id);
    // Has to follow Connect, which creates the row that is updated here.
    store_->Collectors().UpdateFields(
        ctx_, r.id,
        {{"certExpiresAt", clock_->Now() + std::chrono::hours(24 * r.expires_in_days)},
         {"deregistered", r.deregistered}});
  }
  models::Collector unknown_expiry;
  // A collector with no expiry and no connection: the run must pass over it without failing or
  // counting it.
  unknown_expiry.collectorId = "none";
  unknown_expiry.managementMode = "opamp";
  store_->Collectors().Create(ctx_, unknown_expiry);
  CertRotator rotator(*srv_, *store_, std::chrono::hours(24 * 30), std::chrono::hours(6), clock_);
  EXPECT_EQ(rotator.RunOnce(ctx_), 1);
  for (const auto& r : rows) {
    EXPECT_EQ(conns[r.id]->sent.size(), r.offered ? 1u : 0u) << r.id;
  }
  const auto& offer = conns["d29"]->sent[0].connection_settings().opamp().certificate();
  EXPECT_NE(offer.cert().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_FALSE(offer.private_key().empty());
  auto c = store_->Collectors().Get(ctx_, "d29");
  // The stored expiry moved from 29 days to about 365, so the row follows the offered certificate.
  EXPECT_GT(*c.certExpiresAt, clock_->Now() + std::chrono::hours(24 * 364));
  EXPECT_EQ(Events("d29", "cert_offered").size(), 1u);
  // Start twice runs one task; Stop then Start again is fine.
  rotator.Start(ctx_);
  rotator.Start(ctx_);
  rotator.Stop();
  rotator.Start(ctx_);
  rotator.Stop();
}

namespace websocket = boost::beast::websocket;

// A WebSocket OpAMP client on a real loopback socket.
struct WSClient {
  // Declared before ws, which is built on it and must be destroyed first.
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  WSClient(uint16_t port, const std::string& token) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Must be set before the handshake, because it adds the token to the upgrade request.
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws.binary(true);
    ws.handshake("127.0.0.1", "/v1/opamp");
  }
  // Sends a message whose unknown field carries `padding` bytes (parsed and ignored).
  void Send(size_t padding = 0) { ws.write(boost::asio::buffer(Message(padding))); }
  static std::string Message(size_t padding) {
    pb::AgentToServer m;
    m.set_instance_uid(std::string(16, 'u'));
    m.set_sequence_num(1);
    // An OpAMP WebSocket message starts with a header, here one zero byte, followed by the
    // protobuf bytes.
    std::string out = std::string(1, '\0') + m.SerializeAsString();
    if (padding > 0) {
      // Field 1000, length-delimited.
      out += "\xc2\x3e";
      // Writes the length as a varint, seven bits at a time from the low end, with the high bit
      // set on all but the last byte. 300 becomes ac 02, and 1572864 becomes 80 80 60.
      size_t n = padding;
      for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
      out += static_cast<char>(n);
      out.append(padding, 'p');
    }
    return out;
  }
  // Reads the next message: true for a reply, false when the server closed the connection.
  bool Read() {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    // Blocks until a message or an error arrives. After a close, ws.reason() holds the code the
    // server gave.
    ws.read(buf, ec);
    return !ec;
  }
};

// The WebSocket transport on a real HTTP server: a connection's read buffer goes back once its
// message was handled, all connections together hold at most the server's bound (a connection
// whose next read would pass it is closed with 1013), and of one collector's connections only the
// newest two stay open.
class OpAMPSocketTest : public OpAMPServerTest {
 protected:
  void SetUp() override {
    OpAMPServerTest::SetUp();
    // Replaces the base fixture's server by one with a small buffer bound. This comes before
    // Attach, so the routes refer to the new one.
    srv_ = std::make_unique<Server>(store_.get(),
                                    ServerOptions{.clock = clock_, .buffered_bytes = kBound});
    http_ =
        std::make_unique<api::Server>(Attach(*srv_), api::ServerOptions{.address = "127.0.0.1"});
    http_->Start();
  }
  void TearDown() override {
    http_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    srv_->Shutdown();  // its connections go before the HTTP server's I/O contexts
    http_.reset();
    OpAMPServerTest::TearDown();
  }
  // Waits (bounded) until the server's buffered bytes satisfy pred.
  template <class Pred>
  bool BufferedBecomes(Pred pred) {
    // Polls because the client can see the reply before the server has released the buffer. It
    // gives up after 2000 waits of 5 ms, about ten seconds.
    for (int i = 0; i < 2000; ++i) {
      if (pred(srv_->Buffered().InUse())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static constexpr size_t kBound = 4u << 20;
  std::unique_ptr<api::Server> http_;
};

TEST_F(OpAMPSocketTest, BuffersAreReleasedAndBounded) {
  // Two unbound tokens give two collectors, so the limit on connections of one collector plays no
  // part here.
  Token("tok-a");
  Token("tok-b");
  WSClient a(http_->Port(), "tok-a");
  WSClient b(http_->Port(), "tok-b");

  // A large message is handled and its buffer given back: what stays is one read's share each.
  a.Send(1536u << 10);
  ASSERT_TRUE(a.Read());
  EXPECT_TRUE(BufferedBecomes([](size_t n) { return n < (1u << 20); }))
      << srv_->Buffered().InUse() << " bytes still held after the message";

  // a holds half of the bound in an unfinished message; b's larger one passes the bound: b is
  // closed with 1013 and a goes on.
  const std::string big = WSClient::Message(1536u << 10);
  // Sent as a non-final frame: the server has to keep the bytes, as it cannot handle the message
  // yet.
  a.ws.write_some(false, boost::asio::buffer(big));
  // Makes sure a's share is counted before b writes. With 2 MiB held, b's 3 MiB would make 5,
  // above the bound of 4; without the wait, a could be the one that is closed.
  ASSERT_TRUE(BufferedBecomes([](size_t n) { return n >= (2u << 20); }));
  boost::system::error_code ec;
  // Takes an error code because the server may close the connection while b is still writing, and
  // that must not throw.
  b.ws.write_some(false, boost::asio::buffer(std::string(3u << 20, 'q')), ec);
  EXPECT_FALSE(b.Read());
  EXPECT_EQ(b.ws.reason().code, websocket::close_code::try_again_later);
  // An empty final frame completes the message, which is then answered as usual.
  a.ws.write_some(true, boost::asio::buffer(std::string()));
  EXPECT_TRUE(a.Read());
  EXPECT_TRUE(BufferedBecomes([](size_t n) { return n < (1u << 20); }));
}

TEST_F(OpAMPSocketTest, OnlyTheNewestConnectionsOfACollectorStayOpen) {
  // Bound to one collector, so all four clients connect as the same one with the same token.
  Token("tok-one", "one-collector");
  std::vector<std::unique_ptr<WSClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<WSClient>(http_->Port(), "tok-one"));
    clients.back()->Send();
    ASSERT_TRUE(clients.back()->Read()) << i;  // registered before the next one connects
  }
  // Of clients 0 to 3, the newest two are 2 and 3. The earlier ones have had their reply read
  // already, so this read meets the close.
  EXPECT_FALSE(clients[0]->Read()) << "oldest closed";
  EXPECT_FALSE(clients[1]->Read()) << "older closed";
  for (int i = 2; i < 4; ++i) {
    clients[i]->Send();
    EXPECT_TRUE(clients[i]->Read()) << i << " stays open";
  }
}

}  // namespace
}  // namespace dovretan::opamp
