/*
 * Checks the proxy trust, client address, security header and CORS steps without a network.
 * FromPeer builds a request as if it came from a given socket address, and RunSteps nests the
 * steps around a handler that copies what reaches it. Step lists are written outermost first, with
 * TrustedProxies ahead of RealIP, because the address may be taken from headers only after those
 * of untrusted peers are gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "server/internal/api/middleware/proxy.h"
#include "server/internal/api/middleware/security.h"

namespace dovretan::api::middleware {
namespace {

namespace ip = boost::asio::ip;

Request FromPeer(const std::string& address, uint16_t port = 4000) {
  Request req;
  req.msg.method(http::verb::get);
  req.peer = ip::tcp::endpoint(ip::make_address(address), port);
  // Derived from peer so that the two cannot disagree about where the request came from.
  req.remote_addr = FormatPeer(req.peer);
  req.path = "/";
  return req;
}

// Runs steps around a handler that records what it saw.
Response RunSteps(const std::vector<Middleware>& steps, Request& req, Request* seen = nullptr) {
  Handler h = [seen](Request& r, Response& res) {
    if (seen) *seen = r;
    res.result(http::status::ok);
  };
  // Wraps from the last step to the first, so steps[0] ends up outermost and runs first: {A, B}
  // becomes A(B(h)).
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) h = (*it)(h);
  Response res;
  // A new response already has status 200. Clearing it means that a 200 seen later was really set
  // by a step or the handler.
  res.result(0u);
  h(req, res);
  return res;
}

TEST(TrustedProxiesTest, WhichPeersAreTrusted) {
  const std::vector<std::string> list = {
      " 10.1.2.3 ", "192.168.0.0/16", "2001:db8::7", "proxy.example.com", "", "127.0.0.1"};
  const auto networks = ParseCIDRs(list);
  EXPECT_EQ(networks.size(), 4u);
  // A single address matches only itself, with or without a port. An IPv4-mapped IPv6 peer is
  // compared as its IPv4 address, while ::1 is not covered by 127.0.0.1. Text that is no address
  // is not trusted.
  const struct {
    std::string peer;
    bool trusted;
  } cases[] = {
      {"10.1.2.3:5000", true},
      {"10.1.2.4:5000", false},
      {"192.168.77.1:1", true},
      {"192.169.0.1:1", false},
      {"[2001:db8::7]:443", true},
      {"[2001:db8::8]:443", false},
      {"127.0.0.1:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"[::ffff:10.1.2.3]:80", true},
      {"[::1]:80", false},
      {"10.1.2.3", true},
      {"unix-socket", false},
      {"@abstract", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteIsTrusted(c.peer, networks), c.trusted) << c.peer;
  }
  // A /8 entry trusts the whole network.
  EXPECT_TRUE(RemoteIsTrusted("10.200.1.1:1", ParseCIDRs({"10.0.0.0/8"})));
}

TEST(TrustedProxiesTest, ForwardingHeadersOnlyFromTrustedPeers) {
  const std::vector<std::string> list = {"127.0.0.1"};
  const std::vector<Middleware> steps = {TrustedProxies(list), RealIP(list)};
  const char* headers[] = {"X-Forwarded-Proto", "X-Forwarded-Host", "X-Forwarded-For", "X-Real-IP",
                           "True-Client-IP"};
  // The same untrusted peer in plain and IPv4-mapped form; both must end up as the plain address.
  for (const auto& peer : {std::string("198.51.100.9"), std::string("::ffff:198.51.100.9")}) {
    Request req = FromPeer(peer);
    for (const char* h : headers) req.msg.set(h, "203.0.113.5");
    req.msg.set("X-Other", "kept");
    Request seen;
    RunSteps(steps, req, &seen);
    for (const char* h : headers) EXPECT_EQ(seen.Header(h), "") << peer << " " << h;
    // Only the forwarding headers are removed; others pass through unchanged.
    EXPECT_EQ(seen.Header("X-Other"), "kept");
    EXPECT_FALSE(FromTrustedProxy(seen));
    EXPECT_EQ(ClientIP(seen), "198.51.100.9") << peer;
  }
  // A dual-stack listener sees 127.0.0.1 as ::ffff:127.0.0.1; it is still the trusted proxy.
  Request req = FromPeer("::ffff:127.0.0.1");
  req.msg.set("X-Forwarded-Proto", "https");
  req.msg.set("X-Forwarded-For", "203.0.113.5");
  Request seen;
  RunSteps(steps, req, &seen);
  EXPECT_TRUE(FromTrustedProxy(seen));
  EXPECT_EQ(seen.Header("X-Forwarded-Proto"), "https");
  EXPECT_EQ(ClientIP(seen), "203.0.113.5");
}

TEST(RealIPTest, ClientAddressFromATrustedProxy) {
  const std::vector<std::string> list = {"10.0.0.0/8"};
  const std::vector<Middleware> steps = {TrustedProxies(list), RealIP(list)};
  const struct {
    std::map<std::string, std::string> headers;
    std::string client;
  } cases[] = {
      // The rightmost entry that is not one of our proxies; what the client wrote is further left.
      {{{"X-Forwarded-For", "1.1.1.1, 203.0.113.5, 10.0.0.2"}}, "203.0.113.5"},
      {{{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      {{{"X-Forwarded-For", "10.0.0.3, 10.0.0.2"}}, "10.0.0.3"},
      {{{"X-Forwarded-For", "garbage"}}, "10.9.9.9"},
      {{{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
      {{{"True-Client-IP", "2001:db8::1"}}, "2001:db8::1"},
      {{}, "10.9.9.9"},
  };
  for (const auto& c : cases) {
    Request req = FromPeer("10.9.9.9");
    for (const auto& [k, v] : c.headers) req.msg.set(k, v);
    Request seen;
    RunSteps(steps, req, &seen);
    EXPECT_EQ(ClientIP(seen), c.client);
  }
}

TEST(SecurityHeadersTest, EveryAnswerAndHSTSOnlyForHTTPS) {
  Request plain = FromPeer("127.0.0.1");
  Response res = RunSteps({SecurityHeaders()}, plain);
  EXPECT_EQ(res["Content-Security-Policy"], kContentSecurityPolicy);
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(res["Permissions-Policy"],
            "geolocation=(), microphone=(), camera=(), usb=(), payment=()");
  EXPECT_EQ(res.count("Strict-Transport-Security"), 0u);
  // Only SecurityHeaders runs here, so the forwarded scheme is taken as it stands. It must be
  // exactly "https"; the upper-case form below gets no HSTS header.
  Request forwarded = FromPeer("127.0.0.1");
  forwarded.msg.set("X-Forwarded-Proto", "https");
  EXPECT_EQ(RunSteps({SecurityHeaders()}, forwarded)["Strict-Transport-Security"],
            "max-age=31536000; includeSubDomains");
  Request upper = FromPeer("127.0.0.1");
  upper.msg.set("X-Forwarded-Proto", "HTTPS");
  EXPECT_EQ(RunSteps({SecurityHeaders()}, upper).count("Strict-Transport-Security"), 0u);
  std::string csp = kContentSecurityPolicy;
  // The comparison above uses the same constant on both sides and cannot notice an edit to the
  // policy. Counting the separators does notice a directive added or dropped.
  EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 9);
}

TEST(CORSTest, PreflightAndSimpleRequests) {
  const Middleware cors = CORS({.allowed_origins = {"https://ui.example.com"},
                                .methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"},
                                .allowed_headers = {"Content-Type", "Authorization"},
                                .credentials = true});
  // Origins are compared as whole strings, so a final slash, another letter case or a spelled-out
  // :443 is refused. Methods and header names match in any case.
  const struct {
    std::string origin, method, headers;
    bool allowed;
  } preflights[] = {
      {"https://ui.example.com", "post", "content-type, Authorization", true},
      {"https://ui.example.com", "GET", "", true},
      {"https://ui.example.com/", "GET", "", false},
      {"https://UI.example.com", "GET", "", false},
      {"https://ui.example.com:443", "GET", "", false},
      {"https://ui.example.com", "TRACE", "", false},
      {"https://ui.example.com", "GET", "X-Secret", false},
  };
  for (const auto& p : preflights) {
    Request req = FromPeer("127.0.0.1");
    req.msg.method(http::verb::options);
    req.msg.set("Origin", p.origin);
    req.msg.set("Access-Control-Request-Method", p.method);
    if (!p.headers.empty()) req.msg.set("Access-Control-Request-Headers", p.headers);
    bool reached = false;
    Handler h = cors([&reached](Request&, Response&) { reached = true; });
    Response res;
    res.result(0u);
    h(req, res);
    // The CORS step answers a preflight itself, so the routes must not see it. A refused one still
    // gets 200; what the browser goes by is the missing allow headers.
    EXPECT_FALSE(reached);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res["Vary"], "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    if (p.allowed) {
      EXPECT_EQ(res["Access-Control-Allow-Origin"], p.origin) << p.origin << p.method;
      // The method is answered in upper case, so "post" comes back as "POST".
      EXPECT_EQ(res["Access-Control-Allow-Methods"], p.method == "post" ? "POST" : p.method);
      // Header names come back as they were sent. With none requested the field is absent, which
      // reads as an empty string.
      EXPECT_EQ(res["Access-Control-Allow-Headers"], p.headers);
      EXPECT_EQ(res["Access-Control-Allow-Credentials"], "true");
      EXPECT_EQ(res["Access-Control-Max-Age"], "300");
    } else {
      EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 0u) << p.origin << " " << p.method;
      EXPECT_EQ(res.count("Access-Control-Max-Age"), 0u);
    }
  }
  // A simple request goes on to the routes; only an allowed origin is echoed.
  for (const auto& [origin, allowed] : std::vector<std::pair<std::string, bool>>{
           {"https://ui.example.com", true}, {"https://evil.example.com", false}}) {
    Request req = FromPeer("127.0.0.1");
    req.msg.set("Origin", origin);
    Response res = RunSteps({cors}, req);
    EXPECT_EQ(res.result_int(), 200u);
    // Sent for a refused origin too, because a cache must not reuse one origin's answer for
    // another.
    EXPECT_EQ(res["Vary"], "Origin");
    EXPECT_EQ(res.count("Access-Control-Allow-Origin"), allowed ? 1u : 0u) << origin;
  }
  // A configured list wins over the external URL, which serves only as the fallback; with neither,
  // no origin is allowed.
  EXPECT_EQ(EffectiveOrigins({}, "https://ext"), std::vector<std::string>{"https://ext"});
  EXPECT_TRUE(EffectiveOrigins({}, "").empty());
  EXPECT_EQ(EffectiveOrigins({"a"}, "https://ext"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace dovretan::api::middleware
