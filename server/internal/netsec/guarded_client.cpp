/*
 * Sends an HTTP request through libcurl and refuses connections to blocked addresses. Do validates
 * the request, then loops with one pass per hop: look the host up, pin the addresses found, set
 * the curl handle up again, perform, and either return the answer or turn the redirect into the
 * next pass. Exchange holds the state of one pass; curl's callbacks fill it during
 * curl_easy_perform, and Do reads it afterwards to tell a cut-off body or a refused address from
 * other failures. Redirects are followed here and not by curl, so each hop gets its own look-up,
 * time check and header filtering.
 */
#include "server/internal/netsec/guarded_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "server/internal/netsec/netsec.h"

namespace dovretan::netsec {
namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The static local makes the global set-up run once, even when several threads make their first
// request together; a failure is remembered and not tried again.
bool CurlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// RFC 9110 token: the form of methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating NUL of its string, so a zero byte sets ok and has to be
    // refused separately.
    if (!ok || c == 0) return false;
  }
  return true;
}

// Refusing CR and LF keeps a value from ending its line and starting another header. Tab, bytes
// from 0x80 up and the empty value pass.
bool IsHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Headers the transport writes itself; a caller's copy would contradict what is sent.
bool TransportOwned(std::string_view name) {
  return EqualFoldAscii(name, "Host") || EqualFoldAscii(name, "Content-Length") ||
         EqualFoldAscii(name, "Transfer-Encoding") || EqualFoldAscii(name, "Trailer");
}

// Credentials that do not follow a redirect to another site.
bool Sensitive(std::string_view name) {
  return EqualFoldAscii(name, "Authorization") || EqualFoldAscii(name, "Www-Authenticate") ||
         EqualFoldAscii(name, "Cookie") || EqualFoldAscii(name, "Cookie2");
}

// "POST" -> "Post": how transport errors name the request.
std::string OpName(std::string_view method) {
  std::string op = AsciiLower(method);
  // The first character comes back as the caller wrote it, so "get" stays "get" and is not
  // capitalised.
  if (!op.empty()) op[0] = method[0];
  return op;
}

// The URL for error texts: quoted, scheme, host and port only.
std::string QuotedURL(const std::string& url) { return GoQuote(RedactedURL(url)); }

// Lower-cased host without its port, for comparing hosts across redirects. A URL that does not
// parse gives the empty string.
std::string HostOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? AsciiLower(parsed->host_address()) : std::string();
}

// The CURLOPT_RESOLVE entry that pins url's host name to the addresses the guard's own look-up
// gives, so curl neither resolves it again nor outside the look-up's time limit. Empty for an
// IP literal, or when a test override names the host. Throws as LookupHost does.
std::string PinnedAddresses(const std::string& url, std::chrono::milliseconds limit,
                            const std::vector<std::string>& overrides) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "";
  const auto type = parsed->host_type();
  if (type != boost::urls::host_type::name) return "";
  const std::string host = parsed->host_address();
  if (host.empty()) return "";
  uint16_t port = parsed->has_port() ? parsed->port_number() : 0;
  // A missing port and an explicit 0 both become the scheme's default, because curl matches a
  // resolve entry by host and port together.
  if (port == 0) port = EqualFoldAscii(parsed->scheme(), "https") ? 443 : 80;
  const std::string key = host + ":" + std::to_string(port) + ":";
  for (const std::string& o : overrides) {
    if (o.starts_with(key)) return "";
  }
  std::string entry = key;
  bool first = true;
  for (const ip::address& a : LookupHost(host, limit)) {
    if (!first) entry += ",";
    first = false;
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  return entry;
}

// State of one request on the wire, shared with curl's callbacks (which run on the thread
// calling curl_easy_perform).
struct Exchange {
  std::string body;
  bool truncated = false;
  std::string blocked;  // the first dial-time refusal
  const Context* ctx = nullptr;
};

// Ends the transfer once the caller's context is cancelled.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Do reports as
  // Cancelled.
  return ex->ctx != nullptr && ex->ctx->Cancelled() ? 1 : 0;
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // Cannot wrap around, since body never grows past the limit. With 1,048,000 bytes held and 1,000
  // arriving, room is 576: those are kept and the transfer ends. A chunk that fills the room
  // exactly is not a truncation; only a further byte makes it one.
  const size_t room = kMaxResponseBodyBytes - ex->body.size();
  if (len > room) {
    ex->body.append(data, room);
    // Returning less than len gives CURLE_WRITE_ERROR; this flag lets Do tell the deliberate stop
    // from a real write failure.
    ex->truncated = true;
    return 0;  // stops the transfer; the answer's status is already known
  }
  ex->body.append(data, len);
  return len;
}

// The dial-time check: runs for every connection curl is about to open, on the resolved
// address it is going to connect to.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* sa) {
  auto* ex = static_cast<Exchange*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    std::optional<ip::address> addr;
    uint16_t port = 0;
    if (sa->family == AF_INET && sa->addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      // Copied out, not read through a cast pointer, so neither alignment nor aliasing of curl's
      // buffer matters.
      std::memcpy(&sin, &sa->addr, sizeof(sin));
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin.sin_addr, b.size());
      addr = ip::address_v4(b);
      port = ntohs(sin.sin_port);
    } else if (sa->family == AF_INET6 && sa->addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, &sa->addr, sizeof(sin6));
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6.sin6_addr, b.size());
      addr = ip::address_v6(b);
      port = ntohs(sin6.sin6_port);
    }
    if (addr && BlockedIP(*addr)) {
      // A name can have several addresses and curl may try the next after a refusal, so the first
      // text is kept. Do uses it only when no connection came about at all.
      if (ex->blocked.empty()) {
        const std::string host = IPText(*addr);
        const std::string host_port =
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
            std::to_string(port);
        ex->blocked =
            "dial tcp " + host_port + ": blocked connection to private/loopback address " + host;
      }
      // Tells curl that no socket could be had for this address, so nothing is sent to it.
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec keeps the connection from leaking into child processes that the server starts.
  return ::socket(sa->family, sa->socktype | SOCK_CLOEXEC, sa->protocol);
}

// Other 3xx answers, such as 300 and 304, go back to the caller even when they carry a Location.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long Millis(std::chrono::milliseconds d) {
  // curl reads a timeout of 0 as "use the default" or "no limit", so a spent or sub-millisecond
  // duration is raised to 1.
  return static_cast<long>(std::max<int64_t>(1, d.count()));
}

}  // namespace

GuardedClient::GuardedClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

// The text has the form of a CURLOPT_RESOLVE entry, and PinnedAddresses compares its "host:port:"
// prefix.
void GuardedClient::MapHostForTest(const std::string& host, int port, const std::string& ip) {
  resolve_for_test_.push_back(host + ":" + std::to_string(port) + ":" + ip);
}

Response GuardedClient::Do(const Request& req, const Context& ctx) const {
  if (!IsToken(req.method)) {
    throw Error::InvalidArgument("net/http: invalid method " + GoQuote(req.method));
  }
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) {
    throw Error::InvalidArgument("parse " + GoQuote(req.url) + ": malformed URL (" +
                                 parsed.error().message() + ")");
  }
  // Both lists are checked before any filtering, so a malformed value is an error even in a header
  // that is dropped later, such as Host.
  std::vector<std::pair<std::string, std::string>> all_headers = req.headers;
  all_headers.insert(all_headers.end(), req.host_headers.begin(), req.host_headers.end());
  for (const auto& [name, value] : all_headers) {
    if (!IsToken(name)) {
      throw Error::InvalidArgument("net/http: invalid header field name " + GoQuote(name));
    }
    if (!IsHeaderValue(value)) {
      throw Error::InvalidArgument("net/http: invalid header field value for " + GoQuote(name));
    }
  }
  if (!CurlReady()) throw Error::Internal("libcurl cannot be initialised");
  // One handle serves all hops of this call, so a redirect to the same server can reuse the open
  // connection. It is not shared with other calls, which is what lets Do run concurrently.
  CurlPtr curl(curl_easy_init());
  if (!curl) throw Error::Internal("libcurl cannot create a handle");
  CURL* c = curl.get();

  // Taken from the original method: after a POST is redirected and goes on as GET, errors still
  // begin with "Post".
  const std::string op = OpName(req.method);
  // Fixed once, so all hops draw on the same budget: with a timeout of 5 s and a first hop of 3 s,
  // the second has 2 s left.
  const std::optional<Clock::time_point> deadline =
      timeout_.count() > 0 ? std::optional(Clock::now() + timeout_) : std::nullopt;
  const std::string first_host = HostOf(req.url);
  std::string method = req.method;
  std::string url = req.url;
  std::string body = req.body;
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : req.headers) {
    if (!TransportOwned(h.first)) headers.push_back(h);
  }
  std::vector<std::pair<std::string, std::string>> host_headers;
  for (const auto& h : req.host_headers) {
    if (!TransportOwned(h.first)) host_headers.push_back(h);
  }

  for (int redirects = 0;; ++redirects) {
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    std::optional<std::chrono::milliseconds> remaining;
    if (deadline) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (remaining->count() <= 0) {
        throw Error::DeadlineExceeded(op + " " + QuotedURL(url) +
                                      ": context deadline exceeded (Client.Timeout exceeded)");
      }
      connect_timeout = std::min(connect_timeout, *remaining);
    }

    SlistPtr header_list;
    auto add_header = [&header_list](const std::string& line) {
      curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
      if (next == nullptr) throw Error::Internal("out of memory building request headers");
      // curl_slist_append returns the same head once the list has one. Resetting to the pointer
      // already held would free the list, so ownership is taken on the first append only; on
      // failure the old list stays owned and is freed.
      if (!header_list) header_list.reset(next);
    };
    bool has_content_type = false;
    for (const auto* list : {&headers, &host_headers}) {
      for (const auto& [name, value] : *list) {
        // curl drops a header written "Name:"; "Name;" sends it with an empty value.
        add_header(value.empty() ? name + ";" : name + ": " + value);
        has_content_type = has_content_type || EqualFoldAscii(name, "Content-Type");
      }
    }
    add_header("Expect:");                               // no 100-continue round trip
    if (!has_content_type) add_header("Content-Type:");  // no form type of curl's own
    std::vector<std::string> resolve = resolve_for_test_;
    try {
      // The look-up gets its own limit or the time left, whichever is shorter, so a slow resolver
      // cannot overrun the deadline.
      const std::chrono::milliseconds lookup_limit =
          std::min<std::chrono::milliseconds>(kLookupTimeout, remaining.value_or(kLookupTimeout));
      std::string pinned = PinnedAddresses(url, lookup_limit, resolve_for_test_);
      if (!pinned.empty()) resolve.push_back(std::move(pinned));
    } catch (const Error& e) {
      // Whatever kind of error the look-up raised, a time-out included, callers see Unavailable
      // with the request's prefix.
      throw Error::Unavailable(op + " " + QuotedURL(url) + ": dial tcp: " + e.what());
    }
    SlistPtr resolve_list;
    for (const std::string& entry : resolve) {
      curl_slist* next = curl_slist_append(resolve_list.get(), entry.c_str());
      if (next == nullptr) throw Error::Internal("out of memory building resolve overrides");
      if (!resolve_list) resolve_list.reset(next);
    }

    // The look-up is not given ctx, so a cancellation that came during it is picked up here,
    // before curl starts.
    ctx.ThrowIfDone();
    Exchange ex;
    ex.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Also clears the pointers to the previous pass's Exchange, error buffer and lists, which no
    // longer exist. Every option therefore has to be set again below on each hop.
    curl_easy_reset(c);  // keeps the open connections
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // The star matches every host. Through a proxy, OpenSocket would see the proxy's address and
    // not the target's, and the dial-time check would mean nothing.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its time-outs, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(connect_timeout));
    if (remaining) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(*remaining));
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    // curl calls the progress function only with this switched off; without it a cancellation
    // would go unnoticed during the transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    if (resolve_list) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list.get());
    // NOBODY and not a custom "HEAD": with only the method word changed, curl would wait for the
    // body that the answer's Content-Length announces.
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      // curl keeps this pointer without copying, so body must stay unchanged until
      // curl_easy_perform returns. The explicit size lets the body hold zero bytes and makes an
      // empty POST send a length of 0.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // POSTFIELDS selects POST; for PUT, PATCH and others only the method word is replaced while
      // the body is sent the same way.
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = curl_easy_perform(c);
    // A body cut off at the limit counts as success, and the caller gets the status with the first
    // part.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.truncated)) {
      const std::string prefix = op + " " + QuotedURL(url) + ": ";
      // Both conditions are needed: one address may have been refused while another connected and
      // failed later, and that failure must be reported as itself.
      if (rc == CURLE_COULDNT_CONNECT && !ex.blocked.empty()) {
        throw Error::PermissionDenied(prefix + ex.blocked);
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK) throw Error::Cancelled(prefix + "context canceled");
      const std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) throw Error::DeadlineExceeded(prefix + cause);
      throw Error::Unavailable(prefix + cause);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // curl gives the Location resolved to an absolute URL, or null when there is none. The string
    // belongs to the handle, so it is copied before the next pass reuses it.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || location == nullptr) return Response{status, std::move(ex.body)};

    std::string next(location);
    // Counts redirects already followed: the tenth is still followed, and an eleventh throws, so
    // at most 11 requests go out.
    if (redirects == kMaxRedirects) {
      throw Error::Unavailable(op + " " + QuotedURL(next) + ": stopped after " +
                               std::to_string(kMaxRedirects) + " redirects");
    }
    if ((status == 301 || status == 302 || status == 303) && method != "HEAD") {
      method = "GET";
      body.clear();
    }
    // Compared with the first host, not the previous one, and what is erased does not come back:
    // going from a to b and back to a, the last request still lacks the credentials. A subdomain
    // counts as another host.
    if (HostOf(next) != first_host) {
      std::erase_if(headers, [](const auto& h) { return Sensitive(h.first); });
      host_headers.clear();
    }
    url = std::move(next);
  }
}

}  // namespace dovretan::netsec
