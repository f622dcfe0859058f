/*
 * Runs real servers on loopback ports and checks from outside what clients receive: routing,
 * limits, response order, refusals, shutdown and upgrades. Tests share one pattern: build a
 * router, start a server on a free port, send raw or typed requests through a blocking client,
 * then compare answers and whether the peer closes. Handlers run on the server's threads, so tests
 * steer them with a one-shot gate that tells when a handler has begun and holds it until released.
 * Objects that handlers capture by reference are declared before the server, so they outlive its
 * threads.
 */
#include "server/internal/api/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "server/internal/api/chain.h"
#include "server/internal/api/router.h"
#include "server/internal/api/test_client.h"

namespace dovretan::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using testing::Client;

// A count-down latch (std::latch cannot be waited with a time limit).
class Gate {
 public:
  // Opening is permanent: the flag is never reset, so a Wait that starts later returns at once and
  // a second Open changes nothing.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the limit passes first. Handlers that ignore the result then simply go on,
  // so a failing test ends after about 10 seconds instead of hanging.
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Port 0 gives every server a port of its own, so tests can run side by side; clients must ask
// Port() after Start.
ServerOptions LoopbackOptions() {
  ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  return o;
}

TEST(ServerTest, ServesRoutesHeadAndErrors) {
  auto router = std::make_shared<Router>();
  router->Get("/hello", [](Request& req, Response& res) {
    res.set(http::field::content_type, "text/plain");
    res.body() = "hello " + req.remote_addr.substr(0, 10) + " q=" + req.raw_query;
  });
  router->Handle(http::verb::head, "/hello", [](Request&, Response& res) { res.body() = "12345"; });
  router->Post("/echo", [](Request& req, Response& res) { res.body() = req.msg.body(); });
  router->Get("/empty", [](Request&, Response&) {});
  ServerOptions opt = LoopbackOptions();
  // The smallest interesting limit case: a body of 64 bytes is echoed, one of 65 is refused.
  opt.body_limit = 64;
  Server server(router->AsHandler(), opt);
  server.Start();
  ASSERT_NE(server.Port(), 0);

  Client c(server.Port());
  c.Send(http::verb::get, "/hello?x=1%202");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "hello 127.0.0.1: q=x=1%202");
  c.Send(http::verb::head, "/hello");
  // The answer to HEAD announces 5 bytes but carries none, so the reader must be told not to wait
  // for them.
  res = c.Read(/*head=*/true);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_length], "5");
  c.Send(http::verb::get, "/empty");
  EXPECT_EQ(c.Read().result_int(), 200u);  // a handler that writes nothing answers 200
  c.Send(http::verb::get, "/missing");
  res = c.Read();
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res.body(), "404 page not found\n");
  c.Send(http::verb::post, "/echo", std::string(64, 'x'));
  EXPECT_EQ(c.Read().body(), std::string(64, 'x'));
  // Over the body limit: 413 and the connection is closed.
  c.Send(http::verb::post, "/echo", std::string(65, 'x'));
  EXPECT_EQ(c.Read().result_int(), 413u);
  EXPECT_TRUE(c.ClosedByPeer());

  Client bad(server.Port());
  // No method, target or version can be parsed here, so the 400 comes from the server itself
  // rather than from a route.
  bad.SendRaw("GARBAGE\r\n\r\n");
  EXPECT_EQ(bad.Read().result_int(), 400u);
  EXPECT_TRUE(bad.ClosedByPeer());

  Client closing(server.Port());
  closing.SendRaw("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(closing.Read().result_int(), 200u);
  EXPECT_TRUE(closing.ClosedByPeer());

  server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
}

TEST(ServerTest, PipelinedResponsesKeepRequestOrder) {
  // The first request's handler finishes last; its answer must still come first.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, since the two later handlers may increment it on different workers.
  int later_done = 0;
  auto router = std::make_shared<Router>();
  router->Get("/first", [&](Request&, Response& res) {
    std::unique_lock l(mu);
    // Occupies one worker until both later handlers have run. That needs the server to read and
    // dispatch requests 2 and 3 while this answer is pending; the default 16 workers and pipeline
    // limit of 8 leave room for it.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return later_done == 2; });
    res.body() = "first";
  });
  router->Get("/later/{n}", [&](Request& req, Response& res) {
    res.body() = std::string(req.Param("n"));
    std::lock_guard l(mu);
    ++later_done;
    cv.notify_all();
  });
  Server server(router->AsHandler(), LoopbackOptions());
  server.Start();
  Client c(server.Port());
  // One write carries all three requests, so the second and third are sent without waiting for an
  // answer.
  c.SendRaw(
      "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /later/2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /later/3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "first");
  EXPECT_EQ(c.Read().body(), "2");
  EXPECT_EQ(c.Read().body(), "3");
  server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
}

TEST(ServerTest, FullWorkerQueueAnswers503) {
  Gate running, release;
  auto router = std::make_shared<Router>();
  router->Get("/block", [&](Request&, Response& res) {
    running.Open();
    release.Wait();
    res.body() = "done";
  });
  router->Get("/quick", [](Request&, Response& res) { res.body() = "quick"; });
  ServerOptions opt = LoopbackOptions();
  opt.workers = 1;
  // One running request plus one queued is all the server holds, so the third concurrent request
  // has no place.
  opt.max_queued = 1;
  Server server(router->AsHandler(), opt);
  server.Start();

  Client a(server.Port()), b(server.Port()), c(server.Port());
  a.Send(http::verb::get, "/block");
  // The worker must have taken /block off the queue before the others are sent. Otherwise /block
  // could still fill the single slot and both /quick requests would be refused.
  ASSERT_TRUE(running.Wait());
  // One of the next two requests waits in the queue, the other finds it full and is refused at
  // once, while the only worker is still blocked.
  b.Send(http::verb::get, "/quick");
  c.Send(http::verb::get, "/quick");
  // Which of the two is refused depends on how the I/O threads interleave, so both are read in
  // parallel and the first answer decides.
  auto fb = std::async(std::launch::async, [&] { return b.Read(); });
  auto fc = std::async(std::launch::async, [&] { return c.Read(); });
  std::future<http::response<http::string_body>>* first = nullptr;
  // Each round waits up to 10 ms on one future and only polls the other, so 1000 rounds give up
  // after about 10 seconds.
  for (int i = 0; i < 1000 && first == nullptr; ++i) {
    if (fb.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
      first = &fb;
    else if (fc.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
      first = &fc;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->get().result_int(), 503u);
  // Opened only after the 503 has been read, which proves the refusal did not depend on the worker
  // becoming free.
  release.Open();
  EXPECT_EQ(a.Read().body(), "done");
  // A future yields its value once and the refused one is already consumed, so this picks the
  // other.
  EXPECT_EQ((first == &fb ? fc : fb).get().body(), "quick");
  server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
}

// A route with a header-time check: the check sees the header fields before any body byte is
// read, a refusal is answered without the body, and the bodies of admitted requests in flight are
// bounded together (503 with "Retry-After" beyond the bound, before the body is read).
TEST(ServerTest, HeaderCheckRunsBeforeTheBodyAndAdmittedBodiesAreBounded) {
  Gate running, release;
  // Counts handler runs, on whichever worker, to show at the end that refused requests never got
  // this far.
  std::atomic<int> handled{0};
  auto router = std::make_shared<Router>();
  router->Post("/in",
               [&](Request& req, Response& res) {
                 ++handled;
                 if (req.Header("X-Hold") == "1") {
                   running.Open();
                   release.Wait();
                 }
                 // The cast is unchecked, so it must name exactly the type that the authorize
                 // callback stored.
                 const auto checked = std::static_pointer_cast<std::string>(req.admitted);
                 res.body() =
                     std::to_string(req.msg.body().size()) + " " + (checked ? *checked : "-");
               },
               {.authorize = [](Request& req, Response& res) {
                 if (req.Header("Authorization") != "Bearer ok") {
                   // Returning false makes this response the final answer; the handler is not run.
                   res.result(http::status::unauthorized);
                   res.body() = "no\n";
                   return false;
                 }
                 req.admitted = std::make_shared<std::string>("checked");
                 return true;
               }});
  ServerOptions opt = LoopbackOptions();
  // With 600 bytes held, another 600 would make 1200 and is refused, while 400 makes exactly 1000
  // and still fits.
  opt.body_bytes_in_flight = 1000;
  // The hook does not own the router. Its lock() result is used without a null check, which holds
  // because the local router outlives the server.
  std::weak_ptr<Router> weak = router;
  opt.admission = [weak](const Request& req) {
    return weak.lock()->Lookup(req.Method(), req.path);
  };
  Server server(router->AsHandler(), opt);
  server.Start();
  // Builds the header block only. Callers append the body themselves, so a length can be declared
  // without sending a single body byte.
  auto head = [](const std::string& token, size_t length, bool hold) {
    return "POST /in HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(length) + (hold ? "\r\nX-Hold: 1" : "") +
           "\r\n\r\n";
  };

  // Refused from its header fields: the declared body is never sent.
  Client refused(server.Port());
  refused.SendRaw(head("bad", 600, false));
  auto res = refused.Read();
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(res.body(), "no\n");
  EXPECT_TRUE(refused.ClosedByPeer());

  // 600 bytes held by a handler that waits: a second body of 600 bytes does not fit, a body of
  // 400 does.
  Client holder(server.Port());
  holder.SendRaw(head("ok", 600, true) + std::string(600, 'a'));
  // Once the handler runs, its 600 bytes are surely counted, so the next requests meet a known
  // balance.
  ASSERT_TRUE(running.Wait());
  Client over(server.Port());
  over.SendRaw(head("ok", 600, false));
  res = over.Read();
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res[http::field::retry_after], "1");
  EXPECT_TRUE(over.ClosedByPeer());
  Client fits(server.Port());
  fits.SendRaw(head("ok", 400, false) + std::string(400, 'b'));
  EXPECT_EQ(fits.Read().body(), "400 checked");

  // Once the handler is done its bytes are given back.
  release.Open();
  EXPECT_EQ(holder.Read().body(), "600 checked");
  Client after(server.Port());
  // Had the holder's 600 bytes not been returned, this body would bring the total to at least 1200
  // and be answered 503.
  after.SendRaw(head("ok", 600, false) + std::string(600, 'c'));
  EXPECT_EQ(after.Read().body(), "600 checked");
  // The holder, the 400-byte body and the last one; the 401 and the 503 add nothing.
  EXPECT_EQ(handled.load(), 3);
  server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
}

TEST(ServerTest, BindFailureIsReportedByStart) {
  Server first([](Request&, Response&) {}, LoopbackOptions());
  first.Start();
  ServerOptions opt = LoopbackOptions();
  // The port is known only after Start, because the first server asked for port 0.
  opt.port = first.Port();
  Server second([](Request&, Response&) {}, opt);
  try {
    second.Start();
    FAIL() << "second bind succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kUnavailable) << e.what();
  }
  opt.address = "not-an-ip";
  Server third([](Request&, Response&) {}, opt);
  EXPECT_THROW(third.Start(), Error);
  // Shutdown of a server that never started does nothing.
  third.Shutdown(Context::Background());
  first.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
}

TEST(ServerTest, GracefulShutdownFinishesInFlightRequests) {
  Gate running, release;
  auto router = std::make_shared<Router>();
  router->Get("/slow", [&](Request&, Response& res) {
    running.Open();
    release.Wait();
    res.body() = "finished";
  });
  Server server(router->AsHandler(), LoopbackOptions());
  server.Start();
  Client idle(server.Port());
  Client busy(server.Port());
  busy.Send(http::verb::get, "/slow");
  // Shutdown lets requests already read finish, so the request must be in its handler before the
  // stop begins.
  ASSERT_TRUE(running.Wait());

  // Shutdown blocks until the busy connection drains, so it needs its own thread while this one
  // opens the gate.
  auto done = std::async(std::launch::async, [&] {
    server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(10)));
  });
  EXPECT_TRUE(idle.ClosedByPeer());  // idle keep-alive connections are closed at once
  release.Open();
  auto res = busy.Read();
  EXPECT_EQ(res.body(), "finished");
  // The answer written during the stop tells the client that the connection will not be reused.
  EXPECT_FALSE(res.keep_alive());
  // get() rethrows whatever Shutdown threw, so a missed deadline would fail the test here.
  done.get();  // no exception: everything drained
  EXPECT_THROW(Client late(server.Port()), boost::system::system_error);
}

TEST(ServerTest, ShutdownDeadlineCancelsRequestsAndForcesClose) {
  Gate running;
  std::atomic<bool> cancelled{false};
  auto router = std::make_shared<Router>();
  router->Get("/stuck", [&](Request& req, Response&) {
    running.Open();
    // SleepFor yields false when the context ends first. Thirty seconds far exceeds the 100 ms
    // deadline, so only cancellation can set the flag in time.
    if (!req.ctx.SleepFor(std::chrono::seconds(30))) cancelled = true;
  });
  Server server(router->AsHandler(), LoopbackOptions());
  server.Start();
  Client c(server.Port());
  c.Send(http::verb::get, "/stuck");
  ASSERT_TRUE(running.Wait());
  try {
    server.Shutdown(Context::Background().WithTimeout(std::chrono::milliseconds(100)));
    FAIL() << "shutdown reported success";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kDeadlineExceeded);
  }
  // Can be read right away because Shutdown stops the workers even when it throws, so the handler
  // has already returned.
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(c.ClosedByPeer());
}

// The WebSocket side of the upgrade test: accepts the handshake and echoes one message.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}
  // Each callback captures self, which keeps the session alive between steps. On an error, or
  // after the echo is written, the last reference goes and the socket closes with it. The object
  // must be owned by a shared_ptr before this call.
  void Run(HttpRequest req) {
    ws_.async_accept(req, [self = shared_from_this()](boost::beast::error_code ec) {
      if (ec) return;
      self->ws_.async_read(self->buffer_, [self](boost::beast::error_code ec, size_t) {
        if (ec) return;
        self->ws_.text(true);
        self->ws_.async_write(self->buffer_.data(), [self](boost::beast::error_code, size_t) {});
      });
    });
  }

 private:
  boost::beast::websocket::stream<tcp::socket> ws_;
  // A member rather than a local, because the asynchronous write reads from it until it completes.
  boost::beast::flat_buffer buffer_;
};

TEST(ServerTest, UpgradedConnectionLeavesThePoolAndTheDeadline) {
  auto router = std::make_shared<Router>();
  router->Use(Recoverer());
  router->Use(RequestTimeout(std::chrono::milliseconds(1)));
  router->Get("/ws", [](Request& req, Response&) {
    ASSERT_TRUE(req.WantsUpgrade());
    // Called after the handler returns. The last argument holds bytes read beyond the request; it
    // is empty here because the client sends nothing more until the handshake is answered.
    req.upgrade = [](tcp::socket socket, HttpRequest msg, std::string buffered) {
      EXPECT_EQ(buffered, "");
      std::make_shared<EchoSession>(std::move(socket))->Run(std::move(msg));
    };
    // The deadline passes before the handler returns; an upgraded request gets no 504.
    req.ctx.SleepFor(std::chrono::milliseconds(20));
  });
  ServerOptions opt = LoopbackOptions();
  // If the upgraded connection kept its worker, the later plain request could not be answered.
  opt.workers = 1;
  Server server(router->AsHandler(), opt);
  server.Start();

  asio::io_context ioc;
  boost::beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  // Returns only once the session has answered, which happens after the socket was handed over, so
  // the count checked next is already settled.
  ws.handshake("127.0.0.1", "/ws");
  // The connection left the server's count, and the only worker is free again.
  EXPECT_EQ(server.Connections(), 0u);
  Client plain(server.Port());
  plain.Send(http::verb::get, "/nothing");
  EXPECT_EQ(plain.Read().result_int(), 404u);
  ws.write(asio::buffer(std::string("ping")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "ping");
}

}  // namespace
}  // namespace dovretan::api
