// Identity end to end: start-up checks, local login and the throttle, bearer parsing, service
// account tokens and the sweeper, and external mode against a loopback identity provider.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/context.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/auth/oidc.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_store.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
// Long enough to pass the server's start-up check, which StartupChecks shows refusing a secret of
// 31 characters. The bearer cases sign their own tokens with this value, so it has to match the
// secret in the configuration.
const std::string kSecret = std::string(40, 'k');
const std::string kClientID = "dovretan-e2e";

// A directory with certificates and a configuration for the given port and extra settings.
class Site {
 public:
  // The port is chosen first because Configure writes it into the file, and the configuration has
  // to exist before the certificate command runs in the directory. A failing command is recorded
  // as a test failure but does not stop the constructor.
  Site() : port_(FreePort()) {
    Configure(kSecret, "");
    auto [status, out] = RunServerCommand(dir_.path(), {"cert", "init"});
    if (status != 0) ADD_FAILURE() << out;
  }
  // Rewrites the whole file, so a second call drops the earlier secret and extra settings while
  // the port stays the same. The extra text lands right after the ca block, so it has to start
  // with a top-level key.
  void Configure(const std::string& secret, const std::string& extra) {
    WriteFile(
        dir_.path() / "config.yaml",
        ServerConfig(dir_.path(),
                     {.port = port_,
                      .secret = secret,
                      .extra = "ca:\n  serverSecret: e2e-ca-secret\n  keySize: 2048\n" + extra}));
  }
  // Only builds the YAML text; it takes effect when passed to Configure as the extra settings and
  // a server is started afterwards.
  std::string External(const std::string& issuer, bool require_approval) const {
    return "auth:\n  mode: external\n  external:\n    issuer: " + issuer +
           "\n    clientId: " + kClientID + "\n    defaultRole: viewer\n    requireApproval: " +
           (require_approval ? "true" : "false") + "\n";
  }
  // Opens the server's store while no server runs.
  std::unique_ptr<store::DataStore> OpenStore() {
    // The store may be opened before a server has ever run in this directory, as MintTokens does,
    // so the data directory is created here. Calling it again on an existing directory is
    // harmless.
    std::filesystem::create_directories(dir_.path() / "data");
    return OpenE2EStore(dir_.path());
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_;
};

// An empty authorization sends no header at all, rather than a header with an empty value. The
// missing-header case depends on this.
HttpAnswer Get(const Site& site, const std::string& path, const std::string& authorization) {
  std::vector<std::string> headers;
  if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
  return Fetch("GET", site.url(path), headers);
}

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value and the raw
// body is returned. A failed comparison then shows what the server really answered.
std::string ErrorOf(const HttpAnswer& a) {
  auto j = json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : a.body;
}

HttpAnswer Login(const Site& site, const std::string& email, const std::string& password) {
  return Fetch("POST", site.url("/api/v1/auth/login"), {"Content-Type: application/json"},
               json{{"email", email}, {"password", password}}.dump());
}

TEST(AuthE2E, StartupChecks) {
  Site site;
  // Replaces the 40-character secret written by the constructor. The process must end by itself
  // with exit code 1, so Wait is called without a signal.
  site.Configure(std::string(31, 'k'), "");
  {
    ServerProcess server(site.path());
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_NE(server.Output().find("JWT secret is too short — aborting"), std::string::npos)
        << server.Output();
  }
  // The issuer points at a port just reported as free, so discovery has nothing to talk to.
  // External mode must then end the start-up instead of running without keys.
  site.Configure(kSecret, site.External("http://127.0.0.1:" + std::to_string(FreePort()), false));
  {
    ServerProcess server(site.path());
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_NE(server.Output().find("OIDC discovery failed — external auth cannot start"),
              std::string::npos)
        << server.Output();
  }
  // Declared before the server so that it is destroyed after it and the issuer stays reachable for
  // the server's whole life.
  FakeIdP idp;
  site.Configure(kSecret, site.External(idp.issuer(), false));
  ServerProcess server(site.path());
  EXPECT_TRUE(server.WaitForOutput("OIDC discovery complete; external auth ready"))
      << server.Output();
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

// The raw token texts are kept from minting because requests need them, while the store is
// searched by hash. expired_id is the record's id, used later to find the sweeper's audit entry.
struct Minted {
  std::string good, revoked, expired, disabled;
  std::string expired_id;
};

// Service accounts and tokens written before the server starts.
Minted MintTokens(Site& site) {
  auto store = site.OpenStore();
  const Context ctx = Context::Background();
  auth::APITokenService svc(*store);
  // Returns the record after Create because minting below needs its id. The account is granted
  // everything, while each token asks for health:read alone, so a later check can tell token
  // permissions from account permissions.
  auto account = [&](const std::string& name) {
    models::ServiceAccount sa;
    sa.name = name;
    sa.isActive = true;
    sa.permissions = std::vector<std::string>{"*"};
    sa.createdBy = "000000000000000000000001";
    store->ServiceAccounts().Create(ctx, sa);
    return sa;
  };
  auto ci = account("ci");
  auto off = account("off");
  Minted m;
  m.good = svc.Mint(ctx, ci.id.Hex(), "deploy", {"health:read"}, std::nullopt).RawToken;
  auto revoked = svc.Mint(ctx, ci.id.Hex(), "old", {"health:read"}, std::nullopt);
  store->APITokens().Revoke(ctx, revoked.Token.id.Hex());
  m.revoked = revoked.RawToken;
  // An expiry one hour in the past makes the token a candidate for the sweep from the first moment
  // the server runs.
  auto expired =
      svc.Mint(ctx, ci.id.Hex(), "expired", {"health:read"}, Time::Now() - std::chrono::hours(1));
  m.expired = expired.RawToken;
  m.expired_id = expired.Token.id.Hex();
  m.disabled = svc.Mint(ctx, off.id.Hex(), "o", {"health:read"}, std::nullopt).RawToken;
  // Switched off only after minting. The token itself is neither revoked nor expired, so the
  // account's state is the one reason left to refuse it.
  off.isActive = false;
  store->ServiceAccounts().Update(ctx, off);
  store->Close(ctx);
  return m;
}

// The phases share one server and one audit log, and the counts near the end include each login
// made on the way. Adding or removing a login attempt or a use of the good token means adjusting
// those numbers.
TEST(AuthE2E, LocalLoginBearerParsingAPITokensAndThrottle) {
  Site site;
  Minted tokens = MintTokens(site);
  ServerProcess server(site.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  auto [status, out] = RunServerCommand(site.path(), {"reset-password", "--email", "admin"});
  ASSERT_EQ(status, 0) << out;
  auto pos = out.find("New password: ");
  ASSERT_NE(pos, std::string::npos) << out;
  // The marker is 14 characters long. With the marker at 0 and the line break at 22, this takes 22
  // - 0 - 14 = 8 characters starting at 14.
  const std::string password = out.substr(pos + 14, out.find('\n', pos) - pos - 14);

  // Login, then the token opens an authenticated route.
  HttpAnswer login = Login(site, "admin", password);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json::parse(login.body).at("token");
  HttpAnswer version = Get(site, "/api/v1/system/version", "Bearer " + token);
  EXPECT_EQ(version.status, 200) << version.body;

  // Wrong password and unknown e-mail: the same answer, and both pay for a bcrypt comparison.
  auto timed = [&](const std::string& email) {
    auto start = std::chrono::steady_clock::now();
    HttpAnswer a = Login(site, email, "not-the-password");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "{\"error\":\"Invalid credentials\"}\n");
    return std::chrono::steady_clock::now() - start;
  };
  // The faster of two runs is taken to dampen noise from a busy machine. Together with the next
  // line this makes four failed logins, one fewer than the throttle needs to block the address.
  auto wrong = std::min(timed("admin"), timed("admin"));
  auto unknown = std::min(timed("nobody@example.com"), timed("nobody@example.com"));
  // The two checks allow a factor of four either way. If a wrong password takes 80 ms, an unknown
  // e-mail must take more than 20 ms and less than 320 ms.
  EXPECT_GT(unknown * 4, wrong) << "unknown e-mail answered much faster than a wrong password";
  EXPECT_GT(wrong * 4, unknown);
  // Without this success the four failures above would still count, and the throttle check further
  // down would be blocked after its first attempt.
  ASSERT_EQ(Login(site, "admin", password).status, 200);  // clears the address's run

  // Bearer parsing.
  const int64_t now = Time::Now().Unix();
  auto b64 = [](const std::string& s) { return auth::jwt::Base64URLEncode(s); };
  // The hand-made tokens name a user that really exists, so a refusal comes from the defect under
  // test and not from an unknown id.
  const std::string admin_id =
      json::parse(Get(site, "/api/v1/auth/me", "Bearer " + token).body)["data"]["id"];
  // Signs with the server's own secret unless a case passes another key, so the time-claim cases
  // carry a valid signature and fail on their claims alone.
  auto hs = [&](nlohmann::ordered_json claims, const std::string& key = kSecret) {
    return "Bearer " + auth::jwt::SignHMAC("HS256", claims, key);
  };
  // Each row breaks one thing and names the exact error text. The unsigned token ends in a dot
  // with an empty signature part, and the RS256 one carries 256 bytes, the signature length of a
  // 2048-bit RSA key. The two made-up API tokens differ by one character: 63 after the prefix
  // gives the generic error, while 64 has the right shape and gets as far as the lookup.
  struct Case {
    std::string name, header, error;
  } cases[] = {
      {"missing header", "", "Missing Authorization header"},
      {"wrong scheme", "Basic YWRtaW46eA==", "Invalid Authorization format"},
      {"wrong secret", hs({{"id", admin_id}, {"exp", now + 600}}, std::string(40, 'z')),
       "Invalid or expired token"},
      {"alg none",
       "Bearer " + b64("{\"alg\":\"none\"}") + "." +
           b64("{\"id\":\"" + admin_id + "\",\"exp\":" + std::to_string(now + 600) + "}") + ".",
       "Invalid or expired token"},
      {"RS256 in local mode",
       "Bearer " + b64("{\"alg\":\"RS256\",\"kid\":\"k\"}") + "." +
           b64("{\"id\":\"" + admin_id + "\",\"exp\":" + std::to_string(now + 600) + "}") + "." +
           b64(std::string(256, 's')),
       "Invalid or expired token"},
      {"expired", hs({{"id", admin_id}, {"exp", now - 10}}), "Invalid or expired token"},
      {"not yet valid", hs({{"id", admin_id}, {"exp", now + 600}, {"nbf", now + 300}}),
       "Invalid or expired token"},
      {"no exp", hs({{"id", admin_id}}), "Invalid or expired token"},
      {"malformed API token", "Bearer dvsat_" + std::string(63, 'a'), "Invalid or expired token"},
      {"revoked API token", "Bearer " + tokens.revoked, "API token revoked"},
      {"disabled account", "Bearer " + tokens.disabled, "Service account is disabled"},
      {"unknown API token", "Bearer dvsat_" + std::string(64, 'a'), "API token not recognised"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = Get(site, "/api/v1/system/version", c.header);
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_EQ(ErrorOf(a), c.error) << c.name;
  }
  // Swept at start-up (revoked), or refused as expired should the sweep not have run yet.
  std::string expired_error =
      ErrorOf(Get(site, "/api/v1/system/version", "Bearer " + tokens.expired));
  // Both texts are accepted because the request may arrive before or after the start-up sweep has
  // revoked the token. That the sweep did happen is proved later from the audit log.
  EXPECT_TRUE(expired_error == "API token revoked" || expired_error == "API token expired")
      << expired_error;

  // Twenty good API-token requests.
  for (int i = 0; i < 20; ++i) {
    // These requests and the one below make 21 successful uses, yet the audit log must hold a
    // single api_token_used entry, so use is not logged per request.
    ASSERT_EQ(Get(site, "/api/v1/system/version", "Bearer " + tokens.good).status, 200);
  }
  HttpAnswer sa_me = Get(site, "/api/v1/auth/me", "Bearer " + tokens.good);
  EXPECT_EQ(json::parse(sa_me.body)["data"]["email"], "sa:ci");
  // The principal carries the permissions of the token, not the wildcard held by its account.
  EXPECT_EQ(json::parse(sa_me.body)["data"]["permissions"], json({"health:read"}));

  // The throttle: four failures pass, the fifth blocks the address for a second.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login(site, "throttled@example.com", "x").status, 401);
  HttpAnswer blocked = Login(site, "throttled@example.com", "x");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.headers["retry-after"], "1");
  EXPECT_EQ(ErrorOf(blocked), "Too many login attempts. Please try again later.");

  // The server has to be gone before the store is opened here, and a clean exit is required before
  // its records are trusted to be complete.
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0);

  auto store = site.OpenStore();
  const Context ctx = Context::Background();
  // The limit is far above what this test produces, so the counts below are not cut short by
  // paging.
  auto audits = store->AuditLogs().List(ctx, {.limit = 10000}).entries;
  auto count = [&](const std::string& action) {
    return std::count_if(audits.begin(), audits.end(),
                         [&](const models::AuditLog& a) { return a.action == action; });
  };
  EXPECT_EQ(count("api_token_used"), 1);
  // The first login and the one that cleared the failures after the timing runs.
  EXPECT_EQ(count("login_success"), 2);
  // Four from the timing runs, five from the throttle loop, and one for the blocked attempt, which
  // is logged as a failure although it was answered with 429.
  EXPECT_EQ(count("login_failed"), 4 + 5 + 1);
  bool swept = false;
  for (const auto& a : audits) {
    // Matched by record id, so that a revocation of some other token cannot satisfy the check. The
    // actor and the reason tell the sweeper's work from a revocation by a user.
    if (a.action == "api_token_revoked" && a.resourceId == tokens.expired_id) {
      swept = true;
      EXPECT_EQ(a.actorId, "system");
      EXPECT_EQ(a.details["reason"], "expired");
    }
  }
  EXPECT_TRUE(swept);
  auto used = store->APITokens().FindByHash(ctx, auth::HashRawToken(tokens.good));
  EXPECT_TRUE(used.lastUsedAt.has_value());

  // The session token still says "admin"; the principal follows the user record.
  auto admin = store->Users().Get(ctx, admin_id);
  // Changed directly in the store between two server runs. The secret stays the same, so the token
  // issued by the first run still verifies and only the stored role differs.
  admin.role = "viewer";
  store->Users().Update(ctx, admin);
  store->Close(ctx);
  {
    ServerProcess again(site.path());
    ASSERT_TRUE(again.WaitForOutput("Dovretan Server started")) << again.Output();
    HttpAnswer me = Get(site, "/api/v1/auth/me", "Bearer " + token);
    EXPECT_EQ(json::parse(me.body)["data"]["role"], "viewer") << me.body;
    again.Signal(SIGTERM);
    ASSERT_EQ(again.Wait(), 0);
  }
  store = site.OpenStore();
  // Read again after the second run so that the update starts from the current record.
  admin = store->Users().Get(ctx, admin_id);
  admin.isActive = false;
  store->Users().Update(ctx, admin);
  store->Close(ctx);
  ServerProcess last(site.path());
  ASSERT_TRUE(last.WaitForOutput("Dovretan Server started")) << last.Output();
  HttpAnswer refused = Get(site, "/api/v1/system/version", "Bearer " + token);
  // The signature is still good, but a deactivated user is refused with the same generic text as a
  // bad token.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(ErrorOf(refused), "Invalid or expired token");
  last.Signal(SIGTERM);
  EXPECT_EQ(last.Wait(), 0);
}

// The first server run provisions users from token claims, the store is then inspected, and a
// second run with approval required relies on the users the first one left behind.
TEST(AuthE2E, ExternalModeTokensClaimMappingAndProvisioning) {
  FakeIdP idp;
  Site site;
  {
    // The mapping is stored before the first server starts. It turns the value ops in the groups
    // claim into the operator role; a token without it gets the default role, viewer.
    auto store = site.OpenStore();
    models::ClaimMapping m;
    m.claimPath = "groups";
    m.value = "ops";
    m.role = "operator";
    m.priority = 5;
    store->ClaimMappings().Create(Context::Background(), m);
    store->Close(Context::Background());
  }
  site.Configure(kSecret, site.External(idp.issuer(), false));
  // Builds a valid claim set whose audience is a list naming this client second. Keys in extra
  // replace the defaults, so passing aud as a string swaps the list for that string, and each
  // refused case changes only what it names.
  auto claims = [&](const std::string& email, json extra = json::object()) {
    json c = {{"iss", idp.issuer()},
              {"aud", {"another-client", kClientID}},
              {"sub", "sub-" + email},
              {"email", email},
              {"exp", Time::Now().Unix() + 600}};
    c.update(extra);
    return c.dump();
  };
  {
    ServerProcess server(site.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    // The start-up has already fetched the keys once; this is the baseline for the later counts.
    EXPECT_EQ(idp.JWKSFetches(), 1);
    auto call = [&](const std::string& token) {
      return Get(site, "/api/v1/system/version", "Bearer " + token);
    };
    EXPECT_EQ(call(idp.Mint(claims("ops@example.com", {{"groups", {"ops"}}}))).status, 200);
    EXPECT_EQ(call(idp.Mint(claims("plain@example.com", {{"name", "Plain"}}))).status, 200);
    // The same user again, now with the audience as a plain string and no name claim. The store
    // check below expects the name from the earlier token to have survived.
    EXPECT_EQ(call(idp.Mint(claims("plain@example.com", {{"aud", kClientID}}))).status, 200);
    // Tokens that must be turned away. A token that fails validation gives 401, while one that is
    // validly signed but has an unverified e-mail gives 403. The HS256 case makes sure the public
    // key is not accepted as a shared secret.
    struct Case {
      std::string name, token;
      int status;
    } refused[] = {
        {"wrong audience", idp.Mint(claims("a@example.com", {{"aud", "another-client"}})), 401},
        {"wrong issuer", idp.Mint(claims("a@example.com", {{"iss", "http://elsewhere"}})), 401},
        {"PS256", idp.Mint(claims("a@example.com"), "PS256"), 401},
        {"HS256 keyed with the public key", idp.Mint(claims("a@example.com"), "HS256-public"), 401},
        {"expired", idp.Mint(claims("a@example.com", {{"exp", Time::Now().Unix() - 5}})), 401},
        {"unverified e-mail", idp.Mint(claims("u@example.com", {{"email_verified", false}})), 403},
    };
    for (const auto& c : refused) EXPECT_EQ(call(c.token).status, c.status) << c.name;
    // None of the requests so far, accepted or refused, may have caused another key fetch.
    EXPECT_EQ(idp.JWKSFetches(), 1);
    // An unknown key id: one refresh, then none while the interval runs.
    EXPECT_EQ(call(idp.Mint(claims("a@example.com"), "RS256", "rotated-1")).status, 401);
    EXPECT_EQ(idp.JWKSFetches(), 2);
    EXPECT_EQ(call(idp.Mint(claims("a@example.com"), "RS256", "rotated-2")).status, 401);
    // The second token uses a different unknown id, so the count staying at 2 shows that the
    // refresh limit covers all ids together and not each one separately.
    EXPECT_EQ(idp.JWKSFetches(), 2);
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(), 0);
  }
  {
    auto store = site.OpenStore();
    const Context ctx = Context::Background();
    EXPECT_EQ(store->Users().GetByEmail(ctx, "ops@example.com").role, "operator");
    auto plain = store->Users().GetByEmail(ctx, "plain@example.com");
    EXPECT_EQ(plain.role, "viewer");
    EXPECT_EQ(plain.name, "Plain");
    // The 403 must also leave no trace: the user with the unverified e-mail was not created.
    EXPECT_THROW(store->Users().GetByEmail(ctx, "u@example.com"), Error);
    store->Close(ctx);
  }
  // With approval required a stranger is refused; a known user still gets in.
  site.Configure(kSecret, site.External(idp.issuer(), true));
  ServerProcess server(site.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  HttpAnswer stranger =
      Get(site, "/api/v1/system/version", "Bearer " + idp.Mint(claims("new@example.com")));
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(ErrorOf(stranger),
            "External user not provisioned. Contact an administrator to be added to Dovretan.");
  // This user was provisioned by the first run and is found in the store, so the approval rule
  // does not apply.
  EXPECT_EQ(Get(site, "/api/v1/system/version",
                "Bearer " + idp.Mint(claims("ops@example.com", {{"groups", {"ops"}}})))
                .status,
            200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace dovretan::e2e

namespace dovretan::e2e {
namespace {

// The authorization-code exchange against the provider's token endpoint.
TEST(AuthE2E, CodeExchange) {
  // Calls the exchange function directly, so no Dovretan server is started; the provider alone
  // answers and records the request.
  FakeIdP idp;
  const Context ctx = Context::Background();
  const std::string endpoint = idp.issuer() + "/token";
  // The verifier and the redirect address contain characters that separate fields in a form body.
  // They arrive intact only if each value is percent-encoded.
  auth::TokenResponse ok =
      auth::ExchangeCode(ctx, endpoint, kClientID, "", "good", "verifier&=x", "http://cb/x?a=1");
  EXPECT_EQ(ok.IDToken, "id-token-text");
  EXPECT_EQ(ok.ExpiresIn, 300);
  json sent = json::parse(Fetch("GET", idp.issuer() + "/last-token-request").body);
  EXPECT_EQ(sent["contentType"], "application/x-www-form-urlencoded");
  // Compares the whole decoded form, so an additional field fails the test just as a missing one
  // does.
  EXPECT_EQ(sent["form"], json({{"grant_type", "authorization_code"},
                                {"code", "good"},
                                {"redirect_uri", "http://cb/x?a=1"},
                                {"client_id", kClientID},
                                {"code_verifier", "verifier&=x"}}));  // no client_secret
  try {
    auth::ExchangeCode(ctx, endpoint, kClientID, "s3cret", "bad", "v", "http://cb");
    FAIL() << "a refused code must fail";
  } catch (const Error& e) {
    // The message has to carry both the status and the provider's body, so that the cause of a
    // refusal can be read from the error.
    EXPECT_EQ(std::string(e.what()),
              "token endpoint returned HTTP 400: {\"error\":\"invalid_grant\"}");
  }
  // The provider records refused requests too, so this reads the failed exchange and shows that a
  // given client secret is sent in the form.
  sent = json::parse(Fetch("GET", idp.issuer() + "/last-token-request").body);
  EXPECT_EQ(sent["form"]["client_secret"], "s3cret");
}

}  // namespace
}  // namespace dovretan::e2e
