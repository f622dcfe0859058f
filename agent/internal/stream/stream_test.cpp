/*
 * Runs the stream client against an in-process TLS gRPC server on loopback and checks what the
 * server receives and what the handlers are given. The server numbers its streams from 0 and
 * appends each message it reads to one list, so the tests address messages by overall arrival
 * order and tell streams apart by number. In the other direction a test queues server messages, or
 * a final status, on the newest stream. Test thread and gRPC callbacks meet under the server's
 * single mutex, and waits use a condition variable with a time limit. The fixture supplies
 * certificates, configuration and a connected client, which Run needs before it can open a stream.
 */
#include "agent/internal/stream/stream.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "agent/internal/version/version.h"
#include "common/error.h"
#include "common/testing.h"
#include "server/internal/proto/agent.grpc.pb.h"
#include "tools/agentsim/pki.h"

namespace dovretan::agent::stream {
namespace {

namespace agentpb = ::pelistrand::agent::v1;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Code 0 gives the bare "EOF", code 1 is spelled "Canceled" with one l, and 99, which is no gRPC
// status code, falls back to "Unknown".
TEST(StatusText, GoForm) {
  EXPECT_EQ(StatusText(0, ""), "EOF");
  EXPECT_EQ(StatusText(14, "connection refused"),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(StatusText(16, "revoked"), "rpc error: code = Unauthenticated desc = revoked");
  EXPECT_EQ(StatusText(1, "x"), "rpc error: code = Canceled desc = x");
  EXPECT_EQ(StatusText(99, "x"), "rpc error: code = Unknown desc = x");
}

// A TLS agent server on loopback that records every message of every stream and lets the test
// send server messages to, or end, the newest stream.
class FakeServer final : public agentpb::AgentService::CallbackService {
 public:
  // The stream number lets a test tell a message sent after a reconnect from one sent before it.
  struct Received {
    int stream;
    agentpb::AgentMessage msg;
  };

  FakeServer() {
    auto& pki = agentsim::TestPKI::Shared();
    const auto cert = pki.Server();
    ::grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = pki.caPEM();
    ssl.pem_key_cert_pairs.push_back({cert.keyPEM, cert.certPEM});
    ::grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, which BuildAndStart stores in port_; the fixture
    // builds the client's address from it.
    b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(ssl), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // The deadline has already passed, so calls still open are cancelled instead of waited for. This
  // has to happen in the destructor body, while mu_, cv_ and received_ still exist, because the
  // reactors' last callbacks use them.
  ~FakeServer() override { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }

  // Waits for the n-th message (0-based) overall.
  std::optional<Received> Message(size_t n, milliseconds timeout = seconds(20)) {
    std::unique_lock lock(mu_);
    // Index n exists once the list holds n + 1 entries: Message(3) waits for the fourth message. A
    // timeout gives nullopt, which the tests assert on. The result is a copy, since a later
    // push_back may move the vector's elements.
    if (!cv_.wait_for(lock, timeout, [&] { return received_.size() > n; })) return std::nullopt;
    return received_[n];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Goes to the newest stream; with no stream open the message is dropped.
  void Send(agentpb::ServerMessage m) {
    std::lock_guard lock(mu_);
    if (current_) current_->Queue(std::move(m));
  }
  void End(::grpc::Status status) {
    std::lock_guard lock(mu_);
    if (current_) current_->Finish(status);
  }

  ::grpc::ServerBidiReactor<agentpb::AgentMessage, agentpb::ServerMessage>* Connect(
      ::grpc::CallbackServerContext*) override {
    std::lock_guard lock(mu_);
    // The reactor owns itself and is deleted in OnDone; current_ is only a borrowed pointer. The
    // first stream gets number 0, the one after a reconnect 1.
    current_ = new Reactor(this, streams_++);
    return current_;
  }

 private:
  class Reactor final
      : public ::grpc::ServerBidiReactor<agentpb::AgentMessage, agentpb::ServerMessage> {
   public:
    Reactor(FakeServer* s, int n) : s_(s), n_(n) { StartRead(&in_); }
    void Queue(agentpb::ServerMessage m) {  // under s_->mu_
      out_.push_back(std::move(m));
      // gRPC allows one outstanding write per stream, so a message queued during a write waits in
      // out_ until OnWriteDone starts it.
      if (!writing_ && !finished_) Next();
    }
    void Finish(::grpc::Status st) {  // under s_->mu_
      // A call may be finished only once, and both End and a failed read come here. The first
      // status wins.
      if (finished_) return;
      finished_ = true;
      ServerBidiReactor::Finish(st);
    }
    void OnReadDone(bool ok) override {
      std::lock_guard lock(s_->mu_);
      // A failed read means that the client has ended its sending side or the call is broken;
      // finishing here lets the call reach OnDone.
      if (!ok) {
        Finish(::grpc::Status::OK);
        return;
      }
      // in_ is copied before the next StartRead, which reuses the same buffer.
      s_->received_.push_back({n_, in_});
      s_->cv_.notify_all();
      StartRead(&in_);
    }
    void OnWriteDone(bool) override {
      std::lock_guard lock(s_->mu_);
      // The message leaves the queue only now because StartWrite keeps a pointer to it until the
      // write is done. Adding to the back of a deque leaves that pointer valid.
      out_.pop_front();
      writing_ = false;
      if (!out_.empty() && !finished_) Next();
    }
    void OnDone() override {
      std::lock_guard lock(s_->mu_);
      // A newer stream may already have taken current_, so it is cleared only when it still points
      // to this reactor. The lock refers to the server's mutex, not to a member of the reactor,
      // and so outlives the delete.
      if (s_->current_ == this) s_->current_ = nullptr;
      delete this;
    }

   private:
    void Next() {
      writing_ = true;
      StartWrite(&out_.front());
    }
    FakeServer* s_;
    const int n_;
    agentpb::AgentMessage in_;
    std::deque<agentpb::ServerMessage> out_;  // guarded by s_->mu_
    bool writing_ = false;                    // guarded by s_->mu_
    bool finished_ = false;                   // guarded by s_->mu_
  };

  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;  // guarded by mu_
  Reactor* current_ = nullptr;      // guarded by mu_
  int streams_ = 0;                 // guarded by mu_
};

// server_ is declared first, so it is listening before SetUp reads its port and is destroyed after
// conn_. Each test's Stream is a local of the test body and is gone before TearDown closes the
// connection it refers to.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("agent-stream-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    auto& pki = agentsim::TestPKI::Shared();
    const auto c = pki.Client("collector-1");
    std::ofstream(dir_ / "ca.crt") << pki.caPEM();
    std::ofstream(dir_ / "c.crt") << c.certPEM;
    std::ofstream(dir_ / "c.key") << c.keyPEM;
    cfg_.server.url = "127.0.0.1:" + std::to_string(server_.port());
    cfg_.agent.id = "collector-1";
    cfg_.agent.environment = "staging";
    cfg_.collector.collectorType = "otelcol";
    cfg_.certificates = {(dir_ / "ca.crt").string(), (dir_ / "c.crt").string(),
                         (dir_ / "c.key").string()};
    conn_ = std::make_unique<client::Client>(cfg_);
    conn_->Connect(root_.context());
  }
  void TearDown() override {
    root_.Cancel();
    conn_->Close();
    std::filesystem::remove_all(dir_);
  }

  FakeServer server_;
  std::filesystem::path dir_;
  config::Config cfg_;
  CancelSource root_;
  std::unique_ptr<client::Client> conn_;
};

// The text and the single extra file are chosen for the handler's summary: the first nine
// characters are "receivers" and the file count is 1.
agentpb::ServerMessage Push(int32_t version, const std::string& hash) {
  agentpb::ServerMessage m;
  m.mutable_config_push()->set_version(version);
  m.mutable_config_push()->set_config_hash(hash);
  m.mutable_config_push()->set_config("receivers: {}\n");
  (*m.mutable_config_push()->mutable_files())["extra.yaml"] = "a: 1\n";
  return m;
}

// Follows one stream from before it opens until after Close. The message indexes are fixed: 0
// registration, 1 first heartbeat, 2 configuration report, 3 second heartbeat.
TEST_F(StreamTest, RegistersFirstAndEchoesTheLastPush) {
  Stream s(cfg_, *conn_);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // guarded by mu
  s.SetConfigHandler(
      [&](const std::string& config, int32_t v, const std::string& h, const Params& files) {
        std::lock_guard lock(mu);
        seen.push_back("push " + std::to_string(v) + " " + h + " " + config.substr(0, 9) + " " +
                       std::to_string(files.size()));
        cv.notify_all();
        throw Error::Internal("apply failed");  // a failed apply still sets the echoed version
      });
  s.SetCommandHandler([&](const std::string& type, const Params& p) {
    std::lock_guard lock(mu);
    seen.push_back("command " + type + " " + (p.empty() ? "" : p.begin()->first));
    cv.notify_all();
  });
  // Before a stream exists every send is dropped and succeeds.
  s.SendConfigReport(1, "applied", "");
  s.Run(root_.context());
  EXPECT_TRUE(s.Connected());
  // Index 0 being the registration also shows that the report sent before Run was dropped and not
  // kept for later.
  auto reg = server_.Message(0);
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->msg.has_registration());
  EXPECT_EQ(reg->msg.agent_id(), "collector-1");
  EXPECT_EQ(reg->msg.registration().collector_id(), "collector-1");
  EXPECT_EQ(reg->msg.registration().hostname(), GetHostname());
  EXPECT_EQ(reg->msg.registration().version(), version::Version);
  EXPECT_EQ(reg->msg.registration().environment(), "staging");
  EXPECT_EQ(reg->msg.registration().collector_type(), "otelcol");

  health::Metrics m;
  m.Uptime = 12.5;
  m.HostMemoryPercent = 40;
  s.SendHeartbeat(m, {{"receiver/otlp", "receiver", 20, 0, 1, 0, 3, 100}});
  auto hb = server_.Message(1);
  ASSERT_TRUE(hb && hb->msg.has_heartbeat());
  // No push has arrived yet, so the heartbeat echoes the initial version 0 and an empty hash.
  EXPECT_EQ(hb->msg.heartbeat().config_version(), 0);
  EXPECT_EQ(hb->msg.heartbeat().config_hash(), "");
  EXPECT_EQ(hb->msg.heartbeat().uptime_seconds(), 12.5);
  EXPECT_EQ(hb->msg.heartbeat().host_memory_percent(), 40);
  ASSERT_EQ(hb->msg.heartbeat().component_metrics_size(), 1);
  EXPECT_EQ(hb->msg.heartbeat().component_metrics(0).records_per_sec(), 20);
  EXPECT_EQ(hb->msg.heartbeat().component_metrics(0).queue_capacity(), 100);

  server_.Send(Push(7, "h7"));
  agentpb::ServerMessage ack;
  ack.mutable_ack()->set_success(true);
  server_.Send(ack);
  server_.Send(agentpb::ServerMessage());  // no payload: ignored
  agentpb::ServerMessage cmd;
  cmd.mutable_command()->set_type("discover");
  (*cmd.mutable_command()->mutable_params())["depth"] = "2";
  server_.Send(cmd);
  {
    std::unique_lock lock(mu);
    // The command arrives after a push whose handler threw, so reaching two entries shows that the
    // receive loop survived the exception. The acknowledgement and the empty message in between
    // add no entry.
    ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"push 7 h7 receivers 1", "command discover depth"}));
  }
  s.SendConfigReport(7, "error", "apply failed");
  s.SendHeartbeat({}, {});
  auto report = server_.Message(2);
  ASSERT_TRUE(report && report->msg.has_config_report());
  EXPECT_EQ(report->msg.config_report().status(), "error");
  hb = server_.Message(3);
  ASSERT_TRUE(hb && hb->msg.has_heartbeat());
  // Version 7 and its hash are echoed although the handler failed: they name the last push
  // received, not the last one applied.
  EXPECT_EQ(hb->msg.heartbeat().config_version(), 7);
  EXPECT_EQ(hb->msg.heartbeat().config_hash(), "h7");

  // Closed: the stream counts as disconnected and reports are dropped.
  s.Close();
  EXPECT_FALSE(s.Connected());
  s.SendCommandReport("restart", "done", "", true);
  s.SendHeartbeat({}, {});
  // Still the four messages from before Close.
  EXPECT_EQ(server_.Count(), 4u);
}

// The server ends stream 0 after a push. With stable_after at 60 seconds the loss counts as a
// failed attempt, so the short first_delay keeps the wait for stream 1 small.
TEST_F(StreamTest, ReconnectsAndRegistersFirstAgain) {
  Stream s(cfg_, *conn_,
           {.watch_interval = milliseconds(20),
            .first_delay = milliseconds(10),
            .stable_after = seconds(60)});
  std::mutex mu;
  std::condition_variable cv;
  int pushed = 0;  // guarded by mu
  s.SetConfigHandler([&](const std::string&, int32_t, const std::string&, const Params&) {
    std::lock_guard lock(mu);
    ++pushed;
    cv.notify_all();
  });
  std::thread loop([&] { s.RunWithReconnect(root_.context()); });
  ASSERT_TRUE(server_.Message(0));
  server_.Send(Push(3, "h3"));
  {
    std::unique_lock lock(mu);
    // The push has to be handled before the server ends the stream, or there would be no version 3
    // to carry over.
    ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return pushed == 1; }));
  }
  server_.End(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "going away"));
  // The next stream opens with the registration, and the heartbeats keep the pushed version.
  std::optional<FakeServer::Received> second;
  // Skips whatever else stream 0 may have sent and stops at the first message of stream 1, which
  // must be the registration.
  for (size_t n = 1; !second; ++n) {
    auto m = server_.Message(n, seconds(20));
    ASSERT_TRUE(m);
    if (m->stream == 1) second = m;
  }
  EXPECT_TRUE(second->msg.has_registration());
  // The server can see the registration before the client has set its connected flag, and a
  // heartbeat sent in that gap would be dropped. The poll lasts up to 500 times 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && !s.Connected(); ++i) std::this_thread::sleep_for(milliseconds(10));
  const size_t before = server_.Count();
  s.SendHeartbeat({}, {});
  // With n messages received so far, the next one has index n, so this waits for the heartbeat
  // just sent.
  auto hb = server_.Message(before);
  ASSERT_TRUE(hb && hb->msg.has_heartbeat());
  EXPECT_EQ(hb->stream, 1);
  EXPECT_EQ(hb->msg.heartbeat().config_version(), 3);
  EXPECT_EQ(hb->msg.heartbeat().config_hash(), "h3");
  // RunWithReconnect returns only when its context ends, so the cancel has to come before the
  // join.
  root_.Cancel();
  loop.join();
}

// Connect is not called on this client, so Run finds no channel and throws without dialling the
// address. Sending and closing without a stream do nothing.
TEST(Stream, WithoutAChannelTheAttemptFails) {
  config::Config cfg;
  cfg.server.url = "127.0.0.1:1";
  client::Client conn(cfg);
  Stream s(cfg, conn);
  EXPECT_FALSE(s.Connected());
  s.SendHeartbeat({}, {});
  s.Close();
  EXPECT_EQ(testing::CodeOf([&] { s.Run(Context::Background()); }), Code::kUnavailable);
  EXPECT_FALSE(s.Connected());
}

}  // namespace
}  // namespace dovretan::agent::stream
