// The live event feed: the WebSocket clients of GET "/ws" and the events pushed to them.
//
// An event is one JSON text message {"type", "timestamp", "data"} (EncodeEvent). Hub keeps the
// connected clients; Broadcast encodes an event once and hands it to every client's own bounded
// queue. Broadcast never blocks and never waits on a client: a client whose queue is full (it
// reads more slowly than events arrive) is closed at once and the others go on. A client is also
// closed when one write to it takes longer than `write_timeout`, when it sends a message longer
// than `read_limit` bytes (close code 1009), and when no pong arrived within `pong_timeout` of
// its last one (only pongs count, data messages do not). Every client is pinged every
// `ping_interval`. A new client gets the "connected" greeting before any other event.
//
// Threading: a client lives on the I/O strand of the HTTP connection it came from (the HTTP
// server's I/O threads, see api/server.h); its reads, writes (one at a time) and timers run
// there and hold no thread while idle. Broadcast, from any thread, numbers the event and stores
// it in every client's queue without waiting on other producers or on the clients (see hub.cpp),
// then posts a write to the strand of each client that was idle. All clients receive events in
// the same order: the order of their numbers. Every method of Hub is thread-safe.
//
// Memory: the encoded events live in blocks that are reused rather than freed (so the I/O
// thread that sends an event last never frees into the allocator arena of the thread that made
// it); the process keeps up to 64 MiB of them. A new hub makes ready (and touches) blocks for a
// full queue (up to 1,024 messages) of events of up to 4 KiB, about 4.4 MiB with the default queue
// length, so its first broadcasts neither fault in memory nor carve blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "common/time.h"
#include "server/internal/api/http.h"

namespace dovretan::livefeed {

// Where the status monitor and the collector channels put their events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Publishes an event of the given type and data (an object; its members are written in
  // ascending key order) stamped with the current time. Never blocks.
  virtual void Broadcast(std::string_view type, nlohmann::json data) = 0;
};

// The event as sent: {"type":...,"timestamp":...,"data":...}, the timestamp in RFC 3339 with the
// server's local offset, "<", ">" and "&" escaped as \u003c, \u003e, \u0026; invalid UTF-8 in
// texts is replaced.
std::string EncodeEvent(std::string_view type, Time timestamp, const nlohmann::json& data);

// The greeting every new client receives first.
inline constexpr std::string_view kGreetingType = "connected";
inline constexpr std::string_view kGreetingMessage = "Dovretan real-time stream";

struct HubOptions {
  // Per client: events waiting to be written, by count and by total size. A client that would
  // exceed either is closed. Each client's queue is allocated when it joins: 16 bytes per
  // message of max_queued_messages (1 to 1 << 20) rounded up to a power of two.
  size_t max_queued_messages = 256;
  size_t max_queued_bytes = 1 << 20;
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds pong_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // How long a closing handshake may take before the connection is dropped.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(2)};
  size_t read_limit = 512;             // bytes per client message
  std::shared_ptr<const Clock> clock;  // event timestamps; the system clock when null
};

class Hub final : public EventSink {
 public:
  explicit Hub(HubOptions options = {});
  // Refuses new clients and lets go of the open ones without closing them (Shutdown closes
  // them; it must run while the HTTP server's I/O threads still run).
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // See EventSink. Does nothing after Shutdown.
  void Broadcast(std::string_view type, nlohmann::json data) override;

  // The status-change callback of the collector channels (agent heartbeats, OpAMP, Alloy):
  // broadcasts "collector.status_changed" with collectorId, name, oldStatus and newStatus.
  void StatusChanged(const std::string& collector_id, const std::string& name,
                     const std::string& old_status, const std::string& new_status);

  // The handler of GET "/ws", run behind authentication and the permission guard. Refuses a
  // request that is not a WebSocket handshake (400) and one whose Origin names another host
  // than the request's Host (403), each logged as "WebSocket upgrade failed"; answers 503 after
  // Shutdown. Otherwise takes the connection over: the handshake answer echoes the sub-protocol
  // "bearer" when the client offered it, and the client joins the hub after its greeting.
  void HandleWS(api::Request& req, api::Response& res);

  // Connected clients (those whose handshake completed and that have not left).
  size_t ClientCount() const;

  // Refuses new clients, closes every client with 1001 (going away) and waits until all have
  // left or ctx ends; clients still open then are dropped. Repeated calls do nothing. The I/O
  // threads that run the clients must still be running for the closes to be sent.
  void Shutdown(const Context& ctx);

  struct State;  // implementation detail, shared with the clients
  class Client;  // implementation detail

 private:
  std::shared_ptr<State> state_;
};

// The middleware step in front of the authentication of "/ws": a request without an
// Authorization header whose Sec-WebSocket-Protocol offers "bearer" followed by a token (what a
// browser sends for new WebSocket(url, ["bearer", token])) is authenticated with that token, as
// if it had sent "Authorization: Bearer <token>".
api::Middleware BearerSubprotocol();

}  // namespace dovretan::livefeed
