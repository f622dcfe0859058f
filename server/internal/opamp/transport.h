// The HTTP entry of the OpAMP server at "/v1/opamp": a WebSocket upgrade (GET) becomes a
// WebSocket connection on Beast, anything else is a plain-HTTP poll (Server::ServeHTTP).
//
// WebSocket: the connection authenticates on its upgrade request (401 with the bearer challenge
// when refused, no upgrade). Each message is one binary frame: the header byte 0x00, then the
// protobuf message; messages over kMaxMessageBytes close the connection with 1009. The socket
// stays on its I/O strand; each message is handled on the server's message executor and the next
// one is read only after the reply was queued, so one connection's messages keep their order.
// Sends queue on the strand (one write in flight, at most 64 waiting: a slower reader is closed).
#pragma once

#include "server/internal/api/http.h"
#include "server/internal/opamp/server.h"

namespace dovretan::opamp {

// The handler for GET and POST "/v1/opamp"; server must outlive every connection it accepts.
api::Handler Attach(Server& server);

// The header-time check of "/v1/opamp" (RouteOptions::authorize): refuses what the handler would
// refuse from the request line and header fields alone (a GET upgrade that is no WebSocket
// upgrade, a poll that is not POST application/x-protobuf) and authenticates the connection, so
// no body byte of an unauthenticated request is read. Leaves the session for the handler.
api::Authorizer Authorize(Server& server);

// The guard of `opamp.requireTls`: passes requests that arrived over TLS or carry
// "X-Forwarded-Proto: https" (only a trusted proxy's survives the proxy filter), answers others
// 426 "OpAMP requires TLS (X-Forwarded-Proto: https)".
api::Handler RequireForwardedHTTPS(api::Handler next);

}  // namespace dovretan::opamp
