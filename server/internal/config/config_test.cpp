/*
 * Checks the loader and the MongoDB connection text against their documented rules. The fixture
 * gives each test its own temporary directory tree with two search directories, "cwd" before
 * "etc", and passes variables as a list, so neither the machine's files nor the process
 * environment affects a result. Tests write files, call LoadWith and compare the record or the
 * start of the error text. Within one test the files stay between loads, so the order of the steps
 * matters.
 */
#include "server/internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/error.h"

namespace dovretan::config {
namespace {

namespace fs = std::filesystem;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Holds the directory tree and the variable list of one test. vars_ is a member, not a local of
// LoadWith, because Load writes legacy copies into it and a test may look at them afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel apart. The remove_all below
    // clears what an interrupted run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("cfgtest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cwd");
    fs::create_directories(dir_ / "etc");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the file's content; the directory must exist already. The temporary stream is
  // destroyed at the end of the statement, which flushes and closes the file before a following
  // Load reads it.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  // Replaces the whole list on each call, so a copy made by an earlier load cannot influence the
  // next one.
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

// Neither search directory holds a file, so the values come from the key table. externalUrl and
// allowPrivateWebhookTargets have no default there and show the initial values of the record.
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
  EXPECT_FALSE(c.grpc.insecureProxy);
  EXPECT_TRUE(c.git.autoInit);
  EXPECT_FALSE(c.git.allowLocalRemotes);
  EXPECT_TRUE(c.opamp.enabled);
  EXPECT_EQ(c.security.cors.methods,
            (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}));
  EXPECT_TRUE(c.http.trustedProxies.empty());
  EXPECT_TRUE(c.externalUrl.empty());
  EXPECT_FALSE(c.security.allowPrivateWebhookTargets);
}

// The file with port 6000 is present in each case, so 6000 means that no variable counted. The
// last check lists NODE_ENV before ENVIRONMENT and still expects "a": the alias order of the key
// decides, not the order of the variables.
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
  // The new prefix was not in the list, so Set appended the copy and it is the last entry.
  EXPECT_EQ(vars_.back(), (std::pair<std::string, std::string>{"DOVRETAN_JWT_SECRET", "old"}));
  EXPECT_EQ(LoadWith({{"PELISTRAND_JWT_SECRET", "old"}, {"DOVRETAN_JWT_SECRET", "new"}}).jwt.secret,
            "new");
}

// The same variable is ignored without a file, but wins over the file's value once the file names
// the key.
TEST_F(ConfigTest, KeysWithoutDefaultOrAliasNeedTheFile) {
  EXPECT_EQ(LoadWith({{"DOVRETAN_EXTERNALURL", "https://env"}}).externalUrl, "");
  Write("cwd/config.yaml", "externalUrl: https://file\n");
  EXPECT_EQ(LoadWith({}).externalUrl, "https://file");
  EXPECT_EQ(LoadWith({{"DOVRETAN_EXTERNALURL", "https://env"}}).externalUrl, "https://env");
}

// The blank in "GET, POST" stays part of the second item. The file case uses a YAML sequence,
// which is taken item by item and not split.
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
  // The unquoted text is YAML but not strict JSON, so loading it shows that the extension does not
  // choose the parser. The file in "cwd" also hides the one in "etc" from the first step.
  Write("cwd/config.json", "storage: {boltPath: /json-read-as-yaml.db}\n");
  Write("cwd/config.yaml", "storage: {boltPath: /cwd-yaml.db}\n");
  EXPECT_EQ(LoadWith({}).storage.boltPath, "/json-read-as-yaml.db");  // json is tried first
}

// Only the prefixes are compared, since the rest of a parse error comes from the YAML library. The
// file with the unclosed list is written last because it would make the earlier loads fail too.
TEST_F(ConfigTest, ConversionAndFileErrors) {
  try {
    LoadWith({{"DOVRETAN_PORT", "eighty"}});
    // FAIL() records the failure and returns from the test; it does not throw, so the handler
    // below sees only errors from Load.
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

// A configuration name that exists but is no readable regular file ends the load (instead of
// the built-in defaults being used); a link to a regular file is read; a plain "config"
// directory is passed over.
TEST_F(ConfigTest, ConfigNameThatIsNotARegularFileIsAnError) {
  struct Case {
    const char* what;
    // Puts the object under test at the given path, cwd/config.yaml, which does not exist when
    // this is called.
    std::function<void(const fs::path&)> make;
    const char* expected;  // in the message; nullptr: loads
  };
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, "is a directory"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/x.yaml", p); },
       "is a symbolic link to nothing"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO"},
      {"link to a directory", [this](const fs::path& p) { fs::create_directory_symlink(dir_, p); },
       "is a directory"},
      {"link to a file",
       [this](const fs::path& p) {
         // The target lies beside the two search directories, so it can only be found through the
         // link.
         Write("target.yaml", "port: 9191\n");
         fs::create_symlink(dir_ / "target.yaml", p);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's object. remove_all deletes a link itself and not what it points
    // to, so the case that links to dir_ does not wipe the tree.
    fs::remove_all(dir_ / "cwd");
    fs::create_directories(dir_ / "cwd");
    // A later, valid file must not be used instead.
    Write("etc/config.yaml", "port: 7070\n");
    c.make(dir_ / "cwd/config.yaml");
    if (c.expected == nullptr) {
      EXPECT_EQ(LoadWith({}).port, 9191);
      continue;
    }
    try {
      LoadWith({});
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      const std::string msg = e.what();
      // The path in the message proves that the load stopped at the first directory, before the
      // valid file in "etc".
      EXPECT_EQ(msg.rfind("reading config: " + (dir_ / "cwd/config.yaml").string(), 0), 0u) << msg;
      EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    }
  }
  // An unreadable file is an error too (unless the tests run with root's rights).
  fs::remove_all(dir_ / "cwd");
  fs::create_directories(dir_ / "cwd");
  Write("cwd/config.yaml", "port: 1\n");
  fs::permissions(dir_ / "cwd/config.yaml", fs::perms::none);
  // Root may read a file without any permission bits, so the check runs only when access reports
  // the file as unreadable.
  if (::access((dir_ / "cwd/config.yaml").c_str(), R_OK) != 0) {
    EXPECT_THROW(LoadWith({}), Error);
  }
  // A directory called plain "config" is no configuration file.
  fs::remove_all(dir_ / "cwd");
  fs::create_directories(dir_ / "cwd/config");
  // 7070 comes from etc/config.yaml, still there from the loop above: the search passed over the
  // directory and went on to the next place.
  EXPECT_EQ(LoadWith({}).port, 7070);
}

// Text values with bytes that are not UTF-8 are refused, from the file and from variables, in
// scalars and in lists; valid multi-byte text is kept as it is.
TEST_F(ConfigTest, InvalidUTF8ValuesAreRefused) {
  struct Case {
    std::string file;
    Vars vars;
    const char* key;
  };
  // The bytes cover different kinds of bad UTF-8: 0xff and 0xfe, which never occur in it, 0xc3
  // without its second byte, an encoded surrogate (ed a0 80) and an overlong form of '/' (c0 af).
  // An empty file text parses to null and adds no keys, leaving the variable as the source.
  const std::vector<Case> cases = {
      {"auth:\n  local:\n    adminEmail: \"adm\xffin@example.com\"\n", {}, "auth.local.adminEmail"},
      {"", {{"AUTH_ADMIN_EMAIL", "adm\xc3in"}}, "auth.local.adminEmail"},
      {"", {{"DOVRETAN_CA_SUBJECT_CN", "CA \xed\xa0\x80"}}, "ca.subject.CN"},
      {"http:\n  trustedProxies: [\"10.0.0.1\", \"\xfe\"]\n", {}, "http.trustedProxies"},
      {"", {{"DOVRETAN_SECURITY_CORS_METHODS", "GET,\xc0\xaf"}}, "security.cors.methods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Write("cwd/config.yaml", c.file);
    try {
      LoadWith(c.vars);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      // The whole message is compared. It names the key in the spelling of the key table, although
      // file keys are lower-cased for the lookup.
      EXPECT_EQ(std::string(e.what()),
                std::string("unmarshaling config: ") + c.key + ": value is not valid UTF-8");
    }
  }
  Write("cwd/config.yaml", "auth:\n  local:\n    adminEmail: \"åsa@exämple.com\"\n");
  EXPECT_EQ(LoadWith({}).auth.local.adminEmail, "åsa@exämple.com");
}

// "External" loads without an issuer and is kept as written, because the mode is compared
// case-sensitively and not normalized.
TEST_F(ConfigTest, ExternalModeNeedsIssuerOnlyWhenSpelledExactly) {
  EXPECT_THROW(LoadWith({{"AUTH_MODE", "external"}}), Error);
  EXPECT_EQ(LoadWith({{"AUTH_MODE", "External"}}).auth.mode, "External");
  EXPECT_EQ(LoadWith({{"AUTH_MODE", "external"}, {"AUTH_EXTERNAL_ISSUER", "https://idp"}})
                .auth.external.issuer,
            "https://idp");
}

// The braces fill DatabaseConfig by position: uri, server, user, password, database. Reordering
// those members would change the meaning of the rows without a compile error. The rows cover a
// given uri, an empty server, both schemes, escaped credentials and a user without a password, who
// is left out.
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
