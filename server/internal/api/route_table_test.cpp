// Permission matrix: every row of the route table, with stand-in handlers, behind the real
// guards (session tokens, the permission cache from a real store, the readiness guard).
#include "server/internal/api/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/root_router.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/auth/test_records_for_test.h"

namespace dovretan::api {
namespace {

// Token signs with this value and Guards hands the same one to the auth guard as JWTSecret. If the
// two differed, session tokens would fail verification and the checks that expect 200, 403 or 503
// would see 401.
const std::string kSecret(32, 'k');
const http::verb kMethods[] = {http::verb::get,    http::verb::head, http::verb::options,
                               http::verb::post,   http::verb::put,  http::verb::patch,
                               http::verb::delete_};

// These three methods get the read permission under a resource or read/write rule, and the
// readiness guard lets them through while git is not ready.
bool IsRead(http::verb m) {
  return m == http::verb::get || m == http::verb::head || m == http::verb::options;
}

class RouteTableTest : public ::testing::Test {
 protected:
  // The roles go into the store before LoadRoles, because the permission cache is filled from the
  // store there. One user's role grants nothing, the other's grants "*", so each row can be probed
  // from both ends.
  void SetUp() override {
    auth::testing::AddRole(store_, "nothing", {});
    auth::testing::AddRole(store_, "everything", {"*"});
    rbac_.LoadRoles(Context::Background());
    none_ = Token(auth::testing::AddUser(store_, "none@example.com", "", "nothing"));
    all_ = Token(auth::testing::AddUser(store_, "all@example.com", "", "everything"));
  }
  // The token expires 600 seconds from now, well beyond the length of a test run.
  std::string Token(const models::User& u) {
    int64_t now = Time::Now().Unix();
    return auth::jwt::SignHMAC("HS256", {{"id", u.id.Hex()}, {"role", u.role}, {"exp", now + 600}},
                               kSecret);
  }
  // The table's rows with every handler replaced by one that answers 200.
  std::vector<RouteRow> StandIns(std::vector<RouteRow> rows) {
    Handler ok = [](Request&, Response& res) { res.result(http::status::ok); };
    // A group row that shares its prefix with an earlier one takes that prefix's other
    // operations (reads and writes split by readiness): the stand-ins probe the first.
    std::set<std::string> group_prefixes;
    // insert(...).second is false once a prefix has been seen. Two group rows on one prefix
    // therefore keep the first and drop the second, while rows that are not groups short-circuit
    // and stay.
    std::erase_if(rows, [&](const RouteRow& row) {
      return row.group && !group_prefixes.insert(row.prefix).second;
    });
    for (auto& row : rows) {
      row.handler = ok;
      if (row.group) {
        row.attach = [ok, prefix = row.prefix](Router& r, const MountGuards&) {
          for (http::verb m : kMethods) r.Handle(m, prefix + "/*", ok);
        };
      } else if (row.methods.empty()) {
        row.attach = [ok](Router& r, const MountGuards&) {
          for (http::verb m : kMethods) r.Handle(m, "/*", ok);
        };
      }
    }
    return rows;
  }
  // Sends one request straight through the router, without a socket, and returns the status code.
  // An empty token leaves out the Authorization header altogether, which is how the matrix probes
  // a request without a principal.
  int Status(Router& root, http::verb m, const std::string& path, const std::string& token,
             std::string* body = nullptr) {
    Request req;
    req.msg.method(m);
    req.msg.target(path);
    req.path = req.route_path = path;
    req.remote_addr = "127.0.0.1:1000";
    if (!token.empty()) req.msg.set(http::field::authorization, "Bearer " + token);
    Response res;
    root.Serve(req, res);
    if (body) *body = res.body();
    return res.result_int();
  }
  // claim_mapping stays empty because the mode is local. The lambdas capture this, so the mounted
  // routers must not be served after the fixture is gone.
  RouteGuards Guards() {
    middleware::AuthConfig c;
    c.Mode = "local";
    c.JWTSecret = kSecret;
    c.Store = &store_;
    RouteGuards g;
    g.authenticate = middleware::Auth(c);
    // The lambda reads git_ready_ on each call rather than copying it, so a test can change
    // readiness after the rows are mounted.
    g.gitops_ready =
        middleware::RequireGitopsReady({[this](const Context&) { return git_ready_; },
                                        [](const Context&) { return std::string("local"); }});
    g.rbac = &rbac_;
    g.collector_auth = [this](middleware::RefusalWriter refuse) {
      return middleware::OTLPBearerAuth(store_, nullptr, std::move(refuse));
    };
    return g;
  }

  // Must stay declared before rbac_, which is built from it: members are initialised in
  // declaration order.
  store::testing::FakeStore store_;
  middleware::RBAC rbac_{store_};
  std::string none_, all_;
  bool git_ready_ = false;
};

TEST_F(RouteTableTest, PermissionMatrix) {
  auth::LoginThrottler throttler({.start_cleanup = false});
  handlers::AuthHandler auth_handler(store_, "local", nullptr, throttler);
  config::Config cfg;
  BuildInfo build;
  RestConfig rest = NewRestConfig();
  ca::Service ca(store_, "ca-secret", 2048, 1, {"Test CA", {}, {}});
  ca::BootstrapService bootstrap(store_, ca);
  gitops::GitService git;
  handlers::ConfigAsCodeHandler config_as_code(store_, git, {});
  // yaml, rbac and tokens stay null, so the rows that depend on them are left out. That also
  // leaves the "/routes" prefix free for the sample row added below.
  std::vector<RouteRow> rows = BuildRouteTable({.config = cfg,
                                                .store = store_,
                                                .build = build,
                                                .rest = rest,
                                                .auth = &auth_handler,
                                                .ca = &ca,
                                                .bootstrap = &bootstrap,
                                                .config_as_code = &config_as_code});
  ASSERT_FALSE(rows.empty());
  // A GitOps-guarded, resource-guarded row, as the fleet groups use.
  rows.push_back({.id = "gitops-sample",
                  .prefix = "/routes",
                  .access = Access::kAuthenticated,
                  .gitops = true,
                  .permission = PermissionRule::Resource("routing")});
  // Runs after the sample row is added, so that row gets an attach function too; with no methods
  // and no group flag it becomes a sub-router.
  rows = StandIns(rows);
  Router root;
  MountRows(*root.Route("/api/v1"), rows, Guards(), &root);
  // Minted in the same store that collector_auth checks against, otherwise the token would be
  // unknown to the guard.
  const std::string collector_token =
      store_.OTLPTokens().Mint(Context::Background(), "alloy-1", Duration::zero());

  for (const RouteRow& row : rows) {
    std::vector<http::verb> methods = row.methods;
    if (methods.empty()) methods.assign(std::begin(kMethods), std::end(kMethods));
    // A sub-router or group row is probed one segment below its prefix, as in
    // "/api/v1/routes/probe"; a row with methods answers only at the prefix itself. Top-level rows
    // drop "/api/v1".
    std::string path =
        (row.top_level ? "" : "/api/v1") + row.prefix + (row.methods.empty() ? "/probe" : "");
    for (http::verb m : methods) {
      SCOPED_TRACE(row.id + " " + std::string(http::to_string(m)) + " " + path);
      bool blocked_by_git = row.gitops && !IsRead(m) && !git_ready_;
      // Without a principal.
      int anon = Status(root, m, path, "");
      if (row.access == Access::kPublic) {
        EXPECT_EQ(anon, 200);
        continue;
      }
      // 401 is expected even where blocked_by_git is true, since authentication runs before the
      // readiness guard.
      EXPECT_EQ(anon, 401);
      if (row.access == Access::kCollector) {
        // Only a collector's token passes; refusals take the row's shape (Connect's for the
        // remote configuration, the respond envelope otherwise).
        std::string body;
        // A session token is refused here even though its role holds "*": permissions play no part
        // on collector rows.
        EXPECT_EQ(Status(root, m, path, all_, &body), 401);
        if (row.refuse) {
          EXPECT_EQ(nlohmann::json::parse(body)["code"], "unauthenticated") << body;
        } else {
          EXPECT_EQ(nlohmann::json::parse(body)["error"], "OTLP ingest: invalid bearer token")
              << body;
        }
        EXPECT_EQ(Status(root, m, path, collector_token), 200);
        continue;
      }
      // A principal without the permission: the readiness guard answers first.
      std::string body;
      int denied = Status(root, m, path, none_, &body);
      if (blocked_by_git) {
        // This user also lacks the permission, so a 403 here would mean the permission guard ran
        // ahead of the readiness guard.
        EXPECT_EQ(denied, 503);
        auto j = nlohmann::json::parse(body);
        EXPECT_EQ(j["code"], "GITOPS_NOT_READY");
        EXPECT_EQ(j["mode"], "local");
        EXPECT_EQ(j["success"], false);
      } else {
        EXPECT_EQ(denied, row.permission.kind == PermissionRule::Kind::kNone ? 200 : 403);
      }
      // The "*" role satisfies whatever permission the row demands, leaving readiness as the one
      // thing that can stop the request.
      EXPECT_EQ(Status(root, m, path, all_), blocked_by_git ? 503 : 200);
    }
  }
  // The catalog lists each route's guards in their fixed order.
  const std::vector<std::string> order = {"auth", "claims", "collector-auth", "gitops",
                                          "permission"};
  for (const RouteInfo& info : root.Catalog()) {
    // The search resumes just past the last match, so a repeated, misplaced or unknown guard
    // fails. For "auth", "permission" the index goes 0, 1, 5; for "permission", "auth" it reaches
    // 5 at once and "auth" is not found.
    size_t at = 0;
    for (const std::string& g : info.guards) {
      auto it = std::find(order.begin() + at, order.end(), g);
      ASSERT_NE(it, order.end()) << info.pattern << " guard " << g;
      at = it - order.begin() + 1;
    }
    if (info.pattern == "/api/v1/audit-log/*") {
      EXPECT_EQ(info.permission, "audit:read");
    }
    if (info.pattern == "/api/v1/system/health") {
      EXPECT_EQ(info.permission, "health:read");
      EXPECT_EQ(info.guards, (std::vector<std::string>{"auth", "permission"}));
    }
    if (info.pattern == "/api/v1/ca/certificates/*") {
      EXPECT_EQ(info.permission, "certificates:read");
    }
    if (info.pattern == "/api/v1/certificates/renew/*") {
      EXPECT_EQ(info.permission, "certificates:update");
    }
    if (info.pattern == "/api/v1/config-as-code/publish/*") {
      // The catalog has an entry per method, so one pattern shows both permissions: GET lists
      // "pipelines:read", POST "pipelines:deploy".
      const bool read = info.method == "GET" || info.method == "HEAD" || info.method == "OPTIONS";
      EXPECT_EQ(info.permission, read ? "pipelines:read" : "pipelines:deploy") << info.method;
    }
    if (info.pattern == "/api/v1/collectors/*") {
      EXPECT_EQ(info.guards, (std::vector<std::string>{"auth", "gitops", "permission"}));
    }
    if (info.pattern == "/api/v1/fleet/*" || info.pattern == "/api/v1/config/*") {
      EXPECT_EQ(info.permission, "collectors:read");
    }
    if (info.pattern == "/api/v1/pipelines/health/*") {
      EXPECT_EQ(info.permission, "health:read");
    }
    if (info.pattern == "/collector.v1.CollectorService/*") {
      EXPECT_EQ(info.guards, std::vector<std::string>{"collector-auth"});
    }
    if (info.pattern == "/api/v1/system/version") {
      EXPECT_EQ(info.guards, std::vector<std::string>{"auth"});
    }
    if (info.pattern.starts_with("/api/v1/notifications/channels")) {  // no readiness guard
      EXPECT_EQ(info.guards, (std::vector<std::string>{"auth", "permission"})) << info.pattern;
    }
  }
  // With git ready the writes pass.
  git_ready_ = true;
  EXPECT_EQ(Status(root, http::verb::post, "/api/v1/routes/probe", all_), 200);
  EXPECT_EQ(Status(root, http::verb::post, "/api/v1/routes/probe", none_), 403);
}

// A resource rule appends a verb chosen by method, with PUT and PATCH sharing "update". A fixed
// rule ignores the method, so even POST needs "audit:read", and a read/write rule gives POST and
// DELETE the same write permission.
TEST(PermissionRule, VerbsByMethod) {
  auto r = PermissionRule::Resource("routing");
  EXPECT_EQ(r.For(http::verb::get), "routing:read");
  EXPECT_EQ(r.For(http::verb::head), "routing:read");
  EXPECT_EQ(r.For(http::verb::options), "routing:read");
  EXPECT_EQ(r.For(http::verb::post), "routing:create");
  EXPECT_EQ(r.For(http::verb::put), "routing:update");
  EXPECT_EQ(r.For(http::verb::patch), "routing:update");
  EXPECT_EQ(r.For(http::verb::delete_), "routing:delete");
  EXPECT_EQ(PermissionRule::Fixed("audit:read").For(http::verb::post), "audit:read");
  EXPECT_EQ(PermissionRule::None().For(http::verb::post), "");
  auto rw = PermissionRule::ReadWrite("pipelines:read", "pipelines:deploy");
  EXPECT_EQ(rw.For(http::verb::get), "pipelines:read");
  EXPECT_EQ(rw.For(http::verb::head), "pipelines:read");
  EXPECT_EQ(rw.For(http::verb::post), "pipelines:deploy");
  EXPECT_EQ(rw.For(http::verb::delete_), "pipelines:deploy");
}

}  // namespace
}  // namespace dovretan::api
