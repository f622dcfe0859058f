// The OpAMP endpoint end to end through the real binary: the npm OpAMP client on the plain-HTTP
// transport (registration, configuration and its acknowledgements, a server restart), the
// refusals, a WebSocket client written here, the TLS switch and the disabled endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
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
    // The log is read from the child's pipe by another thread: wait for the line, don't race it.
    EXPECT_TRUE(server->WaitForOutput(r.reason, std::chrono::seconds(5))) << r.what;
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

namespace websocket = boost::beast::websocket;
using WS = websocket::stream<boost::asio::ip::tcp::socket>;

// A WebSocket OpAMP client: connects with the given headers; throws when the upgrade is refused.
struct WSClient {
  boost::asio::io_context ioc;
  WS ws{ioc};
  WSClient(int port, const std::map<std::string, std::string>& headers) {
    ws.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.binary(true);
    ws.read_message_max(64 << 20);
    ws.handshake("127.0.0.1", "/v1/opamp");
  }
  void Write(const std::string& frame) { ws.write(boost::asio::buffer(frame)); }
  void Send(const pb::AgentToServer& m) { Write(std::string(1, '\0') + m.SerializeAsString()); }
  pb::ServerToAgent Read() {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    std::string data = boost::beast::buffers_to_string(buf.data());
    EXPECT_EQ(data.at(0), '\0') << "header byte";
    pb::ServerToAgent out;
    EXPECT_TRUE(out.ParseFromString(data.substr(1)));
    return out;
  }
};

// n bytes of zeros, gzipped (streamed, so the test holds only the compressed form).
std::string GzipZeros(size_t n) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out, chunk(1 << 16, '\0');
  for (size_t done = 0; done < n; done += zeros.size()) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    const int flush = done + zeros.size() >= n ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_out = static_cast<uInt>(chunk.size());
      deflate(&zs, flush);
      out.append(chunk.data(), chunk.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

TEST(OpAMPE2E, WebSocketClientAndBounds) {
  TempDir dir;
  PrepareAgentServer(dir.path(), {.extra = "externalUrl: https://dov.example/\n"
                                           "http:\n  trustedProxies: [\"127.0.0.1/32\"]\n"});
  const Seeded tokens = Seed(dir.path());
  const int port = HTTPPort(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const std::map<std::string, std::string> bearer{{"Authorization", "Bearer " + tokens.a},
                                                  {"X-Forwarded-Proto", "https"}};

  // Refused upgrade: no 101.
  EXPECT_THROW(WSClient(port, {}), boost::system::system_error);

  const uint64_t caps = pb::AgentCapabilities_ReportsStatus |
                        pb::AgentCapabilities_AcceptsRemoteConfig |
                        pb::AgentCapabilities_ReportsOwnMetrics;
  const std::string uid = RandomBytes(16);
  std::string collector;
  {
    WSClient c(port, bearer);
    c.Send(Hello(uid, 1, caps));
    auto first = c.Read();
    EXPECT_EQ(first.instance_uid(), uid);
    EXPECT_NE(first.capabilities() & pb::ServerCapabilities_AcceptsStatus, 0u);
    // Server-initiated: the configuration, then the own-metrics offer (secure link).
    auto pushed = c.Read();
    ASSERT_TRUE(pushed.has_remote_config()) << server.Output();
    EXPECT_EQ(pushed.remote_config().config_hash().size(), 32u);
    auto offer = c.Read();
    ASSERT_TRUE(offer.connection_settings().has_own_metrics());
    EXPECT_EQ(offer.connection_settings().own_metrics().destination_endpoint(),
              "https://dov.example/v1/metrics");
    // Header byte 0x01: an error reply, the connection stays.
    c.Write(std::string(1, '\x01') + Hello(uid, 2, caps).SerializeAsString());
    EXPECT_TRUE(c.Read().has_error_response());
    // Over the limit: closed with 1009.
    c.Write(std::string(1, '\0') + std::string((16 << 20) + 1, 'x'));
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    c.ws.read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::too_big);
  }
  {
    // Reconnect: configuration again, but no second own-metrics offer while the token is active.
    WSClient c(port, bearer);
    c.Send(Hello(uid, 1, caps));
    c.Read();
    EXPECT_TRUE(c.Read().has_remote_config());
    c.Send(Hello(uid, 2, caps));
    auto next = c.Read();
    EXPECT_FALSE(next.has_connection_settings());
  }

  // A gzip bomb over HTTP: 413, and the server's memory stays flat.
  const std::string bomb = GzipZeros(512u << 20);
  const long before = RSSKiB(server.Pid());
  auto res =
      Poll(port, {{"Authorization", "Bearer " + tokens.a}, {"Content-Encoding", "gzip"}}, bomb);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_LT(RSSKiB(server.Pid()) - before, 128 * 1024) << "KiB";
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto all = st.Collectors().List(ctx, {.managementMode = "opamp", .deregistered = false});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(st.CollectorEvents()
                  .FindByCollectorAndType(ctx, all[0].collectorId, "own_metrics_offered", 0)
                  .size(),
              1u);
    EXPECT_EQ(st.CollectorEvents()
                  .FindByCollectorAndType(ctx, all[0].collectorId, "disconnected", 0)
                  .size(),
              2u);
  });
}

// A plain connection with send and receive time limits, for requests written by hand.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  // Writes what the peer takes; false once it takes no more.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The answer's status line ("" when none came within the limit).
  std::string StatusLine() {
    std::string got;
    char c;
    while (got.size() < 256 && ::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') break;
      if (c != '\r') got += c;
    }
    return got;
  }
  // Ends the sending half and waits until the server closed the connection.
  void FinishAndDrain() {
    ::shutdown(fd_, SHUT_WR);
    char buf[4096];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  int fd_;
};

// A poll's request line and header fields, declaring a body of `length` bytes.
std::string PollHead(size_t length, const std::string& token) {
  return "POST /v1/opamp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
         "Authorization: Bearer " +
         token + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Plain-HTTP polls are authenticated from their headers, before any body byte is read: an
// unauthenticated 16 MiB body costs the server nothing.
TEST(OpAMPE2E, PollBodiesWaitForTheirCredentials) {
  TempDir dir;
  PrepareAgentServer(dir.path());
  const Seeded tokens = Seed(dir.path());
  const int port = HTTPPort(dir.path());
  ServerProcess server(dir.path(), {}, SmallSanitizerQuarantine());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  constexpr size_t kBody = 16u << 20;

  {
    // Answered from the headers alone: the declared body never has to arrive.
    RawConn c(port);
    ASSERT_TRUE(c.Write(PollHead(kBody, "nope")));
    EXPECT_EQ(c.StatusLine(), "HTTP/1.1 401 Unauthorized");
  }

  // Unauthenticated senders of 16 MiB bodies at once: the server's memory stays flat.
  constexpr int kSenders = 24;
  const std::string body(kBody, 'x');
  std::atomic<int> accepted{0};
  const long growth = PeakGrowthKiB(server.Pid(), kSenders, [&](int) {
    RawConn c(port);
    if (c.Write(PollHead(kBody, "nope"))) c.Write(body);
    if (c.StatusLine().find(" 200 ") != std::string::npos) ++accepted;
  });
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_TRUE(server.WaitForCount("opamp.reject", kSenders + 1)) << "every sender refused";
  EXPECT_LT(growth, 64 * 1024) << "KiB of resident memory gained while " << kSenders
                               << " unauthenticated 16 MiB bodies arrived";

  const std::string hello = Hello(RandomBytes(16)).SerializeAsString();
  EXPECT_EQ(Poll(port, {{"Authorization", "Bearer " + tokens.a}}, hello).result_int(), 200);

  // Authenticated gzip bodies that inflate to the 16 MiB limit, more at once than there are
  // HTTP workers: what they inflate is bounded together (64 MiB), the rest are told to come back;
  // sixteen workers inflating at once would take 256 MiB.
  const std::string bomb = GzipZeros(kBody + (1u << 20));
  std::atomic<int> too_large{0}, busy{0};
  const long inflating = PeakGrowthKiB(server.Pid(), kSenders, [&](int) {
    const int status =
        Poll(port, {{"Authorization", "Bearer " + tokens.a}, {"Content-Encoding", "gzip"}}, bomb)
            .result_int();
    if (status == 413) ++too_large;
    if (status == 503) ++busy;
  });
  EXPECT_EQ(too_large.load() + busy.load(), kSenders);
  EXPECT_GE(too_large.load(), 1);
  EXPECT_LT(inflating, 192 * 1024) << "KiB of resident memory gained while " << kSenders
                                   << " gzip bodies inflated to 16 MiB at once";
  EXPECT_EQ(Poll(port, {{"Authorization", "Bearer " + tokens.a}}, hello).result_int(), 200);

  // A description with text longer than a collector record keeps is refused whole, naming it.
  struct Overlong {
    const char* key;
    bool identifying;
    size_t bytes;
    const char* error;
  } overlong[] = {
      {"host.name", false, 254, "host.name is longer than 253 bytes"},
      {"host.name", false, 3u << 20, "host.name is longer than 253 bytes"},
      {"service.version", true, 129, "service.version is longer than 128 bytes"},
      {"os.type", false, 129, "os.type is longer than 128 bytes"},
  };
  for (const auto& o : overlong) {
    SCOPED_TRACE(o.error);
    pb::AgentToServer m = Hello(RandomBytes(16));
    auto* d = m.mutable_agent_description();
    auto* kv =
        o.identifying ? d->add_identifying_attributes() : d->add_non_identifying_attributes();
    kv->set_key(o.key);
    kv->mutable_value()->set_string_value(std::string(o.bytes, 'h'));
    auto res = Poll(port, {{"Authorization", "Bearer " + tokens.b}}, m.SerializeAsString());
    ASSERT_EQ(res.result_int(), 200);
    pb::ServerToAgent reply;
    ASSERT_TRUE(reply.ParseFromString(res.body()));
    EXPECT_EQ(reply.error_response().type(), pb::ServerErrorResponseType_BadRequest);
    EXPECT_EQ(reply.error_response().error_message(), o.error);
  }

  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    for (const auto& c : st.Collectors().List(ctx, {.managementMode = "opamp"})) {
      EXPECT_NE(c.enrollmentLabel, "peer-b") << "nothing of a refused description is kept";
    }
  });
}

// A WebSocket connection gives its read buffer back once a large message was handled: idle
// connections after 15 MiB messages hold no more than idle connections. Large messages arriving
// on all of them at once hold no more than the server's bound on buffered bytes. None of them
// has described itself, so none has a collector record: its contact time is skipped quietly, not
// warned about at every write.
TEST(OpAMPE2E, WebSocketsHoldBoundedBuffers) {
  TempDir dir;
  PrepareAgentServer(dir.path(), {.extra = "logging:\n  level: debug\n"});
  constexpr int kConnections = 48;
  std::vector<std::string> tokens;
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    for (int i = 0; i < kConnections; ++i) {
      models::EnrollmentToken t;
      t.token = "tok-ws-" + std::to_string(i) + "-" + RandomHex(8);
      t.label = "ws";
      t.expiresAt = Time::Now() + std::chrono::hours(1);
      t.createdAt = t.updatedAt = Time::Now();
      st.EnrollmentTokens().Create(ctx, t);
      tokens.push_back(t.token);
    }
  });
  const int port = HTTPPort(dir.path());
  ServerProcess server(dir.path(), {}, SmallSanitizerQuarantine());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();

  // A message whose unknown field (number 1000) carries 15 MiB: parsed, ignored, answered.
  pb::AgentToServer m;
  m.set_instance_uid(RandomBytes(16));
  std::string large = std::string(1, '\0') + m.SerializeAsString() + "\xc2\x3e";
  size_t n = 15u << 20;
  for (; n >= 0x80; n >>= 7) large += static_cast<char>((n & 0x7f) | 0x80);
  large += static_cast<char>(n);
  large.append(15u << 20, 'p');

  const long before = RSSKiB(server.Pid());
  std::vector<std::unique_ptr<WSClient>> open;
  for (int i = 0; i < kConnections; ++i) {
    open.push_back(std::make_unique<WSClient>(
        port, std::map<std::string, std::string>{{"Authorization", "Bearer " + tokens[i]}}));
    open.back()->Write(large);
    EXPECT_FALSE(open.back()->Read().has_error_response()) << i;
  }
  const long held = RSSKiB(server.Pid()) - before;
  EXPECT_LT(held, 96 * 1024) << "KiB still resident with " << kConnections
                             << " idle connections after 15 MiB messages";
  EXPECT_TRUE(server.WaitForCount("opamp.touchLastSeen: no collector record", kConnections));
  EXPECT_EQ(server.Output().find("opamp.touchLastSeen failed"), std::string::npos);

  // Now on all of them at once: what the reads and the messages being handled hold together is
  // bounded (256 MiB; a connection whose next read would pass it is closed with 1013), where a
  // buffer and a copy per connection would take well over a GiB.
  std::atomic<int> answered{0};
  const long arriving = PeakGrowthKiB(server.Pid(), kConnections, [&](int i) {
    WS& ws = open[i]->ws;
    boost::system::error_code ec;
    ws.write(boost::asio::buffer(large), ec);
    boost::beast::flat_buffer buf;
    if (!ec) ws.read(buf, ec);
    if (!ec) ++answered;
  });
  const long peak = held + arriving;
  std::printf(
      "websockets: %ld KiB held idle, %ld KiB at the peak of %d large messages at once, "
      "%d answered\n",
      held, peak, kConnections, answered.load());
  EXPECT_GE(answered.load(), 1);
  EXPECT_LT(peak, 768 * 1024) << "KiB resident at the peak while " << kConnections
                              << " connections sent 15 MiB messages at once";
  open.clear();
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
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
