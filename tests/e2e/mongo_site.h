// The real server on a database of the MongoDB-wire test server, for the MongoDB end-to-end
// tests: the test's own database (dropped at the end), the Node driver's view of it, and a
// server directory with local login started and stopped on demand.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <signal.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/internal/store/mongo/testing/test_mongo.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {

// The log records of output whose "msg" is msg.
inline std::vector<nlohmann::json> Records(const std::string& output, const std::string& msg) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    auto j = nlohmann::json::parse(output.substr(start, nl - start), nullptr, false);
    start = nl == std::string::npos ? output.size() : nl + 1;
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

// The stored document (as the Node driver describes it) whose key equals value, or null.
inline nlohmann::json DocWhere(const nlohmann::json& docs, const std::string& key,
                               const std::string& value) {
  for (const nlohmann::json& d : docs) {
    if (d.contains(key) && d[key]["value"] == value) return d;
  }
  return nlohmann::json();
}

// A test with a database of its own on the test server (skipped without one, failed in CI).
class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DOVRETAN_REQUIRE_TEST_MONGO(uri_);
    db_ = testmongo::FreshDatabase("e2e");
  }
  void TearDown() override {
    if (uri_.empty()) return;
    mongoc_init();
    mongoc_client_t* client = mongoc_client_new(uri_.c_str());
    mongoc_database_t* db = mongoc_client_get_database(client, db_.c_str());
    mongoc_database_drop_with_opts(db, nullptr, nullptr);
    mongoc_database_destroy(db);
    mongoc_client_destroy(client);
  }
  // The Node driver on this test's database (tests/peers/mongo/reader.mjs).
  nlohmann::json Read(const std::vector<std::string>& args) {
    return testmongo::Reader(DOVRETAN_SOURCE_DIR, uri_, db_, args);
  }
  // The environment that selects the MongoDB store with the database of this test.
  std::map<std::string, std::string> Env(const std::string& uri) {
    return {{"DOVRETAN_STORAGE_BACKEND", "mongodb"},
            {"DOVRETAN_DATABASE_URI", uri},
            {"DOVRETAN_STORAGE_AUDITLOGRETENTIONDAYS", "30"}};
  }
  std::map<std::string, std::string> Env() { return Env(uri_ + db_); }

  std::string uri_;
  std::string db_;
};

// A server on the test database, with local login for the seeded administrator (password
// kAdminPassword) and its agent-channel certificate made by `cert init` on that database,
// started and stopped on demand.
class MongoSite {
 public:
  static constexpr const char* kAdminPassword = "first-password";

  explicit MongoSite(std::map<std::string, std::string> env)
      : env_(std::move(env)), port_(FreePort()) {
    WriteFile(dir_.path() / "config.yaml",
              ServerConfig(dir_.path(), {.port = port_,
                                         .insecure_proxy = true,
                                         .extra = "ca:\n  serverSecret: e2e-ca-secret\n"
                                                  "  keySize: 2048\n"
                                                  "auth:\n  local:\n    adminPassword: " +
                                                  std::string(kAdminPassword) + "\n"}));
    CommandResult init = RunServerCommandStreams(dir_.path(), {"cert", "init"}, env_);
    EXPECT_EQ(init.status, 0) << init.out << init.err;
  }
  ~MongoSite() { Stop(); }

  bool Start() {
    server_ = std::make_unique<ServerProcess>(dir_.path(), std::vector<std::string>{}, env_);
    return server_->WaitForOutput("Dovretan Server started");
  }
  void Stop() {
    if (!server_) return;
    if (server_->Running()) server_->Signal(SIGTERM);
    server_->Wait();
  }
  std::string Output() { return server_ ? server_->Output() : ""; }
  ServerProcess& process() { return *server_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  int port() const { return port_; }
  int grpc_port() const { return GRPCPort(dir_.path()); }
  // The session token of a local login, or "" when it is refused.
  std::string Login(const std::string& email, const std::string& password) const {
    HttpAnswer a =
        Api{port_, ""}.Call("POST", "/api/v1/auth/login",
                            nlohmann::json{{"email", email}, {"password", password}}.dump(), "");
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return a.status == 200 && j.is_object() && j.contains("token") ? j["token"].get<std::string>()
                                                                   : "";
  }
  Api As(const std::string& token) const { return Api{port_, token}; }
  Api Admin() const { return As(Login("admin", kAdminPassword)); }

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
  int port_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace dovretan::e2e
