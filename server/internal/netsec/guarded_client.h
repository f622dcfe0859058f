// HTTP client for addresses that users configure (alert webhooks and their test sends).
//
// Every connection it opens is checked at dial time on the address actually dialled: a blocked
// address (BlockedIP in netsec.h) is refused before any byte is sent, also when a name resolves
// to it late or a redirect leads there. Names are resolved by the guard's own look-up
// (LookupHost, at most kLookupTimeout) and the connection goes to those addresses. Connections
// are always direct, whatever the proxy environment variables say; HTTP/1.1; TLS certificates
// are checked against the system's trust store.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"

namespace dovretan::netsec {

struct Request {
  std::string method = "GET";  // an HTTP token, sent as given
  std::string url;             // absolute http or https URL
  // Sent in this order, names as given; no Content-Type is added, so a body's type is whatever
  // the caller sets here. Host, Content-Length, Transfer-Encoding and Trailer are the
  // transport's own: given ones are ignored.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent after `headers` to the first host only: a redirect to another host drops them, as it
  // drops Authorization and Cookie (credentials a user configured for one receiver).
  std::vector<std::pair<std::string, std::string>> host_headers;
  std::string body;  // sent for POST, PUT and PATCH, and for any method when non-empty
};

struct Response {
  long status = 0;
  std::string body;  // at most kMaxResponseBodyBytes; the rest is not read
};

inline constexpr size_t kMaxResponseBodyBytes = 1 << 20;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::chrono::seconds kConnectTimeout{10};

// Thread-safe after construction: Do may run concurrently (each call uses its own connection
// handle). Not copyable.
class GuardedClient {
 public:
  // timeout bounds a whole exchange: connecting, redirects, sending and reading the answer.
  // Zero or less means no overall bound (each connection attempt is still bounded by
  // kConnectTimeout).
  explicit GuardedClient(std::chrono::milliseconds timeout);
  GuardedClient(const GuardedClient&) = delete;
  GuardedClient& operator=(const GuardedClient&) = delete;

  // Sends req and returns the final answer, whatever its status. Redirects (301, 302, 303, 307,
  // 308 with a Location) are followed up to kMaxRedirects times: 301/302/303 continue as GET
  // without a body (HEAD stays HEAD), 307/308 repeat method and body; once a redirect leads to
  // another host than the first one (the name compared case-insensitively, the port not), the
  // host_headers and the Authorization and Cookie headers are dropped for the rest of the
  // exchange. ctx's cancellation ends the exchange at once.
  // Throws:
  //   InvalidArgument   the request cannot be built (method not a token, URL unparseable,
  //                     header name not a token or value holding control characters);
  //   PermissionDenied  every connection was refused at dial time; the text holds
  //                     "blocked connection to private/loopback address <ip>";
  //   DeadlineExceeded  the timeout passed;
  //   Cancelled         ctx was cancelled;
  //   Unavailable       any other transport failure (a name that does not resolve included), or
  //                     more than kMaxRedirects redirects.
  // Transport errors read `<Method> "<scheme://host[:port]>": <cause>`: the URL without its
  // path, query and user information, which often carry credentials. Like
  //   Post "http://127.0.0.1:8080": dial tcp 127.0.0.1:8080: blocked connection to
  //   private/loopback address 127.0.0.1
  Response Do(const Request& req, const Context& ctx = Context::Background()) const;

  // Test only: resolve host:port to ip in every request (curl's resolve override), as a name
  // whose address changes after validation would. Not thread-safe; call before the first Do.
  void MapHostForTest(const std::string& host, int port, const std::string& ip);

 private:
  const std::chrono::milliseconds timeout_;
  std::vector<std::string> resolve_for_test_;  // "host:port:ip"
};

}  // namespace dovretan::netsec
