// The HTTP/1.1 server of dovretan-server, on Boost.Beast and Asio.
//
// Threading model: `io_threads` Asio threads, each with its own I/O context, run the listener
// and the connections; each connection is pinned to one context (round robin) and its own strand
// for its whole life, so its state needs no lock. The I/O threads never block: every request (the
// handler with its middleware chain) runs on a BoundedExecutor (the workers) and its response is
// posted back to the connection's strand, except for routes that never block
// (Admission::nonblocking), which run on the strand itself. A connection reads the next request
// while earlier ones are handled (HTTP pipelining) up to `pipeline_limit` pending responses, and
// writes the responses one at a time in request order. When the worker queue is full the request is
// answered 503 at once.
//
// Each request gets a fresh parser. Its headers are read first; `admission` (when set) then tells
// the route's body limit (413 beyond it; `body_limit` when it names none) and may refuse the
// request from its method, path and peer alone, before any body byte is read. A route with a
// blocking header-time check (Admission::authorize: credentials) has it run on a worker with the
// header fields, and its body is read only when the check lets it through; the bytes of such
// bodies in flight are bounded over all connections (`body_bytes_in_flight`).
//
// Connections are capped at `max_connections`, and at the process's descriptor limit less a
// reserve for the store, git and logs. At the cap the longest-idle keep-alive connection is
// closed to make room ("HTTP connection limit reached" is logged at most once a minute); when
// none is idle the new connection is closed at once. One descriptor is held in reserve so that
// even at the descriptor limit a waiting connection can be accepted and closed instead of
// retrying forever.
//
// A handler may take a connection over (Request::upgrade, for WebSocket): after the handler
// returns the socket leaves the server (and its connection count) and the handler's callback
// owns it. `read_timeout` bounds the
// wait for a complete request while the connection has nothing else to do (idle keep-alive time
// included); `write_timeout` bounds each response write. Time spent in handlers is not limited
// here (the request-deadline middleware does that).
//
// Thread-safety: Start, Port and Shutdown may be called from any thread, Start once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "server/internal/api/http.h"
#include "server/internal/api/router.h"

namespace dovretan::api {

struct ServerOptions {
  // Literal IP address to listen on; empty listens on every address (IPv6 dual-stack when the
  // host has IPv6, else IPv4).
  std::string address;
  uint16_t port = 0;  // 0 picks a free port (tests); Port() tells which
  size_t io_threads = 2;
  size_t workers = 16;
  size_t max_queued = 1024;
  size_t body_limit = 16 * 1024 * 1024;
  // Bytes of request bodies read or handled at once, over every connection, of the routes with a
  // header-time check (Admission::authorize: their senders are known before the body is read). A
  // body counts with its declared length (a chunked one with its route's limit) from its check
  // until its handler is done; a request beyond the bound is answered 503 with "Retry-After"
  // before its body is read. 0: no bound.
  size_t body_bytes_in_flight = 256 * 1024 * 1024;
  size_t header_limit = 64 * 1024;
  size_t pipeline_limit = 8;
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  size_t max_connections = 10000;
  // Descriptors kept free below the process limit when capping connections.
  size_t descriptor_reserve = 64;
  // The route's body limit and header-time check, from the request's method, path and peer (its
  // header fields are not filled in yet).
  std::function<Admission(const Request&)> admission;
  // Applied to every answer: those of the handler and those the server writes itself (400,
  // 413, 431, 503). Upgraded connections get nothing.
  std::function<void(Response&)> decorate;
};

class Server {
 public:
  // handler answers every request (normally the root Router's AsHandler()).
  Server(Handler handler, ServerOptions options);
  ~Server();  // forces any connection still open closed
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens synchronously, then starts accepting on the I/O threads. Throws
  // Error (kUnavailable for an address in use, kPermissionDenied, kInvalidArgument for a bad
  // address, kIO otherwise) with the text "listen tcp <addr>:<port>: <cause>"; nothing keeps
  // running after a failure. Throws FailedPrecondition when called twice.
  void Start();

  // The bound port (after Start).
  uint16_t Port() const;
  // Open connections (upgraded ones excluded).
  size_t Connections() const;

  // Graceful stop: stops accepting, lets every connection finish the requests it has read and
  // closes idle connections; when ctx ends first, cancels the requests' contexts and closes the
  // remaining connections by force, then throws DeadlineExceeded (or Cancelled). The I/O threads
  // and workers are stopped in every case. Calling it again (or before Start) does nothing.
  void Shutdown(const Context& ctx);

  struct Impl;  // implementation detail, defined in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovretan::api
