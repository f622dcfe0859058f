// Global middleware steps that the root router runs for every request, in this order:
// RequestID, RedirectTrailingSlash, (trusted proxies and real client address),
// RequestLogger, Recoverer, RequestTimeout, (security headers, CORS).
//
// Every step is stateless and safe to run concurrently.
#pragma once

#include <chrono>
#include <string>

#include "server/internal/api/http.h"

namespace dovretan::api {

// Context key of the request identifier (a std::string).
inline constexpr char kRequestIDKey[] = "requestId";

// Stores the "X-Request-Id" header, or a generated process-unique id, in the request context.
Middleware RequestID();
// The request id stored by RequestID, or "" when none.
std::string GetRequestID(const Request& req);

// Answers 301 for a path longer than "/" that ends with "/": Location is "/" plus the path with
// backslashes turned into slashes and leading and trailing slashes removed, plus "?" and the raw
// query when there is one. Later steps never see a trailing slash.
Middleware RedirectTrailingSlash();

// After the rest of the chain answered, logs at debug level "HTTP request" with "method", "path",
// "status" (0 when nothing was written) and "duration".
Middleware RequestLogger();

// Catches an exception escaping a later step, writes it to standard error and answers 500 with
// no body; the server keeps serving.
Middleware Recoverer();

// Gives the request context a deadline `timeout` from now; when the handler returns after the
// deadline without having written a status, answers 504.
Middleware RequestTimeout(std::chrono::nanoseconds timeout);

// Passes a request on when it came over TLS or carries "X-Forwarded-Proto" exactly "https"
// (which only a trusted proxy can send); answers any other 426 with the plain text "OpAMP requires
// TLS (X-Forwarded-Proto: https)". Wraps the OpAMP handler when opamp.requireTls is set.
Handler RequireForwardedHTTPS(Handler next);

}  // namespace dovretan::api
