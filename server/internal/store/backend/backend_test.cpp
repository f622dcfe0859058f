/*
 * Checks that the configuration selects the store and that its settings take effect in it.
 * Selection is tested on the text alone; opening uses a real embedded store in a directory of its
 * own, closed and reopened under different secrets to show what is on disk.
 */
#include "server/internal/store/backend/backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/context.h"
#include "common/testing.h"

namespace dovretan::store::backend {
namespace {

namespace fs = std::filesystem;

TEST(KindOfTest, ComparesTheBackendTextExactly) {
  struct Row {
    std::string text;
    Kind want;
  };
  // Neither case nor blanks are normalised, so "Bolt" and "mongodb " with a trailing space are
  // unknown, while empty text means bolt.
  for (const Row& row : std::vector<Row>{{"", Kind::kBolt},
                                         {"bolt", Kind::kBolt},
                                         {"mongodb", Kind::kMongoDB},
                                         {"Bolt", Kind::kUnknown},
                                         {"mongodb ", Kind::kUnknown},
                                         {"postgres", Kind::kUnknown}}) {
    config::Config cfg;
    cfg.storage.backend = row.text;
    EXPECT_EQ(KindOf(cfg), row.want) << row.text;
  }
  EXPECT_EQ(KindName(Kind::kBolt), "bolt");
  EXPECT_EQ(KindName(Kind::kMongoDB), "mongodb");
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. A directory left by an earlier
    // process with the same id is removed first, so each test starts without a database file.
    dir_ = fs::temp_directory_path() /
           ("backend-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_.storage.backend = "bolt";
    cfg_.storage.boltPath = (dir_ / "state.db").string();
    cfg_.storage.auditLogRetentionDays = 365;
    cfg_.jwt.secret = std::string(32, 's');
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  config::Config cfg_;
};

// The jwt.secret reaches the store: a token written through a store opened with it is read
// back as plaintext, while a store opened without any secret sees only the sealed text.
TEST_F(OpenTest, BoltStoreSealsSecretsWithTheConfiguredKey) {
  const Context ctx = Context::Background();
  {
    auto store = Open(cfg_);
    EXPECT_EQ(store->BackendName(), "bolt");
    models::GitSettingsDoc doc;
    doc.authToken = "ghp_plaintext";
    store->GitSettings().Upsert(ctx, doc);
    // Closed before the file is opened again, because the embedded store holds a lock on it.
    store->Close(ctx);
  }
  {
    config::Config no_secret = cfg_;
    no_secret.jwt.secret.clear();
    auto store = Open(no_secret);
    // Reading without a key does not fail; it returns the stored text as it is.
    std::string stored = store->GitSettings().Get(ctx).authToken;
    EXPECT_NE(stored, "ghp_plaintext");
    // Rules out that the texts differ merely because the token was never stored.
    EXPECT_FALSE(stored.empty());
    store->Close(ctx);
  }
  auto store = Open(cfg_);
  // The key is derived afresh from the same jwt.secret, so the token stays readable across
  // restarts as long as that setting is unchanged.
  EXPECT_EQ(store->GitSettings().Get(ctx).authToken, "ghp_plaintext");
  store->Close(ctx);
}

TEST_F(OpenTest, FailuresAreErrorsWithCodes) {
  config::Config mongo = cfg_;
  mongo.storage.backend = "mongodb";
  mongo.database.uri = "mongodb://127.0.0.1:1/";  // nothing listens on port 1
  EXPECT_EQ(testing::CodeOf([&] { Open(mongo); }), Code::kUnavailable);
  // A wrong scheme is an error in the setting itself, so its code differs from that of a server
  // that does not answer.
  mongo.database.uri = "postgres://127.0.0.1/";
  EXPECT_EQ(testing::CodeOf([&] { Open(mongo); }), Code::kInvalidArgument);
  config::Config unknown = cfg_;
  unknown.storage.backend = "postgres";
  EXPECT_EQ(testing::CodeOf([&] { Open(unknown); }), Code::kInvalidArgument);
  config::Config on_directory = cfg_;
  on_directory.storage.boltPath = dir_.string();
  // A directory can't be opened as the database file; only the error type is checked here, not its
  // code.
  EXPECT_THROW(Open(on_directory), Error);
  // The MongoDB and unknown configurations still carry the bolt path, so this shows that neither
  // fell back to creating the embedded store.
  EXPECT_FALSE(fs::exists(cfg_.storage.boltPath));
}

}  // namespace
}  // namespace dovretan::store::backend
