#include "server/internal/livefeed/hub.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/strings.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/logging/logging.h"

namespace dovretan::livefeed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Minutes east of UTC of the local time zone at t.
int LocalOffsetMinutes(Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

// The entries of every Sec-WebSocket-Protocol line, trimmed, in order.
std::vector<std::string> OfferedProtocols(const api::HttpRequest& msg) {
  std::vector<std::string> out;
  auto range = msg.equal_range(http::field::sec_websocket_protocol);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view line(it->value().data(), it->value().size());
    for (;;) {
      const size_t comma = line.find(',');
      out.emplace_back(TrimSpace(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool OffersBearer(const api::HttpRequest& msg) {
  for (const auto& p : OfferedProtocols(msg)) {
    if (p == "bearer") return true;
  }
  return false;
}

// True when the request has no Origin, or its Origin's host (with port) equals Host, letter case
// ignored.
bool SameOrigin(const api::Request& req) {
  if (req.msg.find(http::field::origin) == req.msg.end()) return true;
  auto origin = boost::urls::parse_uri(req.Header("Origin"));
  if (!origin || !origin->has_authority()) return false;
  const auto host = origin->encoded_host_and_port();
  return EqualFoldAscii(std::string_view(host.data(), host.size()), req.Header("Host"));
}

// A valid client handshake: GET with "Connection: upgrade", "Upgrade: websocket", version 13
// and a key.
bool IsHandshake(const api::Request& req) {
  return websocket::is_upgrade(req.msg) && req.Header("Sec-WebSocket-Version") == "13" &&
         !TrimSpace(req.Header("Sec-WebSocket-Key")).empty();
}

void RefuseUpgrade(api::Response& res, http::status status, std::string_view error) {
  logging::Error("WebSocket upgrade failed", {{"error", std::string(error)}});
  api::WritePlain(res, status, http::obsolete_reason(status));
}

}  // namespace

std::string EncodeEvent(std::string_view type, Time timestamp, const nlohmann::json& data) {
  api::respond::Json event = api::respond::Json::object();
  event["type"] = type;
  event["timestamp"] = timestamp.RFC3339In(LocalOffsetMinutes(timestamp));
  event["data"] = data.is_null() ? api::respond::Json::object() : api::respond::Json(data);
  return api::respond::EncodeJSON(event);
}

// ---- State ----

struct Hub::State {
  explicit State(HubOptions o)
      : options([&] {
          if (!o.clock) o.clock = SystemClock::Default();
          return std::move(o);
        }()) {}
  // Removes a client that left; wakes Shutdown when the last one is gone.
  void Leave(Client* client);

  const HubOptions options;

  mutable std::mutex mu;
  std::condition_variable left_cv;                               // a client left
  std::unordered_map<Client*, std::shared_ptr<Client>> clients;  // guarded by mu
  bool closed = false;                                           // guarded by mu
};

// ---- Client ----

// One WebSocket client. Everything but the queue lives on the connection's strand (the socket's
// executor); the queue is shared with the producers under mu_.
class Hub::Client : public std::enable_shared_from_this<Hub::Client> {
 public:
  Client(std::shared_ptr<State> hub, tcp::socket socket, bool echo_bearer)
      : hub_(std::move(hub)),
        echo_bearer_(echo_bearer),
        ws_(std::move(socket)),
        write_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        pong_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()) {
    beast::error_code ec;
    auto peer = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    if (!ec) remote_ = api::FormatPeer(peer);
  }

  // Strand: completes the handshake, then greets and joins the hub.
  void Start(api::HttpRequest req) {
    ws_.set_option(
        websocket::stream_base::decorator([echo = echo_bearer_](websocket::response_type& res) {
          if (echo) res.set(http::field::sec_websocket_protocol, "bearer");
        }));
    ws_.set_option(websocket::stream_base::timeout{hub_->options.close_timeout,
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(hub_->options.read_limit);
    ws_.auto_fragment(false);
    ws_.async_accept(req,
                     [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Any thread, under the hub's lock: queues msg, or marks a client that is too far behind
  // closed. Returns the work to hand to the client's strand (run it with Kick after the hub's
  // lock is released, so producers never wait on one another's posts).
  std::function<void()> Offer(const std::shared_ptr<const std::string>& msg) {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    if (queue_.size() >= hub_->options.max_queued_messages ||
        queued_bytes_ + msg->size() > hub_->options.max_queued_bytes) {
      closed_ = true;
      queued_bytes_ = 0;
      // The dropped messages are released on the I/O thread, never in the producer's call.
      auto dropped = std::make_shared<decltype(queue_)>();
      dropped->swap(queue_);
      return [self = shared_from_this(), dropped] {
        dropped->clear();
        self->Drop("slow consumer");
      };
    }
    queue_.push_back(msg);
    queued_bytes_ += msg->size();
    if (write_scheduled_) return nullptr;
    write_scheduled_ = true;
    return [self = shared_from_this()] { self->DoWrite(); };
  }

  // Any thread: runs work from Offer on the client's strand.
  void Kick(std::function<void()> work) { asio::post(ws_.get_executor(), std::move(work)); }

  // Any thread: drops what is queued and closes with 1001.
  void GoAway() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->BeginClose(websocket::close_code::going_away);
    });
  }

  // Any thread: drops the connection without a closing handshake.
  void ForceDrop() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Drop("shutdown"); });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      logging::Error("WebSocket upgrade failed", {{"error", ec.message()}});
      Drop("");
      return;
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) last_pong_ = SteadyClock::now();
    });
    last_pong_ = SteadyClock::now();
    // The greeting is queued before the client joins, so it goes out before any broadcast.
    {
      std::lock_guard lock(mu_);
      auto greeting = std::make_shared<const std::string>(EncodeEvent(
          kGreetingType, hub_->options.clock->Now(), {{"message", std::string(kGreetingMessage)}}));
      queued_bytes_ += greeting->size();
      queue_.push_back(std::move(greeting));
      write_scheduled_ = true;
    }
    bool joined = false;
    {
      std::lock_guard lock(hub_->mu);
      if (!hub_->closed) {
        hub_->clients.emplace(this, shared_from_this());
        joined = true;
      }
    }
    if (!joined) {
      GoAway();
      return;
    }
    logging::Debug("WebSocket client connected", {{"remote", remote_}});
    DoRead();
    DoWrite();
    ArmPing();
    ArmPongDeadline();
    ArmWriteWatchdog();
  }

  void DoRead() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Drop(ec.message());
        return;
      }
      // Client messages are read and discarded.
      self->read_buffer_.consume(self->read_buffer_.size());
      self->DoRead();
    });
  }

  void DoWrite() {
    if (writing_ || done_) return;
    std::shared_ptr<const std::string> msg;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        write_scheduled_ = false;
        return;
      }
      msg = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= msg->size();
    }
    writing_ = true;
    write_started_ = SteadyClock::now();
    ws_.text(true);
    ws_.async_write(asio::buffer(*msg),
                    [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->Drop(ec.message());
                        return;
                      }
                      self->DoWrite();
                    });
  }

  // Checks the write in flight a few times per write_timeout (a timer per write would cost more
  // than the write itself); a write older than write_timeout drops the client.
  void ArmWriteWatchdog() {
    const auto period = std::clamp<std::chrono::milliseconds>(
        hub_->options.write_timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    write_timer_.expires_after(period);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      if (self->writing_ &&
          SteadyClock::now() - self->write_started_ >= self->hub_->options.write_timeout) {
        self->Drop("write timeout");
        return;
      }
      self->ArmWriteWatchdog();
    });
  }

  void ArmPing() {
    ping_timer_.expires_after(hub_->options.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_ || self->closing_) return;
      if (!self->ping_pending_) {
        self->ping_pending_ = true;
        self->ws_.async_ping({}, [self](beast::error_code ec) {
          self->ping_pending_ = false;
          if (ec) self->Drop(ec.message());
        });
      }
      self->ArmPing();
    });
  }

  // Fires at the last pong plus pong_timeout; a pong in between moves the deadline.
  void ArmPongDeadline() {
    pong_timer_.expires_at(last_pong_ + hub_->options.pong_timeout);
    pong_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      if (SteadyClock::now() >= self->last_pong_ + self->hub_->options.pong_timeout) {
        self->Drop("no pong");
        return;
      }
      self->ArmPongDeadline();
    });
  }

  // Strand: the closing handshake with code, bounded by close_timeout.
  void BeginClose(websocket::close_code code) {
    if (done_ || closing_) return;
    closing_ = true;
    close_timer_.expires_after(hub_->options.close_timeout);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Drop("close timeout");
    });
    ws_.async_close(code, [self = shared_from_this()](beast::error_code ec) {
      self->Drop(ec ? ec.message() : "closed");
    });
  }

  // Strand: ends the connection (once) and leaves the hub.
  void Drop(std::string_view reason) {
    if (done_) return;
    done_ = true;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    write_timer_.cancel();
    ping_timer_.cancel();
    pong_timer_.cancel();
    close_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    hub_->Leave(this);
    if (!reason.empty()) {
      logging::Debug("WebSocket client disconnected",
                     {{"remote", remote_}, {"reason", std::string(reason)}});
    }
  }

  // Fixed after construction.
  const std::shared_ptr<State> hub_;
  const bool echo_bearer_;
  std::string remote_;

  // Strand only.
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer read_buffer_;
  asio::steady_timer write_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_timer_;
  asio::steady_timer close_timer_;
  SteadyClock::time_point last_pong_;
  SteadyClock::time_point write_started_;  // of the write in flight
  bool writing_ = false;
  bool ping_pending_ = false;
  bool closing_ = false;
  bool done_ = false;

  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;                               // guarded by mu_
  bool write_scheduled_ = false;  // guarded by mu_: a DoWrite is posted or writing
  bool closed_ = false;           // guarded by mu_: takes no more messages
};

void Hub::State::Leave(Client* client) {
  std::shared_ptr<Client> keep;  // released outside the lock
  std::lock_guard lock(mu);
  auto it = clients.find(client);
  if (it == clients.end()) return;
  keep = std::move(it->second);
  clients.erase(it);
  left_cv.notify_all();
}

// ---- Hub ----

Hub::Hub(HubOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Hub::~Hub() {
  // Only the references are dropped: the I/O contexts of the clients may be gone already.
  std::unordered_map<Client*, std::shared_ptr<Client>> clients;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  clients.swap(state_->clients);
}

void Hub::Broadcast(std::string_view type, nlohmann::json data) {
  std::shared_ptr<const std::string> msg;
  try {
    msg =
        std::make_shared<const std::string>(EncodeEvent(type, state_->options.clock->Now(), data));
  } catch (const std::exception&) {
    return;  // an event that cannot be encoded is dropped
  }
  // Messages are queued under the hub's lock (every client sees one order); the strand posts
  // that start the writes happen after it is released.
  std::vector<std::pair<std::shared_ptr<Client>, std::function<void()>>> kicks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    for (auto& [ptr, client] : state_->clients) {
      if (auto work = client->Offer(msg)) kicks.emplace_back(client, std::move(work));
    }
  }
  for (auto& [client, work] : kicks) client->Kick(std::move(work));
}

void Hub::StatusChanged(const std::string& collector_id, const std::string& name,
                        const std::string& old_status, const std::string& new_status) {
  Broadcast("collector.status_changed", {{"collectorId", collector_id},
                                         {"name", name},
                                         {"oldStatus", old_status},
                                         {"newStatus", new_status}});
}

void Hub::HandleWS(api::Request& req, api::Response& res) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      api::WritePlain(res, http::status::service_unavailable, "Service Unavailable");
      return;
    }
  }
  if (!IsHandshake(req)) {
    return RefuseUpgrade(res, http::status::bad_request,
                         "websocket: the client is not using the websocket protocol");
  }
  if (!SameOrigin(req)) {
    return RefuseUpgrade(res, http::status::forbidden, "websocket: request origin not allowed");
  }
  const bool echo_bearer = OffersBearer(req.msg);
  req.upgrade = [state = state_, echo_bearer](tcp::socket socket, api::HttpRequest msg,
                                              std::string buffered) {
    if (!buffered.empty()) {
      // A client may not send frames before the handshake answer.
      logging::Error("WebSocket upgrade failed", {{"error", "data before the handshake answer"}});
      return;  // the socket closes here
    }
    std::make_shared<Client>(state, std::move(socket), echo_bearer)->Start(std::move(msg));
  };
}

size_t Hub::ClientCount() const {
  std::lock_guard lock(state_->mu);
  return state_->clients.size();
}

void Hub::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Client>> open;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [ptr, client] : state_->clients) open.push_back(client);
  }
  for (auto& client : open) client->GoAway();
  open.clear();
  std::unique_lock lock(state_->mu);
  while (!state_->clients.empty() && !ctx.Done()) {
    // Wakes when a client leaves; the short period also notices a cancelled context.
    state_->left_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (state_->clients.empty()) return;
  for (auto& [ptr, client] : state_->clients) {
    client->ForceDrop();
    open.push_back(std::move(client));
  }
  state_->clients.clear();
  lock.unlock();
  open.clear();  // the clients' own pending operations keep them alive until they end
}

api::Middleware BearerSubprotocol() {
  return [](api::Handler next) -> api::Handler {
    return [next = std::move(next)](api::Request& req, api::Response& res) {
      if (req.msg.find(http::field::authorization) == req.msg.end()) {
        auto offered = OfferedProtocols(req.msg);
        if (offered.size() >= 2 && offered[0] == "bearer" && !offered[1].empty()) {
          req.msg.set(http::field::authorization, "Bearer " + offered[1]);
        }
      }
      next(req, res);
    };
  };
}

}  // namespace dovretan::livefeed
