#include "server/internal/opamp/transport.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "server/internal/logging/logging.h"

namespace dovretan::opamp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kMaxQueuedSends = 64;
// A message is read in pieces of at most this many bytes, each counted against the server's
// buffered-bytes bound before it is read.
constexpr size_t kReadChunk = 64u << 10;
// The read buffer's own limit: a piece past a complete message of the largest size still fits,
// so the frame that passes kMaxMessageBytes is refused as too big (close 1009), never as a
// full buffer.
constexpr size_t kBufferMax = kMaxMessageBytes + kReadChunk;
// A message that outgrows this takes its share for the largest buffer it may need at once (at
// most half the bound), and smaller growth leaves that much of the bound free. A connection
// partway through a large message then never waits on the shares of the others: when many large
// messages arrive at once, those that got their share are read to the end and the others are
// closed with 1013, instead of every connection holding part of the bound and none finishing.
constexpr size_t kLargeMessage = 1u << 20;

// A complete message with its share of the buffered-bytes bound, given back when the message has
// been handled.
struct Frame {
  Frame(ByteBudget& budget, beast::flat_buffer&& buffer, size_t share)
      : budget(budget), buffer(std::move(buffer)), held(share) {}
  ~Frame() { budget.Set(held, 0); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  std::string_view Bytes() const {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }
  ByteBudget& budget;
  beast::flat_buffer buffer;
  size_t held;
};

class WSConnection final : public Connection, public std::enable_shared_from_this<WSConnection> {
 public:
  WSConnection(Server& server, std::shared_ptr<Session> session, tcp::socket socket,
               std::string remote, bool secure)
      : server_(server),
        session_(std::move(session)),
        ws_(std::move(socket)),
        remote_(std::move(remote)),
        secure_(secure) {}

  void Start(api::HttpRequest request) {
    ws_.binary(true);
    ws_.read_message_max(kMaxMessageBytes);
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = std::chrono::minutes(2);
    timeouts.keep_alive_pings = true;  // half-open connections end
    ws_.set_option(timeouts);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        logging::Debug("opamp.ws: accept failed",
                       {{"remote", self->remote_}, {"err", ec.message()}});
        return;
      }
      self->server_.OnConnected(self, self->session_);
      self->DoRead();
    });
  }

  void Send(const pb::ServerToAgent& msg) override {
    if (closed_.load()) throw Error::IO("opamp: connection closed");
    std::string frame = EncodeWSMessage(msg);
    if (frame.size() > kMaxMessageBytes) throw Error::InvalidArgument("opamp: message too large");
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->Enqueue(std::move(frame));
    });
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::normal,
                            [self](beast::error_code) { self->Finish(); });
    });
  }

  std::string RemoteAddr() const override { return remote_; }
  bool Secure() const override { return secure_; }

 private:
  // Reads the next piece of a message once the buffer it may grow to fits the server's bound
  // (flat_buffer doubles, up to its maximum, when a piece does not fit).
  void DoRead() {
    const size_t size = buffer_.size();
    const size_t capacity = buffer_.capacity();
    // Beast reads the start of a message into one TCP frame's worth (1536 bytes), the rest in
    // pieces of up to kReadChunk: an idle connection holds the first.
    const size_t piece = size == 0 ? 1536 : kReadChunk;
    size_t want = size + piece <= capacity
                      ? capacity
                      : std::min(buffer_.max_size(), std::max(2 * size, size + piece));
    ByteBudget& budget = server_.Buffered();
    const size_t whole = std::min(buffer_.max_size(), budget.Limit() / 2);
    size_t headroom = 0;
    if (want <= kLargeMessage) {
      // The first piece of a message is too small to matter; a message under way leaves room.
      if (size > 0) headroom = whole;
    } else {
      want = std::max(want, whole);
    }
    if (!budget.Resize(held_, want, headroom)) {
      logging::Warn("opamp.ws: buffered messages at the server's limit; closing",
                    {{"remote", remote_}, {"limit", server_.Buffered().Limit()}});
      closing_ = true;
      ws_.async_close(websocket::close_code::try_again_later,
                      [self = shared_from_this()](beast::error_code) { self->Finish(); });
      return;
    }
    ws_.async_read_some(
        buffer_, kReadChunk,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // A large message keeps the share it took until it is complete.
    if (ec || held_ <= kLargeMessage || ws_.is_message_done() || held_ < buffer_.capacity()) {
      server_.Buffered().Set(held_, buffer_.capacity());
    }
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        logging::Warn("opamp.OnReadMessageError",
                      {{"remote", remote_}, {"messageType", 2}, {"err", ec.message()}});
      }
      Finish();
      return;
    }
    if (!ws_.is_message_done()) {
      DoRead();
      return;
    }
    // The message takes the buffer with it: an idle connection holds no buffer, however large
    // its last message was.
    auto frame = std::make_shared<Frame>(server_.Buffered(), std::move(buffer_), held_);
    held_ = 0;
    buffer_ = beast::flat_buffer(kBufferMax);
    const bool queued = server_.MessageExecutor().TrySubmit([self = shared_from_this(), frame] {
      pb::ServerToAgent reply;
      pb::AgentToServer msg;
      std::string ready;  // a collector whose first push waits for this reply
      try {
        DecodeWSMessage(frame->Bytes(), msg);
        reply = self->server_.OnMessage(*self, *self->session_, msg, false, &ready);
      } catch (const Error& e) {
        logging::Warn("opamp.OnReadMessageError",
                      {{"remote", self->remote_}, {"messageType", 2}, {"err", e.what()}});
        reply.Clear();
        reply.set_instance_uid(msg.instance_uid());
        auto* err = reply.mutable_error_response();
        err->set_type(pb::ServerErrorResponseType_BadRequest);
        err->set_error_message(e.what());
      }
      std::string out = EncodeWSMessage(reply);
      asio::post(self->ws_.get_executor(),
                 [self, out = std::move(out), ready = std::move(ready)]() mutable {
                   self->Enqueue(std::move(out));
                   // The push's frames are queued behind the reply.
                   if (!ready.empty()) self->server_.FireAgentReady(ready);
                   if (!self->closing_) self->DoRead();
                 });
    });
    if (!queued) {
      logging::Warn("opamp.ws: message queue full; closing", {{"remote", remote_}});
      closing_ = true;
      ws_.async_close(websocket::close_code::try_again_later,
                      [self = shared_from_this()](beast::error_code) { self->Finish(); });
    }
  }

  // On the strand.
  void Enqueue(std::string frame) {
    if (closing_ || finished_) return;
    if (queue_.size() >= kMaxQueuedSends) {
      logging::Warn("opamp.OnMessageResponseError",
                    {{"remote", remote_}, {"err", "send queue full; closing slow reader"}});
      closing_ = true;
      ws_.async_close(websocket::close_code::policy_error,
                      [self = shared_from_this()](beast::error_code) { self->Finish(); });
      return;
    }
    queue_.push_back(std::move(frame));
    if (queue_.size() == 1) DoWrite();
  }

  void DoWrite() {
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) {
                        logging::Warn("opamp.OnMessageResponseError",
                                      {{"remote", self->remote_}, {"err", ec.message()}});
                        self->queue_.clear();
                        self->Finish();
                        return;
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->DoWrite();
                    });
  }

  // Once: the connection leaves the registry and gives its buffer back.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    closed_.store(true);
    buffer_ = beast::flat_buffer();
    server_.Buffered().Set(held_, 0);
    server_.OnConnectionClose(*this);
  }

  Server& server_;
  const std::shared_ptr<Session> session_;
  websocket::stream<tcp::socket> ws_;
  const std::string remote_;
  const bool secure_;
  std::atomic<bool> closed_{false};

  // On the strand only.
  beast::flat_buffer buffer_{kBufferMax};
  size_t held_ = 0;  // this connection's share of the server's buffered-bytes bound
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace

namespace {

bool CheckUpgrade(const api::Request& req, api::Response& res) {
  if (websocket::is_upgrade(req.msg)) return true;
  api::WritePlain(res, api::http::status::bad_request, "WebSocket upgrade required\n");
  return false;
}

}  // namespace

api::Authorizer Authorize(Server& server) {
  return [&server](api::Request& req, api::Response& res) {
    if (req.WantsUpgrade() ? !CheckUpgrade(req, res) : !Server::CheckPoll(req, res)) return false;
    auto session = server.Authenticate(req);
    if (!session) {
      Server::RefuseUnauthenticated(res);
      return false;
    }
    req.admitted = std::move(session);
    return true;
  };
}

api::Handler Attach(Server& server) {
  return [&server](api::Request& req, api::Response& res) {
    if (!req.WantsUpgrade()) {
      server.ServeHTTP(req, res);
      return;
    }
    if (!CheckUpgrade(req, res)) return;
    auto session =
        req.admitted ? std::static_pointer_cast<Session>(req.admitted) : server.Authenticate(req);
    if (!session) {
      Server::RefuseUnauthenticated(res);
      return;
    }
    const bool secure = req.tls || req.Header("X-Forwarded-Proto") == "https";
    req.upgrade = [&server, session, remote = req.remote_addr, secure](
                      tcp::socket socket, api::HttpRequest request, std::string) {
      auto conn =
          std::make_shared<WSConnection>(server, session, std::move(socket), remote, secure);
      conn->Start(std::move(request));
    };
  };
}

api::Handler RequireForwardedHTTPS(api::Handler next) {
  return [next = std::move(next)](api::Request& req, api::Response& res) {
    if (req.tls || req.Header("X-Forwarded-Proto") == "https") {
      next(req, res);
      return;
    }
    api::WritePlain(res, api::http::status::upgrade_required,
                    "OpAMP requires TLS (X-Forwarded-Proto: https)");
  };
}

}  // namespace dovretan::opamp
