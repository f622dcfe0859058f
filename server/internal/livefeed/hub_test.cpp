#include "server/internal/livefeed/hub.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "server/internal/api/router.h"
#include "server/internal/api/server.h"
#include "server/internal/api/test_client.h"

namespace dovretan::livefeed {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using tcp = asio::ip::tcp;

// A blocking WebSocket client of "/ws".
class WsClient {
 public:
  // Connects and completes the handshake with the extra request headers; rcvbuf > 0 fixes the
  // socket's receive buffer (no growth), so a client that stops reading backs up quickly.
  WsClient(uint16_t port, const std::map<std::string, std::string>& headers = {}, int rcvbuf = 0)
      : ws_(ioc_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (rcvbuf > 0) socket.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/ws");
  }
  // The next message as JSON; throws beast::system_error when the connection ends.
  json Read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  std::string ReadText() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // Reads until the server closes; returns the close code (0 when the connection just ended).
  int ReadUntilClosed() {
    try {
      for (;;) ReadText();
    } catch (const beast::system_error&) {
    }
    return ws_.reason().code;
  }
  // Reads raw bytes (no WebSocket processing, so pings stay unanswered) until the server drops
  // the connection.
  void DrainRawUntilDropped() {
    char buf[4096];
    beast::error_code ec;
    while (!ec) ws_.next_layer().read_some(asio::buffer(buf), ec);
  }
  void Write(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }
  const websocket::response_type& response() const { return response_; }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
};

class HubTest : public ::testing::Test {
 protected:
  void Start(HubOptions options = {}) {
    hub_ = std::make_unique<Hub>(std::move(options));
    router_ = std::make_shared<api::Router>();
    router_->Get("/ws", [hub = hub_.get()](api::Request& req, api::Response& res) {
      hub->HandleWS(req, res);
    });
    api::ServerOptions opt;
    opt.address = "127.0.0.1";
    opt.io_threads = 2;
    server_ = std::make_unique<api::Server>(router_->AsHandler(), opt);
    server_->Start();
  }
  void TearDown() override {
    if (hub_) hub_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    if (server_) server_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
  }
  uint16_t port() const { return server_->Port(); }

  std::unique_ptr<Hub> hub_;
  std::shared_ptr<api::Router> router_;
  std::unique_ptr<api::Server> server_;
};

TEST(EncodeEventTest, KeyOrderEscapingAndLocalOffset) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "TST-2", 1);  // two hours east of UTC
  tzset();
  std::string text =
      EncodeEvent("collector.registered", Time::ParseRFC3339("2025-06-01T12:00:00.5Z"),
                  {{"name", "<a&b>"}, {"collectorId", "c1"}, {"status", "ok"}});
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(text, R"({"type":"collector.registered","timestamp":"2025-06-01T14:00:00.5+02:00",)"
                  R"("data":{"collectorId":"c1","name":"\u003ca\u0026b\u003e","status":"ok"}})");
  // Invalid UTF-8 is replaced, never a reason to drop the event.
  EXPECT_NE(EncodeEvent("x", Time(), {{"name", std::string("\xff")}}).find("\xEF\xBF\xBD"),
            std::string::npos);
}

TEST_F(HubTest, GreetingFirstThenBroadcastsInOrderWithTheBearerProtocolEchoed) {
  Start();
  WsClient client(port(), {{"Sec-WebSocket-Protocol", "bearer, some.token"}});
  EXPECT_EQ(client.response()["Sec-WebSocket-Protocol"], "bearer");
  json greeting = client.Read();
  EXPECT_EQ(greeting["type"], "connected");
  EXPECT_EQ(greeting["data"], (json{{"message", "Dovretan real-time stream"}}));
  EXPECT_TRUE(Time::TryParseRFC3339(greeting["timestamp"].get<std::string>()).has_value());
  // The greeting goes out after the client joined.
  EXPECT_EQ(hub_->ClientCount(), 1u);

  hub_->Broadcast("fleet.summary", {{"total", 0}, {"statuses", json::object()}});
  hub_->StatusChanged("c1", "n1", "healthy", "offline");
  json first = client.Read();
  EXPECT_EQ(first["type"], "fleet.summary");
  EXPECT_EQ(first["data"], (json{{"total", 0}, {"statuses", json::object()}}));
  json second = client.Read();
  EXPECT_EQ(second["type"], "collector.status_changed");
  EXPECT_EQ(second["data"], (json{{"collectorId", "c1"},
                                  {"name", "n1"},
                                  {"oldStatus", "healthy"},
                                  {"newStatus", "offline"}}));
}

TEST_F(HubTest, BroadcastSendsExactlyWhatEncodeEventWrites) {
  auto clock = std::make_shared<FakeClock>(Time::ParseRFC3339("2025-06-01T12:00:00.25Z"));
  Start({.clock = clock});
  WsClient client(port());
  client.Read();
  // Sizes around the reused blocks' classes, and one larger than any class; texts that need
  // escaping.
  struct Case {
    std::string type;
    json data;
  } cases[] = {
      {"empty", nullptr},
      {"small", {{"name", "<a&b>"}}},
      {"block-sized", {{"fill", std::string(3000, 'x')}, {"tag", "&"}}},
      {"large", {{"fill", std::string(70000, 'y')}, {"n", 1}}},
      {"after-large", {{"fill", std::string(255, 'z')}}},
  };
  for (const auto& c : cases) hub_->Broadcast(c.type, c.data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(client.ReadText(), EncodeEvent(c.type, clock->Now(), c.data));
  }
}

TEST_F(HubTest, HandshakesThatAreRefused) {
  Start();
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    unsigned want;
  } cases[] = {
      {"plain GET", {}, 400},
      {"no key",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}},
       400},
      {"foreign origin",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key},
        {"Origin", "http://evil.example"}},
       403},
      {"same host, other port",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key},
        {"Origin", "http://localhost:1"}},
       403},
      {"opaque origin",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key},
        {"Origin", "null"}},
       403},
      {"same origin, other letter case",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key},
        {"Origin", "http://LocalHost"}},
       101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::testing::Client http(port());  // sends "Host: localhost"
    auto res = http.Do(api::http::verb::get, "/ws", "", c.headers);
    EXPECT_EQ(res.result_int(), c.want);
  }
}

TEST_F(HubTest, MessagesOverTheReadLimitCloseWith1009) {
  Start();
  WsClient fine(port());
  WsClient big(port());
  fine.Read();
  big.Read();
  fine.Write(std::string(512, 'a'));
  big.Write(std::string(513, 'a'));
  EXPECT_EQ(big.ReadUntilClosed(), 1009);
  hub_->Broadcast("after", {});
  EXPECT_EQ(fine.Read()["type"], "after");
  // The hub lets the client go once the closing handshake has ended on its side as well, which
  // may be a moment after the client saw it end.
  for (int i = 0; i < 500 && hub_->ClientCount() != 1u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hub_->ClientCount(), 1u);
}

TEST_F(HubTest, ClientsThatStopAnsweringPingsAreDroppedAndOthersStay) {
  Start({.ping_interval = std::chrono::milliseconds(50),
         .pong_timeout = std::chrono::milliseconds(1000)});
  WsClient mute(port());
  WsClient normal(port());
  std::mutex mu;
  std::condition_variable cv;
  int pings = 0;
  normal.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    std::lock_guard lock(mu);
    ++pings;
    cv.notify_all();
  });
  std::vector<std::string> received;
  std::thread reader([&] {
    try {
      for (;;) {
        std::string type = normal.Read()["type"];
        std::lock_guard lock(mu);
        received.push_back(type);
        cv.notify_all();
      }
    } catch (const std::exception&) {
    }
  });
  // The mute client never reads, so it never answers a ping: dropped at its pong deadline.
  mute.DrainRawUntilDropped();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pings >= 3; });
  }
  hub_->Broadcast("still-here", {});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received.size() >= 2; });
    EXPECT_EQ(received, (std::vector<std::string>{"connected", "still-here"}));
  }
  EXPECT_EQ(hub_->ClientCount(), 1u);
  hub_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
  reader.join();
}

TEST_F(HubTest, ASlowConsumerIsClosedWhileTheOthersGetEverythingInOrder) {
  Start({.max_queued_messages = 1 << 15, .max_queued_bytes = 16 << 20});
  WsClient paused(port(), {}, /*rcvbuf=*/4096);
  WsClient reading(port());
  paused.Read();
  reading.Read();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // The producers run at most this many events (about 4 MiB) ahead of the reader, which thus
  // stays well within its bound however fast they are; the paused client falls behind without
  // limit.
  constexpr int kWindow = 2000;
  const std::string filler(2048, 'x');
  std::vector<int> got(kThreads, 0);  // next sequence number expected per producer
  std::atomic<int> sent{0};
  std::atomic<int> total{0};
  std::atomic<bool> reader_failed{false};
  bool in_order = true;
  std::string failure;
  std::thread reader([&] {
    try {
      while (total < kThreads * kPerThread) {
        // The data's keys are sorted: the filler first, then "seq" and "thread". Only the tail
        // is parsed, so the reader keeps up with four producers.
        std::string text = reading.ReadText();
        const size_t at = text.rfind("\"seq\"");
        json tail = json::parse("{" + text.substr(at, text.size() - at - 1));  // one "}" less
        int t = tail["thread"];
        int seq = tail["seq"];
        if (seq != got[t]) in_order = false;
        got[t] = seq + 1;
        ++total;
      }
    } catch (const std::exception& e) {
      failure = e.what();
      reader_failed = true;
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        while (sent - total >= kWindow && !reader_failed) std::this_thread::yield();
        hub_->Broadcast("load", {{"thread", t}, {"seq", i}, {"fill", filler}});
        ++sent;
      }
    });
  }
  for (auto& p : producers) p.join();
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(in_order);
  EXPECT_EQ(total, kThreads * kPerThread);
  // The paused client was dropped without its backlog.
  paused.DrainRawUntilDropped();
  EXPECT_EQ(hub_->ClientCount(), 1u);
}

TEST_F(HubTest, TheMessageBoundClosesAClientWhileOneThatKeepsUpGoesRoundItsQueueManyTimes) {
  // No ping or write deadline ends the paused client here: only the bound can.
  Start({.max_queued_messages = 4,
         .ping_interval = std::chrono::hours(1),
         .pong_timeout = std::chrono::hours(1),
         .write_timeout = std::chrono::hours(1)});
  WsClient paused(port(), {}, /*rcvbuf=*/4096);
  WsClient reading(port());
  paused.Read();
  reading.Read();
  // One event at a time, each read before the next: the reader never has more than one queued
  // and goes round its four slots many times; the paused one has more than four waiting once the
  // socket buffers (a few MiB at most) are full.
  const std::string filler(64 << 10, 'x');
  for (int i = 0; i < 200; ++i) {
    hub_->Broadcast("step", {{"i", i}, {"fill", filler}});
    json got = reading.Read();
    ASSERT_EQ(got["type"], "step");
    ASSERT_EQ(got["data"]["i"], i);
  }
  paused.DrainRawUntilDropped();
  EXPECT_EQ(hub_->ClientCount(), 1u);
  hub_->Broadcast("after", {});
  EXPECT_EQ(reading.Read()["type"], "after");
}

TEST_F(HubTest, ShutdownClosesEveryClientWith1001AndRefusesNewOnes) {
  Start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsClient>(port()));
    clients.back()->Read();
  }
  std::vector<int> codes(clients.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < clients.size(); ++i) {
    readers.emplace_back([&, i] { codes[i] = clients[i]->ReadUntilClosed(); });
  }
  hub_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(10)));
  for (auto& r : readers) r.join();
  EXPECT_EQ(codes, (std::vector<int>{1001, 1001, 1001}));
  EXPECT_EQ(hub_->ClientCount(), 0u);
  hub_->Broadcast("ignored", {});
  api::testing::Client http(port());
  auto res = http.Do(api::http::verb::get, "/ws", "",
                     {{"Connection", "Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(res.result_int(), 503u);
}

TEST(BearerSubprotocolTest, TakesTheTokenOnlyWithoutAnAuthorizationHeader) {
  struct Case {
    std::string protocol, authorization, want;
  } cases[] = {
      {"bearer, tok.en", "", "Bearer tok.en"},
      {"bearer,tok", "", "Bearer tok"},
      {"bearer, tok", "Bearer other", "Bearer other"},
      {"bearer", "", ""},
      {"chat, tok", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " / " + c.authorization);
    api::Request req;
    if (!c.protocol.empty()) req.msg.set(api::http::field::sec_websocket_protocol, c.protocol);
    if (!c.authorization.empty()) req.msg.set(api::http::field::authorization, c.authorization);
    std::string seen;
    api::Handler next = [&](api::Request& r, api::Response&) {
      seen = std::string(r.Header("Authorization"));
    };
    api::Response res;
    BearerSubprotocol()(next)(req, res);
    EXPECT_EQ(seen, c.want);
  }
}

}  // namespace
}  // namespace dovretan::livefeed
