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

namespace dovretan::netsec {
namespace {

using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// Sets the process-wide flag for one test and puts the previous value back.
class PrivateTargets {
 public:
  explicit PrivateTargets(bool allow) : previous_(PrivateTargetsAllowed()) { Configure(allow); }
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
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
  }
  ~DeadProxyEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name, old->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                           "all_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// One request as the loopback server read it.
struct Seen {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines
  std::string body;

  bool HasHeader(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
  bool HasHeaderNamed(const std::string& name) const {
    return head.find("\r\n" + name + ":") != std::string::npos;
  }
};

std::string Answer(int status, const std::string& extra_headers = "",
                   const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

// An HTTP/1.1 server on 127.0.0.1 with a port of its own: one thread, one request per
// connection, the handler's text written back as the whole answer.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const Seen&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot start the loopback server";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~LoopbackServer() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (std::optional<Seen> seen = Read(conn)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(*seen);
        }
        const std::string answer = handler_(*seen);
        for (size_t off = 0; off < answer.size();) {
          ssize_t n = ::send(conn, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(conn);
    }
  }

  static std::optional<Seen> Read(int conn) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<size_t>(n));
    }
    Seen seen;
    seen.head = data.substr(0, head_end + 2);
    seen.method = seen.head.substr(0, seen.head.find(' '));
    size_t target_start = seen.method.size() + 1;
    seen.target = seen.head.substr(target_start, seen.head.find(' ', target_start) - target_start);
    size_t length = 0;
    std::string lower = seen.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    seen.body = data.substr(head_end + 4);
    while (seen.body.size() < length) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      seen.body.append(buf, static_cast<size_t>(n));
    }
    return seen;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> requests_;  // guarded by mu_
};

// Runs fn; returns the Error it throws, or nullopt.
template <typename Fn>
std::optional<Error> ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// The refusal text of ValidateOutboundURL, or "" when the URL is accepted.
std::string Refusal(const std::string& url) {
  std::optional<Error> e = ErrorOf([&] { ValidateOutboundURL(url); });
  if (e) {
    EXPECT_EQ(e->code(), Code::kInvalidArgument) << url;
  }
  return e ? e->what() : "";
}

TEST(BlockedIPTest, AddressTable) {
  struct Row {
    const char* ip;
    bool blocked;
  } rows[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"10.0.0.5", true},
      {"10.255.255.255", true},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"169.254.169.254", true},
      {"169.255.0.1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"224.0.0.1", true},
      {"224.0.0.255", true},
      {"224.0.1.1", false},
      {"239.255.255.250", false},
      {"ff02::1", true},
      {"ff12::1", true},
      {"ff05::1", false},
      {"ff0e::1", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"::7f00:1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"8.8.8.8", false},
      {"2001:4860:4860::8888", false},
  };
  {
    PrivateTargets blocked(false);
    for (const Row& row : rows) {
      EXPECT_EQ(BlockedIP(boost::asio::ip::make_address(row.ip)), row.blocked) << row.ip;
    }
  }
  PrivateTargets allowed(true);
  for (const Row& row : rows) {
    EXPECT_FALSE(BlockedIP(boost::asio::ip::make_address(row.ip))) << row.ip;
  }
}

TEST(ValidateOutboundURLTest, ChecksWithTheirTexts) {
  const std::string scheme_ftp = "URL scheme must be http or https, got \"ftp\"";
  const std::string unresolvable =
      "cannot resolve host \"nonexistent.invalid\": lookup nonexistent.invalid: ";
  struct Row {
    std::string url;
    Matcher<std::string> while_blocked;
    Matcher<std::string> while_allowed;
  } rows[] = {
      {"http://exa mple.com/", StartsWith("invalid URL: parse \"http://exa mple.com/\": "),
       StartsWith("invalid URL: ")},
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
       Eq("URL targets a private/loopback address (169.254.169.254); not allowed"), Eq("")},
      {"http://[::ffff:127.0.0.1]/",
       Eq("URL targets a private/loopback address (127.0.0.1); not allowed"), Eq("")},
      {"http://[FE80::1]:80/", Eq("URL targets a private/loopback address (fe80::1); not allowed"),
       Eq("")},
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
    PrivateTargets blocked(false);
    for (const Row& row : rows) EXPECT_THAT(Refusal(row.url), row.while_blocked) << row.url;
  }
  PrivateTargets allowed(true);
  for (const Row& row : rows) EXPECT_THAT(Refusal(row.url), row.while_allowed) << row.url;
}

constexpr std::chrono::seconds kTimeout{10};

// The client checks the address it dials, not the name it was given: a public-looking name
// that resolves onto loopback is refused as 127.0.0.1 itself is, and nothing reaches the server.
TEST(GuardedClientTest, DialTimeCheckOnTheDialledAddress) {
  DeadProxyEnvironment proxies;
  LoopbackServer server([](const Seen&) { return Answer(204); });
  const std::string port = std::to_string(server.port());
  GuardedClient client(kTimeout);
  client.MapHostForTest("hooks.example.com", server.port(), "127.0.0.1");
  const std::string blocked_text =
      "dial tcp 127.0.0.1:" + port + ": blocked connection to private/loopback address 127.0.0.1";
  struct Row {
    std::string url;
    bool allow_private;
    std::string want_error;  // empty: served
  } rows[] = {
      {server.URL("/hook"), false, "Post \"" + server.URL("/hook") + "\": " + blocked_text},
      {"http://hooks.example.com:" + port + "/hook", false,
       "Post \"http://hooks.example.com:" + port + "/hook\": " + blocked_text},
      {server.URL("/hook"), true, ""},
      {"http://hooks.example.com:" + port + "/hook", true, ""},
  };
  size_t served = 0;
  for (const Row& row : rows) {
    PrivateTargets flag(row.allow_private);
    Response resp;
    std::optional<Error> e = ErrorOf([&] { resp = client.Do({.method = "POST", .url = row.url}); });
    if (row.want_error.empty()) {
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
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/hooks/a?x=1");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_TRUE(seen[0].HasHeader("Content-Type: application/json")) << seen[0].head;
  EXPECT_TRUE(seen[0].HasHeader("X-Token: abc")) << seen[0].head;
  EXPECT_TRUE(seen[0].HasHeader("X-Empty:")) << seen[0].head;
  EXPECT_TRUE(seen[0].HasHeader("Content-Length: " + std::to_string(body.size()))) << seen[0].head;
  EXPECT_TRUE(seen[0].HasHeader("Host: 127.0.0.1:" + std::to_string(server.port())))
      << seen[0].head;
  EXPECT_FALSE(seen[0].HasHeaderNamed("Expect")) << seen[0].head;
  EXPECT_THAT(seen[0].head, StartsWith("PUT /hooks/a?x=1 HTTP/1.1\r\n"));
}

TEST(GuardedClientTest, FollowsRedirectsLikeTheStandardClient) {
  PrivateTargets allowed(true);
  LoopbackServer target([](const Seen&) { return Answer(200, "", "final"); });
  struct Row {
    int status;
    std::string location_host;  // "localhost" is another site than 127.0.0.1
    std::string want_method;
    bool want_body;
    bool want_authorization;
  } rows[] = {
      {301, "127.0.0.1", "GET", false, true}, {302, "127.0.0.1", "GET", false, true},
      {303, "127.0.0.1", "GET", false, true}, {307, "127.0.0.1", "POST", true, true},
      {308, "127.0.0.1", "POST", true, true}, {307, "localhost", "POST", true, false},
  };
  GuardedClient client(kTimeout);
  size_t before = 0;
  for (const Row& row : rows) {
    const std::string location =
        "http://" + row.location_host + ":" + std::to_string(target.port()) + "/next";
    LoopbackServer origin(
        [&](const Seen&) { return Answer(row.status, "Location: " + location + "\r\n"); });
    Response resp = client.Do({.method = "POST",
                               .url = origin.URL("/hook"),
                               .headers = {{"Authorization", "Bearer t"}, {"X-Keep", "1"}},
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
    EXPECT_EQ(last.HasHeader("Authorization: Bearer t"), row.want_authorization)
        << row.status << " " << row.location_host;
    EXPECT_TRUE(last.HasHeader("X-Keep: 1")) << row.status;
  }
}

// The first hop is served while private targets are allowed; the flag is cleared before the
// answer redirects to another loopback port, whose new connection is refused at dial time.
TEST(GuardedClientTest, RedirectToBlockedAddressRefusedAtDial) {
  PrivateTargets restore(true);
  LoopbackServer target([](const Seen&) { return Answer(200); });
  LoopbackServer origin([&](const Seen&) {
    Configure(false);
    return Answer(302, "Location: " + target.URL("/next") + "\r\n");
  });
  GuardedClient client(kTimeout);
  std::optional<Error> e =
      ErrorOf([&] { client.Do({.method = "POST", .url = origin.URL("/hook"), .body = "{}"}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), Code::kPermissionDenied);
  EXPECT_EQ(std::string(e->what()),
            "Post \"" + target.URL("/next") +
                "\": dial tcp 127.0.0.1:" + std::to_string(target.port()) +
                ": blocked connection to private/loopback address 127.0.0.1");
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 0u);
}

TEST(GuardedClientTest, StopsAfterTenRedirects) {
  PrivateTargets allowed(true);
  std::string self;
  LoopbackServer loop([&](const Seen&) { return Answer(302, "Location: " + self + "\r\n"); });
  self = loop.URL("/again");
  GuardedClient client(kTimeout);
  std::optional<Error> e = ErrorOf([&] { client.Do({.url = loop.URL("/start")}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), Code::kUnavailable);
  EXPECT_EQ(std::string(e->what()), "Get \"" + self + "\": stopped after 10 redirects");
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
  GuardedClient client(std::chrono::milliseconds(300));
  std::optional<Error> e = ErrorOf([&] { client.Do({.url = silent.URL("/slow")}); });
  release.set_value();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), Code::kDeadlineExceeded) << e->what();
  EXPECT_THAT(std::string(e->what()), StartsWith("Get \"" + silent.URL("/slow") + "\": "));
}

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
    EXPECT_THAT(std::string(e->what()), StartsWith(row.want));
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace dovretan::netsec
