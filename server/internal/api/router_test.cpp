/*
 * Tests the router, several middleware steps and the loopback check in process, without a server
 * or socket. Most router tests register Named handlers, send a request through the Serve helper
 * and compare the text that comes back, which shows the handler chosen, the parameters and the
 * route path. Tests about order let middleware append to a shared trace string. Catalog and Lookup
 * are called directly, since they answer without serving a request.
 */
#include "server/internal/api/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "server/internal/api/chain.h"

namespace dovretan::api {
namespace {

// Leaves route_path unset, so Router::Serve fills it from path as for a request that enters at the
// root.
Request MakeRequest(http::verb method, std::string path, std::string query = "") {
  Request req;
  req.msg.method(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  return req;
}

// Handler that answers its name, the captured parameters and the route path it saw.
Handler Named(std::string name) {
  return [name](Request& req, Response& res) {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    // A direct route shows the full path here and a mounted one just the rest below its prefix,
    // which tells the two apart.
    body += " rest=" + req.route_path;
    res.result(http::status::ok);
    res.body() = body;
  };
}

// Holds copies, because the Response is gone when the helper returns. allow is empty when the
// header is missing.
struct Served {
  unsigned status;
  std::string body;
  std::string allow;
};

Served Serve(const Router& router, http::verb method, const std::string& path) {
  Request req = MakeRequest(method, path);
  Response res;
  // Starting from status 0 means a status seen later was set while serving and isn't a default.
  res.result(0u);
  router.Serve(req, res);
  return {res.result_int(), res.body(), std::string(res[http::field::allow])};
}

// "{id}" is registered before "summary" and must still lose to it, so the result can't depend on
// registration order.
TEST(RouterTest, MatchingOrder) {
  Router r;
  r.Get("/health", Named("health"));
  r.Get("/api/v1/collectors/{id}", Named("collector"));
  r.Get("/api/v1/collectors/summary", Named("summary"));
  r.Get("/api/v1/collectors/{id}/events", Named("events"));
  r.Post("/api/v1/collectors/{id}", Named("collector-post"));
  auto internal = std::make_shared<Router>();
  internal->Get("/users", Named("users"));
  r.Mount("/api/internal", internal);
  r.Mount("/api/v1/downloads", Named("downloads"));
  r.Get("/*", Named("spa"));

  // In the "abc/unknown" case the search goes down to the "{id}" node, finds no child "unknown",
  // drops the captured id and returns to the root's "*", which sees the whole path.
  // "/api/internal/nothing" gets no such second chance, because the mount has already taken it.
  const struct {
    http::verb method;
    std::string path;
    unsigned status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/health", 200, "health rest=/health"},
      // Literal segments beat parameters, parameters beat "*".
      {http::verb::get, "/api/v1/collectors/summary", 200,
       "summary rest=/api/v1/collectors/summary"},
      {http::verb::get, "/api/v1/collectors/abc", 200,
       "collector id=abc rest=/api/v1/collectors/abc"},
      {http::verb::get, "/api/v1/collectors/abc/events", 200,
       "events id=abc rest=/api/v1/collectors/abc/events"},
      {http::verb::post, "/api/v1/collectors/abc", 200,
       "collector-post id=abc rest=/api/v1/collectors/abc"},
      // A mounted router sees the rest of the path below its prefix.
      {http::verb::get, "/api/internal/users", 200, "users rest=/users"},
      {http::verb::get, "/api/internal/nothing", 404, "404 page not found\n"},
      {http::verb::put, "/api/v1/downloads/agent/linux", 200, "downloads rest=/agent/linux"},
      {http::verb::get, "/api/v1/downloads", 200, "downloads rest=/"},
      // Everything else falls to the catch-all, including the root and deeper unknown paths.
      {http::verb::get, "/", 200, "spa rest=/"},
      {http::verb::get, "/settings/gitops", 200, "spa rest=/settings/gitops"},
      {http::verb::get, "/api/v1/collectors/abc/unknown", 200,
       "spa rest=/api/v1/collectors/abc/unknown"},
      // Path matched, method not: 405 unless something less specific takes the method.
      {http::verb::post, "/settings", 405, ""},
      {http::verb::delete_, "/health", 405, ""},
  };
  for (const auto& c : cases) {
    Served got = Serve(r, c.method, c.path);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }
  // Both the "/health" node and the root's "*" offer GET, yet the header must name it once.
  EXPECT_EQ(Serve(r, http::verb::delete_, "/health").allow, "GET");
}

// The POST finds only a GET route at "thing" and goes back up to the mount at "/api/v1", which
// sees "/thing". GET stays with the exact route and the full path.
TEST(RouterTest, MethodMismatchFallsThroughToMount) {
  Router r;
  r.Get("/api/v1/thing", Named("thing"));
  r.Mount("/api/v1", Named("v1"));
  EXPECT_EQ(Serve(r, http::verb::post, "/api/v1/thing").body, "v1 rest=/thing");
  EXPECT_EQ(Serve(r, http::verb::get, "/api/v1/thing").body, "thing rest=/api/v1/thing");
  // Without a mount or "*" nothing can catch an unknown path, so this is a 404 and not a 405.
  Router bare;
  bare.Get("/x", Named("x"));
  EXPECT_EQ(Serve(bare, http::verb::get, "/y").status, 404u);
}

TEST(RouterTest, MiddlewareRunsInOrderOnlyForItsRouter) {
  Router root;
  std::string trace;
  // Each step writes on the way in and on the way out, so the trace shows nesting as well as
  // order. trace is held by reference and must outlive the requests.
  auto step = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& req, Response& res) {
        trace += name + ">";
        next(req, res);
        trace += "<" + name;
      };
    };
  };
  root.Use(step("a"));
  root.Use(step("b"));
  auto sub = std::make_shared<Router>();
  sub->Use(step("s"));
  sub->Get("/x", Named("x"));
  root.Get("/plain", Named("plain"));
  root.Mount("/sub", sub);

  Serve(root, http::verb::get, "/plain");
  EXPECT_EQ(trace, "a>b><b<a");
  trace.clear();
  Serve(root, http::verb::get, "/sub/x");
  // The root's chain closes around the mounted router's: "s" opens after "b" and ends before it.
  // For "/plain" it didn't run at all.
  EXPECT_EQ(trace, "a>b>s><s<b<a");
  // The first Get froze the list, so even a valid step is refused.
  EXPECT_THROW(root.Use(step("late")), std::logic_error);
}

// Covers a repeated method and pattern, a name used twice in one pattern, "*" before the end, "*"
// in a mount prefix, and braces around part of a segment.
TEST(RouterTest, RejectsBadPatterns) {
  Router r;
  r.Get("/a/{id}", Named("a"));
  EXPECT_THROW(r.Get("/a/{id}", Named("dup")), std::logic_error);
  EXPECT_THROW(r.Get("/a/{id}/{id}", Named("x")), std::logic_error);
  EXPECT_THROW(r.Get("/a/*/x", Named("x")), std::logic_error);
  EXPECT_THROW(r.Mount("/m/*", Named("m")), std::logic_error);
  EXPECT_THROW(r.Get("/b{x}", Named("x")), std::logic_error);
  r.Mount("/m", Named("m"));
  EXPECT_THROW(r.Mount("/m", Named("m2")), std::logic_error);
}

// Three patterns share one parameter node under different names. For "/collectors/c1/routes/r9"
// the outer router captures collectorId=c1 first and the mounted one appends routeId=r9, hence the
// order in the expected text.
TEST(RouterTest, ParameterNamesBelongToEachRoute) {
  Router r;
  r.Get("/collectors/{id}", Named("one"));
  r.Get("/collectors/{collectorId}/sources", Named("sources"));
  auto routes = r.Route("/collectors/{collectorId}/routes");
  routes->Get("/{routeId}", Named("route"));
  const struct {
    std::string path, body;
  } cases[] = {
      {"/collectors/c1", "one id=c1 rest=/collectors/c1"},
      {"/collectors/c1/sources", "sources collectorId=c1 rest=/collectors/c1/sources"},
      {"/collectors/c1/routes/r9", "route collectorId=c1 routeId=r9 rest=/r9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serve(r, http::verb::get, c.path).body, c.body) << c.path;
  }
  EXPECT_EQ(routes->FullPrefix(), "/collectors/{collectorId}/routes");
}

// Writes to the trace on the way in only. The guard keeps the pointer, so the string must live as
// long as requests are served.
Guard NamedGuard(std::string name, std::string* trace, std::string permission = "") {
  Guard g{name, [trace, name](Handler next) -> Handler {
            return [trace, name, next](Request& req, Response& res) {
              *trace += name + ">";
              next(req, res);
            };
          }};
  // Without a permission the function stays unset and the catalog takes the guard as a plain one.
  // With "collectors", GET gives "collectors:read" and other methods "collectors:create".
  if (!permission.empty()) {
    g.permission = [permission](http::verb m) {
      return permission + ":" + (m == http::verb::get ? "read" : "create");
    };
  }
  return g;
}

// Builds a root, a sub-router v1, a group in it and a router mounted from the group, then checks
// the same guards twice: as they run and as the catalog lists them.
TEST(RouterTest, GroupsAndCatalog) {
  std::string trace;
  auto root = std::make_shared<Router>();
  root->Get("/health", Named("health"));
  auto v1 = root->Route("/api/v1");
  v1->Get("/info", Named("info"), {.operation_id = "get-info"});
  auto group = v1->Group();
  group->Use(NamedGuard("auth", &trace));
  group->Use(NamedGuard("permission", &trace, "collectors"));
  group->Get("/collectors/{id}", Named("collector"), {.operation_id = "get-collector"});
  group->Post("/collectors", Named("create"), {.operation_id = "create-collector"});
  // Mounted through the group, so the group's two guards run before fleet's own, while the path is
  // still relative to v1.
  auto fleet = group->Route("/fleet");
  fleet->Use(NamedGuard("fleet-permission", &trace, "fleet"));
  fleet->Get("/", Named("fleet"));
  // Registered on v1 after the group, so the group's guards must not reach it.
  v1->Get("/public-config", Named("public"),
          {.guards = {NamedGuard("only-this", &trace, "special")}});
  root->Mount("/v1", Named("otlp"));

  // Group guards run only for the group's routes, the route-level guard only for its route.
  EXPECT_EQ(Serve(*root, http::verb::get, "/api/v1/info").body, "info rest=/info");
  EXPECT_EQ(trace, "");
  EXPECT_EQ(Serve(*root, http::verb::get, "/api/v1/collectors/x").body,
            "collector id=x rest=/collectors/x");
  EXPECT_EQ(trace, "auth>permission>");
  trace.clear();
  EXPECT_EQ(Serve(*root, http::verb::get, "/api/v1/fleet").body, "fleet rest=/");
  EXPECT_EQ(trace, "auth>permission>fleet-permission>");
  trace.clear();
  Serve(*root, http::verb::get, "/api/v1/public-config");
  EXPECT_EQ(trace, "only-this>");

  const auto catalog = root->Catalog();
  struct Row {
    std::string method, pattern, operation_id, guards, permission;
  };
  std::vector<Row> got;
  for (const auto& info : catalog) {
    std::string guards;
    for (const auto& g : info.guards) guards += (guards.empty() ? "" : ",") + g;
    got.push_back({info.method, info.pattern, info.operation_id, guards, info.permission});
  }
  const std::vector<Row> want = {
      {"GET", "/health", "", "", ""},
      {"GET", "/api/v1/info", "get-info", "", ""},
      {"GET", "/api/v1/collectors/{id}", "get-collector", "auth,permission", "collectors:read"},
      {"POST", "/api/v1/collectors", "create-collector", "auth,permission", "collectors:create"},
      {"GET", "/api/v1/fleet", "", "auth,permission,fleet-permission", "fleet:read"},
      {"GET", "/api/v1/public-config", "", "only-this", "special:read"},
      {"*", "/v1/*", "", "", ""},
  };
  // Stops the test on a size mismatch, since the loop below indexes both lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].pattern, want[i].pattern) << i;
    EXPECT_EQ(got[i].operation_id, want[i].operation_id) << i;
    EXPECT_EQ(got[i].guards, want[i].guards) << i;
    EXPECT_EQ(got[i].permission, want[i].permission) << i;
  }
}

// The nearest limit wins: 10 from the internal router replaces the root's 1000, the route's 5000
// does the same for "/big", and "/plain" inherits 1000 because v1 sets none.
TEST(RouterTest, LookupFindsBodyLimitAndAdmission) {
  auto root = std::make_shared<Router>();
  root->SetBodyLimit(1000);
  auto internal = root->Route("/api/internal");
  internal->SetBodyLimit(10);
  internal->SetAdmission([](const Request&, Response& res) {
    res.result(http::status::forbidden);
    return false;
  });
  internal->Post("/reset", Named("reset"));
  auto v1 = root->Route("/api/v1");
  v1->Post("/big", Named("big"), {.body_limit = 5000});
  v1->Post("/plain", Named("plain"));

  EXPECT_EQ(root->Lookup(http::verb::post, "/api/internal/reset").body_limit, 10u);
  Admission a = root->Lookup(http::verb::post, "/api/internal/reset");
  // An empty std::function throws when called, so the test must stop here if no check was found.
  ASSERT_TRUE(a.admit);
  Request req;
  Response res;
  EXPECT_FALSE(a.admit(req, res));
  EXPECT_EQ(root->Lookup(http::verb::post, "/api/v1/big").body_limit, 5000u);
  EXPECT_EQ(root->Lookup(http::verb::post, "/api/v1/plain").body_limit, 1000u);
  EXPECT_FALSE(root->Lookup(http::verb::post, "/api/v1/plain").admit);
  // An unmatched path still reports the limit of the router where the search ended.
  EXPECT_EQ(root->Lookup(http::verb::post, "/nowhere").body_limit, 1000u);
}

// Expects trailing slashes to go, an inner "//" to stay, a backslash to become a slash and the
// query to be carried over. "//" must shrink to "/" and not to an empty location.
TEST(ChainTest, TrailingSlashRedirect) {
  Router r;
  r.Use(RedirectTrailingSlash());
  r.Get("/*", Named("any"));
  const struct {
    std::string path, query, location;
  } cases[] = {
      {"/api/v1/collectors/", "", "/api/v1/collectors"},
      {"/a//b//", "x=1&y=2", "/a//b?x=1&y=2"},
      {"//", "", "/"},
      {"/a\\b/", "", "/a/b"},
  };
  // Built by hand because Served doesn't carry the Location header.
  for (const auto& c : cases) {
    Request req = MakeRequest(http::verb::get, c.path, c.query);
    Response res;
    res.result(0u);
    r.Serve(req, res);
    EXPECT_EQ(res.result_int(), 301u) << c.path;
    EXPECT_EQ(res[http::field::location], c.location) << c.path;
  }
  // The root path is itself a slash and must pass through, or it would redirect to itself.
  EXPECT_EQ(Serve(r, http::verb::get, "/").status, 200u);
}

// RequestID is added first and so runs outermost, then Recoverer, then the timeout of 1 ms, far
// below the 5 s that "/slow" asks to sleep.
TEST(ChainTest, RequestIDTimeoutAndRecoverer) {
  Router r;
  r.Use(RequestID());
  r.Use(Recoverer());
  r.Use(RequestTimeout(std::chrono::milliseconds(1)));
  r.Get("/id", [](Request& req, Response& res) { res.body() = GetRequestID(req); });
  r.Get("/slow", [](Request& req, Response&) { req.ctx.SleepFor(std::chrono::seconds(5)); });
  // Writes part of a body before throwing, so the empty body checked below shows that it was
  // discarded.
  r.Get("/throw", [](Request&, Response& res) {
    res.body() = "partial";
    throw std::runtime_error("boom");
  });

  Request req = MakeRequest(http::verb::get, "/id");
  req.msg.set("X-Request-Id", "given-id");
  Response res;
  res.result(0u);
  r.Serve(req, res);
  EXPECT_EQ(res.body(), "given-id");
  // Without the header an id has to be made up, and two requests must not share one.
  const std::string generated1 = Serve(r, http::verb::get, "/id").body;
  const std::string generated2 = Serve(r, http::verb::get, "/id").body;
  EXPECT_FALSE(generated1.empty());
  EXPECT_NE(generated1, generated2);

  EXPECT_EQ(Serve(r, http::verb::get, "/slow").status, 504u);
  Served thrown = Serve(r, http::verb::get, "/throw");
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_EQ(thrown.body, "");
}

// The whole IPv4 loopback block counts, not just its usual address. An IPv4-mapped IPv6 address is
// judged by the IPv4 address inside it, and the unspecified addresses of both families are no
// loopback.
TEST(HttpTest, IsLoopback) {
  namespace ip = boost::asio::ip;
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false},
      {"10.0.0.1", false},
      {"198.51.100.7", false},
      {"::", false},
      {"0.0.0.0", false},
      {"fe80::1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopback(ip::make_address(c.address)), c.loopback) << c.address;
  }
}

}  // namespace
}  // namespace dovretan::api
