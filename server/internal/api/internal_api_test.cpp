/*
 * Tests the internal API on two levels: the fixture's tests hand made-up requests straight to the
 * root router with a fake store and clock, and a last test runs a server on real sockets with the
 * embedded store. The fixture seeds a single admin account, which is why tests read users[0] as
 * that user. Failures are provoked through flags in the fake store's state, and a flag stays set
 * until the test clears it, so the order of steps within a test matters.
 */
#include "server/internal/api/internal_api.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/hash.h"
#include "server/internal/api/root_router.h"
#include "server/internal/api/server.h"
#include "server/internal/auth/password.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using store::testing::FakeStore;

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef-internal";

// What a test sees of a response. The body is a discarded JSON value when the text does not parse;
// raw keeps the exact text for searches and failure messages.
struct Answer {
  unsigned status;
  json body;
  std::string raw;
};

class InternalAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.jwt.secret = kSecret;
    models::User admin;
    admin.email = "admin";
    admin.name = "Admin";
    admin.role = "admin";
    admin.isActive = true;
    // The low bcrypt cost of 4 keeps the setup of each test fast.
    admin.passwordHash = auth::HashPassword("old-password", 4);
    store_.Users().Create(Context::Background(), admin);
    // Read after Create, so that it is the id of the user as stored; tests compare it with the
    // listed user and the audit record.
    admin_id_ = admin.id;
    // The router gets pointers to the fixture's configuration and store, so what a test changes in
    // them later takes effect without a rebuild.
    router_ = NewRouter({.config = &cfg_, .store = &store_, .clock = clock_});
  }

  // Runs one request through the router without a socket. The secret is optional so that a test
  // can tell a missing header (nullopt) from one that is present but empty, and the peer is simply
  // written into the request.
  Answer Call(http::verb method, const std::string& path, const std::string& body = "",
              std::optional<std::string> secret = std::string(kSecret),
              const char* peer = "127.0.0.1") {
    Request req;
    req.msg.method(method);
    req.msg.body() = body;
    if (secret) req.msg.set("X-Internal-Secret", *secret);
    req.path = path;
    req.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 40000);
    req.remote_addr = std::string(peer) + ":40000";
    Response res;
    // Beast starts a response at 200, so without this reset a handler that wrote no status would
    // look successful.
    res.result(0u);
    router_->Serve(req, res);
    Answer a{res.result_int(), json(), res.body()};
    // Parsed without exceptions, so an answer that is not JSON does not abort the test.
    a.body = json::parse(res.body(), nullptr, false);
    return a;
  }

  config::Config cfg_;
  FakeStore store_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared after the configuration, store and clock and therefore destroyed before them, so the
  // router never outlives what it points to.
  std::shared_ptr<Router> router_;
  ObjectID admin_id_;
};

TEST_F(InternalAPITest, OnlyLoopbackPeersWithTheSecret) {
  // The cases cover both loopback families and the IPv4-mapped form, then remote peers holding the
  // right secret, then local peers with a wrong one. In the case that changes the last character,
  // sizeof counts the terminating NUL, so subtracting 2 drops that and the final letter before "X"
  // is added.
  const struct {
    const char* peer;
    std::optional<std::string> secret;
    unsigned status;
    const char* error;
  } cases[] = {
      {"127.0.0.1", std::string(kSecret), 200, ""},
      {"::1", std::string(kSecret), 200, ""},
      {"::ffff:127.0.0.1", std::string(kSecret), 200, ""},
      {"198.51.100.7", std::string(kSecret), 403,
       "Internal API is only available from the local host"},
      {"::ffff:10.1.2.3", std::string(kSecret), 403,
       "Internal API is only available from the local host"},
      {"127.0.0.1", std::nullopt, 401, "Invalid internal secret"},
      {"127.0.0.1", std::string(""), 401, "Invalid internal secret"},
      // Same length, last character differs.
      {"127.0.0.1", std::string(kSecret).substr(0, sizeof(kSecret) - 2) + "X", 401,
       "Invalid internal secret"},
      {"127.0.0.1", std::string(kSecret) + "x", 401, "Invalid internal secret"},
  };
  for (const auto& c : cases) {
    Answer a = Call(http::verb::get, "/api/internal/users", "", c.secret, c.peer);
    EXPECT_EQ(a.status, c.status) << c.peer << " " << c.secret.value_or("<none>");
    if (c.status != 200) {
      EXPECT_EQ(a.body["success"], false);
      EXPECT_EQ(a.body["error"], c.error);
    }
  }
  // A forwarding header cannot make a remote peer local.
  Request req;
  req.msg.method(http::verb::get);
  // The right secret is sent, so the peer address is the only thing left that can cause the
  // refusal.
  req.msg.set("X-Internal-Secret", kSecret);
  req.msg.set("X-Forwarded-For", "127.0.0.1");
  req.msg.set("X-Real-IP", "127.0.0.1");
  req.path = "/api/internal/users";
  req.peer = asio::ip::tcp::endpoint(asio::ip::make_address("203.0.113.9"), 1);
  Response res;
  res.result(0u);
  router_->Serve(req, res);
  EXPECT_EQ(res.result_int(), 403u);
}

TEST_F(InternalAPITest, EmptyConfiguredSecretRefusesEverything) {
  // The router is already built at this point, so the test also relies on the secret being read
  // anew for each request. A missing and an empty header are both tried, since either would equal
  // an empty secret.
  cfg_.jwt.secret.clear();
  EXPECT_EQ(Call(http::verb::get, "/api/internal/users", "", std::nullopt).status, 401u);
  EXPECT_EQ(Call(http::verb::get, "/api/internal/users", "", std::string("")).status, 401u);
}

TEST_F(InternalAPITest, ListUsersLeavesOutPasswordHashes) {
  Answer a = Call(http::verb::get, "/api/internal/users");
  ASSERT_EQ(a.status, 200u) << a.raw;
  ASSERT_EQ(a.body["data"].size(), 1u);
  const json& u = a.body["data"][0];
  EXPECT_EQ(u["email"], "admin");
  EXPECT_EQ(u["_id"], admin_id_.Hex());
  EXPECT_FALSE(u.contains("passwordHash"));
  // Searching the raw text for the bcrypt prefix also finds a hash that appears under some other
  // key.
  EXPECT_EQ(a.raw.find("$2b$"), std::string::npos);

  // Makes the fake store's listing fail; its error text is expected unchanged in the answer.
  store_.state().fail_user_list = true;
  a = Call(http::verb::get, "/api/internal/users");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body["error"], "users bucket unreadable");
}

TEST_F(InternalAPITest, ResetPasswordRefusesBadInput) {
  const struct {
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"", 400, "email and password are required"},
      {"not json", 400, "email and password are required"},
      {"[]", 400, "email and password are required"},
      {R"({"email":"admin"})", 400, "email and password are required"},
      {R"({"email":"admin","password":""})", 400, "email and password are required"},
      {R"({"email":"","password":"x"})", 400, "email and password are required"},
      {R"({"email":"admin","password":5})", 400, "email and password are required"},
      {R"({"email":"admin","password":")" + std::string(73, 'p') + "\"}", 400,
       "password must be at most 72 bytes"},
      {R"({"email":"admin","password":"a\u0000b"})", 400,
       "password must not contain NUL characters"},
      {R"({"email":"nobody","password":"x"})", 404, "User not found"},
      {R"({"email":"ADMIN","password":"x"})", 404, "User not found"},
  };
  for (const auto& c : cases) {
    Answer a = Call(http::verb::post, "/api/internal/reset-password", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  // After all the refusals the seeded hash must still verify and no audit record may exist.
  EXPECT_TRUE(auth::CheckPassword("old-password", store_.state().users[0].passwordHash));
  EXPECT_TRUE(store_.state().audit.empty());
  // The path exists for POST only, so a GET is answered with 405 and not 404.
  EXPECT_EQ(Call(http::verb::get, "/api/internal/reset-password").status, 405u);
}

TEST_F(InternalAPITest, ResetPasswordStoresABcryptHashAndAudits) {
  // Moves the clock away from its time at setup, so the timestamps checked below can only come
  // from the reset.
  clock_->Advance(std::chrono::hours(2));
  // The quotes and the backslash need escaping in JSON, so the check below shows that the password
  // is hashed in its decoded form.
  const std::string password = "new \"pass\" \\ word";
  Answer a = Call(http::verb::post, "/api/internal/reset-password",
                  json{{"email", "admin"}, {"password", password}}.dump());
  ASSERT_EQ(a.status, 200u) << a.raw;
  EXPECT_EQ(a.body["data"], (json{{"message", "Password reset"}, {"email", "admin"}}));
  const models::User& u = store_.state().users[0];
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test: bcrypt variant 2b with cost 12.
  EXPECT_EQ(u.passwordHash.rfind("$2b$12$", 0), 0u);
  EXPECT_TRUE(auth::CheckPassword(password, u.passwordHash));
  EXPECT_FALSE(auth::CheckPassword("old-password", u.passwordHash));
  EXPECT_EQ(u.updatedAt, clock_->Now());

  ASSERT_EQ(store_.state().audit.size(), 1u);
  const models::AuditLog& e = store_.state().audit[0];
  EXPECT_EQ(e.action, "user_password_reset");
  EXPECT_EQ(e.resource, "User");
  EXPECT_EQ(e.resourceId, admin_id_.Hex());
  EXPECT_EQ(e.actorId, "system");
  EXPECT_EQ(e.ip, "127.0.0.1:40000");
  EXPECT_EQ(e.details["email"], "admin");
  EXPECT_EQ(e.createdAt, clock_->Now());
  EXPECT_EQ(models::ToJsonText(e).find(password), std::string::npos);

  // The audit record is written with the new hash: when it cannot be, the reset fails and the
  // stored hash stays as it was.
  const std::string hash_before = store_.state().users[0].passwordHash;
  store_.state().fail_audit = true;
  Answer unaudited = Call(http::verb::post, "/api/internal/reset-password",
                          R"({"email":"admin","password":"third"})");
  EXPECT_EQ(unaudited.status, 500u);
  EXPECT_EQ(unaudited.body["error"], "Failed to update user");
  EXPECT_EQ(store_.state().users[0].passwordHash, hash_before);
  EXPECT_EQ(store_.state().audit.size(), 1u);
  // The audit flag is cleared before the next one is set, so the second failure comes from the
  // user write alone.
  store_.state().fail_audit = false;
  store_.state().fail_user_update = true;
  Answer failed =
      Call(http::verb::post, "/api/internal/reset-password", R"({"email":"admin","password":"4"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body["error"], "Failed to update user");
  // A store that cannot look the user up is a server error, not a missing user.
  store_.state().fail_user_get = true;
  // The update flag is still set here, but the lookup runs first, so the answer carries the
  // lookup's error and not "Failed to update user".
  Answer unreadable =
      Call(http::verb::post, "/api/internal/reset-password", R"({"email":"admin","password":"5"})");
  EXPECT_EQ(unreadable.status, 500u);
  EXPECT_EQ(unreadable.body["error"], "users bucket unreadable");
}

// A non-loopback IPv4 address of this host, when it has one.
std::optional<std::string> LocalNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface without an address has a null pointer here, so that is tested before the family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (!a.is_loopback()) found = a.to_string();
  }
  // The list can be freed now because the result is a string of its own and does not point into
  // it.
  freeifaddrs(list);
  return found;
}

// Sends one blocking HTTP/1.1 request over its own connection and returns the answer. It sends the
// right secret each time, so a refusal seen through it has another cause.
Answer Fetch(const std::string& host, uint16_t port, http::verb method, const std::string& target,
             const std::string& body = "") {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port));
  HttpRequest req(method, target, 11);
  req.set(http::field::host, host);
  req.set("X-Internal-Secret", kSecret);
  req.body() = body;
  // Has to follow the body assignment, because it derives Content-Length from the body's size.
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(socket, buf, res);
  return {res.result_int(), json::parse(res.body(), nullptr, false), res.body()};
}

// Runs list, reset and refusal through a listening server, and checks the results in the store
// itself and not only in the answers.
TEST(InternalAPIServerTest, OverRealSocketsWithTheEmbeddedStore) {
  // The random suffix keeps test runs at the same time from sharing a database file.
  const fs::path dir = fs::temp_directory_path() / ("api-test-" + RandomHex(6));
  fs::create_directories(dir);
  auto store = store::bolt::NewBoltStore((dir / "data.db").string(), {});
  const Context ctx = Context::Background();
  models::User admin;
  admin.email = "admin";
  admin.role = "admin";
  admin.isActive = true;
  // This user is stored without a password hash, so the one verified later can only come from the
  // reset.
  store->Users().Create(ctx, admin);

  config::Config cfg;
  cfg.jwt.secret = kSecret;
  ServerOptions opt;  // every address, as in production
  Server server(ToHandler(NewRouter({.config = &cfg, .store = store.get()})), opt);
  server.Start();

  Answer users = Fetch("127.0.0.1", server.Port(), http::verb::get, "/api/internal/users");
  ASSERT_EQ(users.status, 200u) << users.raw;
  EXPECT_EQ(users.body["data"][0]["email"], "admin");
  // A trailing slash is answered with a redirect, which Fetch returns as it is and does not
  // follow.
  EXPECT_EQ(Fetch("127.0.0.1", server.Port(), http::verb::get, "/api/internal/users/").status,
            301u);
  Answer reset = Fetch("127.0.0.1", server.Port(), http::verb::post, "/api/internal/reset-password",
                       R"({"email":"admin","password":"fresh-one"})");
  ASSERT_EQ(reset.status, 200u) << reset.raw;
  EXPECT_TRUE(
      auth::CheckPassword("fresh-one", store->Users().GetByEmail(ctx, "admin").passwordHash));
  auto page = store->AuditLogs().List(ctx, {.action = "user_password_reset"});
  EXPECT_EQ(page.total, 1);

  // Connecting to the host's own outside address normally gives the connection that same source
  // address, so the server sees a peer that is not loopback although it is on the same machine. A
  // host without such an address skips this check.
  if (auto local = LocalNonLoopbackIPv4()) {
    Answer remote = Fetch(*local, server.Port(), http::verb::get, "/api/internal/users");
    EXPECT_EQ(remote.status, 403u) << "peer " << *local;
  }

  // The server is stopped first because its handlers use the store; the store is then closed
  // before its directory is deleted.
  server.Shutdown(ctx.WithTimeout(std::chrono::seconds(5)));
  store->Close(ctx);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dovretan::api
