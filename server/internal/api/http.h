// The request and response types that every HTTP handler of the server works on, and the
// handler and middleware signatures of the router (router.h).
//
// Handlers are plain synchronous functions. The HTTP server (server.h) runs the whole chain of a
// request on its bounded worker pool, never on an I/O thread, so a handler may block on the store,
// git or bcrypt. A Request is owned by one handler invocation at a time; nothing here is shared
// between threads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"

namespace dovretan::api {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
// Handlers start from status 0 ("nothing written yet"); the server answers 200 when a handler
// leaves it at 0.
using Response = http::response<http::string_body>;

// Takes over a connection whose request a handler accepted as an upgrade (WebSocket): it gets
// the connection's socket, the request and any bytes already read past it. It runs on the
// connection's I/O strand after the handler returned, outside the worker pool and the request
// deadline, and must not block.
using UpgradeHandler = std::function<void(boost::asio::ip::tcp::socket socket, HttpRequest request,
                                          std::string buffered)>;

struct Request {
  HttpRequest msg;
  // The connection's peer as seen on the socket. Never taken from forwarding headers.
  boost::asio::ip::tcp::endpoint peer;
  bool tls = false;
  // Client address as "host:port" (the peer's), which the trusted-proxy step may replace with a
  // forwarded client address. Audit records and throttles read it; access checks use `peer`.
  std::string remote_addr;
  std::string path;       // percent-decoded path, always beginning with "/"
  std::string raw_query;  // text after "?" without decoding, empty when none
  // The part of `path` that the router currently handling the request still has to match (a
  // mounted sub-router sees the rest below its prefix).
  std::string route_path;
  // Path parameters captured so far, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // Request-scoped context: deadline, cancellation and values such as the request id.
  Context ctx = Context::Background();
  // Set by a handler that takes the connection over (then the response is not written).
  UpgradeHandler upgrade;
  // What the route's header-time check (RouteOptions::authorize) established for the handler
  // (OpAMP: the authenticated session); null when the route has none.
  std::shared_ptr<void> admitted;

  // The value of path parameter `name`, or "" when the pattern has none of that name.
  std::string_view Param(std::string_view name) const;
  // The first value of header `name` (case-insensitive), or "" when absent.
  std::string_view Header(std::string_view name) const;
  http::verb Method() const { return msg.method(); }
  // True when the request asks for a protocol upgrade ("Connection: Upgrade").
  bool WantsUpgrade() const;
};

using Handler = std::function<void(Request&, Response&)>;
// A header-time check: true lets the request through, false refuses it with what it wrote into
// the response.
using Authorizer = std::function<bool(Request&, Response&)>;
// A middleware step wraps the next handler and returns the wrapped one.
using Middleware = std::function<Handler(Handler next)>;

// True when the address is a loopback address, including an IPv4 loopback address carried in an
// IPv4-mapped IPv6 address (how a dual-stack listener sees 127.0.0.1).
bool IsLoopback(const boost::asio::ip::address& address);

// The socket peer as "host:port" ("[v6]:port" for IPv6; an IPv4-mapped address shown as IPv4).
std::string FormatPeer(const boost::asio::ip::tcp::endpoint& peer);

// Writes a plain-text answer ("text/plain; charset=utf-8").
void WritePlain(Response& res, http::status status, std::string_view text);

}  // namespace dovretan::api
