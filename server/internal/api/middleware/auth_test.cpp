/*
 * Drives the authentication middleware, the OTLP bearer check, the role guards and the GitOps
 * guard against a fake store, mostly under a fake clock. Through sends one request into a
 * middleware and reports both the answer and what the inner handler saw. The fixture owns the
 * store, clock, token service and audit limiter that the config points to, so a test edits a
 * record or moves the clock and then sends the next request. Refusal audits are flushed before the
 * store is searched for them.
 */
#include "server/internal/api/middleware/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/internal/api/middleware/auth_guards.h"
#include "server/internal/api/middleware/proxy.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/auth/test_records_for_test.h"

namespace dovretan::api::middleware {
namespace {

// Both the config and Session use this key, so sessions made here verify. The wrong-secret case
// signs with another string of the same length, so that only the content differs.
const std::string kSecret(32, 's');

// user, token and collector are filled by the inner handler and keep their defaults when the
// middleware answers by itself. Check status first: a null user alone does not tell whether the
// handler ran.
struct Outcome {
  int status = 0;
  std::string error;
  std::shared_ptr<UserClaims> user;
  std::optional<TokenInfo> token;
  std::string collector;
  std::string body;
};

Request MakeRequest(http::verb method, const std::string& authorization) {
  Request req;
  req.msg.method(method);
  req.msg.target("/api/v1/x");
  req.path = req.route_path = "/api/v1/x";
  // An empty argument leaves the header out altogether, which is different from sending an empty
  // value; the missing-header cases rely on this.
  if (!authorization.empty()) req.msg.set(http::field::authorization, authorization);
  req.remote_addr = "192.0.2.4:51000";
  return req;
}

// Runs one request through the middleware to a handler that records what it saw.
Outcome Through(const Middleware& mw, Request req) {
  Outcome out;
  // The handler writes into out by reference. That works because h runs to its end before Through
  // returns.
  Handler h = mw([&](Request& r, Response& res) {
    out.user = GetUser(r);
    out.token = GetTokenInfoFromContext(r.ctx);
    out.collector = OTLPCollectorIDFromContext(r.ctx);
    res.result(http::status::ok);
  });
  Response res;
  h(req, res);
  out.status = res.result_int();
  out.body = res.body();
  if (out.status != 200) {
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so error
    // stays empty and the test fails on its own comparison instead of on a throw.
    auto j = nlohmann::json::parse(res.body(), nullptr, false);
    if (j.is_object() && j.contains("error")) out.error = j["error"];
  }
  return out;
}

class AuthTest : public ::testing::Test {
 protected:
  // The result holds pointers to fixture members and a lambda that captures this, so middleware
  // built from it must not be used after the test ends.
  AuthConfig Config() {
    AuthConfig c;
    c.Mode = "local";
    c.JWTSecret = kSecret;
    c.APITokens = &tokens_;
    c.LastUse = &last_use_;
    c.AuditToken = [this](const Context&, const std::string& action, const std::string& actor,
                          nlohmann::json details) {
      // The lock covers the append only; tests read hooks_ directly once Through has returned.
      std::lock_guard lock(mu_);
      hooks_.push_back({action, actor, details});
    };
    c.DeniedAudit = &denied_;
    c.Store = &store_;
    c.clock = clock_;
    return c;
  }
  // Times come from the fake clock, so advancing it ages the session. A negative exp_offset gives
  // a token that has expired already: -1 puts exp one second before now.
  std::string Session(const models::User& u, int64_t exp_offset = 3600) {
    int64_t now = clock_->Now().Unix();
    return auth::jwt::SignHMAC("HS256",
                               {{"id", u.id.Hex()},
                                {"email", u.email},
                                {"name", u.name},
                                {"role", u.role},
                                {"iat", now},
                                {"exp", now + exp_offset}},
                               kSecret);
  }

  // One call of the AuditToken callback, kept in call order.
  struct Hook {
    std::string action, actor;
    nlohmann::json details;
  };
  // Members are built in declaration order, and the token service, recorder and limiter take
  // store_ or clock_ in their initialisers. Both must therefore stay above them.
  store::testing::FakeStore store_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Now());
  auth::APITokenService tokens_{store_, clock_};
  auth::LastUseRecorder last_use_{store_};
  AuditLimiter denied_{store_, clock_};
  std::mutex mu_;
  std::vector<Hook> hooks_;
};

// Goes through the header forms in local mode. Refusals of a bearer token share one message, so a
// client cannot tell a bad signature from an expired or unusable token, while a missing header and
// a wrong scheme have their own. HS384 is accepted beside HS256 when the key matches.
TEST_F(AuthTest, BearerParsingTable) {
  auto u = auth::testing::AddUser(store_, "ann@example.com", "pw", "viewer");
  const int64_t now = clock_->Now().Unix();
  // Used to put tokens together by hand where the header names an algorithm that the HMAC helper
  // is not used for here, "none" and "RS256".
  auto b64 = [](const std::string& s) { return auth::jwt::Base64URLEncode(s); };
  const std::string good = Session(u);
  // An empty error goes with status 200. The dvsat_ row has 6 + 63 = 69 characters, one fewer than
  // the unknown token in the API token test, and it gets the session message instead of "API token
  // not recognised".
  struct Case {
    std::string name;
    std::string header;
    int status;
    std::string error;
  } cases[] = {
      {"missing header", "", 401, "Missing Authorization header"},
      {"basic scheme", "Basic YTpi", 401, "Invalid Authorization format"},
      {"no space", "Bearer" + good, 401, "Invalid Authorization format"},
      {"lower-case scheme", "bearer " + good, 401, "Invalid Authorization format"},
      {"wrong secret",
       "Bearer " + auth::jwt::SignHMAC("HS256", {{"id", u.id.Hex()}, {"exp", now + 60}},
                                       std::string(32, 'x')),
       401, "Invalid or expired token"},
      {"alg none",
       "Bearer " + b64("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." +
           b64("{\"id\":\"" + u.id.Hex() + "\",\"exp\":" + std::to_string(now + 60) + "}") + ".",
       401, "Invalid or expired token"},
      {"RS256 in local mode",
       "Bearer " + b64("{\"alg\":\"RS256\",\"kid\":\"k\"}") + "." +
           b64("{\"id\":\"" + u.id.Hex() + "\",\"exp\":" + std::to_string(now + 60) + "}") + "." +
           b64(std::string(256, 'x')),
       401, "Invalid or expired token"},
      {"expired", "Bearer " + Session(u, -1), 401, "Invalid or expired token"},
      {"not yet valid",
       "Bearer " + auth::jwt::SignHMAC("HS256",
                                       {{"id", u.id.Hex()}, {"exp", now + 60}, {"nbf", now + 30}},
                                       kSecret),
       401, "Invalid or expired token"},
      {"no exp", "Bearer " + auth::jwt::SignHMAC("HS256", {{"id", u.id.Hex()}}, kSecret), 401,
       "Invalid or expired token"},
      {"69-character dvsat_", "Bearer dvsat_" + std::string(63, 'a'), 401,
       "Invalid or expired token"},
      {"HS384",
       "Bearer " + auth::jwt::SignHMAC("HS384", {{"id", u.id.Hex()}, {"exp", now + 60}}, kSecret),
       200, ""},
      {"good", "Bearer " + good, 200, ""},
  };
  auto mw = Auth(Config());
  for (const auto& c : cases) {
    Outcome o = Through(mw, MakeRequest(http::verb::get, c.header));
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
  // Without the flush, an empty result could just mean that records were still waiting to be
  // written.
  denied_.FlushForTest();
  EXPECT_TRUE(auth::testing::Audits(store_).empty());  // session-token failures are not audited
}

// Sends the same signed token throughout while only the stored user changes. With the recheck
// setting left at its default, a new role, a disabled account and a deletion each show on the very
// next request.
TEST_F(AuthTest, SessionPrincipalFollowsTheUserRecord) {
  auto u = auth::testing::AddUser(store_, "ann@example.com", "pw", "viewer");
  const std::string header = "Bearer " + Session(u);
  auto mw = Auth(Config());
  Outcome o = Through(mw, MakeRequest(http::verb::get, header));
  ASSERT_EQ(o.status, 200);
  EXPECT_EQ(o.user->ID, u.id.Hex());
  EXPECT_EQ(o.user->Role, "viewer");
  EXPECT_FALSE(o.token.has_value());
  u.role = "editor";
  store_.Users().Update(Context::Background(), u);
  o = Through(mw, MakeRequest(http::verb::get, header));
  EXPECT_EQ(o.user->Role, "editor");  // the token still says viewer
  u.isActive = false;
  store_.Users().Update(Context::Background(), u);
  o = Through(mw, MakeRequest(http::verb::get, header));
  EXPECT_EQ(o.status, 401);
  EXPECT_EQ(o.error, "Invalid or expired token");
  store_.Users().Delete(Context::Background(), u.id.Hex());
  // A deleted user gets the same 401 as a disabled one, although the signature and expiry of the
  // token are still good.
  EXPECT_EQ(Through(mw, MakeRequest(http::verb::get, header)).status, 401);
}

// The first request fills the cache, so disabling the user goes unnoticed while the clock stands
// still. After exactly 2 seconds the entry no longer counts, which fixes the boundary: an age
// equal to the TTL is already too old.
TEST_F(AuthTest, RecheckCacheLivesAtMostItsTTL) {
  auto u = auth::testing::AddUser(store_, "ann@example.com", "pw", "viewer");
  AuthConfig c = Config();
  c.user_recheck_ttl = std::chrono::seconds(2);
  auto mw = Auth(c);
  const std::string header = "Bearer " + Session(u);
  ASSERT_EQ(Through(mw, MakeRequest(http::verb::get, header)).status, 200);
  u.isActive = false;
  store_.Users().Update(Context::Background(), u);
  EXPECT_EQ(Through(mw, MakeRequest(http::verb::get, header)).status, 200);  // cached
  clock_->Advance(std::chrono::seconds(2));
  EXPECT_EQ(Through(mw, MakeRequest(http::verb::get, header)).status, 401);
}

// Covers an API token's life in three steps: the principal it yields and how seldom its use is
// audited, then the four reasons for refusal, then the grouping of repeated refusals. The steps
// share one clock, so their order matters.
TEST_F(AuthTest, APITokenPrincipalAuditAndRefusals) {
  auto sa = auth::testing::AddServiceAccount(store_, "ci");
  auto good =
      tokens_.Mint(Context::Background(), sa.id.Hex(), "deploy", {"collectors:read"}, std::nullopt);
  auto mw = Auth(Config());
  // The requests are one second apart and must yield the same principal each time, while the audit
  // hook fires just once.
  for (int i = 0; i < 20; ++i) {
    Outcome o = Through(mw, MakeRequest(http::verb::get, "Bearer " + good.RawToken));
    ASSERT_EQ(o.status, 200);
    EXPECT_EQ(o.user->ID, "sa:" + sa.id.Hex());
    EXPECT_EQ(o.user->Email, "sa:ci");
    // No role and an explicit list: RBAC::UserHas then decides by the token's own permissions.
    EXPECT_EQ(o.user->Role, "");
    EXPECT_EQ(o.user->Permissions, std::vector<std::string>{"collectors:read"});
    ASSERT_TRUE(o.token);
    EXPECT_EQ(o.token->TokenID, good.Token.id.Hex());
    EXPECT_EQ(o.token->TokenLabel, "deploy");
    EXPECT_EQ(o.token->CreatorUserID, sa.createdBy);
    clock_->Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(hooks_.size(), 1u);  // one "api_token_used" for 20 requests
  EXPECT_EQ(hooks_[0].action, "api_token_used");
  EXPECT_EQ(hooks_[0].actor, "sa:ci");
  EXPECT_EQ(hooks_[0].details["viaTokenId"], good.Token.id.Hex());
  // Ten minutes later: still no second record.
  clock_->Advance(std::chrono::minutes(10));
  Through(mw, MakeRequest(http::verb::get, "Bearer " + good.RawToken));
  EXPECT_EQ(hooks_.size(), 1u);
  // After an idle hour the next use is audited again.
  clock_->Advance(std::chrono::hours(1));
  Through(mw, MakeRequest(http::verb::get, "Bearer " + good.RawToken));
  EXPECT_EQ(hooks_.size(), 2u);

  auto revoked = tokens_.Mint(Context::Background(), sa.id.Hex(), "r", {"a"}, std::nullopt);
  store_.APITokens().Revoke(Context::Background(), revoked.Token.id.Hex());
  // The expiry lies one second before the fake now, so the token is expired from the start and the
  // clock need not move.
  auto expired = tokens_.Mint(Context::Background(), sa.id.Hex(), "e", {"a"},
                              clock_->Now() - std::chrono::seconds(1));
  auto off = auth::testing::AddServiceAccount(store_, "off");
  auto off_tok = tokens_.Mint(Context::Background(), off.id.Hex(), "o", {"a"}, std::nullopt);
  // The account is disabled after minting, so the token itself is in order and the refusal has to
  // come from the account's state.
  off.isActive = false;
  store_.ServiceAccounts().Update(Context::Background(), off);
  // Has 6 + 64 = 70 characters but was not minted, so it reaches the token lookup and is refused
  // as not found.
  std::string unknown = "dvsat_" + std::string(64, 'a');
  // error is what the client reads; reason is what the audit record stores.
  struct Case {
    std::string raw, error, reason;
  } cases[] = {
      {revoked.RawToken, "API token revoked", "revoked"},
      {expired.RawToken, "API token expired", "expired"},
      {off_tok.RawToken, "Service account is disabled", "sa_disabled"},
      {unknown, "API token not recognised", "not_found"},
  };
  for (const auto& c : cases) {
    // Three attempts each: one record per reason and address within the minute.
    for (int i = 0; i < 3; ++i) {
      Outcome o = Through(mw, MakeRequest(http::verb::get, "Bearer " + c.raw));
      EXPECT_EQ(o.status, 401);
      EXPECT_EQ(o.error, c.error);
    }
  }
  denied_.FlushForTest();
  auto denied = auth::testing::Audits(store_, "api_token_use_denied");
  // The clock stood still during 4 x 3 = 12 refusals from one address, so each of the four reasons
  // leaves a single record.
  ASSERT_EQ(denied.size(), 4u);
  std::set<std::string> reasons;
  for (const auto& a : denied) {
    reasons.insert(a.details["reason"].get<std::string>());
    EXPECT_EQ(a.actorId, a.details["tokenPrefix"]);
    // The record names the token by a 14-character prefix, not by the full 70-character value.
    EXPECT_EQ(a.actorId.size(), 14u);
  }
  EXPECT_EQ(reasons, (std::set<std::string>{"revoked", "expired", "sa_disabled", "not_found"}));
  // A minute later the next refusal is written with the count of those left out.
  clock_->Advance(std::chrono::minutes(1));
  Through(mw, MakeRequest(http::verb::get, "Bearer " + unknown));
  denied_.FlushForTest();
  // Of the three earlier attempts with the unknown token, one was written and two were held back,
  // so the new record carries 2. The other reasons are not tried again, so exactly one record has
  // the field.
  int with_count = 0;
  for (const auto& a : auth::testing::Audits(store_, "api_token_use_denied")) {
    if (a.details.contains("suppressed")) {
      EXPECT_EQ(a.details["suppressed"], 2);
      with_count++;
    }
  }
  EXPECT_EQ(with_count, 1);
}

// Checks that a good collector token hands its collector ID to the handler, and that refusals are
// audited by reason and address.
TEST_F(AuthTest, OTLPBearerAuth) {
  // A zero duration must not mean that the token has expired already: the request below is
  // accepted with it.
  std::string raw = store_.OTLPTokens().Mint(Context::Background(), "col-1", Duration(0));
  auto mw = OTLPBearerAuth(store_, &denied_);
  Outcome o = Through(mw, MakeRequest(http::verb::post, "Bearer " + raw));
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.collector, "col-1");
  // Three of the four rows share a reason, which is why only two audit records are expected. A
  // scheme followed by blanks alone counts as no token.
  struct Case {
    std::string header, error, reason;
  } cases[] = {
      {"", "OTLP ingest requires a Bearer token", "missing_or_malformed_bearer"},
      {"Bearer    ", "OTLP ingest requires a Bearer token", "missing_or_malformed_bearer"},
      {"Basic abc", "OTLP ingest requires a Bearer token", "missing_or_malformed_bearer"},
      {"Bearer " + std::string(64, 'b'), "OTLP ingest: invalid bearer token",
       "token_unknown_or_revoked_or_expired"},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(http::verb::post, c.header);
    req.remote_addr = "203.0.113.5";  // as the global chain leaves it behind a trusted proxy
    Outcome out = Through(mw, req);
    EXPECT_EQ(out.status, 401) << c.header;
    EXPECT_EQ(out.error, c.error) << c.header;
  }
  denied_.FlushForTest();
  auto audits = auth::testing::Audits(store_, "otlp_auth_failed");
  ASSERT_EQ(audits.size(), 2u);  // one per reason and address within the minute
  for (const auto& a : audits) {
    EXPECT_EQ(a.ip, "203.0.113.5");
    EXPECT_EQ(a.resource, "OTLPToken");
    EXPECT_EQ(a.actorId, "");
    EXPECT_EQ(a.details["method"], "POST");
  }
}

TEST_F(AuthTest, OTLPFailureAddressBehindTheTrustedProxyChain) {
  // The global chain's proxy steps in front of the OTLP bearer check, as the router mounts them.
  const std::vector<std::string> trusted = {"127.0.0.1/32", "10.0.0.0/8"};
  // The outermost call runs first: TrustedProxies sorts out the headers, RealIP then sets the
  // address, and the bearer check audits whatever address it finds. Another nesting would record
  // the proxy or a forged address.
  Middleware chain = [&](Handler next) {
    return TrustedProxies(trusted)(RealIP(trusted)(OTLPBearerAuth(store_, &denied_)(next)));
  };
  // The token is unknown on purpose, so each attempt is refused and leaves an address to inspect.
  // peer and remote_addr are set together so that both describe the same connection.
  auto attempt = [&](const std::string& peer, const std::string& xff) {
    Request req = MakeRequest(http::verb::post, "Bearer " + std::string(64, 'c'));
    req.peer = {boost::asio::ip::make_address(peer), 40000};
    req.remote_addr = peer + ":40000";
    req.msg.set("X-Forwarded-For", xff);
    EXPECT_EQ(Through(chain, req).status, 401);
  };
  attempt("127.0.0.1", "198.51.100.9, 203.0.113.5, 10.0.0.1");  // trusted proxy
  attempt("192.0.2.77", "203.0.113.99");                        // untrusted peer: header dropped
  denied_.FlushForTest();
  // Both refusals have the same reason, so two records appear only because the addresses differ.
  std::set<std::string> ips;
  for (const auto& a : auth::testing::Audits(store_, "otlp_auth_failed")) ips.insert(a.ip);
  EXPECT_EQ(ips, (std::set<std::string>{"203.0.113.5", "192.0.2.77"}));
}

// Adds nothing to the fixture; it gives the guard tests a suite name of their own.
class GuardsTest : public AuthTest {};

TEST_F(GuardsTest, PermissionTable) {
  auth::testing::AddRole(store_, "all", {"*"});
  auth::testing::AddRole(store_, "reader", {"collectors:read", "collectors:*"});
  RBAC rbac(store_);
  rbac.LoadRoles(Context::Background());
  // The fourth claim is the role and the fifth the explicit permissions. The "sa:1" rows with role
  // "all" show which one wins: the role would grant "collectors:create", but the list holds only
  // "collectors:read", so the answer is no.
  struct Case {
    UserClaims user;
    std::string permission;
    bool want;
  } cases[] = {
      {{"u1", "", "", "all", {}}, "pipelines:deploy", true},
      {{"u1", "", "", "all", {}}, "collectors:command", true},
      {{"u2", "", "", "reader", {}}, "collectors:read", true},
      {{"u2", "", "", "reader", {}}, "collectors:update", false},
      {{"u2", "", "", "reader", {}}, "collectors:*", true},
      {{"u2", "", "", "Reader", {}}, "collectors:read", false},
      {{"u3", "", "", "", {}}, "collectors:read", false},
      {{"u4", "", "", "deleted", {}}, "collectors:read", false},
      {{"sa:1", "", "", "all", {"collectors:read"}}, "collectors:read", true},
      {{"sa:1", "", "", "all", {"collectors:read"}}, "collectors:create", false},
      {{"sa:1", "", "", "", {"Collectors:read"}}, "collectors:read", false},
      {{"sa:1", "", "", "", {"*"}}, "roles:delete", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rbac.UserHas(&c.user, c.permission), c.want) << c.user.Role << " " << c.permission;
  }
  EXPECT_FALSE(rbac.UserHas(nullptr, "collectors:read"));
}

TEST_F(GuardsTest, ResourceGuardVerbsAndAnswers) {
  auth::testing::AddRole(store_, "reader", {"sources:read"});
  RBAC rbac(store_);
  rbac.LoadRoles(Context::Background());
  // The guard derives the name from the method: GET asks for "sources:read", POST for
  // "sources:create", PUT and PATCH for "sources:update".
  auto guard = rbac.RequireResourcePermission("sources");
  // Puts the principal straight into the request, so the guard is tested without any
  // authentication step. A null principal leaves the request anonymous.
  auto with_user = [&](http::verb m, std::shared_ptr<UserClaims> u) {
    Request req = MakeRequest(m, "");
    if (u) SetUser(req, u);
    return Through(guard, req);
  };
  auto reader = std::make_shared<UserClaims>(UserClaims{"u", "", "", "reader", {}});
  for (auto m : {http::verb::get, http::verb::head, http::verb::options}) {
    EXPECT_EQ(with_user(m, reader).status, 200);
  }
  for (auto m : {http::verb::post, http::verb::put, http::verb::patch, http::verb::delete_}) {
    Outcome o = with_user(m, reader);
    EXPECT_EQ(o.status, 403);
    EXPECT_EQ(o.error, "Insufficient permissions");
  }
  // Even a read is answered with 401 here, because the principal is checked before the permission.
  Outcome anon = with_user(http::verb::get, nullptr);
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.error, "Authentication required");
  // A role change reloaded through the mutation hook takes effect on the next request.
  auto role = store_.Roles().GetBySlug(Context::Background(), "reader");
  role.permissions = std::vector<std::string>{"sources:read", "sources:update"};
  store_.Roles().Update(Context::Background(), role);
  EXPECT_EQ(with_user(http::verb::put, reader).status, 403);  // not reloaded yet
  rbac.ReloadAfterMutation();
  // The guard was built before the reload and still sees the change, since it looks up the current
  // snapshot on each request.
  EXPECT_EQ(with_user(http::verb::put, reader).status, 200);
}

// Holds the guard to its rule that reads pass and writes wait for git.
TEST(GitopsGuard, BlocksWritesWhileNotReady) {
  // Captured by reference, so changing it later alters the answer of the guard that already
  // exists.
  bool active = false;
  auto guard = RequireGitopsReady({[&](const Context&) { return active; },
                                   [](const Context&) { return std::string("unconfigured"); }});
  for (auto m : {http::verb::get, http::verb::head, http::verb::options}) {
    EXPECT_EQ(Through(guard, MakeRequest(m, "")).status, 200);
  }
  Outcome o = Through(guard, MakeRequest(http::verb::post, ""));
  EXPECT_EQ(o.status, 503);
  // Compares the whole text, so key order, wording and the final newline are all part of what
  // clients may rely on.
  EXPECT_EQ(o.body,
            "{\"code\":\"GITOPS_NOT_READY\",\"error\":\"Git repository not configured. Set up the "
            "git connection in Settings → GitOps before making configuration changes.\","
            "\"hint\":\"/settings/gitops\",\"mode\":\"unconfigured\",\"success\":false}\n");
  active = true;
  EXPECT_EQ(Through(guard, MakeRequest(http::verb::delete_, "")).status, 200);
}

}  // namespace
}  // namespace dovretan::api::middleware
