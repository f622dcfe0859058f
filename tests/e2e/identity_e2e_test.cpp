// Users, roles and invitations through the real server binary: the users group's guards (no
// hashes answered, taken e-mails, self-protection, the last administrator, grants beyond the
// caller's own permissions), the roles group (catalog, the admin role, the permission cache on the
// next request, the readiness guard), invitations end to end, and the permission matrix: every
// operation of the dumped OpenAPI document called by one user of each seeded role.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/context.h"
#include "common/time.h"
#include "server/internal/auth/api_tokens.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_store.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
// Written into the configuration by Site and used again for each login of the seeded
// administrator.
const std::string kAdminPassword = "e2e-admin-password";
// Ends in a slash on purpose: the invitation test expects links with a single slash between the
// host and "invite".
const std::string kExternalURL = "https://dovretan.example.com/";
// Has the form of a record's id but belongs to none, so a call gets past the parsing of the id and
// fails at the lookup.
const std::string kMissingID = "5f00000000000000000000a1";

// Gives a discarded value for text that is not JSON instead of throwing, which is why callers look
// at the status or the type first.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
// Falls back to the whole body when there is no "error" text, so a failed comparison prints what
// the server really answered.
std::string ErrorOf(const HttpAnswer& a) {
  json j = Body(a);
  return j.is_object() && j.contains("error") && j["error"].is_string()
             ? j["error"].get<std::string>()
             : a.body;
}

// A server in a temporary directory: local login, the seeded administrator's password in the
// configuration, the OpenAPI document dumped at start-up, and a service account whose token holds
// "*" (minted before the start, while the store file is free).
class Site {
 public:
  // The steps depend on each other: the configuration comes first, then the certificates made by
  // the server's own command, then the service account written straight into the store, and only
  // then the server. Failures do not stop the constructor; started() reports them to the test.
  explicit Site(const std::string& extra, std::map<std::string, std::string> env = {})
      : port_(FreePort()) {
    WriteFile(
        dir_.path() / "config.yaml",
        ServerConfig(dir_.path(), {.port = port_,
                                   .extra = "ca:\n  serverSecret: e2e-ca-secret\n  keySize: 2048\n"
                                            "auth:\n  local:\n    adminPassword: " +
                                            kAdminPassword + "\n" + extra}));
    auto [status, out] = RunServerCommand(dir_.path(), {"cert", "init"});
    if (status != 0) ADD_FAILURE() << out;
    {
      // This block opens the store in the test process itself. The store must be closed again
      // before the server is started on the same directory.
      std::filesystem::create_directories(dir_.path() / "data");
      auto store = OpenE2EStore(dir_.path());
      const Context ctx = Context::Background();
      models::ServiceAccount sa;
      sa.name = "root";
      sa.isActive = true;
      sa.permissions = std::vector<std::string>{"*"};
      store->ServiceAccounts().Create(ctx, sa);
      // Minted after Create, because the token is bound to the id of the stored account. The raw
      // token is kept, as it is what Root() sends with its calls.
      root_token_ =
          auth::APITokenService(*store).Mint(ctx, sa.id.Hex(), "all", {"*"}, std::nullopt).RawToken;
      store->Close(ctx);
    }
    // env was passed by value, so the caller's map is not changed. PermissionMatrix reads this
    // file later.
    env["DOVRETAN_OPENAPI_DUMP"] = (dir_.path() / "openapi.json").string();
    server_ = std::make_unique<ServerProcess>(dir_.path(), std::vector<std::string>{}, env);
    started_ = server_->WaitForOutput("Dovretan Server started");
    // Skipped when the server did not start; admin_ then stays empty and started() is false.
    if (started_) admin_ = Login("admin", kAdminPassword);
  }
  // Asks for an orderly stop if the process still runs, and waits for its end in either case. This
  // happens before the members are destroyed, so the directory is not removed under a working
  // server.
  ~Site() {
    if (server_->Running()) server_->Signal(SIGTERM);
    server_->Wait();
  }
  // Demands the administrator's login as well, so a test that passes this check can use Admin() at
  // once.
  bool started() const { return started_ && !admin_.empty(); }
  // The four callers differ in their token alone: any user's session, the administrator's session,
  // the service account holding "*", or an empty token for a caller without a principal. Api is
  // returned by value, so each can be kept in a test.
  Api As(const std::string& token) const { return Api{port_, token}; }
  Api Admin() const { return As(admin_); }
  Api Root() const { return As(root_token_); }
  Api Anonymous() const { return As(""); }
  // Any answer but a 200 with a token gives "" and no test failure, so tests can use it to ask
  // whether a password works. The seeded administrator logs in as "admin", which is not an e-mail
  // address.
  std::string Login(const std::string& email, const std::string& password) const {
    HttpAnswer a = Anonymous().Call("POST", "/api/v1/auth/login",
                                    json{{"email", email}, {"password", password}}.dump());
    json j = Body(a);
    return a.status == 200 && j.contains("token") ? j["token"].get<std::string>() : "";
  }
  // Creates a user through the API as the administrator and logs it in; returns {id, token}.
  std::pair<std::string, std::string> User(const std::string& email, const std::string& role) {
    // The password is made from the e-mail, "pw-" and then the address, so a test can log the user
    // in again without storing it. An address may be used once per server, as a second creation
    // would be refused.
    HttpAnswer a = Admin().Call(
        "POST", "/api/v1/users",
        json{{"email", email}, {"name", email}, {"password", "pw-" + email}, {"role", role}}
            .dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return {Body(a)["data"]["_id"].get<std::string>(), Login(email, "pw-" + email)};
  }
  std::string AdminID() const {
    // Kept in a variable on purpose: looping over a member of a temporary would leave the loop
    // with a destroyed object.
    const json users = Body(Admin().Call("GET", "/api/v1/users"));
    for (const auto& u : users["data"]) {
      if (u["email"] == "admin") return u["_id"];
    }
    // No seeded administrator in the list gives "", which would turn the user paths built from it
    // into different ones.
    return "";
  }
  ServerProcess& process() { return *server_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  // The first member is destroyed last, so the directory outlives the ServerProcess that uses it.
  TempDir dir_;
  int port_;
  std::string root_token_;
  std::unique_ptr<ServerProcess> server_;
  bool started_ = false;
  std::string admin_;
};

// One server for the tests that need GitOps and an external URL.
class IdentityE2E : public ::testing::Test {
 protected:
  // The tests of this suite share one store. Each therefore uses e-mails and slugs of its own, and
  // a test that changes a built-in role has to put it back.
  static void SetUpTestSuite() { site_ = new Site("externalUrl: " + kExternalURL + "\n"); }
  static void TearDownTestSuite() {
    delete site_;
    // Leaves no dangling pointer behind once the shared server is gone.
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(site_->started()) << site_->process().Output(); }
  static Site* site_;
};
Site* IdentityE2E::site_ = nullptr;

std::string Upper(std::string s) {
  // The cast to unsigned char is required: toupper is undefined for negative values, which a plain
  // char may have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(IdentityE2E, UsersGroupGuards) {
  Site& s = *site_;
  const Api admin = s.Admin();
  // Created without a role: "viewer". No answer carries a hash.
  HttpAnswer created =
      admin.Call("POST", "/api/v1/users",
                 json{{"email", "u1@example.com"}, {"name", "U1"}, {"password", "pw"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Body(created)["data"]["role"], "viewer");
  const std::string id = Body(created)["data"]["_id"];
  // The four calls are made in order while the list is built, before the first check runs, so the
  // user is already called "Renamed" when the next update empties the name.
  for (const HttpAnswer& a :
       {created, admin.Call("GET", "/api/v1/users"), admin.Call("GET", "/api/v1/users/" + id),
        admin.Call("PUT", "/api/v1/users/" + id, R"({"name":"Renamed"})")}) {
    // Creation answers 201 and the others 200; dividing by 100 gives 2 for each.
    EXPECT_EQ(a.status / 100, 2) << a.body;
    EXPECT_EQ(a.body.find("passwordHash"), std::string::npos) << a.body;
    // "$2b$" begins a bcrypt hash, so a hash under some other member name is found too.
    EXPECT_EQ(a.body.find("$2b$"), std::string::npos) << a.body;
  }
  // Presence-aware update: an empty name present is stored; absent members keep their values.
  HttpAnswer emptied = admin.Call("PUT", "/api/v1/users/" + id, R"({"name":""})");
  EXPECT_EQ(Body(emptied)["data"]["name"], "");
  EXPECT_EQ(Body(emptied)["data"]["role"], "viewer");
  EXPECT_EQ(Body(emptied)["data"]["isActive"], true);

  // One refused call: the exact status and the exact error text are both part of the check.
  struct Case {
    std::string method, path, body;
    long status;
    std::string error;
  };
  const std::string admin_id = s.AdminID();
  // The calls come from the administrator itself. The password of 73 bytes is one over the limit.
  // Upper-case ids must hit the same self-protection, so the check cannot be a plain comparison
  // with the path's text. An empty password gives 404 for a missing user but 400 for an existing
  // one: the user is looked up before the password is examined.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/users", R"({"email":"u1@example.com","name":"x","password":"p"})", 409,
       "A user with this email already exists"},
      {"POST", "/api/v1/users", R"({"email":"","name":"x","password":"p"})", 400,
       "Email, name, and password are required"},
      {"POST", "/api/v1/users",
       json{{"email", "long@example.com"}, {"name", "x"}, {"password", std::string(73, 'p')}}
           .dump(),
       400, "Password must be at most 72 bytes"},
      {"POST", "/api/v1/users",
       R"({"email":"r@example.com","name":"x","password":"p","role":"nope"})", 400,
       "Role does not exist: nope"},
      {"DELETE", "/api/v1/users/" + admin_id, "", 400, "Cannot delete your own account"},
      {"DELETE", "/api/v1/users/" + Upper(admin_id), "", 400, "Cannot delete your own account"},
      {"PUT", "/api/v1/users/" + Upper(admin_id), R"({"role":"viewer"})", 400,
       "Cannot remove admin role from your own account"},
      {"PUT", "/api/v1/users/" + admin_id, R"({"isActive":false})", 400,
       "Cannot deactivate your own account"},
      {"POST", "/api/v1/users/" + kMissingID + "/reset-password", R"({"password":""})", 404,
       "User not found"},
      {"POST", "/api/v1/users/" + id + "/reset-password", R"({"password":""})", 400,
       "Password is required"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = admin.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), c.error) << c.method << " " << c.path;
  }
  // Self-protection looks at the effect and not at the members sent: repeating one's own role and
  // active state changes nothing and is allowed.
  EXPECT_EQ(
      admin.Call("PUT", "/api/v1/users/" + admin_id, R"({"role":"admin","isActive":true})").status,
      200);

  // The last active administrator: a principal holding "*" (a service account) can neither
  // demote, deactivate nor delete it; with a second administrator each succeeds.
  const Api root = s.Root();
  const std::string zero_admins =
      "Cannot leave system with zero admins. Promote another user to admin first.";
  // Relies on there being a single active administrator, so no other test may leave a second one
  // in the shared store. Each refusal changes nothing, and the next attempt meets the same state.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", R"({"role":"viewer"})"}, {"PUT", R"({"isActive":false})"}, {"DELETE", ""}}) {
    HttpAnswer a = root.Call(method, "/api/v1/users/" + admin_id, body);
    EXPECT_EQ(a.status, 409) << method << " " << body << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), zero_admins);
  }
  // Now there are two active administrators, so one of them may go.
  auto [second_id, second_token] = s.User("admin2@example.com", "admin");
  // The count goes from two to one, back to two with the next call, and to one again when the
  // second administrator is deactivated.
  EXPECT_EQ(root.Call("PUT", "/api/v1/users/" + second_id, R"({"role":"viewer"})").status, 200);
  EXPECT_EQ(root.Call("PUT", "/api/v1/users/" + second_id, R"({"role":"admin"})").status, 200);
  EXPECT_EQ(root.Call("PUT", "/api/v1/users/" + second_id, R"({"isActive":false})").status, 200);
  // Two users hold the role at this point, but one is inactive. The 409 shows that inactive
  // administrators do not count.
  EXPECT_EQ(root.Call("PUT", "/api/v1/users/" + admin_id, R"({"role":"viewer"})").status, 409);
  // Removing the inactive one leaves the active count alone, and returns the store to a single
  // administrator for the other tests.
  EXPECT_EQ(root.Call("DELETE", "/api/v1/users/" + second_id).status, 200);
}

TEST_F(IdentityE2E, UsersPermissionsDoNotReachBeyondTheCaller) {
  Site& s = *site_;
  const Api admin = s.Admin();
  // A role with the four user permissions and nothing else, so each refusal below comes from the
  // limits on granting and managing, not from a missing route permission.
  ASSERT_EQ(admin
                .Call("POST", "/api/v1/roles",
                      R"({"slug":"user-admin","name":"User admin","permissions":)"
                      R"(["users:read","users:create","users:update","users:delete"]})")
                .status,
            201);
  auto [ua_id, ua_token] = s.User("useradmin@example.com", "user-admin");
  // The target has the same role as the caller. The caller may therefore manage this user, and the
  // first case fails only because of the role it tries to give.
  auto [v_id, v_token] = s.User("promote-me@example.com", "user-admin");
  const Api ua = s.As(ua_token);
  const std::string admin_id = s.AdminID();
  struct Case {
    std::string method, path, body, error;
  };
  // Two rules with two messages: a role cannot be given if it holds more than the caller does, and
  // a user whose role holds more cannot be touched at all, not even renamed. The last case names
  // no role, so it stands for "viewer", which holds pipelines:read while the caller does not.
  const std::vector<Case> refused = {
      {"PUT", "/api/v1/users/" + v_id, R"({"role":"admin"})",
       "cannot grant permission you do not hold: *"},
      {"POST", "/api/v1/users/" + admin_id + "/reset-password", R"({"password":"mine now"})",
       "cannot manage a user whose role holds a permission you do not hold: *"},
      {"PUT", "/api/v1/users/" + admin_id, R"({"name":"x"})",
       "cannot manage a user whose role holds a permission you do not hold: *"},
      {"DELETE", "/api/v1/users/" + admin_id, "",
       "cannot manage a user whose role holds a permission you do not hold: *"},
      {"POST", "/api/v1/users",
       R"({"email":"a2@example.com","name":"x","password":"p","role":"admin"})",
       "cannot grant permission you do not hold: *"},
      {"POST", "/api/v1/users", R"({"email":"v2@example.com","name":"x","password":"p"})",
       "cannot grant permission you do not hold: pipelines:read"},
  };
  for (const Case& c : refused) {
    HttpAnswer a = ua.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), c.error) << c.method << " " << c.path << " " << c.body;
  }
  // The administrator's password still works; what the role holds can be granted.
  EXPECT_FALSE(s.Login("admin", kAdminPassword).empty());
  // The same kind of call as above, now with the caller's own role, which grants nothing the
  // caller lacks.
  EXPECT_EQ(ua.Call("POST", "/api/v1/users",
                    R"({"email":"peer@example.com","name":"x","password":"p","role":"user-admin"})")
                .status,
            201);
  EXPECT_EQ(
      ua.Call("POST", "/api/v1/users/" + v_id + "/reset-password", R"({"password":"new"})").status,
      200);
  // The new password works, so the permitted reset really reached the stored user.
  EXPECT_FALSE(s.Login("promote-me@example.com", "new").empty());
}

TEST_F(IdentityE2E, RolesGroup) {
  Site& s = *site_;
  const Api admin = s.Admin();
  // The catalog, in its fixed order.
  HttpAnswer catalog = admin.Call("GET", "/api/v1/roles/permissions");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  std::vector<std::string> keys;
  // Named so that the document lives as long as the loop that walks through it.
  const json catalog_body = Body(catalog);
  for (const auto& p : catalog_body["data"]["permissions"]) keys.push_back(p["key"]);
  // Order is part of the check, since vectors are compared element by element. A new permission
  // has to be added here at its place in the catalog.
  const std::vector<std::string> expected = {"collectors:read",
                                             "collectors:create",
                                             "collectors:update",
                                             "collectors:delete",
                                             "collectors:command",
                                             "sources:read",
                                             "sources:create",
                                             "sources:update",
                                             "sources:delete",
                                             "destinations:read",
                                             "destinations:create",
                                             "destinations:update",
                                             "destinations:delete",
                                             "routing:read",
                                             "routing:create",
                                             "routing:update",
                                             "routing:delete",
                                             "pipelines:read",
                                             "pipelines:create",
                                             "pipelines:update",
                                             "pipelines:delete",
                                             "pipelines:deploy",
                                             "certificates:read",
                                             "certificates:create",
                                             "certificates:update",
                                             "certificates:delete",
                                             "alerts:read",
                                             "alerts:create",
                                             "alerts:update",
                                             "alerts:delete",
                                             "health:read",
                                             "settings:read",
                                             "settings:update",
                                             "users:read",
                                             "users:create",
                                             "users:update",
                                             "users:delete",
                                             "roles:read",
                                             "roles:create",
                                             "roles:update",
                                             "roles:delete",
                                             "service_accounts:read",
                                             "service_accounts:create",
                                             "service_accounts:update",
                                             "service_accounts:delete",
                                             "audit:read"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(
      Body(catalog)["data"]["permissions"][0],
      json::parse(R"({"key":"collectors:read","group":"Collectors","label":"View collectors"})"));
  // The list has 46 entries, so index 45 is the last one, audit:read.
  EXPECT_EQ(Body(catalog)["data"]["permissions"][45]["group"], "Audit");

  // The admin role, by slug or id, cannot be modified; an _id in a body changes no other role.
  json admin_role = Body(admin.Call("GET", "/api/v1/roles/admin"))["data"];
  // The role as it was before the attempts; the later comparisons use this copy.
  const std::string admin_role_id = admin_role["_id"];
  for (const std::string& ref : {std::string("admin"), admin_role_id}) {
    HttpAnswer a = admin.Call("PATCH", "/api/v1/roles/" + ref, R"({"description":"x"})");
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(ErrorOf(a), "The admin role cannot be modified");
  }
  // Serves twice: to show that the patch keeps id and creation time, and to restore the
  // permissions at the end.
  json viewer = Body(admin.Call("GET", "/api/v1/roles/viewer"))["data"];
  // The body tries to bring along the admin role's id and an old creation date. The description
  // may change, but the record is chosen by the path, so both other members must be ignored.
  HttpAnswer patched = admin.Call("PATCH", "/api/v1/roles/viewer",
                                  json{{"_id", admin_role_id},
                                       {"description", "Read-only, patched"},
                                       {"createdAt", "2001-01-01T00:00:00Z"}}
                                      .dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Body(patched)["data"]["_id"], viewer["_id"]);
  EXPECT_EQ(Body(patched)["data"]["createdAt"], viewer["createdAt"]);
  // Had the id in the body been used, the patch would have landed on the admin role. It is read by
  // slug here and by id below, to show that both still lead to the same unchanged record.
  json admin_after = Body(admin.Call("GET", "/api/v1/roles/admin"))["data"];
  EXPECT_EQ(admin_after["_id"], admin_role_id);
  EXPECT_EQ(admin_after["permissions"], admin_role["permissions"]);
  EXPECT_EQ(Body(admin.Call("GET", "/api/v1/roles/" + admin_role_id))["data"]["slug"], "admin");
  {
    // A role cannot take the name "admin" either, which would give it the place of the built-in
    // one.
    HttpAnswer a = admin.Call("PATCH", "/api/v1/roles/viewer", R"({"slug":"admin"})");
    EXPECT_EQ(a.status, 403) << a.body;
  }

  // A changed permission list governs the viewer's very next request.
  auto [v_id, v_token] = s.User("viewer-roles@example.com", "viewer");
  const Api viewer_api = s.As(v_token);
  // The starting point: the route needs health:read, which the viewer role still holds. Without
  // this 200 the 403 below would prove nothing.
  ASSERT_EQ(viewer_api.Call("GET", "/api/v1/system/health").status, 200);
  // A copy without health:read. The list is sent whole, because a patch replaces the permissions
  // instead of merging them.
  json without = viewer["permissions"];
  without.erase(std::find(without.begin(), without.end(), "health:read"));
  ASSERT_EQ(
      admin.Call("PATCH", "/api/v1/roles/viewer", json{{"permissions", without}}.dump()).status,
      200);
  // The same token as before, without a new login: permissions are looked up for the request and
  // not frozen in the session.
  EXPECT_EQ(viewer_api.Call("GET", "/api/v1/system/health").status, 403);
  // Puts the original list back, this time addressed by id. The permission has to return at once
  // too, and other tests create viewers in the same store.
  ASSERT_EQ(admin
                .Call("PATCH", "/api/v1/roles/" + viewer["_id"].get<std::string>(),
                      json{{"permissions", viewer["permissions"]}}.dump())
                .status,
            200);
  EXPECT_EQ(viewer_api.Call("GET", "/api/v1/system/health").status, 200);

  // Only the start of the message is compared, because some of them go on with details of the
  // parser or the store.
  struct Case {
    std::string method, path, body;
    long status;
    std::string error_prefix;
  };
  // In turn: a slug that is taken, a text where a list of permissions belongs, a body without a
  // slug, the deletion of a built-in role, and a role that does not exist.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/roles", R"({"slug":"viewer","name":"again"})", 409,
       "create role: duplicate"},
      {"POST", "/api/v1/roles", R"({"slug":"p","permissions":"collectors:read"})", 400,
       "invalid role body: "},
      {"POST", "/api/v1/roles", R"({"name":"no slug"})", 400,
       "invalid role body: slug is required"},
      {"DELETE", "/api/v1/roles/viewer", "", 403, "Cannot delete built-in role"},
      {"GET", "/api/v1/roles/" + kMissingID, "", 404, "Role not found"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = admin.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_TRUE(ErrorOf(a).starts_with(c.error_prefix)) << a.body;
  }
  // A role holds only what its writer holds.
  ASSERT_EQ(admin
                .Call("POST", "/api/v1/roles",
                      R"({"slug":"role-writer","name":"Role writer","permissions":)"
                      R"(["roles:read","roles:create","roles:update","health:read"]})")
                .status,
            201);
  auto [w_id, w_token] = s.User("role-writer@example.com", "role-writer");
  // One permission is held and the other is not. The refusal covers the whole role; it is not
  // stored with the permitted part.
  HttpAnswer beyond = s.As(w_token).Call("POST", "/api/v1/roles",
                                         R"({"slug":"big","permissions":["health:read","*"]})");
  EXPECT_EQ(beyond.status, 403);
  EXPECT_EQ(ErrorOf(beyond), "cannot grant permission you do not hold: *");
  // The same caller and route with just the held permission, so the 403 above came from "*".
  EXPECT_EQ(s.As(w_token)
                .Call("POST", "/api/v1/roles", R"({"slug":"small","permissions":["health:read"]})")
                .status,
            201);
}

TEST_F(IdentityE2E, InvitationLifecycle) {
  Site& s = *site_;
  const Api admin = s.Admin();
  HttpAnswer created =
      admin.Call("POST", "/api/v1/admin/invites", R"({"email":"invitee@example.com"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const json inv = Body(created)["data"];
  const std::string url = inv["inviteUrl"];
  const std::string prefix = "https://dovretan.example.com/invite/accept?token=";
  // Must be fatal: the token is cut out by the length of this prefix, and another address would
  // give a wrong piece of text.
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string token = url.substr(prefix.size());
  // "dvin_" has 5 characters and the random part 64, which makes 69.
  ASSERT_EQ(token.size(), 69u);
  // The invitation named no role, so it gets the same default as a user created without one.
  EXPECT_EQ(inv["role"], "viewer");
  // The text was logged without the token.
  ASSERT_TRUE(s.process().WaitForOutput("invites.LogEmailSender: WOULD SEND"));
  // The first five characters are left out, because "dvin_" also stands in the masked link; the 64
  // that follow must not appear anywhere in the output.
  EXPECT_EQ(s.process().Output().find(token.substr(5)), std::string::npos);
  EXPECT_NE(s.process().Output().find("invite/accept?token=dvin_••••••••"), std::string::npos);
  // The list carries no digest.
  HttpAnswer listed = admin.Call("GET", "/api/v1/admin/invites");
  ASSERT_EQ(listed.status, 200);
  const json invitations = Body(listed);
  // The member is present but empty. The digest is blanked in the answer, not left out.
  for (const auto& i : invitations["data"]) EXPECT_EQ(i["tokenHash"], "");

  const Api anon = s.Anonymous();
  // Asking about a token needs no login and does not use it up; the acceptance below still works.
  HttpAnswer checked = anon.Call("GET", "/api/v1/auth/invite/check?token=" + token);
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(Body(checked)["data"]["email"], "invitee@example.com");
  // The same instant (the MongoDB store keeps dates to the millisecond).
  EXPECT_EQ(Time::ParseRFC3339(Body(checked)["data"]["expiresAt"].get<std::string>()).UnixMilli(),
            Time::ParseRFC3339(inv["expiresAt"].get<std::string>()).UnixMilli())
      << checked.body;
  // Kept as text, so the second attempt sends exactly the same bytes.
  const std::string accept =
      json{{"token", token}, {"password", "invitee-pw"}, {"name", "Invitee"}}.dump();
  HttpAnswer accepted = anon.Call("POST", "/api/v1/auth/invite/accept", accept);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // Acceptance creates the user and logs it in at once. The token is used directly for the next
  // call, without a login in between.
  const std::string session = Body(accepted)["data"]["token"];
  EXPECT_EQ(Body(accepted)["data"]["user"]["role"], "viewer");
  HttpAnswer me = s.As(session).Call("GET", "/api/v1/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(Body(me)["data"]["email"], "invitee@example.com");
  // The chosen password was stored too, so the account does not depend on that first session.
  EXPECT_FALSE(s.Login("invitee@example.com", "invitee-pw").empty());
  // An invitation works once. The repetition is told apart from an unknown token: 409 here, 400
  // for one that was never issued.
  HttpAnswer again = anon.Call("POST", "/api/v1/auth/invite/accept", accept);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), "Invite has already been accepted");

  // Revoked: 410; an existing user's e-mail: 409; a bad token: 400.
  HttpAnswer second = admin.Call("POST", "/api/v1/admin/invites",
                                 R"({"email":"later@example.com","role":"operator"})");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string second_url = Body(second)["data"]["inviteUrl"];
  const std::string second_token = second_url.substr(prefix.size());
  // Invitations carry their id as "id", where users and roles use "_id".
  EXPECT_EQ(
      admin.Call("DELETE", "/api/v1/admin/invites/" + Body(second)["data"]["id"].get<std::string>())
          .status,
      204);
  // The token is still recognised after the deletion, which is why the answer is 410 with a reason
  // and not the 400 of an unknown token.
  HttpAnswer revoked = anon.Call("GET", "/api/v1/auth/invite/check?token=" + second_token);
  EXPECT_EQ(revoked.status, 410);
  EXPECT_EQ(ErrorOf(revoked), "Invite was cancelled by your administrator");
  // The check and the acceptance have to agree; a revoked token must not open an account when the
  // check is skipped.
  EXPECT_EQ(anon.Call("POST", "/api/v1/auth/invite/accept",
                      json{{"token", second_token}, {"password", "x"}}.dump())
                .status,
            410);
  // This address became an active user when the first invitation was accepted.
  HttpAnswer existing =
      admin.Call("POST", "/api/v1/admin/invites", R"({"email":"invitee@example.com"})");
  EXPECT_EQ(existing.status, 409);
  EXPECT_EQ(ErrorOf(existing), "An active user already exists for this email");
  // Has the right prefix and length, 5 + 64 characters, but was never issued.
  EXPECT_EQ(anon.Call("GET", "/api/v1/auth/invite/check?token=dvin_" + std::string(64, 'A')).status,
            400);
  EXPECT_EQ(admin.Call("DELETE", "/api/v1/admin/invites/" + kMissingID).status, 404);
  HttpAnswer unknown_role =
      admin.Call("POST", "/api/v1/admin/invites", R"({"email":"x@example.com","role":"nope"})");
  EXPECT_EQ(unknown_role.status, 400);

  // The administrative routes: authentication, then "settings" by method.
  auto [op_id, op_token] = s.User("operator-inv@example.com", "operator");
  auto [v_id, v_token] = s.User("viewer-inv@example.com", "viewer");
  // Nobody logged in gives 401; a viewer is known but lacks the permission and gets 403.
  EXPECT_EQ(anon.Call("GET", "/api/v1/admin/invites").status, 401);
  EXPECT_EQ(s.As(v_token).Call("GET", "/api/v1/admin/invites").status, 403);
  // The operator may read the list but not invite, as the next call shows: reading and writing
  // need different permissions on the same path.
  EXPECT_EQ(s.As(op_token).Call("GET", "/api/v1/admin/invites").status, 200);
  EXPECT_EQ(
      s.As(op_token).Call("POST", "/api/v1/admin/invites", R"({"email":"y@example.com"})").status,
      403);
}

// Without GitOps and without an external URL.
TEST(IdentityE2EUnconfigured, RoleWritesNeedGitOpsAndInvitationsTheExternalURL) {
  // Needs a Site of its own, since both settings are fixed when the server starts.
  Site s("", {{"DOVRETAN_GIT_AUTOINIT", "false"}});
  ASSERT_TRUE(s.started()) << s.process().Output();
  const Api admin = s.Admin();
  // Reading roles does not depend on GitOps, so the guard must not cover the whole group.
  EXPECT_EQ(admin.Call("GET", "/api/v1/roles").status, 200);
  // With GitOps ready, deleting the viewer role gives 403. Here the same call gives 503, so
  // readiness is tested before the rules about the roles themselves.
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/v1/roles", R"({"slug":"x"})"},
           {"PATCH", "/api/v1/roles/viewer", R"({"name":"x"})"},
           {"DELETE", "/api/v1/roles/viewer", ""}}) {
    HttpAnswer a = admin.Call(method, path, body);
    EXPECT_EQ(a.status, 503) << method << " " << path;
    EXPECT_EQ(Body(a)["code"], "GITOPS_NOT_READY") << a.body;
  }
  // A configuration error of the server, not of the request, hence a 500 with a message that names
  // the missing setting.
  HttpAnswer invite = admin.Call("POST", "/api/v1/admin/invites", R"({"email":"x@example.com"})");
  EXPECT_EQ(invite.status, 500);
  EXPECT_EQ(ErrorOf(invite), "Invite flow not configured (server PublicBaseURL missing)");
  // The list still works and is empty: the failed call left no invitation behind that could never
  // be delivered.
  EXPECT_EQ(Body(admin.Call("GET", "/api/v1/admin/invites"))["data"], json::array());
}

// Every operation of the dumped document, called without a principal and by one user of each
// seeded role: 401 without a principal, 403 exactly where the role lacks the operation's
// permission ("x-permission"), and never a 5xx answer (but the 501 "NOT_IMPLEMENTED" of stubs).
// Path parameters name records that do not exist and bodies are empty objects, so the calls change
// nothing that later calls depend on.
TEST_F(IdentityE2E, PermissionMatrix) {
  Site& s = *site_;
  // Written by the server during its start, so the matrix follows the document this very process
  // produced.
  std::ifstream in(s.path() / "openapi.json");
  std::stringstream text;
  text << in.rdbuf();
  const json doc = json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << text.str();

  // This order also sets the columns of the printed table and the order of the statuses in a row.
  const std::vector<std::string> roles = {"admin", "pipeline_engineer", "operator", "viewer"};
  std::map<std::string, std::vector<std::string>> role_permissions;
  std::map<std::string, std::string> tokens;
  for (const std::string& r : roles) {
    // The permissions are asked from the server and not repeated here, so the expectation follows
    // the roles as they are stored at this moment. RolesGroup restores the viewer role for this
    // reason too.
    role_permissions[r] = Body(s.Admin().Call("GET", "/api/v1/roles/" + r))["data"]["permissions"]
                              .get<std::vector<std::string>>();
    tokens[r] = r == "admin" ? std::string() : s.User("matrix-" + r + "@example.com", r).second;
  }
  // Fills the place left empty above: the seeded administrator is used, so no second one is
  // created for the matrix.
  tokens["admin"] = s.Login("admin", kAdminPassword);
  // "*" stands for any permission, so the administrator needs no list of single keys.
  auto holds = [&](const std::string& role, const std::string& p) {
    const auto& list = role_permissions[role];
    return std::find(list.begin(), list.end(), p) != list.end() ||
           std::find(list.begin(), list.end(), "*") != list.end();
  };

  struct Row {
    std::string op, method, path, permission;
    std::vector<long> statuses;  // anonymous, then roles in order
  };
  std::vector<Row> table;
  const std::string server_url = doc["servers"][0]["url"];
  for (const auto& [path, methods] : doc["paths"].items()) {
    // A path item outside the server URL names its own server ("/api" for "/docs/...").
    const std::string base =
        methods.contains("servers") ? methods["servers"][0]["url"].get<std::string>() : server_url;
    // A path item holds other members beside its methods. "servers" and anything that is not an
    // object are no operations.
    for (const auto& [method, op] : methods.items()) {
      if (method == "servers" || !op.is_object()) continue;
      // A missing "x-permission" becomes "", which is read below as: any logged-in user may call
      // it.
      Row row{op.value("operationId", ""),
              Upper(method),
              base + path,
              op.value("x-permission", ""),
              {}};
      // Path parameters name records that do not exist.
      std::string target;
      // Copies the path and puts the missing id in place of each parameter: "/users/{id}" becomes
      // "/users/" and the id. i jumps to the closing brace and the loop steps past it, so each "{"
      // needs its "}".
      for (size_t i = 0; i < row.path.size(); ++i) {
        if (row.path[i] == '{') {
          i = row.path.find('}', i);
          target += kMissingID;
        } else {
          target += row.path[i];
        }
      }
      const std::string body = op.contains("requestBody") ? "{}" : "";
      // In OpenAPI an operation without "security" inherits the requirement of the whole document,
      // while an empty list lifts it. Public operations are thus the ones with the empty list.
      const bool secured = !op.contains("security") || !op["security"].empty();
      // Adds the operation to each failure message in this round, as the checks themselves do not
      // name it.
      SCOPED_TRACE(row.op + " " + row.method + " " + target);
      // Stub operations answer 501 "NOT_IMPLEMENTED" by design; nothing else may fail.
      auto no_failure = [](const HttpAnswer& a) {
        return a.status < 500 ||
               (a.status == 501 && Body(a).value("code", "") == "NOT_IMPLEMENTED");
      };
      HttpAnswer anon = s.Anonymous().Call(row.method, target, body);
      row.statuses.push_back(anon.status);
      EXPECT_TRUE(no_failure(anon)) << anon.status << " " << anon.body;
      // A public operation may answer anything but a failure: an empty body, for example, can well
      // be a 400.
      if (secured) {
        EXPECT_EQ(anon.status, 401) << anon.body;
      }
      for (const std::string& r : roles) {
        HttpAnswer a = s.As(tokens[r]).Call(row.method, target, body);
        row.statuses.push_back(a.status);
        EXPECT_TRUE(no_failure(a)) << r << ": " << a.status << " " << a.body;
        if (!secured) continue;
        // The expectation comes from the document and the role's list alone; the server's answer
        // has to agree with it.
        const bool allowed = row.permission.empty() || holds(r, row.permission);
        if (allowed) {
          // Success is not asked for. A permitted call usually ends in 404 or 400, because the
          // record is missing or the body is empty; what counts is that it got past authentication
          // and the permission check.
          EXPECT_NE(a.status, 401) << r << ": " << a.body;
          EXPECT_NE(a.status, 403) << r << ": " << a.body;
        } else {
          // The record does not exist, so a 404 here would mean that the lookup ran before the
          // permission check.
          EXPECT_EQ(a.status, 403) << r << " lacks " << row.permission << ": " << a.body;
        }
      }
      table.push_back(std::move(row));
    }
  }
  // The identity and administration operations are among them, with the permissions of their
  // routes (the documents need only a principal).
  std::map<std::string, std::string> permission_of;
  // Indexed by operation id, to compare single operations with the fixed list below.
  for (const Row& r : table) permission_of[r.op] = r.permission;
  // The loop above takes the permissions from the document itself, so it cannot notice a wrong one
  // that document and route share. These values are written down independently. An empty string
  // means that a login is enough.
  const std::map<std::string, std::string> expected = {
      {"list-users", "users:read"},
      {"create-user", "users:create"},
      {"get-user", "users:read"},
      {"update-user", "users:update"},
      {"delete-user", "users:delete"},
      {"reset-user-password", "users:create"},
      {"list-role-permissions", "roles:read"},
      {"list-roles", "roles:read"},
      {"create-role", "roles:create"},
      {"get-role", "roles:read"},
      {"update-role", "roles:update"},
      {"delete-role", "roles:delete"},
      {"list-service-accounts", "service_accounts:read"},
      {"create-service-account", "service_accounts:create"},
      {"update-service-account", "service_accounts:update"},
      {"delete-service-account", "service_accounts:delete"},
      {"rotate-service-account-token", "service_accounts:create"},
      {"list-audit-log", "audit:read"},
      {"list-audit-actions", "audit:read"},
      {"get-openapi-json", ""},
      {"get-openapi-yaml", ""},
      {"get-api-explorer", ""}};
  for (const auto& [op, permission] : expected) {
    // Must come before the lookup: operator[] inserts an empty entry for a missing operation,
    // which would look like one without a permission.
    EXPECT_TRUE(permission_of.count(op)) << op;
    EXPECT_EQ(permission_of[op], permission) << op;
  }

  // The table is printed for the reader of the log; nothing is checked from here on.
  std::ostringstream out;
  out << "permission matrix (" << table.size() << " operations): operation method permission | "
      << "anonymous admin pipeline_engineer operator viewer\n";
  for (const Row& r : table) {
    // "-" marks an operation without a permission, so the column is never empty and the rows can
    // be split at the spaces.
    out << r.op << " " << r.method << " " << (r.permission.empty() ? "-" : r.permission) << " |";
    for (long st : r.statuses) out << " " << st;
    out << "\n";
  }
  std::cout << out.str();
}

}  // namespace
}  // namespace dovretan::e2e
