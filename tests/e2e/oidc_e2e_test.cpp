// The OpenID Connect login callback and the claim-mapping rules, end to end: the real server in
// external mode against a real provider (npm oidc-provider, tests/peers/oidc) whose codes and
// ID tokens come from authorization requests the test runs as a browser would.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/context.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_store.h"
#include "tests/e2e/oidc_provider.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kClientID = "dovretan-web";
const std::string kClientSecret = "e2e-client-secret";
// Registered with the provider and configured as the server's redirect URL. Nothing listens
// there: the test stops at the provider's redirect, as the web UI's callback page would.
const std::string kRedirect = "http://127.0.0.1:9/auth/callback";
const std::string kNotProvisioned =
    "Your account is not provisioned. Contact an administrator to be added to Dovretan.";

struct ExternalOptions {
  std::string default_role;
  bool require_approval = false;
  std::string token_url;
};

// A server directory with certificates and a configuration.
class Site {
 public:
  Site() : port_(FreePort()) {
    Configure("");
    auto [status, out] = RunServerCommand(dir_.path(), {"cert", "init"});
    if (status != 0) ADD_FAILURE() << out;
  }
  void Configure(const std::string& extra) {
    WriteFile(
        dir_.path() / "config.yaml",
        ServerConfig(dir_.path(),
                     {.port = port_,
                      .extra = "ca:\n  serverSecret: e2e-ca-secret\n  keySize: 2048\n" + extra}));
  }
  void External(const OIDCProvider& idp, const ExternalOptions& o) {
    std::string auth = "auth:\n  mode: external\n  external:\n    issuer: " + idp.issuer() +
                       "\n    clientId: " + kClientID + "\n    clientSecret: " + kClientSecret +
                       "\n    redirectUrl: " + kRedirect + "\n    defaultRole: \"" +
                       o.default_role +
                       "\"\n    requireApproval: " + (o.require_approval ? "true" : "false") + "\n";
    if (!o.token_url.empty()) auth += "    tokenUrl: " + o.token_url + "\n";
    Configure(auth);
  }
  Api api(const std::string& bearer = "") const { return {port_, bearer}; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_;
};

std::string ErrorOf(const HttpAnswer& a) {
  auto j = json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string()
             ? j["error"].get<std::string>()
             : a.body;
}

json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

HttpAnswer Callback(const Site& site, const std::string& body,
                    const std::string& prefix = "/api/v1/auth") {
  return site.api().Call("POST", prefix + "/oauth/callback", body, "");
}

HttpAnswer Callback(const Site& site, const OIDCProvider::Authorization& a,
                    const std::string& redirect = kRedirect,
                    const std::string& prefix = "/api/v1/auth") {
  return Callback(
      site,
      json{{"code", a.code}, {"code_verifier", a.verifier}, {"redirect_uri", redirect}}.dump(),
      prefix);
}

// The users the administrator sees, by e-mail.
std::map<std::string, json> UsersByEmail(const Api& admin) {
  std::map<std::string, json> out;
  const json users = Body(admin.Call("GET", "/api/v1/users"));
  for (const auto& u : users["data"]) out[u["email"]] = u;
  return out;
}

TEST(OIDCE2E, CallbackMappingsAndRefusals) {
  OIDCProvider idp(kClientID, kClientSecret, {kRedirect});
  auto account = [](const std::string& email, json extra) {
    json c = {{"email", email}, {"email_verified", true}};
    c.update(extra);
    return c;
  };
  idp.SetAccount("alice", account("alice@example.com", {{"name", "Alice"},
                                                        {"org", {{"teams", {"sre", "db"}}}},
                                                        {"groups", {"staff"}}}));
  idp.SetAccount("guest", account("guest@example.com", {{"groups", {"visitors"}}}));
  idp.SetAccount("unverified", account("shared@example.com",
                                       {{"email_verified", false}, {"org", {{"teams", {"sre"}}}}}));
  idp.SetAccount(
      "bob", account("bob@example.com", {{"preferred_username", "bobby"}, {"groups", {"staff"}}}));
  Site site;
  site.External(idp, {.default_role = ""});
  ServerProcess server(site.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const Api admin = site.api(LoginAsAdmin(site.path(), site.api().port));

  // The rules: a nested claim path, a list claim, and refusals.
  HttpAnswer teams = admin.Call(
      "POST", "/api/v1/auth/claim-mappings",
      json{{"claimPath", "org.teams"}, {"value", "sre"}, {"role", "operator"}, {"priority", 10}}
          .dump());
  ASSERT_EQ(teams.status, 201) << teams.body;
  const std::string teams_id = Body(teams)["data"]["_id"];
  HttpAnswer staff = admin.Call(
      "POST", "/api/v1/auth/claim-mappings",
      json{{"claimPath", "groups"}, {"value", "staff"}, {"role", "viewer"}, {"priority", 5}}
          .dump());
  ASSERT_EQ(staff.status, 201) << staff.body;
  const std::string staff_id = Body(staff)["data"]["_id"];
  struct Refused {
    std::string name, body, error;
  } refused[] = {
      {"missing role", R"({"claimPath":"groups","value":"x"})",
       "claimPath, value, and role are required"},
      {"unknown role", R"({"claimPath":"groups","value":"x","role":"no-such-role"})",
       "Role does not exist: no-such-role"},
      {"wrong type", R"({"claimPath":"groups","value":"x","role":"viewer","priority":"high"})",
       "Invalid request body"},
  };
  for (const auto& r : refused) {
    HttpAnswer a = admin.Call("POST", "/api/v1/auth/claim-mappings", r.body);
    EXPECT_EQ(a.status, 400) << r.name << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), r.error) << r.name;
  }
  EXPECT_EQ(Body(admin.Call("GET", "/api/v1/auth/claim-mappings"))["count"], 2);

  // A real code with its verifier: the bare answer, a session token the API takes, the mapped
  // role (the nested path's priority 10 beats the list's 5).
  const int token_requests = idp.TokenRequests();
  const auto first = idp.Authorize("alice", kRedirect);
  HttpAnswer login = Callback(site, first);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.headers["content-type"], "application/json");
  json answer = Body(login);
  ASSERT_TRUE(answer.is_object()) << login.body;
  EXPECT_EQ(answer.size(), 2u) << login.body;
  ASSERT_TRUE(answer["token"].is_string()) << login.body;
  EXPECT_EQ(answer["user"]["email"], "alice@example.com");
  EXPECT_EQ(answer["user"]["name"], "Alice");
  EXPECT_EQ(answer["user"]["role"], "operator");
  EXPECT_EQ(answer["user"]["id"].get<std::string>().size(), 24u);
  const Api alice = site.api(answer["token"]);
  HttpAnswer me = alice.Call("GET", "/api/v1/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Body(me)["data"]["role"], "operator");
  EXPECT_EQ(Body(me)["data"]["id"], answer["user"]["id"]);
  EXPECT_EQ(idp.TokenRequests(), token_requests + 1);
  // The rules are the administrator's: an operator reads them but changes none.
  EXPECT_EQ(alice.Call("GET", "/api/v1/auth/claim-mappings").status, 200);
  EXPECT_EQ(alice
                .Call("POST", "/api/v1/auth/claim-mappings",
                      R"({"claimPath":"groups","value":"staff","role":"admin"})")
                .status,
            403);

  // A replayed code and a wrong verifier: the provider refuses, the answer says only that.
  struct Exchange {
    std::string name;
    OIDCProvider::Authorization authz;
  } exchanges[] = {
      {"replayed code", first},
      {"wrong verifier", {idp.Authorize("alice", kRedirect).code, std::string(43, 'v')}},
  };
  size_t failures = 0;
  for (const auto& e : exchanges) {
    HttpAnswer a = Callback(site, e.authz);
    EXPECT_EQ(a.status, 401) << e.name << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), "Authorization code exchange failed") << e.name;
    EXPECT_TRUE(server.WaitForCount("oidc code exchange failed", ++failures)) << e.name;
  }
  EXPECT_NE(server.Output().find("invalid_grant"), std::string::npos);

  // Refused before anything is sent to the provider.
  const int before = idp.TokenRequests();
  const auto unused = idp.Authorize("alice", kRedirect);
  struct BadRequest {
    std::string name, body, error;
  } bad[] = {
      {"trailing slash",
       json{{"code", unused.code},
            {"code_verifier", unused.verifier},
            {"redirect_uri", kRedirect + "/"}}
           .dump(),
       "redirect_uri does not match the configured redirect URL"},
      {"no verifier", json{{"code", unused.code}, {"redirect_uri", kRedirect}}.dump(),
       "code, code_verifier and redirect_uri are required"},
      {"not JSON", "code=" + unused.code, "Invalid request body"},
      {"code not a text", R"({"code":1,"code_verifier":"v","redirect_uri":"r"})",
       "Invalid request body"},
  };
  for (const auto& b : bad) {
    HttpAnswer a = Callback(site, b.body);
    EXPECT_EQ(a.status, 400) << b.name << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), b.error) << b.name;
    EXPECT_EQ(Body(a)["success"], false) << b.name;
  }
  EXPECT_EQ(idp.TokenRequests(), before);
  // The same code still works with the right redirect URI, also under "/api/auth".
  EXPECT_EQ(Callback(site, unused, kRedirect, "/api/auth").status, 200);

  // Priorities order the mappings: raised above the nested path's, the list claim decides the
  // next login. A zero priority in an update leaves the priority alone.
  HttpAnswer raised =
      admin.Call("PUT", "/api/v1/auth/claim-mappings/" + staff_id, R"({"priority":20})");
  ASSERT_EQ(raised.status, 200) << raised.body;
  EXPECT_EQ(Body(raised)["data"]["priority"], 20);
  HttpAnswer zero =
      admin.Call("PUT", "/api/v1/auth/claim-mappings/" + staff_id, R"({"priority":0,"value":""})");
  EXPECT_EQ(Body(zero)["data"]["priority"], 20) << zero.body;
  EXPECT_EQ(Body(zero)["data"]["value"], "staff") << zero.body;
  EXPECT_EQ(
      admin.Call("PUT", "/api/v1/auth/claim-mappings/" + staff_id, R"({"role":"no-such-role"})")
          .status,
      400);
  HttpAnswer again = Callback(site, idp.Authorize("alice", kRedirect), kRedirect, "/api/auth");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again)["user"]["role"], "viewer");
  EXPECT_EQ(Body(alice.Call("GET", "/api/v1/auth/me"))["data"]["role"], "viewer");

  // No mapping matches and no default role: refused, no user made.
  HttpAnswer guest = Callback(site, idp.Authorize("guest", kRedirect));
  EXPECT_EQ(guest.status, 403) << guest.body;
  EXPECT_EQ(ErrorOf(guest), "No role mapping matched your account — access denied");

  // An unverified e-mail reaches no account: the administrator's user of that address keeps
  // its role although the claims would map it to "operator".
  HttpAnswer shared = admin.Call("POST", "/api/v1/users",
                                 json{{"email", "shared@example.com"},
                                      {"name", "Shared"},
                                      {"password", "Pre-created-pass-1"},
                                      {"role", "viewer"}}
                                     .dump());
  ASSERT_EQ(shared.status, 201) << shared.body;
  HttpAnswer unverified = Callback(site, idp.Authorize("unverified", kRedirect));
  EXPECT_EQ(unverified.status, 403) << unverified.body;
  EXPECT_EQ(ErrorOf(unverified), kNotProvisioned);

  // A deactivated user stays deactivated, with its role, whatever the claims now say.
  HttpAnswer bob = Callback(site, idp.Authorize("bob", kRedirect));
  ASSERT_EQ(bob.status, 200) << bob.body;
  EXPECT_EQ(Body(bob)["user"]["name"], "bobby");
  const std::string bob_id = Body(bob)["user"]["id"];
  ASSERT_EQ(admin.Call("PUT", "/api/v1/users/" + bob_id, R"({"isActive":false})").status, 200);
  idp.SetAccount("bob",
                 account("bob@example.com", {{"name", "Robert"}, {"org", {{"teams", {"sre"}}}}}));
  HttpAnswer disabled = Callback(site, idp.Authorize("bob", kRedirect));
  EXPECT_EQ(disabled.status, 403) << disabled.body;
  EXPECT_EQ(ErrorOf(disabled), kNotProvisioned);

  auto users = UsersByEmail(admin);
  EXPECT_EQ(users.count("guest@example.com"), 0u);
  EXPECT_EQ(users["shared@example.com"]["role"], "viewer");
  EXPECT_EQ(users["bob@example.com"]["isActive"], false);
  EXPECT_EQ(users["bob@example.com"]["role"], "viewer");
  EXPECT_EQ(users["bob@example.com"]["name"], "bobby");

  // Deleting: an unknown id is a 404, a known one goes.
  EXPECT_EQ(admin.Call("DELETE", "/api/v1/auth/claim-mappings/" + std::string(24, 'a')).status,
            404);
  HttpAnswer deleted = admin.Call("DELETE", "/api/v1/auth/claim-mappings/" + teams_id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Body(deleted)["deleted"], true);
  EXPECT_EQ(Body(admin.Call("GET", "/api/v1/auth/claim-mappings"))["count"], 1);

  // A provider that stops answering: refused once the exchange's 10 s are up.
  const auto late = idp.Authorize("alice", kRedirect);
  idp.Pause();
  const auto start = Clock::now();
  HttpAnswer hung = Callback(site, late);
  const auto took = Clock::now() - start;
  idp.Resume();
  EXPECT_EQ(hung.status, 401) << hung.body;
  EXPECT_EQ(ErrorOf(hung), "Authorization code exchange failed");
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15));
  // A provider that is gone.
  const auto orphan = idp.Authorize("alice", kRedirect);
  idp.Stop();
  HttpAnswer gone = Callback(site, orphan);
  EXPECT_EQ(gone.status, 401) << gone.body;
  EXPECT_EQ(ErrorOf(gone), "Authorization code exchange failed");

  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0);

  // Every successful callback left "login_success" with the e-mail and the client address;
  // every rule change its record.
  auto store = OpenE2EStore(site.path());
  const Context ctx = Context::Background();
  auto audits = store->AuditLogs().List(ctx, {.limit = 10000}).entries;
  std::map<std::string, int> actions;
  int alice_logins = 0;
  for (const auto& a : audits) {
    actions[a.action]++;
    if (a.action == "login_success" && a.actorEmail == "alice@example.com") {
      ++alice_logins;
      EXPECT_EQ(a.ip, "127.0.0.1");
    }
  }
  EXPECT_EQ(alice_logins, 3);
  EXPECT_EQ(actions["login_success"], 3 + 1 + 1);  // alice, bob, the administrator
  EXPECT_EQ(actions["claim_mapping_created"], 2);
  EXPECT_EQ(actions["claim_mapping_updated"], 2);
  EXPECT_EQ(actions["claim_mapping_deleted"], 1);
  store->Close(ctx);
}

TEST(OIDCE2E, ApprovalRequired) {
  OIDCProvider idp(kClientID, kClientSecret, {kRedirect});
  idp.SetAccount("carol", {{"email", "carol@example.com"}, {"name", "Carol"}});
  idp.SetAccount("dave", {{"email", "dave@example.com"}});
  Site site;
  site.External(idp, {.default_role = "viewer", .require_approval = true});
  ServerProcess server(site.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const Api admin = site.api(LoginAsAdmin(site.path(), site.api().port));

  // A stranger is refused and not recorded.
  HttpAnswer stranger = Callback(site, idp.Authorize("dave", kRedirect));
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  EXPECT_EQ(ErrorOf(stranger), kNotProvisioned);
  EXPECT_TRUE(server.WaitForOutput(
      "external user provisioning blocked: requireApproval=true and no pre-existing record"));
  EXPECT_EQ(UsersByEmail(admin).count("dave@example.com"), 0u);

  // A user the administrator made beforehand gets in, with the role this login resolves.
  ASSERT_EQ(admin
                .Call("POST", "/api/v1/users",
                      json{{"email", "carol@example.com"},
                           {"name", "C."},
                           {"password", "Pre-created-pass-1"},
                           {"role", "operator"}}
                          .dump())
                .status,
            201);
  HttpAnswer carol = Callback(site, idp.Authorize("carol", kRedirect));
  ASSERT_EQ(carol.status, 200) << carol.body;
  EXPECT_EQ(Body(carol)["user"]["role"], "viewer");
  EXPECT_EQ(Body(carol)["user"]["name"], "Carol");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(OIDCE2E, StartupChecksAndLocalMode) {
  OIDCProvider idp(kClientID, kClientSecret, {kRedirect});
  Site site;
  // Plain http to a host that is not loopback would carry the client secret in the clear.
  site.External(idp, {.default_role = "viewer", .token_url = "http://192.0.2.10/token"});
  {
    ServerProcess server(site.path());
    EXPECT_EQ(server.Wait(), 1) << server.Output();
    EXPECT_NE(server.Output().find("OIDC token endpoint refused — external auth cannot start"),
              std::string::npos)
        << server.Output();
  }
  EXPECT_EQ(idp.TokenRequests(), 0);

  // Local mode: the callback is not there, whatever the body.
  site.Configure("");
  ServerProcess server(site.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  for (const std::string prefix : {"/api/auth", "/api/v1/auth"}) {
    for (const std::string body : {std::string("{}"), std::string("not json")}) {
      HttpAnswer a = Callback(site, body, prefix);
      EXPECT_EQ(a.status, 404) << prefix;
      EXPECT_EQ(ErrorOf(a), "External OIDC login is not enabled") << prefix;
    }
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace dovretan::e2e
