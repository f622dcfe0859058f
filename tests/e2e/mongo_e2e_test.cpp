// The real server binary and its maintenance commands on the MongoDB store (storage.backend
// "mongodb"), against the MongoDB-wire test server; what they stored is read back with the
// official Node driver.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/hash.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/auth/password.h"
#include "server/internal/store/mongo/mongo_store.h"
#include "server/internal/store/mongo/testing/test_mongo.h"
#include "server/internal/store/testing/fake_store.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/mongo_site.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;

const std::string kSecret(64, 'k');

using MongoE2E = MongoTest;

// cert init and cert show on the MongoDB store, then a start: the log lines of the store's
// start, every index (read by the Node driver) with the audit TTL of the configured 30 days,
// the legacy clean-ups, a unique index over duplicates that only warns, the health endpoint,
// and at SIGTERM the store closed after every other component.
TEST_F(MongoE2E, StartsWithItsIndexesAndCleanUpsAndStopsLast) {
  // Legacy documents, as an earlier version left them.
  Read({"insert", "destinations", R"([
      {"name": "Forward to old", "forwardingTarget": "a"},
      {"name": "Forward to older", "_forwardingTarget": "b"},
      {"name": "Forward X", "forwardingTarget": "c"},
      {"name": "Mine", "_forwardingTarget": "d"},
      {"name": "Forward to my collector", "exporterType": "otlp"}])"});
  Read({"insert", "users", R"([{"email": "twice@example.com"}, {"email": "twice@example.com"}])"});
  // An administrator for the health endpoint (the role is read when the server starts).
  const std::string admin_id = "65f0a0a0a0a0a0a0a0a0a0a1";
  Read({"insert", "roles", R"([{"slug": "admin", "name": "Admin", "permissions": ["*"]}])"});
  Read({"insert", "users",
        R"([{"_id": {"$oid": ")" + admin_id +
            R"("}, "email": "root@example.com", "role": "admin",
                                  "isActive": true, "version": 0}])"});

  TempDir dir;
  WriteFile(dir.path() / "config.yaml",
            ServerConfig(dir.path(), {.extra = "ca:\n  serverSecret: e2e-ca-secret\n"
                                               "  keySize: 2048\n"}));
  const auto env = Env(uri_ + db_);
  CommandResult init = RunServerCommandStreams(dir.path(), {"cert", "init"}, env);
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "grpc/ca.crt"));
  CommandResult show = RunServerCommandStreams(dir.path(), {"cert", "show"}, env);
  EXPECT_EQ(show.status, 0) << show.out << show.err;
  EXPECT_NE(show.out.find("Subject"), std::string::npos) << show.out;
  CommandResult renew = RunServerCommandStreams(dir.path(), {"cert", "renew"}, env);
  EXPECT_EQ(renew.status, 0) << renew.out << renew.err;
  EXPECT_NE(renew.out.find("Renewed cert"), std::string::npos) << renew.out;
  auto roots = Read({"docs", "cacertificates"});  // renew reused the stored root
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["isActive"]["value"], true);
  EXPECT_EQ(roots[0]["notAfter"]["type"], "date");

  ServerProcess server(dir.path(), {}, env);
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const std::string started = server.Output();
  auto msgs = LogMessages(started);
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m); };
  ASSERT_NE(at("Using MongoDB storage"), msgs.end());
  EXPECT_LT(at("Using MongoDB storage"), at("Connected to MongoDB"));
  EXPECT_LT(at("Connected to MongoDB"), at("Failed to create some indexes"));
  EXPECT_LT(at("Failed to create some indexes"), at("MongoDB DataStore wrapper enabled"));
  EXPECT_EQ(Records(started, "Connected to MongoDB").at(0)["database"], db_);
  const json warning = Records(started, "Failed to create some indexes").at(0);
  EXPECT_EQ(warning["level"], "WARN");
  const std::string problem = warning["error"];
  EXPECT_EQ(problem.rfind("1 index creation errors (first: users.email index: ", 0), 0u) << problem;
  EXPECT_NE(problem.find("E11000"), std::string::npos) << problem;

  // Every index of the table but the one over duplicates, with its options.
  std::vector<std::string> collections;
  const auto table = store::mongo::IndexTable(std::chrono::hours(24 * 30));
  for (const auto& spec : table) collections.emplace_back(spec.collection);
  std::vector<std::string> args{"indexes"};
  args.insert(args.end(), collections.begin(), collections.end());
  const json indexes = Read(args);
  for (const auto& spec : table) {
    const std::string name = store::mongo::IndexName(spec.keys);
    const json& list = indexes[std::string(spec.collection)];
    auto found =
        std::find_if(list.begin(), list.end(), [&](const json& i) { return i["name"] == name; });
    if (spec.label == "users.email index") {
      EXPECT_EQ(found, list.end());
      continue;
    }
    ASSERT_NE(found, list.end()) << spec.label;
    EXPECT_EQ((*found)["unique"], spec.unique) << spec.label;
    if (spec.expireAfterSeconds) {
      EXPECT_EQ((*found)["expireAfterSeconds"], *spec.expireAfterSeconds) << spec.label;
    } else {
      EXPECT_FALSE(found->contains("expireAfterSeconds")) << spec.label;
    }
  }
  auto audit = indexes["auditlogs"];
  EXPECT_NE(std::find_if(audit.begin(), audit.end(),
                         [](const json& i) {
                           return i["name"] == "createdAt_1" && i["expireAfterSeconds"] == 2592000;
                         }),
            audit.end())
      << audit;
  EXPECT_EQ(indexes["enrollmenttokens"].dump().find("tokenHash_1"), std::string::npos);

  // Legacy forwarding entries are gone, the others lost their forwarding keys (the seeded
  // catalog entries beside them carry none).
  const std::set<std::string> inserted = {"Forward to old", "Forward to older", "Forward X", "Mine",
                                          "Forward to my collector"};
  std::vector<std::string> names;
  for (const json& d : Read({"docs", "destinations"})) {
    if (inserted.count(d["name"]["value"])) names.push_back(d["name"]["value"]);
    EXPECT_FALSE(d.contains("forwardingTarget")) << d;
    EXPECT_FALSE(d.contains("_forwardingTarget")) << d;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Forward X", "Forward to my collector", "Mine"}));

  // The health endpoint for that administrator.
  models::User admin;
  admin.id = ObjectID::FromHex(admin_id);
  admin.email = "root@example.com";
  admin.role = "admin";
  admin.isActive = true;
  store::testing::FakeStore unused;
  const std::string token =
      auth::LocalService(unused, kSecret, std::chrono::hours(1)).IssueToken(admin);
  const int port = std::stoi(Records(started, "HTTP server listening").at(0)["port"].dump());
  HttpAnswer health =
      Fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/system/health",
            {"Authorization: Bearer " + token});
  ASSERT_EQ(health.status, 200) << health.body;
  const json data = json::parse(health.body)["data"];
  EXPECT_EQ(data["server"]["database"], "connected") << data;
  EXPECT_EQ(data["server"]["storageBackend"], "mongodb") << data;

  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
  msgs = LogMessages(server.Output());
  const auto stopping = Records(server.Output(), "Stopping component");
  ASSERT_FALSE(stopping.empty());
  EXPECT_EQ(stopping.back()["name"], "mongodb");
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2], "Disconnecting from MongoDB");
  EXPECT_EQ(msgs.back(), "Dovretan Server stopped");
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Stopping component"),
            static_cast<long>(stopping.size()));
}

// A server that does not answer ends the start within the 10-second limit, a malformed URI
// with its own error; neither shows the URI's password in any line.
TEST_F(MongoE2E, UnreachableOrMalformedURIsEndTheStart) {
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path()));
  const int closed = FreePort();  // claimed by this process, nothing listens on it
  struct Row {
    std::string uri;
    std::string error_prefix;
  } rows[] = {
      {"mongodb://fleet:Pw0rd-9xq@127.0.0.1:" + std::to_string(closed) + "/fleet",
       "pinging MongoDB: "},
      {"mongodb://fleet:Pw0rd-9xq@/fleet", "connecting to MongoDB: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    CommandResult r = RunServerCommandStreams(dir.path(), {}, Env(row.uri));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_LT(r.took, std::chrono::seconds(10));
    const auto failed = Records(r.out, "Failed to connect to MongoDB");
    ASSERT_EQ(failed.size(), 1u) << r.out << r.err;
    EXPECT_EQ(failed[0]["level"], "ERROR");
    const std::string error = failed[0]["error"];
    EXPECT_EQ(error.rfind(row.error_prefix, 0), 0u) << error;
    EXPECT_EQ((r.out + r.err).find("Pw0rd-9xq"), std::string::npos) << r.out << r.err;
  }
}

// The first start seeds the roles, the built-in processor templates and the two catalogs; a
// restart keeps their identifiers and logs no error. Login, two password changes (the Node driver
// reads version 2), and a user document written without a version whose password an
// administrator resets and which then changes its own.
TEST_F(MongoE2E, SeedsOnceAndUsersCarryTheirVersion) {
  MongoSite site(Env(uri_ + db_));
  ASSERT_TRUE(site.Start()) << site.Output();
  auto ids = [&](const std::string& collection, const std::string& key = "slug") {
    std::map<std::string, std::string> out;
    for (const json& d : Read({"docs", collection})) {
      EXPECT_EQ(d["_id"]["type"], "objectId") << d;
      out[d[key]["value"]] = d["_id"]["value"]["$oid"];
    }
    return out;
  };
  const auto roles = ids("roles");
  const auto templates = ids("processortemplates");
  const auto sources = ids("sources", "name");
  const auto destinations = ids("destinations", "name");
  EXPECT_TRUE(roles.count("admin")) << json(roles);
  EXPECT_FALSE(templates.empty());
  EXPECT_FALSE(sources.empty());
  EXPECT_FALSE(destinations.empty());

  std::string token = site.Login("admin", MongoSite::kAdminPassword);
  ASSERT_FALSE(token.empty()) << site.Output();
  std::string password = MongoSite::kAdminPassword;
  for (const std::string next : {"second-password", "third-password"}) {
    HttpAnswer changed =
        site.As(token).Call("POST", "/api/v1/auth/change-password",
                            json{{"oldPassword", password}, {"newPassword", next}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    password = next;
  }
  EXPECT_TRUE(site.Login("admin", MongoSite::kAdminPassword).empty());
  token = site.Login("admin", password);
  ASSERT_FALSE(token.empty());
  const json admin = DocWhere(Read({"docs", "users"}), "email", "admin");
  EXPECT_EQ(admin["version"]["value"], 2) << admin;

  // Users as an earlier version stored them: no version. One changes its own password, the
  // other (without a password) gets one from an administrator.
  const std::string legacy_hash = auth::HashPassword("legacy-password", 4);
  Read({"insert", "users",
        json::array({{{"email", "legacy@example.com"},
                      {"name", "Legacy"},
                      {"role", "viewer"},
                      {"isActive", true},
                      {"passwordHash", legacy_hash}},
                     {{"email", "blank@example.com"},
                      {"name", "Blank"},
                      {"role", "viewer"},
                      {"isActive", true}}})
            .dump()});
  auto version_of = [&](const std::string& email) {
    const json d = DocWhere(Read({"docs", "users"}), "email", email);
    return d.contains("version") ? d["version"]["value"] : json();
  };
  EXPECT_EQ(version_of("legacy@example.com"), json());
  const std::string legacy_token = site.Login("legacy@example.com", "legacy-password");
  ASSERT_FALSE(legacy_token.empty()) << site.Output();
  HttpAnswer own =
      site.As(legacy_token)
          .Call("POST", "/api/v1/auth/change-password",
                json{{"oldPassword", "legacy-password"}, {"newPassword", "legacy-2"}}.dump());
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_FALSE(site.Login("legacy@example.com", "legacy-2").empty());
  EXPECT_EQ(version_of("legacy@example.com"), 1);
  const std::string blank_id =
      DocWhere(Read({"docs", "users"}), "email", "blank@example.com")["_id"]["value"]["$oid"];
  HttpAnswer reset = site.As(token).Call("POST", "/api/v1/users/" + blank_id + "/reset-password",
                                         R"({"password": "blank-password"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_FALSE(site.Login("blank@example.com", "blank-password").empty());
  EXPECT_EQ(version_of("blank@example.com"), 1);

  site.Stop();
  ASSERT_TRUE(site.Start()) << site.Output();
  EXPECT_EQ(ids("roles"), roles);
  EXPECT_EQ(ids("processortemplates"), templates);
  EXPECT_EQ(ids("sources", "name"), sources);
  EXPECT_EQ(ids("destinations", "name"), destinations);
  const std::string restarted = site.Output();
  for (const std::string& line : {std::string("\"level\":\"ERROR\"")}) {
    EXPECT_EQ(restarted.find(line), std::string::npos) << restarted;
  }
}

// An enrollment token is stored only as its digest; of 8 concurrent exchanges of it exactly one
// succeeds; a token whose expiry lies in the past is refused and the database removes it.
TEST_F(MongoE2E, EnrollmentTokensAreDigestsUsedOnceAndExpire) {
  MongoSite site(Env(uri_ + db_));
  ASSERT_TRUE(site.Start()) << site.Output();
  const Api admin = site.As(site.Login("admin", MongoSite::kAdminPassword));
  HttpAnswer created = admin.Call("POST", "/api/v1/enrollment-tokens",
                                  json{{"label", "rack 4"}, {"ttlSeconds", 600}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string raw = json::parse(created.body)["data"]["token"];
  const json stored = Read({"docs", "enrollmenttokens"});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["token"]["value"], Sha256Hex(raw));
  EXPECT_EQ(stored.dump().find(raw), std::string::npos);

  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      HttpAnswer a = admin.Call("POST", "/api/v1/bootstrap", json{{"token", raw}}.dump(), "");
      ++(a.status == 200 ? ok : refused);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);

  // A token whose expiry the test set in the past.
  const std::string old_raw = RandomHex(32);
  Read({"insert", "enrollmenttokens",
        R"([{"token": ")" + Sha256Hex(old_raw) + R"(", "label": "old", "used": false,
            "expiresAt": {"$date": "2020-01-01T00:00:00Z"}, "createdBy": "admin",
            "createdAt": {"$date": "2019-12-31T00:00:00Z"},
            "updatedAt": {"$date": "2019-12-31T00:00:00Z"}}])"});
  HttpAnswer expired = admin.Call("POST", "/api/v1/bootstrap", json{{"token", old_raw}}.dump(), "");
  EXPECT_NE(expired.status, 200) << expired.body;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < until) {
    gone = Read({"docs", "enrollmenttokens"}).dump().find(Sha256Hex(old_raw)) == std::string::npos;
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace dovretan::e2e
