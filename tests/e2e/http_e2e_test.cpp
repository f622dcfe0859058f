// The HTTP frame of the real server binary: global chain (redirects, security headers, trusted
// proxies, CORS), system endpoints, the web UI's script and files, the OpenAPI dump, and the
// server's limits (body sizes, JSON nesting, connections at the descriptor limit).
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

using Json = nlohmann::json;

// A running server in its own directory.
struct Running {
  // Members are destroyed in reverse order, so process goes before dir: the server object is gone
  // before the directory it was started in.
  TempDir dir;
  // Chosen before the server exists, because the same number goes into config.yaml and to the
  // clients of the tests.
  int port = FreePort();
  std::unique_ptr<ServerProcess> process;

  // extra is YAML text added to the generated configuration, and env goes to the server process.
  // Certificates and config.yaml must be on disk before the process starts. A constructor cannot
  // use fatal assertions, so a failed start is only recorded in started; each user has to assert
  // it before sending requests.
  explicit Running(const std::string& extra = "", std::map<std::string, std::string> env = {}) {
    WriteTestCerts(dir.path());
    WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), {.port = port, .extra = extra}));
    process = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{}, env);
    // Blocks until the start-up message appears in the output, so no request is sent to a port
    // that is not served yet.
    started = process->WaitForOutput("Dovretan Server started");
  }
  // The initializer runs before the constructor's body, so it does not overwrite the result stored
  // there, although it is written below it.
  bool started = false;
};

// what names the request in a failure message. The checks are non-fatal, so one call reports each
// header that differs; a header that is missing reads as an empty string and fails its comparison.
void ExpectSecurityHeaders(const HttpResponse& res, const std::string& what) {
  EXPECT_EQ(res["X-Frame-Options"], "DENY") << what;
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << what;
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << what;
  EXPECT_EQ(res["Permissions-Policy"],
            "geolocation=(), microphone=(), camera=(), usb=(), payment=()")
      << what;
  const std::string csp(res["Content-Security-Policy"]);
  // rfind with position 0 can match at the very start only, so this is a prefix test: the policy
  // must open with these directives, while the sources after style-src are left open.
  EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src", 0), 0u)
      << what << ": " << csp;
  EXPECT_NE(csp.find("; form-action 'self'"), std::string::npos) << what;
}

class HttpE2E : public ::testing::Test {
 protected:
  // The dump directory has to exist first, because its path goes into the environment of the
  // server.
  static void SetUpTestSuite() {
    dump_dir_ = new TempDir();
    server_ = new Running(
        "http:\n  trustedProxies: [\"127.0.0.1\"]\n"
        "security:\n  cors:\n    allowedOrigins: [\"https://ui.example.com\"]\n",
        {{"DOVRETAN_OPENAPI_DUMP", (dump_dir_->path() / "openapi.json").string()}});
  }
  // The reverse of the set-up: the server goes first, then the directory it was told to write
  // into.
  static void TearDownTestSuite() {
    delete server_;
    delete dump_dir_;
  }
  // A fatal failure in SetUp keeps the test's body from running, so a server that did not start is
  // reported with its output and not as a series of connection errors.
  void SetUp() override { ASSERT_TRUE(server_->started) << server_->process->Output(); }
  int port() const { return server_->port; }

  static Running* server_;
  static TempDir* dump_dir_;
};
Running* HttpE2E::server_ = nullptr;
TempDir* HttpE2E::dump_dir_ = nullptr;

TEST_F(HttpE2E, RedirectsNotFoundAndMethods) {
  // The slash before the query is what triggers the redirect; it is removed and the query is kept,
  // so "/api/v1/info/?a=1" leads to "/api/v1/info?a=1".
  auto res = Fetch(port(), http::verb::get, "/api/v1/info/?a=1");
  EXPECT_EQ(res.result_int(), 301u);
  EXPECT_EQ(res[http::field::location], "/api/v1/info?a=1");
  ExpectSecurityHeaders(res, "redirect");

  // A decoded CR LF in the path is encoded again: one Location, no header of the client's own.
  res = Fetch(port(), http::verb::get, "/abc%0d%0aSet-Cookie:%20x=1/");
  EXPECT_EQ(res.result_int(), 301u);
  // find returns end() for a missing field, which makes the distance 0; the count below then
  // excludes a second Location.
  EXPECT_EQ(std::distance(res.find(http::field::location), res.end()) > 0, true);
  EXPECT_EQ(res.count(http::field::location), 1u);
  // The line break comes back with upper-case digits, %0d%0a as %0D%0A, and the trailing slash is
  // gone. Had the decoded bytes been written out, the text after them would have become a
  // Set-Cookie header.
  EXPECT_EQ(res[http::field::location], "/abc%0D%0ASet-Cookie:%20x=1");
  EXPECT_EQ(res.count(http::field::set_cookie), 0u);

  // Without a trailing slash there is nothing to redirect, so the unknown path reaches the
  // plain-text 404 answer.
  res = Fetch(port(), http::verb::get, "/nope");
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res.body(), "404 page not found\n");
  ExpectSecurityHeaders(res, "404");

  // The path exists for GET, so another method gives 405 and not 404. The security headers are
  // expected here too, because they do not depend on a route having matched.
  res = Fetch(port(), http::verb::delete_, "/health");
  EXPECT_EQ(res.result_int(), 405u);
  ExpectSecurityHeaders(res, "405");

  // "/" itself is not redirected; without a web UI it answers the root object.
  res = Fetch(port(), http::verb::get, "/");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Json::parse(res.body())["data"]["message"], "Dovretan Server");
}

TEST_F(HttpE2E, HSTSOnlyForHTTPSForwardedByATrustedProxy) {
  // The claims of a proxy: the original client used https and had another address. They count only
  // when the connection itself comes from a trusted peer.
  const std::map<std::string, std::string> forwarded = {{"X-Forwarded-Proto", "https"},
                                                        {"X-Forwarded-For", "203.0.113.9"}};
  // 127.0.0.1 reaches the dual-stack listener as ::ffff:127.0.0.1 and is still trusted.
  auto res = Fetch(port(), http::verb::get, "/health", forwarded);
  EXPECT_EQ(res[http::field::strict_transport_security], "max-age=31536000; includeSubDomains");
  ExpectSecurityHeaders(res, "health");
  // The same trusted peer without the forwarding headers: the connection is plain HTTP, so the
  // header must stay away.
  res = Fetch(port(), http::verb::get, "/health");
  EXPECT_EQ(res.count(http::field::strict_transport_security), 0u);
  // ::1 is not in the list: its forwarding headers are dropped.
  res = Fetch(port(), http::verb::get, "/health", forwarded, "", "::1");
  // An untrusted peer is not refused. It gets the normal answer, but its claim of https has no
  // effect.
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.count(http::field::strict_transport_security), 0u);
}

TEST_F(HttpE2E, CORS) {
  // Origin together with Access-Control-Request-Method is what makes an OPTIONS request a
  // preflight.
  const std::map<std::string, std::string> preflight = {
      {"Origin", "https://ui.example.com"},
      {"Access-Control-Request-Method", "PUT"},
      {"Access-Control-Request-Headers", "Content-Type, Authorization"}};
  auto res = Fetch(port(), http::verb::options, "/api/v1/collectors", preflight);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res["Access-Control-Allow-Origin"], "https://ui.example.com");
  // The answer names the one method that was asked for, not a list of those the server supports.
  EXPECT_EQ(res["Access-Control-Allow-Methods"], "PUT");
  EXPECT_EQ(res["Access-Control-Allow-Headers"], "Content-Type, Authorization");
  EXPECT_EQ(res["Access-Control-Allow-Credentials"], "true");
  EXPECT_EQ(res["Access-Control-Max-Age"], "300");
  // The answer depends on these three request headers, so a cache must keep separate copies for
  // different values of them.
  EXPECT_EQ(res["Vary"], "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_EQ(res.body(), "");
  // Near misses of the allowed origin: a trailing slash, an upper-case host, the default port
  // spelled out, and another host. The first three point to the same site, but origins are
  // compared as exact text, so none of them matches.
  for (const std::string origin : {"https://ui.example.com/", "https://UI.example.com",
                                   "https://ui.example.com:443", "https://other.example.com"}) {
    auto other = preflight;
    other["Origin"] = origin;
    res = Fetch(port(), http::verb::options, "/api/v1/collectors", other);
    // A refused origin still gets 200; the refusal lies in the missing Allow-Origin header, which
    // makes the browser block the call.
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 0u) << origin;
  }
  res = Fetch(port(), http::verb::get, "/api/v1/public-config",
              {{"Origin", "https://ui.example.com"}});
  EXPECT_EQ(res["Access-Control-Allow-Origin"], "https://ui.example.com");
  // An ordinary request varies by Origin alone, since the two preflight headers play no part in
  // it.
  EXPECT_EQ(res["Vary"], "Origin");
}

TEST_F(HttpE2E, SystemEndpoints) {
  auto res = Fetch(port(), http::verb::get, "/health");
  EXPECT_EQ(res.result_int(), 200u);
  // Whole objects are compared, so an unexpected member fails as well as a missing one. The
  // version is taken from the answer and put into the expected text, which keeps the test
  // independent of the build's version.
  EXPECT_EQ(Json::parse(res.body()),
            Json::parse(R"({"success":true,"data":{"checks":{"database":"connected",
              "storage":{"backend":"bolt"}},"message":"Dovretan Server is running",
              "success":true,"version":")" +
                        std::string(Json::parse(res.body())["data"]["version"]) + R"("}})"));

  res = Fetch(port(), http::verb::get, "/api/v1/public-config");
  EXPECT_EQ(res.result_int(), 200u);
  const Json pc = Json::parse(res.body());
  EXPECT_EQ(pc["data"]["authMode"], "local");
  // Checked for presence only, for the same reason.
  EXPECT_FALSE(pc["data"]["version"].get<std::string>().empty());

  res = Fetch(port(), http::verb::get, "/api/v1/info");
  EXPECT_EQ(Json::parse(res.body())["data"],
            Json::parse(R"({"authMode":"local","grpcUrl":"","docs":{
              "resetPassword":"dovretan-server reset-password --email admin",
              "listUsers":"dovretan-server list-users","help":"dovretan-server help"}})"));
}

// Evaluates the script of /config.js in node with a fake window; returns window.APP_CONFIG.
Json EvaluateConfigScript(const std::string& script, const std::filesystem::path& dir) {
  // The script goes through a file, so its quotes and line breaks need no escaping on a command
  // line.
  WriteFile(dir / "config.js", script);
  // window must exist before eval, because the script assigns to it and reads its location. The
  // .cjs ending makes node offer require, and argv[2] is the path of config.js, after node itself
  // and eval.cjs. The result is printed as JSON for the test to parse.
  WriteFile(dir / "eval.cjs",
            "const fs = require('fs');\n"
            "global.window = { location: { origin: 'http://ui.test:8080' } };\n"
            "eval(fs.readFileSync(process.argv[2], 'utf8'));\n"
            "console.log(JSON.stringify(window.APP_CONFIG));\n");
  auto [status, out] =
      Shell("node " + (dir / "eval.cjs").string() + " " + (dir / "config.js").string());
  EXPECT_EQ(status, 0) << out;
  // With exceptions turned off, output that is not JSON gives a discarded value here; the status
  // check above has then usually shown the text already.
  return Json::parse(out, nullptr, false);
}

TEST_F(HttpE2E, ConfigScriptInLocalMode) {
  auto res = Fetch(port(), http::verb::get, "/config.js");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_type], "application/javascript");
  const std::string& script = res.body();
  // Tests the raw text first: the variable's name, the layout and the order of the first members.
  // The evaluation below cannot see these.
  EXPECT_EQ(
      script.rfind("window.APP_CONFIG = {\n  \"apiUrl\": \"/api/v1\",\n  \"auth\": {\n    ", 0), 0u)
      << script;
  TempDir dir;
  const Json cfg = EvaluateConfigScript(script, dir.path());
  EXPECT_EQ(cfg, Json::parse(R"({"apiUrl":"/api/v1","auth":{
      "authApiUrl":"http://ui.test:8080","defaultMethod":"password","tokenKey":"auth_token",
      "userKey":"auth_user","local":{"enabled":true},"oauth":{"enabled":false},
      "ldap":{"enabled":false},"token":{"enabled":false},"google":{"enabled":false},
      "azure":{"enabled":false}}})"));
}

// The mode is written "Local" with a capital, which is not the exact value "local", so the script
// must describe OpenID Connect and turn the local login off.
TEST(HttpE2EModes, ConfigScriptForAnyOtherModeDescribesOpenIDConnect) {
  Running server(
      "auth:\n  mode: Local\n  external:\n    issuer: https://idp.example.com/realms/a\n"
      "    clientId: dovretan-ui\n    clientSecret: very-secret-value\n"
      "    redirectUrl: https://ui.example.com/callback\n"
      "    authUrl: https://idp.example.com/auth\n    scope: openid email\n");
  ASSERT_TRUE(server.started) << server.process->Output();
  auto res = Fetch(server.port, http::verb::get, "/config.js");
  // Searches the raw script, so the client secret would be found even in a place that evaluation
  // drops, such as a comment.
  EXPECT_EQ(res.body().find("very-secret-value"), std::string::npos);
  TempDir dir;
  const Json cfg = EvaluateConfigScript(res.body(), dir.path());
  EXPECT_EQ(cfg["auth"]["defaultMethod"], "oauth");
  EXPECT_EQ(cfg["auth"]["local"], Json::parse(R"({"enabled":false})"));
  // responseType and codeChallengeMethod are not in the configuration above; the server adds them
  // itself. The secret is absent from the object as well.
  EXPECT_EQ(cfg["auth"]["oauth"], Json::parse(R"({"enabled":true,"provider":"oidc",
      "issuer":"https://idp.example.com/realms/a","redirectUrl":"https://ui.example.com/callback",
      "authUrl":"https://idp.example.com/auth","clientId":"dovretan-ui","scope":"openid email",
      "responseType":"code","codeChallengeMethod":"S256"})"));
}

TEST(HttpE2EModes, WebUIFiles) {
  // Declared before the server, so the directory outlives the process that serves files from it.
  TempDir ui;
  WriteFile(ui.path() / "index.html", "<html>index</html>");
  WriteFile(ui.path() / "assets/App-1a2b.js", "console.log('app')");
  WriteFile(ui.path() / "config.js", "window.APP_CONFIG = 'from the bundle';");
  WriteFile(ui.path() / "docs/index.html", "<html>docs</html>");
  // A file beside the UI directory whose path begins with the directory's own path: for /tmp/x it
  // is /tmp/x-secret.txt. A check that compares the bare text of the paths would take it for a
  // file inside.
  WriteFile(ui.path().parent_path() / (ui.path().filename().string() + "-secret.txt"), "secret");
  Running server("", {{"DOVRETAN_UI_DIR", ui.path().string()}});
  ASSERT_TRUE(server.started) << server.process->Output();
  const std::string no_cache = "no-cache, no-store, must-revalidate";
  const std::string immutable = "public, max-age=31536000, immutable";
  // An empty body or cache_control means that the value is not checked. Unknown page paths such as
  // /settings/gitops get index.html, so the UI can route them itself, but a missing asset,
  // /healthz and unknown API paths stay 404. The encoded ".." must end in index.html too, not in
  // the file beside the directory.
  const struct {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;  // "" for any
    std::string cache_control;
  } cases[] = {
      {http::verb::get, "/", 200, "<html>index</html>", no_cache},
      {http::verb::get, "/settings/gitops", 200, "<html>index</html>", no_cache},
      {http::verb::get, "/index.html", 200, "<html>index</html>", no_cache},
      {http::verb::get, "/docs", 200, "<html>docs</html>", no_cache},
      {http::verb::get, "/assets/App-1a2b.js", 200, "console.log('app')", immutable},
      {http::verb::get, "/assets/missing.js", 404, "404 page not found\n", no_cache},
      {http::verb::get, "/healthz", 404, "404 page not found\n", ""},
      {http::verb::get, "/api/unknown", 404, "404 page not found\n", ""},
      {http::verb::post, "/settings", 405, "", ""},
      {http::verb::get, "/%2e%2e/" + ui.path().filename().string() + "-secret.txt", 200,
       "<html>index</html>", no_cache},
  };
  for (const auto& c : cases) {
    auto res = Fetch(server.port, c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.target;
    }
    if (!c.cache_control.empty()) {
      EXPECT_EQ(res[http::field::cache_control], c.cache_control) << c.target;
    }
    if (c.cache_control == no_cache) {
      EXPECT_EQ(res[http::field::pragma], "no-cache") << c.target;
      EXPECT_EQ(res[http::field::expires], "0") << c.target;
    }
    // /index.html and /docs matter most here: both are answered in place, without a redirect to
    // "/" or "/docs/".
    EXPECT_EQ(res.count(http::field::location), 0u) << c.target;
    ExpectSecurityHeaders(res, c.target);
  }
  auto res = Fetch(server.port, http::verb::get, "/assets/App-1a2b.js");
  EXPECT_EQ(res[http::field::content_type], "text/javascript; charset=utf-8");
  // The bundle's own config.js is never served.
  res = Fetch(server.port, http::verb::get, "/config.js");
  EXPECT_EQ(res.body().find("from the bundle"), std::string::npos);
  // What comes instead is the generated script, recognised by its first characters.
  EXPECT_EQ(res.body().rfind("window.APP_CONFIG = {", 0), 0u);
}

TEST_F(HttpE2E, OpenAPIDumpIsValid) {
  const auto file = dump_dir_->path() / "openapi.json";
  // The shared server writes the document while it starts, so the message and the file are there
  // before the first test runs.
  EXPECT_NE(server_->process->Output().find("\"msg\":\"openapi spec written\""), std::string::npos);
  const std::string text = ReadText(file);
  ASSERT_FALSE(text.empty());
  // ordered_json keeps the members in the order of the file. The plain Json type sorts its keys,
  // so KeysAscending would hold for it whatever the file looked like.
  const auto ordered = nlohmann::ordered_json::parse(text);
  EXPECT_TRUE(KeysAscending(ordered));
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"], Json::parse(R"({"title":"Dovretan API","version":"0.1.0"})"));
  EXPECT_EQ(doc["servers"], Json::parse(R"([{"url":"/api/v1","description":"Dovretan API v1"}])"));
  EXPECT_EQ(doc["security"], Json::parse(R"([{"bearerAuth":[]}])"));
  EXPECT_EQ(doc["components"]["securitySchemes"]["bearerAuth"]["scheme"], "bearer");

  // The validator prints its verdict as JSON. The verdict is looked at before the exit status, so
  // a failure shows the list of errors.
  auto [status, out] = Shell("node " + PeersDir() + "/validate_openapi.mjs " + file.string());
  const Json verdict = Json::parse(out, nullptr, false);
  ASSERT_TRUE(verdict.is_object()) << out;
  EXPECT_EQ(verdict["valid"], true) << out;
  EXPECT_EQ(verdict["version"], "3.1") << out;
  EXPECT_EQ(verdict["errors"], Json::array()) << out;
  EXPECT_EQ(status, 0);
}

TEST(HttpE2EModes, UnwritableDumpPathIsLoggedAndTheServerServes) {
  TempDir dir;
  // The parent directory is never created, which makes the write fail without any change to
  // permissions.
  const std::string path = (dir.path() / "missing" / "openapi.json").string();
  Running server("", {{"DOVRETAN_OPENAPI_DUMP", path}});
  ASSERT_TRUE(server.started) << server.process->Output();
  const auto msgs = LogMessages(server.process->Output());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "openapi dump: write failed"), msgs.end());
  // The log entry must name the path, so that an operator can see which setting is wrong.
  EXPECT_NE(server.process->Output().find("\"path\":\"" + path + "\""), std::string::npos);
  EXPECT_EQ(Fetch(server.port, http::verb::get, "/health").result_int(), 200u);
}

TEST_F(HttpE2E, NestedJSONBodyCostsNoMemory) {
  // A peak value does not fall again, so memory that is taken and released between the two
  // readings still shows in the difference.
  const long before = PeakRSSKiB(server_->process->Pid());
  ASSERT_GT(before, 0);
  // 16 MB of nested arrays to the internal API, with the right secret, from the local host.
  const std::string body = std::string(8 << 20, '[') + std::string(8 << 20, ']');
  HttpClient c(port());
  // Written by hand because Do sends a whole request before it reads. Here reading and sending
  // must overlap: the answer may come while most of the 16777216 bytes are still unsent.
  c.SendRaw("POST /api/internal/reset-password HTTP/1.1\r\nHost: x\r\nX-Internal-Secret: " +
            std::string(64, 'k') + "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
  // The whole body is sent, as a client would; the server may answer and close before the end.
  std::thread sender([&c, &body] {
    // The error code form is needed: the server may close the connection in mid-body, and an
    // exception leaving a thread would end the test program.
    boost::system::error_code ec;
    boost::asio::write(c.socket(), boost::asio::buffer(body), ec);
  });
  // Holds the answer past the join. A thread that is still joinable when it is destroyed ends the
  // program, so nothing may leave the test before sender.join().
  std::optional<HttpResponse> answer;
  try {
    answer = c.Read();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no answer: " << e.what();
  }
  boost::system::error_code ignored;
  // Wakes the sender if it is still blocked in its write; without this the join could wait
  // forever.
  c.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  sender.join();
  ASSERT_TRUE(answer);
  auto res = *answer;
  EXPECT_EQ(res.result_int(), 413u);
  // A small nested body within the limit is refused before it is built.
  res = Fetch(port(), http::verb::post, "/api/internal/reset-password",
              {{"X-Internal-Secret", std::string(64, 'k')}},
              std::string(1000, '[') + std::string(1000, ']'));
  // These 2000 bytes are far below the size limit and are valid JSON, so the depth of 1000 is what
  // causes the 400, where the large body got 413.
  EXPECT_EQ(res.result_int(), 400u);
  const long after = PeakRSSKiB(server_->process->Pid());
  // The limit is 48 MiB, three times the size of the large body. A tree built from eight million
  // nested arrays would need far more.
  EXPECT_LT(after - before, 48 * 1024)
      << "peak RSS grew from " << before << " to " << after << " KiB";
  EXPECT_EQ(Fetch(port(), http::verb::get, "/health").result_int(), 200u);
}

// A non-loopback address of this host, or "" when it has none.
std::string NonLoopbackIPv4() {
  // getifaddrs allocates the list, which is freed after the loop.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come first.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    const uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    // Copied into the string before the list is freed; a non-empty found also ends the loop, so
    // the first match wins.
    found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(HttpE2E, InternalAPIRefusesOtherPeersBeforeTheBody) {
  // A connection to one of the host's own outer addresses does not count as loopback, so one
  // machine is enough to play a remote peer.
  const std::string address = NonLoopbackIPv4();
  if (address.empty()) GTEST_SKIP() << "no non-loopback address on this host";
  HttpClient c(port(), address);
  // Only the headers: the answer comes without the announced 16 MB.
  c.SendRaw("POST /api/internal/reset-password HTTP/1.1\r\nHost: x\r\nX-Internal-Secret: " +
            std::string(64, 'k') + "\r\nContent-Length: 16000000\r\n\r\n");
  // Would block if the server waited for the announced body, since none of it is ever sent.
  auto res = c.Read();
  // The header holds the same secret as in the nested-body test, so the peer's address alone
  // decides.
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(Json::parse(res.body())["error"], "Internal API is only available from the local host");
}

TEST(HttpE2EModes, AnswersAtTheDescriptorLimit) {
  // Has its own server, because the lowered limit stays in force for the rest of the process's
  // life.
  Running server;
  ASSERT_TRUE(server.started) << server.process->Output();
  // The server may hold 256 descriptors from now on.
  const rlimit limit{256, 256};
  // prlimit changes a process that is already running. Soft and hard limit are both 256, so the
  // soft one cannot be raised past it.
  ASSERT_EQ(::prlimit(server.process->Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  // Idle connections that would take every descriptor.
  std::vector<std::unique_ptr<HttpClient>> idle;
  // 400 connections against 256 descriptors. The vector keeps the client ends open; clients
  // destroyed in the loop would free the descriptors again.
  for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<HttpClient>(server.port));
  // A request still gets its answer: the longest-idle connections make room.
  HttpClient c(server.port);
  timeval tv{10, 0};
  ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto res = c.Do(http::verb::get, "/health");
  EXPECT_EQ(res.result_int(), 200u);
  // The message shows that the limit was really reached, so the 200 above was not given by a
  // server with descriptors to spare.
  EXPECT_TRUE(server.process->WaitForOutput("HTTP connection limit reached"))
      << server.process->Output();
}

}  // namespace
}  // namespace dovretan::e2e
