// Service accounts and API tokens, the audit log and the API documents through the real server
// binary: names, grants bounded by the caller, tokens shown once and judged by their account's
// current permissions, rotation, deactivation and deletion; the audit records of those actions
// with paging, filters and token attribution; the documents (sorted JSON valid as OpenAPI 3.1,
// YAML read back equal by npm yaml) and the explorer page in headless Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/hash.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
// Drives one running server over HTTP the way a client would. The suite setup writes the
// configuration, starts the process and logs in as the administrator once; the port and the
// session token it leaves in static fields serve every test. Each test then creates its own
// service accounts, mints tokens for them and compares status codes, error texts and JSON with
// what is expected. Accounts and audit records pile up in the shared server, so tests use account
// names of their own and check totals as lower bounds.
const std::string kAdminPassword = "e2e-admin-password";

// With exceptions off, text that is no JSON becomes a discarded value instead of a throw, so a
// caller can still test is_object() and report the raw answer.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
// Falls back to the whole body when there is no textual error member, so a failed comparison
// prints what the server really answered.
std::string ErrorOf(const HttpAnswer& a) {
  json j = Body(a);
  return j.is_object() && j.contains("error") && j["error"].is_string()
             ? j["error"].get<std::string>()
             : a.body;
}

// One server (local login, the administrator's password in its configuration) for the suite.
class AdminE2E : public ::testing::Test {
 protected:
  // Certificates and configuration must be on disk before the process is created on that
  // directory. Nothing is asserted here: if the start or the login fails, admin_ stays empty and
  // SetUp reports it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Chosen before the configuration is written, because the server learns its port from that
    // text.
    port_ = FreePort();
    WriteTestCerts(dir_->path());
    WriteFile(
        dir_->path() / "config.yaml",
        ServerConfig(dir_->path(),
                     {.port = port_,
                      .extra = "auth:\n  local:\n    adminPassword: " + kAdminPassword + "\n"}));
    server_ = new ServerProcess(dir_->path());
    // The login must wait for this line of output; an earlier request could meet a server that
    // does not answer yet.
    if (server_->WaitForOutput("Dovretan Server started")) {
      HttpAnswer a =
          Api{port_, ""}.Call("POST", "/api/v1/auth/login",
                              json{{"email", "admin"}, {"password", kAdminPassword}}.dump());
      if (a.status == 200) admin_ = Body(a).value("token", "");
    }
  }
  // The process is signalled, waited for and deleted before its directory goes, so it never loses
  // its files while running. A server that has already ended gets no signal, only the wait.
  static void TearDownTestSuite() {
    if (server_->Running()) server_->Signal(SIGTERM);
    server_->Wait();
    delete server_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start
  // shows its own output instead of a series of failed calls.
  void SetUp() override { ASSERT_FALSE(admin_.empty()) << server_->Output(); }

  // An empty token makes an anonymous caller, which the tests use where they expect 401.
  static Api As(const std::string& token) { return Api{port_, token}; }
  static Api Admin() { return As(admin_); }
  // Creates an account as the administrator; returns its id.
  static std::string Account(const std::string& name, const json& permissions) {
    HttpAnswer a = Admin().Call("POST", "/api/v1/service-accounts",
                                json{{"name", name}, {"permissions", permissions}}.dump());
    // EXPECT and not ASSERT: googletest's fatal assertions return without a value and so do not
    // compile in a function that returns one. The same holds in Mint.
    EXPECT_EQ(a.status, 201) << a.body;
    return Body(a)["data"].value("_id", "");
  }
  // Mints a token for the account as caller; returns the whole answer's body.
  static json Mint(const Api& caller, const std::string& id, json body) {
    HttpAnswer a = caller.Call("POST", "/api/v1/service-accounts/" + id + "/tokens", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return Body(a);
  }
  static long Status(const std::string& token, const std::string& path) {
    return As(token).Call("GET", path).status;
  }

  // Created and deleted by the suite hooks, so the server's end is tied to TearDownTestSuite and
  // not to the destruction of statics at exit.
  static TempDir* dir_;
  static int port_;
  static ServerProcess* server_;
  // The administrator's session token; empty means that the start or the login failed.
  static std::string admin_;
};
TempDir* AdminE2E::dir_ = nullptr;
int AdminE2E::port_ = 0;
ServerProcess* AdminE2E::server_ = nullptr;
std::string AdminE2E::admin_;

TEST_F(AdminE2E, AccountNamesAndGrants) {
  EXPECT_FALSE(Account("ci-deployer", {"collectors:read"}).empty());
  // The name alone causes the conflict: this request carries no permissions, unlike the one that
  // created the account.
  HttpAnswer again =
      Admin().Call("POST", "/api/v1/service-accounts", json{{"name", "ci-deployer"}}.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), "a service account named ci-deployer already exists");
  struct Name {
    const char* name;
    long status;
  };
  // Hyphens may only stand singly between other characters, so a leading, trailing or doubled one
  // is refused, as are capitals, underscores and the empty name. "a1" shows that digits are
  // allowed and that permissions may be left out.
  for (const Name& n : std::vector<Name>{{"a1", 201},
                                         {"CI", 400},
                                         {"-ci", 400},
                                         {"ci-", 400},
                                         {"ci--x", 400},
                                         {"ci_x", 400},
                                         {"", 400}}) {
    HttpAnswer a = Admin().Call("POST", "/api/v1/service-accounts", json{{"name", n.name}}.dump());
    EXPECT_EQ(a.status, n.status) << n.name << ": " << a.body;
    if (n.status == 400) {
      EXPECT_EQ(ErrorOf(a), "name must be lowercase kebab-case (e.g. \"ci-deployer\")") << n.name;
    }
  }

  // A caller holding some permissions grants only those, to accounts and to tokens alike.
  const std::string granter = Account("granter", {"service_accounts:create", "collectors:read"});
  // The body names no permissions, so the token takes both of the account's: enough to create
  // accounts, but with collectors:read as the only other thing to grant.
  const std::string token = Mint(Admin(), granter, {{"label", "granting"}})["token"];
  struct Grant {
    json permissions;
    long status;
    std::string error;
  };
  // The error names the permission that is missing, not the first one asked for: collectors:read
  // with users:read complains about users:read. The wildcard counts as a permission that must
  // itself be held, even beside a permitted one.
  const std::vector<Grant> grants = {
      {{"users:read"}, 403, "cannot grant permission you do not hold: users:read"},
      {{"collectors:read", "users:read"},
       403,
       "cannot grant permission you do not hold: users:read"},
      {{"*"}, 403, "cannot grant permission you do not hold: *"},
      {{"collectors:read", "*"}, 403, "cannot grant permission you do not hold: *"},
      {{"collectors:read"}, 201, ""},
  };
  int n = 0;
  for (const Grant& g : grants) {
    // Numbered names, granted-0 to granted-4, keep a name conflict from hiding the permission
    // check; only granted-4 is created.
    HttpAnswer a = As(token).Call(
        "POST", "/api/v1/service-accounts",
        json{{"name", "granted-" + std::to_string(n++)}, {"permissions", g.permissions}}.dump());
    EXPECT_EQ(a.status, g.status) << g.permissions.dump() << ": " << a.body;
    if (!g.error.empty()) {
      EXPECT_EQ(ErrorOf(a), g.error) << g.permissions.dump();
    }
  }
  // The token reads nothing but what it holds: listing accounts needs service_accounts:read.
  EXPECT_EQ(Status(token, "/api/v1/service-accounts"), 403);

  // Paging of the list: limit 0 is 50, an offset past the end answers nothing with the count.
  json all = Body(Admin().Call("GET", "/api/v1/service-accounts?limit=0"));
  // This test alone leaves four accounts: ci-deployer, a1, granter and granted-4. Other tests may
  // have added more.
  EXPECT_GE(all["count"].get<int>(), 4);
  // Holds while all accounts fit on one page of 50; a suite that leaves more than that behind
  // would break it.
  EXPECT_EQ(all["data"].size(), all["count"].get<size_t>());
  json past = Body(Admin().Call("GET", "/api/v1/service-accounts?offset=1000&limit=500"));
  EXPECT_EQ(past["data"], json::array());
  EXPECT_EQ(past["count"], all["count"]);
  json second = Body(Admin().Call("GET", "/api/v1/service-accounts?offset=1&limit=1"));
  ASSERT_EQ(second["data"].size(), 1u);
  // Offset 1 must land on the second entry of the full list, which needs both requests to sort
  // alike and no account to be created between them.
  EXPECT_EQ(second["data"][0]["_id"], all["data"][1]["_id"]);
}

// The steps build on each other: the same account is narrowed, has a token rotated, is switched
// off and on, and is deleted last, since nothing can be minted or read for it afterwards.
TEST_F(AdminE2E, TokensLifecycle) {
  const std::string id = Account("tokens-owner", {"collectors:read", "users:read"});
  // In nlohmann's brace syntax a list of pairs that start with a string is an object and a flat
  // list of strings is an array, so permissions is sent as a one-element array.
  json minted = Mint(Admin(), id, {{"label", "deploy"}, {"permissions", {"collectors:read"}}});
  const std::string raw = minted["token"];
  // 70 characters are the 6 of "dvsat_" and 64 more.
  EXPECT_EQ(raw.size(), 70u);
  EXPECT_EQ(raw.rfind("dvsat_", 0), 0u);
  // The stored prefix is the 6-character marker and the next 8 characters, enough to recognise a
  // token without revealing it.
  EXPECT_EQ(minted["tokenInfo"]["prefix"], raw.substr(0, 14));
  EXPECT_EQ(minted["tokenInfo"]["permissions"], json({"collectors:read"}));
  EXPECT_FALSE(minted["tokenInfo"].contains("tokenHash"));
  const std::string token_id = minted["tokenInfo"]["_id"];

  // It reads collectors and is refused on users.
  EXPECT_EQ(Status(raw, "/api/v1/collectors"), 200);
  EXPECT_EQ(Status(raw, "/api/v1/users"), 403);

  // Lists never show the token or its digest.
  HttpAnswer list = Admin().Call("GET", "/api/v1/service-accounts/" + id + "/tokens");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(raw), std::string::npos);
  // Searching without the marker also catches a list that shows the secret part alone. The short
  // prefix may appear, which is why longer texts are looked for.
  EXPECT_EQ(list.body.find(raw.substr(6)), std::string::npos);
  EXPECT_EQ(list.body.find(Sha256Hex(raw)), std::string::npos);
  EXPECT_EQ(list.body.find("tokenHash"), std::string::npos);
  EXPECT_EQ(Body(list)["count"], 1);

  // Scopes lie within the account's permissions; empty scopes copy them.
  HttpAnswer beyond = Admin().Call("POST", "/api/v1/service-accounts/" + id + "/tokens",
                                   json{{"label", "x"}, {"permissions", {"users:delete"}}}.dump());
  // The limit here is what the account holds, not what the caller holds, hence 400 and another
  // text than the 403 for granting.
  EXPECT_EQ(beyond.status, 400);
  EXPECT_EQ(ErrorOf(beyond), "token scope exceeds the service account's permissions: users:delete");
  HttpAnswer unlabelled = Admin().Call("POST", "/api/v1/service-accounts/" + id + "/tokens",
                                       json{{"label", ""}}.dump());
  EXPECT_EQ(unlabelled.status, 400);
  EXPECT_EQ(ErrorOf(unlabelled), "label is required");
  // Also serves further down as the other account, under whose path a token of the first one must
  // not be found.
  const std::string empty = Account("no-permissions", json::array());
  HttpAnswer none = Admin().Call("POST", "/api/v1/service-accounts/" + empty + "/tokens",
                                 json{{"label", "x"}}.dump());
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(ErrorOf(none),
            "service account has no permissions to mint a token from; set permissions first");

  // Narrowing the account narrows its tokens at once; the token's own list stays as minted.
  json wide = Mint(Admin(), id, {{"label", "wide"}, {"expiresAt", "2099-01-01T00:00:00Z"}});
  const std::string wide_raw = wide["token"];
  EXPECT_EQ(wide["tokenInfo"]["permissions"], json({"collectors:read", "users:read"}));
  // The 200 before the change gives the 403 after it its meaning: only the account's permissions
  // differ between the two calls.
  EXPECT_EQ(Status(wide_raw, "/api/v1/users"), 200);
  HttpAnswer narrowed = Admin().Call("PATCH", "/api/v1/service-accounts/" + id,
                                     json{{"permissions", {"collectors:read"}}}.dump());
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  // Both lists must contain a permission: the token still lists users:read, the account no longer
  // does, so only collectors:read is left.
  EXPECT_EQ(Status(wide_raw, "/api/v1/users"), 403);
  EXPECT_EQ(Status(wide_raw, "/api/v1/collectors"), 200);

  // Rotation: the new token works, the old one is refused at once, the expiry is kept.
  const std::string wide_id = wide["tokenInfo"]["_id"];
  HttpAnswer rotated =
      Admin().Call("POST", "/api/v1/service-accounts/" + id + "/tokens/" + wide_id + "/rotate");
  ASSERT_EQ(rotated.status, 201) << rotated.body;
  const json r = Body(rotated);
  EXPECT_EQ(r["revokedTokenId"], wide_id);
  EXPECT_EQ(r["tokenInfo"]["expiresAt"], "2099-01-01T00:00:00Z");
  EXPECT_EQ(Status(r["token"], "/api/v1/collectors"), 200);
  HttpAnswer old = As(wide_raw).Call("GET", "/api/v1/collectors");
  // A revoked token is no valid identity and gets 401, whereas a valid one that lacks a permission
  // gets 403.
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(ErrorOf(old), "API token revoked");
  const json after = Body(Admin().Call("GET", "/api/v1/service-accounts/" + id + "/tokens"));
  for (const auto& t : after["data"]) {
    if (t["_id"] == wide_id) {
      EXPECT_EQ(t["revoked"], true);
    }
  }

  // Revoking twice answers 200 both times; a token under another account's path is not found.
  for (int i = 0; i < 2; ++i) {
    // The rotation has already revoked this token, so even the first of the two calls repeats a
    // revocation.
    HttpAnswer revoked =
        Admin().Call("DELETE", "/api/v1/service-accounts/" + id + "/tokens/" + wide_id);
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(Body(revoked)["revoked"], true);
  }
  // token_id exists but belongs to the first account. That its raw token still works after the
  // reactivation below shows that neither refused call touched it.
  for (const char* method : {"DELETE", "POST"}) {
    const std::string suffix = std::string(method) == "POST" ? "/rotate" : "";
    HttpAnswer foreign =
        Admin().Call(method, "/api/v1/service-accounts/" + empty + "/tokens/" + token_id + suffix);
    EXPECT_EQ(foreign.status, 404) << method;
    EXPECT_EQ(ErrorOf(foreign), "token not found for this service account") << method;
  }

  // Deactivation refuses its tokens and their minting; reactivation restores them.
  auto active = [&](bool on) {
    return Admin().Call("PATCH", "/api/v1/service-accounts/" + id, json{{"isActive", on}}.dump());
  };
  ASSERT_EQ(active(false).status, 200);
  HttpAnswer off = As(raw).Call("GET", "/api/v1/collectors");
  EXPECT_EQ(off.status, 401);
  // Disabled, not revoked: the token itself is unchanged, so the same raw text works again once
  // the account is active.
  EXPECT_EQ(ErrorOf(off), "Service account is disabled");
  HttpAnswer mint_off = Admin().Call("POST", "/api/v1/service-accounts/" + id + "/tokens",
                                     json{{"label", "late"}}.dump());
  EXPECT_EQ(mint_off.status, 500);
  EXPECT_EQ(ErrorOf(mint_off),
            "mint token: Mint: service account \"tokens-owner\" is inactive — re-activate before "
            "minting");
  ASSERT_EQ(active(true).status, 200);
  EXPECT_EQ(Status(raw, "/api/v1/collectors"), 200);

  // Deletion revokes every token; the account is gone.
  HttpAnswer deleted = Admin().Call("DELETE", "/api/v1/service-accounts/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(Body(deleted)["deleted"], true);
  EXPECT_EQ(Admin().Call("GET", "/api/v1/service-accounts/" + id).status, 404);
  // This token and the rotated one were not revoked before, so their 401 comes from the account's
  // deletion.
  EXPECT_EQ(Status(raw, "/api/v1/collectors"), 401);
  EXPECT_EQ(Status(r["token"], "/api/v1/collectors"), 401);
}

TEST_F(AdminE2E, AuditLog) {
  // This group's actions, one of them made with a token.
  const std::string id = Account("audited", {"service_accounts:update", "collectors:read"});
  // The token inherits service_accounts:update, which lets the account change its own description
  // in the next step.
  json minted = Mint(Admin(), id, {{"label", "self"}});
  const std::string token = minted["token"];
  const std::string token_id = minted["tokenInfo"]["_id"];
  // The only action here made with a token and not by the administrator; the check for viaTokenId
  // below depends on it.
  ASSERT_EQ(As(token)
                .Call("PATCH", "/api/v1/service-accounts/" + id,
                      json{{"description", "changed by itself"}}.dump())
                .status,
            200);
  json again = Mint(Admin(), id, {{"label", "spare"}});
  const std::string spare = again["tokenInfo"]["_id"];
  ASSERT_EQ(Admin()
                .Call("POST", "/api/v1/service-accounts/" + id + "/tokens/" + spare + "/rotate")
                .status,
            201);
  // The rotation has already replaced this token; deleting it again must still answer 200.
  ASSERT_EQ(Admin().Call("DELETE", "/api/v1/service-accounts/" + id + "/tokens/" + spare).status,
            200);
  // Comes last because it removes the account that the steps before it need.
  ASSERT_EQ(Admin().Call("DELETE", "/api/v1/service-accounts/" + id).status, 200);

  const json actions = Body(Admin().Call("GET", "/api/v1/audit-log/actions"))["data"];
  for (const char* action :
       {"login_success", "service_account_created", "service_account_updated",
        "service_account_deleted", "api_token_created", "api_token_rotated", "api_token_revoked"}) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end()) << action;
    json page = Body(Admin().Call("GET", std::string("/api/v1/audit-log?action=") + action));
    EXPECT_GE(page["pagination"]["total"].get<int>(), 1) << action;
    for (const auto& e : page["data"]) EXPECT_EQ(e["action"], action);
  }

  // The record made with the token names the account and the token.
  json updates = Body(Admin().Call("GET", "/api/v1/audit-log?action=service_account_updated"));
  bool by_token = false;
  for (const auto& e : updates["data"]) {
    // The actor is written as "sa:" and the account's name, while resourceId holds its identifier.
    // Here both mean the same account, since it changed itself.
    if (e["actorId"] == "sa:audited") {
      by_token = true;
      EXPECT_EQ(e["details"]["viaTokenId"], token_id);
      EXPECT_EQ(e["details"]["viaTokenLabel"], "self");
      EXPECT_EQ(e["resourceId"], id);
    }
  }
  // Without this flag the loop would pass when no record of the token's action exists.
  EXPECT_TRUE(by_token) << updates.dump();
  json by_actor = Body(Admin().Call("GET", "/api/v1/audit-log?actor=sa:audited"));
  EXPECT_GE(by_actor["pagination"]["total"].get<int>(), 1);
  for (const auto& e : by_actor["data"]) EXPECT_EQ(e["actorId"], "sa:audited");

  // Paging: pages rounds up, a page past the end is empty with the same total, bad limits and
  // pages fall back, a page that is no integer is refused.
  const json first = Body(Admin().Call("GET", "/api/v1/audit-log?limit=2"));
  const int total = first["pagination"]["total"];
  // This test alone accounts for eight records: the login, the account's creation, update and
  // deletion, two minted tokens, one rotation and one revocation.
  ASSERT_GE(total, 8);
  // Adding 1 before halving rounds up for a limit of 2: 8 records make 4 pages, 9 make 5.
  EXPECT_EQ(first["pagination"],
            json({{"page", 1}, {"limit", 2}, {"total", total}, {"pages", (total + 1) / 2}}));
  EXPECT_EQ(first["data"].size(), 2u);
  const json second = Body(Admin().Call("GET", "/api/v1/audit-log?limit=2&page=2"));
  ASSERT_EQ(second["data"].size(), 2u);
  // The last entry of page 1 and the first of page 2 are neighbours, so a skip that is one too
  // small would show up here as a repeat.
  EXPECT_NE(first["data"][1]["_id"], second["data"][0]["_id"]);
  const json past = Body(Admin().Call("GET", "/api/v1/audit-log?limit=2&page=100000"));
  EXPECT_EQ(past["data"], json::array());
  // An equal total also requires that reading the log adds no record to it.
  EXPECT_EQ(past["pagination"]["total"], total);
  // A limit that is too large falls back to the default of 50 and is not cut down to the maximum.
  for (const char* query : {"limit=0", "limit=201", "limit=500&page=-3"}) {
    const json p = Body(Admin().Call("GET", std::string("/api/v1/audit-log?") + query));
    EXPECT_EQ(p["pagination"]["limit"], 50) << query;
    EXPECT_EQ(p["pagination"]["page"], 1) << query;
  }
  // Integers out of range fall back to a default, but text that is no integer is an error.
  EXPECT_EQ(Admin().Call("GET", "/api/v1/audit-log?page=two").status, 422);
  // The largest signed 64-bit value: multiplied by a page size it no longer fits, and the answer
  // must still be an empty page.
  const json huge = Body(Admin().Call("GET", "/api/v1/audit-log?page=9223372036854775807"));
  EXPECT_EQ(huge["data"], json::array());

  // `to` is inclusive; a `from` that is no time is ignored.
  const std::string newest_at = first["data"][0]["createdAt"];
  // Entries come newest first, so with limit 1 an exclusive bound would return an older entry than
  // the newest one.
  const json upto = Body(Admin().Call("GET", "/api/v1/audit-log?limit=1&to=" + newest_at));
  ASSERT_EQ(upto["data"].size(), 1u);
  EXPECT_EQ(upto["data"][0]["_id"], first["data"][0]["_id"]);
  const json ignored = Body(Admin().Call("GET", "/api/v1/audit-log?from=yesterday"));
  EXPECT_GE(ignored["pagination"]["total"].get<int>(), total);

  // The log needs audit:read.
  const std::string reader = Account("no-audit", {"collectors:read"});
  // Creating the account and the token writes audit records, so this stands after the checks that
  // compare totals.
  EXPECT_EQ(Status(Mint(Admin(), reader, {{"label", "x"}})["token"], "/api/v1/audit-log"), 403);
  EXPECT_EQ(Status("", "/api/v1/audit-log"), 401);
}

TEST_F(AdminE2E, Documents) {
  // The documents need a principal; the explorer page and its files do not.
  for (const char* path : {"/api/docs/openapi.json", "/api/docs/openapi.yaml"}) {
    HttpAnswer anon = As("").Call("GET", path);
    EXPECT_EQ(anon.status, 401) << path;
    EXPECT_EQ(ErrorOf(anon), "Missing Authorization header") << path;
  }
  HttpAnswer page = As("").Call("GET", "/api/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Dovretan API · Docs</title>"), std::string::npos);
  EXPECT_NE(page.body.find("data-url=\"/api/docs/openapi.json\""), std::string::npos);
  // The page must load everything from this server, so no absolute https address may occur in it.
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  EXPECT_EQ(As("").Call("GET", "/api/docs/assets/swagger-ui-bundle.js").status, 200);
  // An unknown asset is 404 and not 401, as this path needs no login.
  EXPECT_EQ(As("").Call("GET", "/api/docs/assets/nothing.js").status, 404);

  // A service-account token is a principal too.
  const std::string reader = Account("docs-reader", {"collectors:read"});
  const std::string token = Mint(Admin(), reader, {{"label", "docs"}})["token"];
  HttpAnswer j = As(token).Call("GET", "/api/docs/openapi.json");
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(j.headers["content-type"], "application/json");
  HttpAnswer y = As(token).Call("GET", "/api/docs/openapi.yaml");
  ASSERT_EQ(y.status, 200);
  EXPECT_EQ(y.headers["content-type"], "application/yaml");
  // ordered_json keeps the keys in the order of the text. Plain json sorts them on parsing and
  // would make the check pass for any document.
  const auto ordered = nlohmann::ordered_json::parse(j.body);
  EXPECT_TRUE(KeysAscending(ordered));
  EXPECT_NE(j.body.find("\n  \"components\": {"), std::string::npos);  // two-space indents
  const json doc = json::parse(j.body);
  EXPECT_EQ(doc["paths"]["/service-accounts/{id}/tokens/{tokenId}/rotate"]["post"]["x-permission"],
            "service_accounts:create");
  EXPECT_EQ(doc["paths"]["/audit-log"]["get"]["x-permission"], "audit:read");
  // This path overrides the document's servers: /docs/openapi.json under /api gives
  // /api/docs/openapi.json, outside /api/v1.
  EXPECT_EQ(doc["paths"]["/docs/openapi.json"]["servers"], json::parse(R"([{"url":"/api"}])"));
  // The same text every time: rendered once.
  EXPECT_EQ(Admin().Call("GET", "/api/docs/openapi.json").body, j.body);

  const auto json_file = dir_->path() / "openapi.json";
  const auto yaml_file = dir_->path() / "openapi.yaml";
  // The Node scripts take file paths, so both documents are written to the suite's directory,
  // which the teardown removes.
  WriteFile(json_file, j.body);
  WriteFile(yaml_file, y.body);
  auto [valid_status, valid] =
      Shell("node " + PeersDir() + "/validate_openapi.mjs " + json_file.string());
  const json verdict = json::parse(valid, nullptr, false);
  // Fatal, because the members read next exist only in an object; the raw output tells why the
  // script gave none.
  ASSERT_TRUE(verdict.is_object()) << valid;
  EXPECT_EQ(verdict["valid"], true) << valid;
  EXPECT_EQ(verdict["version"], "3.1") << valid;
  EXPECT_EQ(valid_status, 0);
  auto [equal_status, equal] = Shell("node " + PeersDir() + "/explorer/yaml_equal.mjs " +
                                     json_file.string() + " " + yaml_file.string());
  EXPECT_EQ(json::parse(equal, nullptr, false), json::parse(R"({"equal":true})")) << equal;
  EXPECT_EQ(equal_status, 0);
}

// The explorer page in headless Chromium, entered with an API token: every request stays on this
// server, no console error, every operation of the document is shown on the page, and a call
// made from the page succeeds.
TEST_F(AdminE2E, ExplorerInChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // The page later lists service accounts with this token, which needs exactly this permission.
  const std::string id = Account("explorer", {"service_accounts:read"});
  const std::string token = Mint(Admin(), id, {{"label", "explorer"}})["token"];
  const json doc = json::parse(As(token).Call("GET", "/api/docs/openapi.json").body);
  std::set<std::string> expected;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      // A path item also holds members that are no operations, such as the servers array seen in
      // Documents, so only objects with an operationId count.
      if (op.is_object() && op.contains("operationId")) expected.insert(op["operationId"]);
    }
  }
  // Keeps the later comparison from passing on a document that is nearly empty.
  ASSERT_GT(expected.size(), 100u);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // Standard error is merged into the output so that a failed start of the browser can be read in
  // the assertion messages.
  auto [status, out] = Shell("node " + PeersDir() + "/explorer/explorer.mjs " + base + " " + token +
                             " list-service-accounts " + std::string(DOVRETAN_SOURCE_DIR) +
                             "/server/third_party/swagger-ui-dist 2>&1");
  // The report is the last line; diagnostics (stderr) may come before it.
  std::string last = out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // Trailing newlines are gone by now, so "warning\n{...}\n" leaves "{...}"; a text without any
  // newline is taken whole.
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  const json report = json::parse(last, nullptr, false);
  ASSERT_TRUE(report.is_object()) << out;
  EXPECT_EQ(status, 0) << out;

  for (const auto& [name, same] : report["viewer"].items()) {
    EXPECT_EQ(same, json::parse(R"({"served":true,"vendored":true})")) << name;
  }
  EXPECT_EQ(report["consoleErrors"], json::array()) << report["consoleErrors"].dump();
  // An empty list would let the loop below pass without checking any address.
  ASSERT_FALSE(report["requests"].empty());
  for (const auto& url : report["requests"]) {
    const std::string u = url;
    // The slash after the port matters: without it, port 808 would also match an address on port
    // 8080. A data: URL carries its content itself and causes no network request.
    EXPECT_TRUE(u.rfind(base + "/", 0) == 0 || u.rfind("data:", 0) == 0) << u;
  }
  const auto shown = report["operations"].get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), expected);
  // The sets above hide repeats; equal sizes as well mean that no operation is shown twice.
  EXPECT_EQ(shown.size(), expected.size());
  EXPECT_EQ(report["call"]["status"], "200") << report["call"].dump();
  // The body is JSON text inside the JSON report, so it needs a second parse.
  const json called = json::parse(report["call"].value("body", ""), nullptr, false);
  EXPECT_EQ(called.value("success", false), true) << report["call"].dump();
  ASSERT_TRUE(called.contains("data")) << report["call"].dump();
  bool listed = false;
  // The account created at the start of this test must be in the list, which shows that the page
  // received real data and not just a 200.
  for (const auto& a : called["data"]) listed = listed || a.value("name", "") == "explorer";
  EXPECT_TRUE(listed) << report["call"].dump();
}

}  // namespace
}  // namespace dovretan::e2e
