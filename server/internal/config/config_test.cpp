#include "server/internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/error.h"

namespace dovretan::config {
namespace {

namespace fs = std::filesystem;
using Vars = std::vector<std::pair<std::string, std::string>>;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cfgtest-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cwd");
    fs::create_directories(dir_ / "etc");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_ / rel) << text;
  }
  Config LoadWith(Vars vars) {
    vars_ = std::move(vars);
    LoadOptions opts;
    opts.searchDirs = {(dir_ / "cwd").string(), (dir_ / "etc").string()};
    opts.environment = &vars_;
    return Load(opts);
  }

  fs::path dir_;
  Vars vars_;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrVariables) {
  Config c = LoadWith({});
  EXPECT_EQ(c.app, "dovretan-server");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.environment, "production");
  EXPECT_EQ(c.storage.backend, "bolt");
  EXPECT_EQ(c.storage.boltPath, "/data/dovretan/state.db");
  EXPECT_EQ(c.storage.auditLogRetentionDays, 365);
  EXPECT_EQ(c.database.database, "pelistrand");
  EXPECT_EQ(c.ca.keySize, 4096);
  EXPECT_EQ(c.ca.subject.OU, "Fleet Security");
  EXPECT_EQ(c.auth.local.adminEmail, "admin");
  EXPECT_EQ(c.auth.tokenExpiry, "24h");
  EXPECT_EQ(c.auth.external.scope, "openid profile email");
  EXPECT_EQ(c.grpc.port, 50051);
  EXPECT_EQ(c.grpc.caFile, "/etc/dovretan-grpc/ca.crt");
  EXPECT_TRUE(c.git.autoInit);
  EXPECT_FALSE(c.git.allowLocalRemotes);
  EXPECT_TRUE(c.opamp.enabled);
  EXPECT_EQ(c.security.cors.methods,
            (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}));
  EXPECT_TRUE(c.http.trustedProxies.empty());
  EXPECT_TRUE(c.externalUrl.empty());
  EXPECT_FALSE(c.security.allowPrivateWebhookTargets);
}

TEST_F(ConfigTest, VariablePrecedence) {
  struct Case {
    const char* name;
    Vars vars;
    int64_t want_port;
  } cases[] = {
      {"prefixed wins over alias", {{"DOVRETAN_PORT", "9000"}, {"PORT", "7000"}}, 9000},
      {"alias alone", {{"PORT", "7000"}}, 7000},
      {"empty alias counts as unset", {{"PORT", ""}}, 6000},
      {"file over default", {}, 6000},
  };
  Write("cwd/config.yaml", "port: 6000\n");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadWith(c.vars).port, c.want_port);
  }
  // Aliases are tried in their order.
  EXPECT_EQ(LoadWith({{"NODE_ENV", "b"}, {"ENVIRONMENT", "a"}}).environment, "a");
}

TEST_F(ConfigTest, LegacyPrefixIsCopiedUnlessNewOneIsSet) {
  EXPECT_EQ(LoadWith({{"PELISTRAND_JWT_SECRET", "old"}}).jwt.secret, "old");
  EXPECT_EQ(vars_.back(), (std::pair<std::string, std::string>{"DOVRETAN_JWT_SECRET", "old"}));
  EXPECT_EQ(LoadWith({{"PELISTRAND_JWT_SECRET", "old"}, {"DOVRETAN_JWT_SECRET", "new"}}).jwt.secret,
            "new");
}

TEST_F(ConfigTest, KeysWithoutDefaultOrAliasNeedTheFile) {
  EXPECT_EQ(LoadWith({{"DOVRETAN_EXTERNALURL", "https://env"}}).externalUrl, "");
  Write("cwd/config.yaml", "externalUrl: https://file\n");
  EXPECT_EQ(LoadWith({}).externalUrl, "https://file");
  EXPECT_EQ(LoadWith({{"DOVRETAN_EXTERNALURL", "https://env"}}).externalUrl, "https://env");
}

TEST_F(ConfigTest, ListsSplitAtCommasWithoutTrimming) {
  EXPECT_EQ(LoadWith({{"DOVRETAN_SECURITY_CORS_METHODS", "GET,POST"}}).security.cors.methods,
            (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(LoadWith({{"DOVRETAN_SECURITY_CORS_METHODS", "GET, POST"}}).security.cors.methods,
            (std::vector<std::string>{"GET", " POST"}));
  Write("cwd/config.yaml", "security:\n  cors:\n    allowedOrigins: [https://a, https://b]\n");
  EXPECT_EQ(LoadWith({}).security.cors.allowedOrigins,
            (std::vector<std::string>{"https://a", "https://b"}));
}

TEST_F(ConfigTest, FileSearchOrderAndCaseInsensitiveKeys) {
  Write("etc/config", "storage:\n  BOLTPATH: /etc-file.db\n");
  EXPECT_EQ(LoadWith({}).storage.boltPath, "/etc-file.db");
  Write("cwd/config.json", "storage: {boltPath: /json-read-as-yaml.db}\n");
  Write("cwd/config.yaml", "storage: {boltPath: /cwd-yaml.db}\n");
  EXPECT_EQ(LoadWith({}).storage.boltPath, "/json-read-as-yaml.db");  // json is tried first
}

TEST_F(ConfigTest, ConversionAndFileErrors) {
  try {
    LoadWith({{"DOVRETAN_PORT", "eighty"}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unmarshaling config: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(LoadWith({{"DOVRETAN_OPAMP_ENABLED", "0"}}).opamp.enabled == false);
  EXPECT_THROW(LoadWith({{"DOVRETAN_OPAMP_ENABLED", "maybe"}}), Error);
  Write("cwd/config.yaml", "port: [1, 2\n");
  try {
    LoadWith({});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("reading config: ", 0), 0u) << e.what();
  }
}

TEST_F(ConfigTest, ExternalModeNeedsIssuerOnlyWhenSpelledExactly) {
  EXPECT_THROW(LoadWith({{"AUTH_MODE", "external"}}), Error);
  EXPECT_EQ(LoadWith({{"AUTH_MODE", "External"}}).auth.mode, "External");
  EXPECT_EQ(LoadWith({{"AUTH_MODE", "external"}, {"AUTH_EXTERNAL_ISSUER", "https://idp"}})
                .auth.external.issuer,
            "https://idp");
}

TEST(MongoURITest, Table) {
  struct Case {
    DatabaseConfig db;
    const char* want;
  } cases[] = {
      {{"mongodb://given", "x:1", "u", "p", "d"}, "mongodb://given"},
      {{"", "", "", "", "pelistrand"}, "mongodb://127.0.0.1:27017/pelistrand"},
      {{"", "db.example:27017", "", "", "pelistrand"}, "mongodb://db.example:27017/pelistrand"},
      {{"", "cluster.example", "", "", "fleet"},
       "mongodb+srv://cluster.example/fleet?authSource=admin&retryWrites=true&w=majority"},
      {{"", "h:1", "us er", "p:a/ss", "d"}, "mongodb://us%20er:p%3Aa%2Fss@h:1/d"},
      {{"", "h:1", "user", "", "d"}, "mongodb://h:1/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.db.MongoURI(), c.want);
  }
}

}  // namespace
}  // namespace dovretan::config
