#include "agent/internal/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/error.h"
#include "common/hash.h"
#include "common/testing.h"

namespace dovretan::agent::updater {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The mask drops the file-type bits of st_mode, so the result compares directly with a mode such
// as 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// An executable directory with the "running" agent in it.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent-updater-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    exe_ = dir_ / "pelistrand-agent";
    Write(exe_, "old build");
    fs::permissions(exe_, static_cast<fs::perms>(0750));
    updater_ = std::make_unique<Updater>(exe_.string(), std::vector<std::string>{"--config", "x"},
                                         false, Updater::Options{});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // directory_iterator yields entries in no fixed order, so the names are sorted before they meet
  // a literal list. Dot files are included, so a leftover marker or temporary file shows up.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  fs::path exe_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, RefusedUpdatesLeaveEverythingAsItWas) {
  struct Case {
    std::string url, checksum, want;
  };
  // Each want is a prefix; the last stops after the URL because the cause that follows depends on
  // how the connection fails. The first case has an https URL, so its message shows that the
  // missing checksum is reported before any download.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:1/agent", "", "a SHA-256 checksum is required for self-update"},
      {"http://127.0.0.1:1/agent", std::string(64, 'a'),
       "download failed: Get \"http://127.0.0.1:1/agent\": only https downloads are allowed"},
      {"file:///etc/passwd", std::string(64, 'a'),
       "download failed: Get \"file:///etc/passwd\": only https downloads are allowed"},
      {"https://127.0.0.1:1/agent", std::string(64, 'a'),
       "download failed: Get \"https://127.0.0.1:1/agent\": "},
  };
  for (const auto& c : cases) {
    const Error e =
        testing::ErrorOf([&] { updater_->SelfUpdate(c.url, c.checksum, Context::Background()); });
    EXPECT_EQ(std::string(e.what()).substr(0, c.want.size()), c.want) << e.what();
    EXPECT_EQ(Names(), std::vector<std::string>{"pelistrand-agent"}) << c.url;
    EXPECT_EQ(Read(exe_), "old build");
  }
}

TEST_F(UpdaterTest, ChecksumsCompareExactly) {
  const fs::path f = dir_ / "file";
  Write(f, "payload");
  const std::string sum = Sha256Hex("payload");
  EXPECT_NO_THROW(VerifyChecksum(f.string(), sum));
  std::string upper = sum;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const Error e = testing::ErrorOf([&] { VerifyChecksum(f.string(), upper); });
  EXPECT_EQ(std::string(e.what()), "expected " + upper + ", got " + sum);
  EXPECT_EQ(testing::CodeOf([&] { VerifyChecksum((dir_ / "none").string(), sum); }),
            Code::kNotFound);
}

TEST_F(UpdaterTest, CopiesKeepTheModeAndLeaveNoTemporaryFile) {
  CopyFile(exe_.string(), (dir_ / "copy").string());
  EXPECT_EQ(Read(dir_ / "copy"), "old build");
  EXPECT_EQ(ModeOf(dir_ / "copy"), 0750u);
  Write(dir_ / "copy", "replaced");
  CopyFile(exe_.string(), (dir_ / "copy").string());
  EXPECT_EQ(Read(dir_ / "copy"), "old build");
  EXPECT_NE(testing::CodeOf([&] { CopyFile((dir_ / "none").string(), (dir_ / "x").string()); }),
            Code::kUnknown);
  // The failed copy from a missing source must have left neither x nor a temporary file.
  EXPECT_EQ(Names(), (std::vector<std::string>{"copy", "pelistrand-agent"}));
}

TEST_F(UpdaterTest, TheMarkerTellsAFirstStartFromAFailedOne) {
  // No marker: nothing to do, and clearing it is fine.
  EXPECT_EQ(updater_->CheckWatchdog(), "");
  EXPECT_FALSE(updater_->Unconfirmed());
  updater_->ClearWatchdog();

  // A self-update wrote it: the new build's first start marks it and carries on.
  const fs::path marker = updater_->MarkerPath();
  const std::string backup = updater_->BackupPath();
  EXPECT_EQ(marker, dir_ / ".pelistrand-update-pending");
  EXPECT_EQ(backup, exe_.string() + ".prev");
  Write(marker, backup);
  EXPECT_EQ(updater_->CheckWatchdog(), "");
  EXPECT_TRUE(updater_->Unconfirmed());
  // The state is a second line after the backup path. Write created the file with default
  // permissions, so the 0600 below shows that marking also sets the mode.
  EXPECT_EQ(Read(marker), backup + "\nstarted");
  EXPECT_EQ(ModeOf(marker), 0600u);

  // A later start that finds it marked: the update failed; the backup is named.
  Updater next(exe_.string(), {}, false, Updater::Options{});
  // next plays the following process: its own flag starts false and stays so, because the marker
  // it reads is already marked.
  EXPECT_EQ(next.CheckWatchdog(), backup);
  EXPECT_FALSE(next.Unconfirmed());

  // The first heartbeat of the new build removes it, once.
  updater_->Confirm();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(updater_->Unconfirmed());
  // The marker is put back to show that a second Confirm leaves it alone: the first one cleared
  // the flag.
  Write(marker, backup);
  updater_->Confirm();
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(UpdaterTest, RollbackNeedsTheBackup) {
  const std::string missing = (dir_ / "pelistrand-agent.prev").string();
  const Error e = testing::ErrorOf([&] { updater_->Rollback(missing); });
  EXPECT_EQ(std::string(e.what()), "backup not found at " + missing);
  EXPECT_EQ(Read(exe_), "old build");
}

}  // namespace
}  // namespace dovretan::agent::updater
