#include "server/internal/api/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "server/internal/api/chain.h"

namespace dovretan::api {
namespace {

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
    body += " rest=" + req.route_path;
    res.result(http::status::ok);
    res.body() = body;
  };
}

struct Served {
  unsigned status;
  std::string body;
  std::string allow;
};

Served Serve(const Router& router, http::verb method, const std::string& path) {
  Request req = MakeRequest(method, path);
  Response res;
  res.result(0u);
  router.Serve(req, res);
  return {res.result_int(), res.body(), std::string(res[http::field::allow])};
}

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
  EXPECT_EQ(Serve(r, http::verb::delete_, "/health").allow, "GET");
}

TEST(RouterTest, MethodMismatchFallsThroughToMount) {
  Router r;
  r.Get("/api/v1/thing", Named("thing"));
  r.Mount("/api/v1", Named("v1"));
  EXPECT_EQ(Serve(r, http::verb::post, "/api/v1/thing").body, "v1 rest=/thing");
  EXPECT_EQ(Serve(r, http::verb::get, "/api/v1/thing").body, "thing rest=/api/v1/thing");
  Router bare;
  bare.Get("/x", Named("x"));
  EXPECT_EQ(Serve(bare, http::verb::get, "/y").status, 404u);
}

TEST(RouterTest, MiddlewareRunsInOrderOnlyForItsRouter) {
  Router root;
  std::string trace;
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
  EXPECT_EQ(trace, "a>b>s><s<b<a");
  EXPECT_THROW(root.Use(step("late")), std::logic_error);
}

TEST(RouterTest, RejectsBadPatterns) {
  Router r;
  r.Get("/a/{id}", Named("a"));
  EXPECT_THROW(r.Get("/a/{id}", Named("dup")), std::logic_error);
  EXPECT_THROW(r.Get("/a/{other}/x", Named("x")), std::logic_error);
  EXPECT_THROW(r.Get("/a/*/x", Named("x")), std::logic_error);
  EXPECT_THROW(r.Mount("/m/{id}", Named("m")), std::logic_error);
  EXPECT_THROW(r.Get("/b{x}", Named("x")), std::logic_error);
}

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
  for (const auto& c : cases) {
    Request req = MakeRequest(http::verb::get, c.path, c.query);
    Response res;
    res.result(0u);
    r.Serve(req, res);
    EXPECT_EQ(res.result_int(), 301u) << c.path;
    EXPECT_EQ(res[http::field::location], c.location) << c.path;
  }
  EXPECT_EQ(Serve(r, http::verb::get, "/").status, 200u);
}

TEST(ChainTest, RequestIDTimeoutAndRecoverer) {
  Router r;
  r.Use(RequestID());
  r.Use(Recoverer());
  r.Use(RequestTimeout(std::chrono::milliseconds(1)));
  r.Get("/id", [](Request& req, Response& res) { res.body() = GetRequestID(req); });
  r.Get("/slow", [](Request& req, Response&) { req.ctx.SleepFor(std::chrono::seconds(5)); });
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
  const std::string generated1 = Serve(r, http::verb::get, "/id").body;
  const std::string generated2 = Serve(r, http::verb::get, "/id").body;
  EXPECT_FALSE(generated1.empty());
  EXPECT_NE(generated1, generated2);

  EXPECT_EQ(Serve(r, http::verb::get, "/slow").status, 504u);
  Served thrown = Serve(r, http::verb::get, "/throw");
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_EQ(thrown.body, "");
}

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
