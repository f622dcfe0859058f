// Sealing of stored secrets by the embedded store: git settings' authToken and webhookSecret and
// notification-channel header values never reach the file in clear when the store is opened
// with a secret key, and read back as plaintext through the store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::store::bolt {
namespace {

constexpr char kToken[] = "ghp_PlainAccessToken0123456789";
constexpr char kWebhookSecret[] = "webhook-signing-secret-42";
constexpr char kHeader[] = "Bearer channel-header-credential";
constexpr char kURLPath[] = "T000/B000/hook-path-credential";
constexpr char kPassword[] = "smtp-password-credential";
constexpr char kKey[] = "jwt-secret-of-this-server";

class SealedSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bolt_sealed_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/state.db";
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Opens the store at path_, sealing with key unless key is empty.
  void Open(const std::string& key) {
    store_.reset();
    std::vector<Option> opts = {WithExpiryInterval(Duration::zero())};
    if (!key.empty()) opts.push_back(WithSecretKey(key));
    store_ = NewBoltStore(path_, opts);
  }

  std::string Raw(Bucket b, const std::string& key) {
    return store_->db().View([&](const Txn& t) { return std::string(t.Get(b, key).value_or("")); });
  }
  // Every byte of the closed database file.
  std::string FileBytes() {
    store_.reset();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static models::GitSettingsDoc Settings() {
    models::GitSettingsDoc s;
    s.repoUrl = "https://git.example.com/fleet/config.git";
    s.branch = "main";
    s.authToken = kToken;
    s.webhookSecret = kWebhookSecret;
    s.status = "ready";
    return s;
  }
  static models::NotificationChannel Channel() {
    models::NotificationChannel c;
    c.name = "ops hook";
    c.type = "webhook";
    c.enabled = true;
    c.config = {{"url", std::string("https://hooks.example.com/") + kURLPath},
                {"headers", {{"Authorization", kHeader}, {"X-Retries", 3}, {"X-Empty", ""}}},
                {"smtp", {{"host", "mx.example.com"}, {"Password", kPassword}}},
                {"retries", {{"token", 5}}}};
    return c;
  }

  // Writes the settings and one channel (created, then updated) through the store.
  ObjectID WriteBoth() {
    auto settings = Settings();
    store_->GitSettings().Upsert(ctx_, settings);
    EXPECT_EQ(settings.authToken, kToken);  // the caller's record keeps its plaintext
    auto channel = Channel();
    store_->NotificationChannels().Create(ctx_, channel);
    EXPECT_EQ(channel.config["headers"]["Authorization"], kHeader);
    channel.name = "ops hook (renamed)";
    store_->NotificationChannels().Update(ctx_, channel);
    return channel.id;
  }

  void ExpectPlaintextThroughStore(const ObjectID& id) {
    auto s = store_->GitSettings().Get(ctx_);
    EXPECT_EQ(s.authToken, kToken);
    EXPECT_EQ(s.webhookSecret, kWebhookSecret);
    EXPECT_EQ(s.repoUrl, Settings().repoUrl);
    auto want = Channel().config;
    EXPECT_EQ(store_->NotificationChannels().Get(ctx_, id.Hex()).config, want);
    auto all = store_->NotificationChannels().List(ctx_);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].config, want);
    auto enabled = store_->NotificationChannels().ListEnabled(ctx_);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].config, want);
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::string path_;
  std::unique_ptr<BoltStore> store_;
};

TEST_F(SealedSecretsTest, FileHoldsOnlySealedSecretsAndStoreReturnsPlaintext) {
  Open(kKey);
  ObjectID id = WriteBoth();

  std::string git_raw = Raw(Bucket::kGitSettings, "singleton");
  std::string channel_raw = Raw(Bucket::kNotificationChannels, id.Hex());
  for (const char* secret : {kToken, kWebhookSecret}) {
    EXPECT_EQ(git_raw.find(secret), std::string::npos) << git_raw;
  }
  EXPECT_NE(git_raw.find("\"authToken\":\"enc:v1:"), std::string::npos) << git_raw;
  EXPECT_NE(git_raw.find("\"webhookSecret\":\"enc:v1:"), std::string::npos) << git_raw;
  EXPECT_EQ(channel_raw.find(kHeader), std::string::npos) << channel_raw;
  EXPECT_NE(channel_raw.find("\"Authorization\":\"enc:v1:"), std::string::npos) << channel_raw;
  // The URL and secret-named texts are sealed too; numbers, empty texts and other settings are
  // kept as they are.
  EXPECT_NE(channel_raw.find("\"url\":\"enc:v1:"), std::string::npos) << channel_raw;
  EXPECT_NE(channel_raw.find("\"Password\":\"enc:v1:"), std::string::npos) << channel_raw;
  EXPECT_NE(channel_raw.find("\"X-Retries\":3"), std::string::npos) << channel_raw;
  EXPECT_NE(channel_raw.find("\"X-Empty\":\"\""), std::string::npos) << channel_raw;
  EXPECT_NE(channel_raw.find("\"token\":5"), std::string::npos) << channel_raw;
  EXPECT_NE(channel_raw.find("mx.example.com"), std::string::npos) << channel_raw;

  ExpectPlaintextThroughStore(id);

  // Nowhere in the file, stale pages included.
  std::string file = FileBytes();
  ASSERT_FALSE(file.empty());
  EXPECT_NE(file.find(Settings().repoUrl), std::string::npos);  // the file is readable here
  for (const char* secret : {kToken, kWebhookSecret, kHeader, kURLPath, kPassword}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }

  // Reopened with the same key (as after a restart), the values still open.
  Open(kKey);
  ExpectPlaintextThroughStore(id);
}

TEST_F(SealedSecretsTest, WrongKeyFailsAndNoKeyReturnsSealedText) {
  Open(kKey);
  ObjectID id = WriteBoth();

  Open("some-other-secret");
  auto code_of = [](auto&& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.code();
    }
    return Code::kUnknown;
  };
  EXPECT_EQ(code_of([&] { store_->GitSettings().Get(ctx_); }), Code::kFailedPrecondition);
  EXPECT_EQ(code_of([&] { store_->NotificationChannels().Get(ctx_, id.Hex()); }),
            Code::kFailedPrecondition);
  EXPECT_EQ(code_of([&] { store_->NotificationChannels().ListEnabled(ctx_); }),
            Code::kFailedPrecondition);

  // A tool that opens the file without the key sees the sealed text, never the plaintext.
  Open("");
  auto s = store_->GitSettings().Get(ctx_);
  EXPECT_TRUE(SecretSealer::IsSealed(s.authToken));
  auto c = store_->NotificationChannels().Get(ctx_, id.Hex());
  EXPECT_TRUE(SecretSealer::IsSealed(c.config["headers"]["Authorization"].get<std::string>()));
}

TEST_F(SealedSecretsTest, UnsealedValuesStillReadAndGetSealedOnNextWrite) {
  Open("");  // written before sealing was enabled
  ObjectID id = WriteBoth();
  EXPECT_NE(Raw(Bucket::kGitSettings, "singleton").find(kToken), std::string::npos);

  Open(kKey);
  ExpectPlaintextThroughStore(id);

  auto settings = store_->GitSettings().Get(ctx_);
  store_->GitSettings().Upsert(ctx_, settings);
  auto channel = store_->NotificationChannels().Get(ctx_, id.Hex());
  store_->NotificationChannels().Update(ctx_, channel);
  EXPECT_EQ(Raw(Bucket::kGitSettings, "singleton").find(kToken), std::string::npos);
  for (const char* secret : {kHeader, kURLPath, kPassword}) {
    EXPECT_EQ(Raw(Bucket::kNotificationChannels, id.Hex()).find(secret), std::string::npos);
  }
  ExpectPlaintextThroughStore(id);
}

TEST(WithSecretKeyTest, RejectsAnEmptySecret) {
  try {
    WithSecretKey("");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kInvalidArgument);
  }
}

}  // namespace
}  // namespace dovretan::store::bolt
