// The live feed of the real server binary: authentication and origin checks of "/ws", the
// greeting, the status monitor's offline marking and fleet summary against a seeded store, and the
// closing of every client (1001) at SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/context.h"
#include "server/internal/auth/local_service.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_store.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

const std::string kSecret(48, 's');

// A feed client; every wait is bounded by io_context::run_for.
class FeedClient {
 public:
  // Connects and shakes hands with the extra headers; throws on a refused handshake.
  FeedClient(asio::io_context& ioc, int port, const std::map<std::string, std::string>& headers)
      : ioc_(ioc), ws_(ioc) {
    ws_.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/ws");
  }
  // The next event; throws std::runtime_error after timeout, beast::system_error when closed.
  json Next(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      ws_.next_layer().cancel();
      ioc_.restart();
      ioc_.run();
      throw std::runtime_error("no event in time");
    }
    if (ec) throw beast::system_error(ec);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The next event of that type (others skipped).
  json NextOf(const std::string& type) {
    for (;;) {
      json e = Next();
      if (e["type"] == type) return e;
    }
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }
  const websocket::response_type& response() const { return response_; }

 private:
  asio::io_context& ioc_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
};

// A server directory whose store holds a viewer and a user without "collectors:read".
class FeedSite {
 public:
  FeedSite() {
    WriteTestCerts(dir_.path());
    WriteFile(dir_.path() / "config.yaml",
              ServerConfig(dir_.path(), {.port = port_, .secret = kSecret}));
    std::filesystem::create_directories(dir_.path() / "data");
    store_ = OpenE2EStore(dir_.path());
    models::Role auditor;
    auditor.slug = "auditor";
    auditor.name = "Auditor";
    auditor.permissions = std::vector<std::string>{"audit:read", "health:read"};
    store_->Roles().Create(ctx_, auditor);
    auth::LocalService local(*store_, kSecret, std::chrono::hours(1));
    viewer_token_ = local.IssueToken(AddUser("viewer@example.com", "viewer"));
    auditor_token_ = local.IssueToken(AddUser("auditor@example.com", "auditor"));
  }
  store::DataStore& store() { return *store_; }
  // Closes the store and starts the server.
  void Start() {
    store_->Close(ctx_);
    store_.reset();
    process_ = std::make_unique<ServerProcess>(dir_.path());
    ASSERT_TRUE(process_->WaitForOutput("Dovretan Server started")) << process_->Output();
  }
  ServerProcess& process() { return *process_; }
  // Opens the store again once the server has ended.
  std::unique_ptr<store::DataStore> OpenStore() { return OpenE2EStore(dir_.path()); }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& viewer_token() const { return viewer_token_; }
  const std::string& auditor_token() const { return auditor_token_; }

 private:
  models::User AddUser(const std::string& email, const std::string& role) {
    models::User u;
    u.email = email;
    u.name = email;
    u.role = role;
    u.isActive = true;
    store_->Users().Create(ctx_, u);
    return u;
  }

  Context ctx_ = Context::Background();
  TempDir dir_;
  int port_ = FreePort();
  std::unique_ptr<store::DataStore> store_;
  std::unique_ptr<ServerProcess> process_;
  std::string viewer_token_, auditor_token_;
};

const std::vector<std::string> kUpgradeHeaders = {"Connection: Upgrade", "Upgrade: websocket",
                                                  "Sec-WebSocket-Version: 13",
                                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};

HttpAnswer Upgrade(const FeedSite& site, std::vector<std::string> extra) {
  extra.insert(extra.end(), kUpgradeHeaders.begin(), kUpgradeHeaders.end());
  return Fetch("GET", site.url("/ws"), extra);
}

TEST(LiveFeedE2E, AuthenticationOriginGreetingAndTheEmptyFleetSummary) {
  FeedSite site;
  site.Start();
  EXPECT_EQ(Upgrade(site, {}).status, 401);
  EXPECT_EQ(Upgrade(site, {"Authorization: Bearer not-a-token"}).status, 401);
  EXPECT_EQ(Upgrade(site, {"Sec-WebSocket-Protocol: bearer, " + site.auditor_token()}).status, 403);
  EXPECT_EQ(
      Upgrade(site, {"Authorization: Bearer " + site.viewer_token(), "Origin: http://evil.example"})
          .status,
      403);

  asio::io_context ioc;
  FeedClient viewer(ioc, site.port(),
                    {{"Sec-WebSocket-Protocol", "bearer, " + site.viewer_token()}});
  EXPECT_EQ(viewer.response()["Sec-WebSocket-Protocol"], "bearer");
  json greeting = viewer.Next();
  EXPECT_EQ(greeting["type"], "connected");
  EXPECT_EQ(greeting["data"]["message"], "Dovretan real-time stream");
  // An Authorization header and a same-origin Origin are accepted too.
  FeedClient header(ioc, site.port(),
                    {{"Authorization", "Bearer " + site.viewer_token()},
                     {"Origin", "http://127.0.0.1:" + std::to_string(site.port())}});
  EXPECT_EQ(header.Next()["type"], "connected");

  // The monitor checks every 10 seconds; an empty fleet is summed up as total 0.
  json summary = viewer.NextOf("fleet.summary");
  EXPECT_EQ(summary["data"], (json{{"statuses", json::object()}, {"total", 0}}));
  site.process().Signal(SIGTERM);
  EXPECT_EQ(site.process().Wait(), 0);
}

TEST(LiveFeedE2E, TheMonitorMarksOnlyTheSilentCollectorOffline) {
  FeedSite site;
  const Time now = Time::Now();
  auto add = [&](const std::string& id, const std::string& status, std::optional<Time> seen,
                 bool deregistered) {
    models::Collector c;
    c.collectorId = id;
    c.name = "name-" + id;
    c.hostname = "host-" + id;
    c.status = status;
    c.lastSeenAt = seen;
    c.deregistered = deregistered;
    site.store().Collectors().Create(Context::Background(), c);
  };
  add("silent", "healthy", now - std::chrono::seconds(120), false);
  add("awaiting", "awaiting_connection", now - std::chrono::seconds(600), false);
  add("never-seen", "unknown", std::nullopt, false);
  add("gone", "healthy", now - std::chrono::seconds(600), true);
  site.Start();

  asio::io_context ioc;
  FeedClient viewer(ioc, site.port(), {{"Authorization", "Bearer " + site.viewer_token()}});
  json summary = viewer.NextOf("fleet.summary");
  EXPECT_EQ(summary["data"],
            (json{{"statuses", {{"awaiting_connection", 1}, {"offline", 1}, {"unknown", 1}}},
                  {"total", 3}}));

  HttpAnswer health = Fetch("GET", site.url("/api/v1/system/health"),
                            {"Authorization: Bearer " + site.viewer_token()});
  ASSERT_EQ(health.status, 200) << health.body;
  json fleet = json::parse(health.body)["data"]["fleet"];
  EXPECT_EQ(fleet["total"], 3);
  EXPECT_EQ(fleet["offline"], 1);
  EXPECT_EQ(fleet["awaiting"], 1);
  EXPECT_EQ(fleet["healthy"], 0);

  site.process().Signal(SIGTERM);
  ASSERT_EQ(site.process().Wait(), 0);
  std::vector<json> marked;
  const std::string out = site.process().StdOut();
  for (size_t start = 0; start < out.size();) {
    size_t nl = out.find('\n', start);
    json line = json::parse(out.substr(start, nl - start), nullptr, false);
    start = nl == std::string::npos ? out.size() : nl + 1;
    if (line.is_object() && line.value("msg", "") == "Collector marked offline (no heartbeat)") {
      marked.push_back(line);
    }
  }
  ASSERT_EQ(marked.size(), 1u) << out;
  EXPECT_EQ(marked[0]["collectorId"], "silent");

  // The timeline holds the one disconnection with the whole seconds of silence.
  auto store = site.OpenStore();
  auto events = store->CollectorEvents().FindByCollector(Context::Background(), "silent", 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "disconnected");
  const std::string prefix = "Agent went offline (no heartbeat for ";
  ASSERT_TRUE(events[0].message.starts_with(prefix) && events[0].message.ends_with("s)"))
      << events[0].message;
  const int seconds = std::stoi(events[0].message.substr(prefix.size()));
  EXPECT_GE(seconds, 120);
  EXPECT_LT(seconds, 180);
  for (const char* id : {"awaiting", "never-seen", "gone"}) {
    EXPECT_TRUE(store->CollectorEvents().FindByCollector(Context::Background(), id, 0).empty());
  }
  EXPECT_EQ(store->Collectors().Get(Context::Background(), "gone").status, "healthy");
}

TEST(LiveFeedE2E, SigtermClosesEveryClientWith1001) {
  FeedSite site;
  site.Start();
  constexpr int kClients = 100;
  asio::io_context ioc;
  std::vector<std::unique_ptr<FeedClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FeedClient>(
        ioc, site.port(),
        std::map<std::string, std::string>{{"Authorization", "Bearer " + site.viewer_token()}}));
    ASSERT_EQ(clients.back()->Next()["type"], "connected");
  }
  // Every client reads until its connection ends.
  std::vector<beast::flat_buffer> buffers(kClients);
  std::vector<int> codes(kClients, -1);
  std::function<void(int)> read = [&](int i) {
    clients[i]->ws().async_read(buffers[i], [&, i](beast::error_code ec, size_t) {
      if (ec) {
        codes[i] = clients[i]->ws().reason().code;
        return;
      }
      buffers[i].clear();
      read(i);
    });
  };
  for (int i = 0; i < kClients; ++i) read(i);
  const auto start = std::chrono::steady_clock::now();
  site.process().Signal(SIGTERM);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(20));
  EXPECT_EQ(site.process().Wait(std::chrono::seconds(20)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1001), kClients);
}

}  // namespace
}  // namespace dovretan::e2e
