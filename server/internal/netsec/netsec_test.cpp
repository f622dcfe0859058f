/*
 * Checks the address guard at three levels: the verdict on a single address, the URL check with
 * its exact texts, and HTTP exchanges of the guarded client with servers on loopback. The
 * private-targets flag and the proxy variables belong to the whole process, so scoped guards set
 * them and put them back, and tests that touch them must not overlap in time. Thrown errors are
 * turned into values first, so that code and text can be compared after the call. Because the test
 * servers listen on loopback, an exchange can succeed only while private targets are allowed; the
 * same fact supplies the refusals.
 */
#include "server/internal/netsec/netsec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "server/internal/netsec/guarded_client.h"
#include "server/internal/netsec/loopback_server_for_test.h"

namespace dovretan::netsec {
namespace {

using test_support::Answer;
using test_support::LoopbackServer;
using test_support::Seen;

using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// Sets the process-wide flag for one test and puts the previous value back.
class PrivateTargets {
 public:
  // The member initialiser runs before the body, so previous_ holds the value from before
  // Configure. Nested guards therefore unwind correctly in reverse order.
  explicit PrivateTargets(bool allow) : previous_(PrivateTargetsAllowed()) { Configure(allow); }
  // Runs on an early return from a failed ASSERT too, and also undoes a Configure call made in the
  // middle of a test.
  ~PrivateTargets() { Configure(previous_); }

 private:
  bool previous_;
};

// Points every proxy variable at a port where nothing listens, for one test.
class DeadProxyEnvironment {
 public:
  DeadProxyEnvironment() {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      // The value is copied before setenv runs, because the pointer from getenv may no longer be
      // valid once the variable changes. nullopt records "was not set", which differs from "was
      // set to an empty text".
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
  }
  ~DeadProxyEnvironment() {
    // A variable that did not exist before has to be removed; setting it to an empty text would
    // leave the environment different from how it was found.
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name, old->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // libcurl reads the proxy for plain http from the lower-case name only, which is why HTTP_PROXY
  // in capitals does not appear here.
  static constexpr const char* kNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                           "all_proxy"};
  // The names point at string literals, which live as long as the process, so keeping bare
  // pointers is enough; the old values need copies of their own.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Runs fn; returns the Error it throws, or nullopt.
template <typename Fn>
std::optional<Error> ErrorOf(Fn&& fn) {
  // Only Error is caught. An exception of another type passes through and fails the test instead
  // of being taken for a refusal.
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// The refusal text of ValidateOutboundURL, or "" when the URL is accepted.
std::string Refusal(const std::string& url) {
  // The code is checked here and not in the tables, so each refused row is also held to
  // kInvalidArgument without saying so.
  std::optional<Error> e = ErrorOf([&] { ValidateOutboundURL(url); });
  if (e) {
    EXPECT_EQ(e->code(), Code::kInvalidArgument) << url;
  }
  // An accepted URL and an empty error text would look alike to the caller; the tables rely on
  // refusals having a text.
  return e ? e->what() : "";
}

TEST(BlockedIPTest, AddressTable) {
  // off: refused while private targets are not allowed; on: refused while they are.
  struct Row {
    const char* ip;
    bool off;
    // True only where off is true as well: the flag can open an address but never close one.
    bool on;
  } rows[] = {
      // Opened by the flag: loopback, RFC 1918, unique-local.
      {"127.0.0.1", true, false},
      {"127.255.255.254", true, false},
      {"::1", true, false},
      {"10.0.0.5", true, false},
      {"10.255.255.255", true, false},
      {"172.16.0.1", true, false},
      {"172.31.255.255", true, false},
      {"192.168.1.1", true, false},
      {"fc00::1", true, false},
      {"fdff:ffff::1", true, false},
      // Never opened: link-local, metadata, unspecified, reserved ranges.
      {"169.254.169.254", true, true},
      {"169.254.0.1", true, true},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"224.0.0.1", true, true},
      {"224.0.0.255", true, true},
      {"ff02::1", true, true},
      {"ff12::1", true, true},
      {"0.0.0.0", true, true},
      {"0.1.2.3", true, true},
      {"0.255.255.255", true, true},
      {"::", true, true},
      {"192.0.0.1", true, true},
      {"192.0.0.255", true, true},
      {"198.18.0.1", true, true},
      {"198.19.255.255", true, true},
      {"240.0.0.1", true, true},
      {"255.255.255.255", true, true},
      {"fec0::1", true, true},
      {"feff::1", true, true},
      {"100.100.100.200", true, true},
      {"fd00:ec2::254", true, true},
      // IPv4 inside IPv6 is judged as the IPv4 address.
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:10.1.2.3", true, false},
      {"::ffff:169.254.169.254", true, true},
      {"::ffff:8.8.8.8", false, false},
      {"::7f00:1", true, false},
      {"::a9fe:a9fe", true, true},
      {"::808:808", false, false},
      {"64:ff9b::7f00:1", true, false},
      {"64:ff9b::a9fe:a9fe", true, true},
      {"64:ff9b::808:808", false, false},
      {"2002:a00:5::1", true, false},
      {"2002:a9fe:a9fe::", true, true},
      {"2002:808:808::1", false, false},
      // Allowed neighbours of the refused ranges.
      {"172.15.255.255", false, false},
      {"172.32.0.1", false, false},
      {"192.169.0.1", false, false},
      {"169.255.0.1", false, false},
      {"fe00::1", false, false},
      {"224.0.1.1", false, false},
      {"239.255.255.250", false, false},
      {"ff05::1", false, false},
      {"ff0e::1", false, false},
      {"1.0.0.0", false, false},
      {"192.0.1.1", false, false},
      {"198.17.255.255", false, false},
      {"198.20.0.1", false, false},
      {"239.0.0.1", false, false},
      {"100.64.0.1", false, false},
      {"100.100.100.201", false, false},
      {"100.127.255.255", false, false},
      {"fd00:ec2::253", true, false},
      {"64:ff9b:1::7f00:1", false, false},
      {"8.8.8.8", false, false},
      {"203.0.113.10", false, false},
      {"2001:4860:4860::8888", false, false},
      {"2001:db8::1", false, false},
  };
  for (bool allow : {false, true}) {
    // Lives for one pass of the outer loop, so the value from before the test is back before the
    // next pass sets its own.
    PrivateTargets flag(allow);
    for (const Row& row : rows) {
      // make_address throws on text that is not an address, so a mistyped row fails the test
      // instead of being judged as something else.
      EXPECT_EQ(BlockedIP(boost::asio::ip::make_address(row.ip)), allow ? row.on : row.off)
          << row.ip << (allow ? " (private targets allowed)" : "");
    }
  }
}

// The rows follow the order of the checks: parsing, scheme, host, literal address, look-up.
// "example.com/hook" gets past parsing because it is a valid relative reference, and then fails
// with an empty scheme. The rows for localhost, 127.1 and nonexistent.invalid go through the
// system resolver.
TEST(ValidateOutboundURLTest, ChecksWithTheirTexts) {
  // Serves the FTP row too, since the scheme is lower-cased before it is quoted.
  const std::string scheme_ftp = "URL scheme must be http or https, got \"ftp\"";
  // Stops before the reason, which depends on the resolver: it may be "no such host", another
  // resolver text or a timeout.
  const std::string unresolvable =
      "cannot resolve host \"nonexistent.invalid\": lookup nonexistent.invalid: ";
  struct Row {
    std::string url;
    Matcher<std::string> while_blocked;
    Matcher<std::string> while_allowed;
  } rows[] = {
      {"http://exa mple.com/", StartsWith("invalid URL: "), StartsWith("invalid URL: ")},
      {"ftp://example.com/hook", Eq(scheme_ftp), Eq(scheme_ftp)},
      {"FTP://example.com/hook", Eq(scheme_ftp), Eq(scheme_ftp)},
      {"example.com/hook", Eq("URL scheme must be http or https, got \"\""),
       Eq("URL scheme must be http or https, got \"\"")},
      {"http:///hook", Eq("URL has no host"), Eq("URL has no host")},
      {"https://:8443/hook", Eq("URL has no host"), Eq("URL has no host")},
      {"http://10.0.0.5/hook", Eq("URL targets a private/loopback address (10.0.0.5); not allowed"),
       Eq("")},
      {"HTTPS://[::1]:8443/hook", Eq("URL targets a private/loopback address (::1); not allowed"),
       Eq("")},
      {"http://169.254.169.254/latest/meta-data",
       Eq("URL targets a private/loopback address (169.254.169.254); not allowed"),
       Eq("URL targets a private/loopback address (169.254.169.254); not allowed")},
      {"http://[fec0::1]/", Eq("URL targets a private/loopback address (fec0::1); not allowed"),
       Eq("URL targets a private/loopback address (fec0::1); not allowed")},
      {"http://[64:ff9b::7f00:1]/",
       Eq("URL targets a private/loopback address (64:ff9b::7f00:1); not allowed"), Eq("")},
      {"http://0.1.2.3/", Eq("URL targets a private/loopback address (0.1.2.3); not allowed"),
       Eq("URL targets a private/loopback address (0.1.2.3); not allowed")},
      {"http://198.18.0.1/", Eq("URL targets a private/loopback address (198.18.0.1); not allowed"),
       Eq("URL targets a private/loopback address (198.18.0.1); not allowed")},
      {"http://[::ffff:127.0.0.1]/",
       Eq("URL targets a private/loopback address (127.0.0.1); not allowed"), Eq("")},
      {"http://[FE80::1]:80/", Eq("URL targets a private/loopback address (fe80::1); not allowed"),
       Eq("URL targets a private/loopback address (fe80::1); not allowed")},
      {"https://8.8.8.8/hook", Eq(""), Eq("")},
      {"http://100.64.0.1/hook", Eq(""), Eq("")},
      {"http://[2001:db8::1]:9000/hook", Eq(""), Eq("")},
      {"http://localhost:9/hook",
       AnyOf(Eq("host \"localhost\" resolves to a private/loopback address (127.0.0.1); not "
                "allowed"),
             Eq("host \"localhost\" resolves to a private/loopback address (::1); not allowed")),
       Eq("")},
      // Not a literal for the URL grammar, but the resolver reads it as 127.0.0.1.
      {"http://127.1/hook",
       Eq("host \"127.1\" resolves to a private/loopback address (127.0.0.1); not allowed"),
       Eq("")},
      {"http://nonexistent.invalid/hook", StartsWith(unresolvable), StartsWith(unresolvable)},
  };
  {
    // The braces end this guard before the next one is made, so neither pass runs inside the
    // other's setting.
    PrivateTargets blocked(false);
    for (const Row& row : rows) EXPECT_THAT(Refusal(row.url), row.while_blocked) << row.url;
  }
  PrivateTargets allowed(true);
  // The unresolvable name is still refused in this pass, because a name is looked up whatever the
  // flag says.
  for (const Row& row : rows) EXPECT_THAT(Refusal(row.url), row.while_allowed) << row.url;
}

// Shorter than the 30 seconds for which the silent servers hold back an answer, so a client that
// missed its cancellation would end by this limit, with another code than the one expected.
constexpr std::chrono::seconds kTimeout{10};

// The client checks the address it dials, not the name it was given: a public-looking name
// that resolves onto loopback is refused as 127.0.0.1 itself is, and nothing reaches the server.
TEST(GuardedClientTest, DialTimeCheckOnTheDialledAddress) {
  DeadProxyEnvironment proxies;
  LoopbackServer server([](const Seen&) { return Answer(204); });
  const std::string port = std::to_string(server.port());
  GuardedClient client(kTimeout);
  client.MapHostForTest("hooks.example.com", server.port(), "127.0.0.1");
  // The same for both URLs, since it names the dialled address; only the part in front shows which
  // URL was asked for.
  const std::string blocked_text =
      "dial tcp 127.0.0.1:" + port + ": blocked connection to private/loopback address 127.0.0.1";
  struct Row {
    std::string url;
    bool allow_private;
    std::string want_error;  // empty: served
  } rows[] = {
      {server.URL("/hook"), false, "Post \"" + server.URL("") + "\": " + blocked_text},
      {"http://hooks.example.com:" + port + "/hook", false,
       "Post \"http://hooks.example.com:" + port + "\": " + blocked_text},
      {server.URL("/hook"), true, ""},
      {"http://hooks.example.com:" + port + "/hook", true, ""},
  };
  // Grows only on served rows. Comparing it with the server's total after each row shows that a
  // refused request never arrived.
  size_t served = 0;
  for (const Row& row : rows) {
    // The flag changes while one client lives on, so the client has to consult it per dial, not
    // once when it is built. The refused rows come first, when no connection exists yet that could
    // be used again.
    PrivateTargets flag(row.allow_private);
    Response resp;
    std::optional<Error> e = ErrorOf([&] { resp = client.Do({.method = "POST", .url = row.url}); });
    if (row.want_error.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is when e holds a
      // value, so reading it here is valid.
      ASSERT_FALSE(e) << row.url << ": " << e->what();
      EXPECT_EQ(resp.status, 204) << row.url;
      ++served;
    } else {
      ASSERT_TRUE(e) << row.url;
      EXPECT_EQ(e->code(), Code::kPermissionDenied) << row.url;
      EXPECT_EQ(std::string(e->what()), row.want_error);
    }
    EXPECT_EQ(server.requests().size(), served) << row.url;
  }
}

// Method, headers and body arrive as given, directly although every proxy variable names a
// dead proxy; transport-owned headers of the caller and curl's own extras are not sent.
TEST(GuardedClientTest, SendsTheRequestDirectly) {
  PrivateTargets allowed(true);
  DeadProxyEnvironment proxies;
  LoopbackServer server([](const Seen&) { return Answer(202, "X-Reply: 1\r\n", "thanks"); });
  GuardedClient client(kTimeout);
  // Some libcurl releases add "Expect: 100-continue" once a body passes 1024 bytes. This one has
  // 19 + 2000 = 2019, which gives the check for a missing Expect header something to catch.
  const std::string body = R"({"status":"firing"})" + std::string(2000, ' ');
  Response resp = client.Do({.method = "PUT",
                             .url = server.URL("/hooks/a?x=1"),
                             .headers = {{"Content-Type", "application/json"},
                                         {"X-Token", "abc"},
                                         {"X-Empty", ""},
                                         {"Content-Length", "3"},
                                         {"Host", "elsewhere.example"}},
                             .body = body});
  EXPECT_EQ(resp.status, 202);
  EXPECT_EQ(resp.body, "thanks");
  std::vector<Seen> seen = server.requests();
  // Must be an ASSERT: the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/hooks/a?x=1");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_TRUE(seen[0].HasHeader("Content-Type: application/json")) << seen[0].head;
  EXPECT_TRUE(seen[0].HasHeader("X-Token: abc")) << seen[0].head;
  // libcurl takes a name followed by a bare colon as an order to drop that header, so an empty
  // value needs a different form to be sent at all.
  EXPECT_TRUE(seen[0].HasHeader("X-Empty:")) << seen[0].head;
  // The real 2019, not the caller's 3, which would make a server cut the body after three bytes.
  EXPECT_TRUE(seen[0].HasHeader("Content-Length: " + std::to_string(body.size()))) << seen[0].head;
  EXPECT_TRUE(seen[0].HasHeader("Host: 127.0.0.1:" + std::to_string(server.port())))
      << seen[0].head;
  EXPECT_FALSE(seen[0].HasHeaderNamed("Expect")) << seen[0].head;
  // A request through a proxy would carry the full URL in this line; the bare path shows a direct
  // connection.
  EXPECT_THAT(seen[0].head, StartsWith("PUT /hooks/a?x=1 HTTP/1.1\r\n"));
}

TEST(GuardedClientTest, FollowsRedirectsLikeTheStandardClient) {
  PrivateTargets allowed(true);
  LoopbackServer target([](const Seen&) { return Answer(200, "", "final"); });
  struct Row {
    int status;
    std::string location_host;  // "localhost" is another host than 127.0.0.1
    std::string want_method;
    bool want_body;
    bool want_credentials;  // Authorization and the caller's host headers
  } rows[] = {
      {301, "127.0.0.1", "GET", false, true},  {302, "127.0.0.1", "GET", false, true},
      {303, "127.0.0.1", "GET", false, true},  {307, "127.0.0.1", "POST", true, true},
      {308, "127.0.0.1", "POST", true, true},  {307, "localhost", "POST", true, false},
      {302, "LOCALHOST", "GET", false, false},
  };
  GuardedClient client(kTimeout);
  // The target collects requests across all rows, so each row must add exactly one to this count.
  size_t before = 0;
  for (const Row& row : rows) {
    const std::string location =
        "http://" + row.location_host + ":" + std::to_string(target.port()) + "/next";
    // A fresh origin per row. Its handler refers to row and location, which were made earlier in
    // the same pass and so outlive it.
    LoopbackServer origin(
        [&](const Seen&) { return Answer(row.status, "Location: " + location + "\r\n"); });
    // Authorization is an ordinary header that must be recognised by its name, while host_headers
    // are bound to the first host by the field they are in. X-Keep is neither and has to survive
    // each redirect.
    Response resp = client.Do({.method = "POST",
                               .url = origin.URL("/hook"),
                               .headers = {{"Authorization", "Bearer t"}, {"X-Keep", "1"}},
                               .host_headers = {{"X-Api-Key", "k"}, {"Cookie", "c=1"}},
                               .body = "payload"});
    EXPECT_EQ(resp.status, 200) << row.status;
    EXPECT_EQ(resp.body, "final") << row.status;
    std::vector<Seen> seen = target.requests();
    ASSERT_EQ(seen.size(), before + 1) << row.status;
    const Seen& last = seen.back();
    before = seen.size();
    EXPECT_EQ(last.method, row.want_method) << row.status;
    EXPECT_EQ(last.target, "/next") << row.status;
    EXPECT_EQ(last.body, row.want_body ? "payload" : "") << row.status;
    for (const char* line : {"Authorization: Bearer t", "X-Api-Key: k", "Cookie: c=1"}) {
      // Comparing with the expected flag tests both directions: present on the same host, absent
      // on another.
      EXPECT_EQ(last.HasHeader(line), row.want_credentials)
          << row.status << " " << row.location_host << " " << line;
    }
    EXPECT_TRUE(last.HasHeader("X-Keep: 1")) << row.status;
  }
}

// Errors name the URL by scheme, host and port only: paths and queries carry credentials.
TEST(GuardedClientTest, ErrorsNameOnlySchemeHostAndPort) {
  // With loopback refused the error comes from the dial check, so nothing needs to listen on port
  // 9.
  PrivateTargets blocked(false);
  GuardedClient client(kTimeout);
  std::optional<Error> e = ErrorOf([&] {
    client.Do({.method = "POST", .url = "http://user:pw@127.0.0.1:9/hooks/s3cr3t?token=t0k"});
  });
  ASSERT_TRUE(e);
  const std::string text = e->what();
  EXPECT_THAT(text, StartsWith("Post \"http://127.0.0.1:9\": dial tcp 127.0.0.1:9: "));
  // One sample each from the path, the query and the password.
  for (const char* secret : {"s3cr3t", "t0k", "pw"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // The scheme is lower-cased, and the brackets and the port are kept.
  EXPECT_EQ(RedactedURL("HTTPS://[::1]:8443/a/b?c#d"), "https://[::1]:8443");
  EXPECT_EQ(RedactedURL("http://hooks.example.com/x"), "http://hooks.example.com");
  EXPECT_EQ(RedactedURL("not a url"), "");
}

// A cancelled context ends an exchange the answer of which never comes.
TEST(GuardedClientTest, CancellationEndsTheExchange) {
  PrivateTargets allowed(true);
  std::promise<void> release;
  // A shared_future can be copied into the handler, whereas a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  // Set once the request has reached the server, so the cancellation hits a running exchange and
  // not one that has yet to start. A second set_value would throw, so the handler counts on a
  // single request.
  std::promise<void> arrived;
  LoopbackServer silent([released, &arrived](const Seen&) {
    arrived.set_value();
    // The limit lets the handler finish even if release is never set.
    released.wait_for(std::chrono::seconds(30));
    return Answer(200);
  });
  CancelSource cancel;
  // Do blocks the test's own thread, so the cancellation has to come from another one.
  std::thread canceller([&] {
    arrived.get_future().wait();
    cancel.Cancel();
  });
  GuardedClient client(kTimeout);
  std::optional<Error> e =
      ErrorOf([&] { client.Do({.url = silent.URL("/slow")}, cancel.context()); });
  // Join and release come before the assertions: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  release.set_value();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), Code::kCancelled) << e->what();
}

// The first hop is served while private targets are allowed; the flag is cleared before the
// answer redirects to another loopback port, whose new connection is refused at dial time.
TEST(GuardedClientTest, RedirectToBlockedAddressRefusedAtDial) {
  PrivateTargets restore(true);
  LoopbackServer target([](const Seen&) { return Answer(200); });
  LoopbackServer origin([&](const Seen&) {
    // Runs before the answer is handed back, so the client cannot see the redirect while the flag
    // is still true.
    Configure(false);
    return Answer(302, "Location: " + target.URL("/next") + "\r\n");
  });
  GuardedClient client(kTimeout);
  std::optional<Error> e =
      ErrorOf([&] { client.Do({.method = "POST", .url = origin.URL("/hook"), .body = "{}"}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), Code::kPermissionDenied);
  // Names the second hop's URL but keeps "Post", the method of the original call, although a 302
  // turns the next request into a GET.
  EXPECT_EQ(std::string(e->what()),
            "Post \"" + target.URL("") + "\": dial tcp 127.0.0.1:" + std::to_string(target.port()) +
                ": blocked connection to private/loopback address 127.0.0.1");
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 0u);
}

TEST(GuardedClientTest, StopsAfterTenRedirects) {
  PrivateTargets allowed(true);
  // The port is known only once the server exists, so the handler holds a reference and self is
  // filled in afterwards, before the first request is made.
  std::string self;
  LoopbackServer loop([&](const Seen&) { return Answer(302, "Location: " + self + "\r\n"); });
  self = loop.URL("/again");
  GuardedClient client(kTimeout);
  std::optional<Error> e = ErrorOf([&] { client.Do({.url = loop.URL("/start")}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), Code::kUnavailable);
  EXPECT_EQ(std::string(e->what()), "Get \"" + loop.URL("") + "\": stopped after 10 redirects");
  // The first request plus ten followed redirects; the eleventh redirect answer is the one that is
  // given up on.
  EXPECT_EQ(loop.requests().size(), 11u);
}

TEST(GuardedClientTest, TimeoutBoundsTheWholeExchange) {
  PrivateTargets allowed(true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopbackServer silent([released](const Seen&) {
    released.wait_for(std::chrono::seconds(30));
    return Answer(200);
  });
  // Far below the 30 seconds of the handler, so the client's limit is what ends the exchange.
  GuardedClient client(std::chrono::milliseconds(300));
  std::optional<Error> e = ErrorOf([&] { client.Do({.url = silent.URL("/slow")}); });
  // Frees the handler before an ASSERT can leave the test, so that it does not sit out its full
  // wait.
  release.set_value();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), Code::kDeadlineExceeded) << e->what();
  EXPECT_THAT(std::string(e->what()), StartsWith("Get \"" + silent.URL("") + "\": "));
}

// An empty method is refused when given explicitly, while leaving the field out means GET, as the
// "Get" texts of other tests show. A line break in a header value would begin a header line of its
// own, so such a value is refused whole.
TEST(GuardedClientTest, RefusesRequestsThatCannotBeBuilt) {
  PrivateTargets allowed(true);
  LoopbackServer server([](const Seen&) { return Answer(200); });
  struct Row {
    Request req;
    std::string want;
  } rows[] = {
      {{.method = "BAD METHOD", .url = server.URL()}, "net/http: invalid method \"BAD METHOD\""},
      {{.method = "", .url = server.URL()}, "net/http: invalid method \"\""},
      {{.method = "POST", .url = "http://exa mple.com/"}, "parse \"http://exa mple.com/\": "},
      {{.method = "POST", .url = server.URL(), .headers = {{"Bad Name", "x"}}},
       "net/http: invalid header field name \"Bad Name\""},
      {{.method = "POST", .url = server.URL(), .headers = {{"X-A", "a\r\nInjected: 1"}}},
       "net/http: invalid header field value for \"X-A\""},
  };
  GuardedClient client(kTimeout);
  for (const Row& row : rows) {
    std::optional<Error> e = ErrorOf([&] { client.Do(row.req); });
    ASSERT_TRUE(e) << row.want;
    EXPECT_EQ(e->code(), Code::kInvalidArgument) << row.want;
    // Only the beginning is compared, because the text for an unparseable URL goes on with a
    // reason.
    EXPECT_THAT(std::string(e->what()), StartsWith(row.want));
  }
  // Four of the five rows point at the running server, so a count of zero shows that they were
  // refused before anything was sent.
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace dovretan::netsec
