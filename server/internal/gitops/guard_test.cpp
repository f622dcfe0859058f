/*
 * Checks the readiness guard together with AutoInit, which writes the settings document the guard
 * later reads. The fixture joins an in-memory settings store, a manual clock and real directories
 * under a temporary root, so a test can change the document, the time or the disk separately and
 * see what IsActive, Status and GetSettings answer. AutoInit and the guard meet through the store
 * and the disk: a document written behind the guard's back shows up once its cache has expired or
 * been dropped. A last test repeats the main path, from no settings to ready to disconnected, on
 * the embedded store.
 */
#include "server/internal/gitops/guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "server/internal/gitops/autoinit.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/git_test_util.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/store.h"

namespace dovretan::gitops {
namespace {

using testing::Git;
using testing::ReadFile;
using testing::TempDir;
using testing::Trim;
using testing::WriteFile;

namespace fs = std::filesystem;

// The one GitSettings document in memory, counting reads and writes; failures on demand. A
// plain record of test state: tests read and set its fields directly.
struct FakeGitSettings final : store::GitSettingsStore {
  // The count rises before either throw, so failed and not-found reads are counted too. The
  // document is returned by value, so a test that edits doc afterwards does not alter what the
  // guard has cached.
  models::GitSettingsDoc Get(const Context&) override {
    std::lock_guard lock(mu);
    ++gets;
    if (fail_reads) throw Error::Unavailable("store down");
    if (!doc) throw store::ErrNotFound();
    return *doc;
  }
  // A failing write is counted but leaves doc as it was, which lets a test tell an attempted save
  // from a completed one.
  void Upsert(const Context&, models::GitSettingsDoc& settings) override {
    std::lock_guard lock(mu);
    ++upserts;
    if (fail_writes) throw Error::Unavailable("store down");
    doc = settings;
  }

  std::mutex mu;
  std::optional<models::GitSettingsDoc> doc;
  int gets = 0;
  int upserts = 0;
  bool fail_reads = false;
  bool fail_writes = false;
};

// Members are built in declaration order, and the order matters: the paths are made from dir_, and
// guard_ keeps a reference to settings_, so dir_ and settings_ must be declared before what uses
// them. GoogleTest builds a new fixture for each test, so no settings, cache or files carry over.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest()
      : clock_(std::make_shared<FakeClock>()),
        guard_(settings_, clock_),
        working_(dir_.Sub("data/working")),
        production_(dir_.Sub("data/production")) {}

  // The result is merely a value; a test stores it by assigning settings_.doc, which bypasses
  // Upsert and leaves the upsert count unchanged. The clone paths are filled in whether or not
  // anything exists there.
  models::GitSettingsDoc Doc(std::string status, std::string repo_url, bool auto_configured) {
    models::GitSettingsDoc d;
    d.status = std::move(status);
    d.repoUrl = std::move(repo_url);
    d.autoConfigured = auto_configured;
    d.workingClonePath = working_;
    d.productionClonePath = production_;
    return d;
  }

  Context ctx_ = Context::Background();
  TempDir dir_;
  FakeGitSettings settings_;
  std::shared_ptr<FakeClock> clock_;
  Guard guard_;
  std::string working_;
  std::string production_;
};

TEST_F(GuardTest, AutoInitCreatesBothClonesAndReadySettings) {
  AutoInit(ctx_, settings_, working_, production_, clock_);

  GitService git;
  for (const std::string& repo : {working_, production_}) {
    EXPECT_EQ(Trim(Git(repo, "symbolic-ref HEAD")), "refs/heads/master") << repo;
    std::vector<CommitInfo> log = git.Log(repo, 10);
    ASSERT_EQ(log.size(), 1u) << repo;
    EXPECT_EQ(log[0].message, "Initial commit (auto-init)");
    EXPECT_EQ(Trim(Git(repo, "ls-files")), ".gitkeep");
    EXPECT_EQ(ReadFile(repo + "/.gitkeep"), "");
    EXPECT_EQ(Trim(Git(repo, "config core.symlinks")), "false");
  }
  EXPECT_EQ(git.GetStatus(working_).branch, "master");

  ASSERT_TRUE(settings_.doc.has_value());
  const models::GitSettingsDoc& d = *settings_.doc;
  EXPECT_EQ(d.status, "ready");
  EXPECT_EQ(d.branch, "main");
  EXPECT_EQ(d.statusMessage, "Auto-configured with local repositories");
  EXPECT_TRUE(d.autoConfigured);
  EXPECT_EQ(d.workingClonePath, working_);
  EXPECT_EQ(d.productionClonePath, production_);
  EXPECT_EQ(d.repoUrl, "");
  EXPECT_EQ(d.createdAt, clock_->Now());
  EXPECT_EQ(d.updatedAt, clock_->Now());

  GuardStatus st = guard_.Status(ctx_);
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.mode, "local");
  EXPECT_EQ(st.workingClonePath, working_);

  // A second start finds "ready" and changes nothing.
  std::string head = git.GetHeadSHA(working_);
  int upserts = settings_.upserts;
  AutoInit(ctx_, settings_, working_, production_, clock_);
  EXPECT_EQ(settings_.upserts, upserts);
  EXPECT_EQ(git.GetHeadSHA(working_), head);
}

TEST_F(GuardTest, AutoInitLeavesExternalAndReadySettingsAlone) {
  for (const char* status : {"ready", "error", "cloning", "disconnected"}) {
    settings_.doc = Doc(status, "https://git.example.com/cfg.git", false);
    int upserts = settings_.upserts;
    AutoInit(ctx_, settings_, working_, production_, clock_);
    EXPECT_EQ(settings_.upserts, upserts) << status;
    EXPECT_FALSE(fs::exists(working_)) << status;
  }
  // A local setup marked ready is left alone even with its clone absent. It is the guard that
  // turns such a document into disconnected, after which AutoInit builds the repositories again.
  settings_.doc = Doc("ready", "", true);
  AutoInit(ctx_, settings_, working_, production_, clock_);
  EXPECT_FALSE(fs::exists(working_));
}

TEST_F(GuardTest, AutoInitRecreatesAfterDisconnectAndKeepsExistingHistory) {
  // Working repository with history of its own; production missing.
  GitService git;
  EnsureGitRepo(working_);
  WriteFile(working_ + "/x.yaml", "a: 1\n");
  std::string own = git.Commit(working_, "own work", "");
  WriteFile(working_ + "/untracked.txt", "u\n");
  // Disconnected with autoConfigured and no repository URL is the state the guard leaves for a
  // lost local clone; the same status with a URL is left untouched in the test above.
  settings_.doc = Doc("disconnected", "", true);
  settings_.doc->statusMessage = std::string(kDisconnectedMessage);

  AutoInit(ctx_, settings_, working_, production_, clock_);
  // The same HEAD shows that an existing repository is adopted as it stands, without a further
  // commit.
  EXPECT_EQ(git.GetHeadSHA(working_), own);
  EXPECT_EQ(git.Log(production_, 5).size(), 1u);
  EXPECT_EQ(settings_.doc->status, "ready");
  EXPECT_EQ(settings_.doc->statusMessage, "Auto-configured with local repositories");

  // A directory with files but no repository: the files stay, untracked.
  std::string other = dir_.Sub("other");
  WriteFile(other + "/keep.txt", "k\n");
  EnsureGitRepo(other);
  EXPECT_EQ(ReadFile(other + "/keep.txt"), "k\n");
  EXPECT_EQ(Trim(Git(other, "ls-files")), ".gitkeep");
}

TEST_F(GuardTest, AutoInitFailures) {
  // A read failure other than not-found is returned and nothing is written.
  settings_.fail_reads = true;
  EXPECT_THROW(AutoInit(ctx_, settings_, working_, production_, clock_), Error);
  EXPECT_EQ(settings_.upserts, 0);
  EXPECT_FALSE(fs::exists(working_));
  settings_.fail_reads = false;

  // Unusable working paths: empty, relative and the file-system root. Each must be refused as an
  // invalid argument; ADD_FAILURE is reached when no exception came at all.
  for (std::string bad : {"", "relative/dir", "/"}) {
    try {
      AutoInit(ctx_, settings_, bad, production_, clock_);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Code::kInvalidArgument) << bad;
    }
  }

  // The production path cannot be created: the working repository made first stays.
  WriteFile(dir_.Sub("blocker"), "file, not a directory");
  // A regular file stands where the parent directory would have to be, so creating this path fails
  // even for root.
  std::string blocked = dir_.Sub("blocker/production");
  try {
    AutoInit(ctx_, settings_, working_, blocked, clock_);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // rfind with position 0 can match at index 0 or not at all, so the result 0 means the message
    // starts with this text, and the cause after it stays open.
    EXPECT_EQ(std::string(e.what()).rfind("auto-init git repo " + blocked + ": ", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(fs::exists(working_ + "/.git"));
  EXPECT_FALSE(settings_.doc.has_value());

  settings_.fail_writes = true;
  try {
    AutoInit(ctx_, settings_, working_, production_, clock_);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("auto-init: saving settings: ", 0), 0u) << e.what();
  }
}

// A clone path that is a link, or holds a .git this server did not make whole, is refused with
// the reason, left as it is, and the settings are not made "ready".
TEST_F(GuardTest, AutoInitRefusesLinksAndRepositoriesItDidNotMake) {
  const std::string elsewhere = dir_.Sub("elsewhere");
  // Makes a complete repository with one commit, so a refusal cannot be blamed on a missing HEAD
  // or commit. The identity is passed with -c so that the commit does not depend on the machine's
  // git configuration.
  auto foreign_repo = [](const std::string& dir) {
    fs::create_directories(dir);
    Git(dir, "init -q");
    WriteFile(dir + "/mine.txt", "mine\n");
    Git(dir, "add mine.txt");
    Git(dir, "-c user.name=Someone -c user.email=someone@example.com commit -q -m 'my project'");
  };
  // make prepares the disk and runs inside the loop after the clean-up, not while the table is
  // built. expected is the text that follows the path in the error message.
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"link to an empty directory",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(fs::path(working_).parent_path());
         fs::create_directory_symlink(elsewhere, working_);
       },
       "is a symbolic link"},
      {"link to a repository",
       [&] {
         foreign_repo(elsewhere);
         fs::create_directories(fs::path(working_).parent_path());
         fs::create_directory_symlink(elsewhere, working_);
       },
       "is a symbolic link"},
      {"a file", [&] { WriteFile(working_, "x"); }, "is not a directory"},
      {"gitfile",
       [&] {
         // A .git file with a gitdir line is git's own way of pointing a working tree at a
         // repository kept elsewhere, so git itself would accept this one.
         foreign_repo(elsewhere);
         WriteFile(working_ + "/.git", "gitdir: " + elsewhere + "/.git\n");
       },
       "holds a .git that is not a directory"},
      {".git link",
       [&] {
         foreign_repo(elsewhere);
         fs::create_directories(working_);
         fs::create_directory_symlink(elsewhere + "/.git", working_ + "/.git");
       },
       "holds a .git that is a symbolic link"},
      {"empty .git", [&] { fs::create_directories(working_ + "/.git"); },
       "holds a .git that is no sound repository"},
      {"no HEAD",
       [&] {
         EnsureGitRepo(working_);
         fs::remove(working_ + "/.git/HEAD");
       },
       "holds a .git that is no sound repository"},
      {"no commit",
       [&] {
         fs::create_directories(working_);
         Git(working_, "init -q");
       },
       "holds a repository whose HEAD is no commit"},
      {"working tree elsewhere",
       [&] {
         EnsureGitRepo(working_);
         fs::create_directories(elsewhere);
         Git(working_, "config core.worktree " + elsewhere);
       },
       "holds a repository whose working tree is elsewhere"},
      {"someone else's repository", [&] { foreign_repo(working_); },
       "holds a repository this server did not create"},
  };
  // Rights are not checked for root, which may write anyway.
  if (::geteuid() != 0) {
    cases.push_back({"unwritable .git",
                     [&] {
                       EnsureGitRepo(working_);
                       // Mode 0555 keeps read and search rights but takes away write, so the
                       // repository can still be opened and examined before it is refused.
                       fs::permissions(working_ + "/.git", fs::perms(0555));
                     },
                     "holds a .git that is not writable"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (fs::exists(working_ + "/.git")) fs::permissions(working_ + "/.git", fs::perms(0755));
    fs::remove_all(dir_.Sub("data"));
    fs::remove_all(elsewhere);
    settings_.doc.reset();
    c.make();
    // Lists the paths below elsewhere, sorted because directory iteration has no fixed order. The
    // error code turns a missing directory into an empty list, as in the cases that do not create
    // it.
    auto listing = [&] {
      std::vector<std::string> names;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(elsewhere, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> elsewhere_before = listing();
    try {
      AutoInit(ctx_, settings_, working_, production_, clock_);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("auto-init git repo " + working_ + ": repository path " + working_ + " " +
                              c.expected,
                          0),
                0u)
          << msg;
    }
    EXPECT_FALSE(settings_.doc.has_value());
    EXPECT_FALSE(guard_.IsActive(ctx_));
    EXPECT_EQ(listing(), elsewhere_before);
  }
}

// What an initialisation cut short leaves (a half-made repository in a temporary directory,
// a .gitkeep without repository) is cleared away and the repository made whole.
TEST_F(GuardTest, AutoInitCompletesAfterAnInterruptedInitialisation) {
  fs::create_directories(working_ + "/.dovretan-init.tmp-0a1b2c/.git/objects");
  WriteFile(working_ + "/.dovretan-init.tmp-0a1b2c/.gitkeep", "");
  WriteFile(working_ + "/.gitkeep", "");
  AutoInit(ctx_, settings_, working_, production_, clock_);
  ASSERT_TRUE(settings_.doc.has_value());
  EXPECT_EQ(settings_.doc->status, "ready");
  EXPECT_FALSE(fs::exists(working_ + "/.dovretan-init.tmp-0a1b2c"));
  for (const std::string& repo : {working_, production_}) {
    EXPECT_EQ(Trim(Git(repo, "log --format=%s")), "Initial commit (auto-init)") << repo;
    EXPECT_EQ(Trim(Git(repo, "status --porcelain")), "") << repo;
    for (const auto& entry : fs::directory_iterator(repo)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == ".git" || name == ".gitkeep") << name;
    }
  }
}

TEST_F(GuardTest, MissingWorkingCloneDisconnects) {
  AutoInit(ctx_, settings_, working_, production_, clock_);
  EXPECT_TRUE(guard_.IsActive(ctx_));

  // The guard has ready cached from the call above. The disk check is not cached, so the loss is
  // noticed at once, with no change of the clock.
  fs::remove_all(working_ + "/.git");
  EXPECT_FALSE(guard_.IsActive(ctx_));
  EXPECT_EQ(settings_.doc->status, "disconnected");
  EXPECT_EQ(settings_.doc->statusMessage,
            "Working copy lost (pod restart). Re-run Clone & Initialize.");
  GuardStatus st = guard_.Status(ctx_);
  EXPECT_FALSE(st.active);
  EXPECT_EQ(st.mode, "local");

  // The next start re-creates the repositories and marks the settings ready again.
  AutoInit(ctx_, settings_, working_, production_, clock_);
  EXPECT_EQ(settings_.doc->status, "ready");
  // Status cached the disconnected document and AutoInit wrote to the store without telling the
  // guard, so the cache has to expire before ready is seen.
  clock_->Advance(Guard::kCacheTTL);
  EXPECT_TRUE(guard_.IsActive(ctx_));
}

TEST_F(GuardTest, DisconnectSaveIsBestEffortAndNeverOverwritesNewerSettings) {
  AutoInit(ctx_, settings_, working_, production_, clock_);
  EXPECT_TRUE(guard_.IsActive(ctx_));  // caches "ready"
  fs::remove_all(working_ + "/.git");

  // Meanwhile another writer moved the settings to an external clone in progress.
  settings_.doc = Doc("cloning", "https://git.example.com/cfg.git", false);
  EXPECT_FALSE(guard_.IsActive(ctx_));  // the cached "ready" finds the clone gone
  // The guard read the store again before saving, found cloning where it expected ready, and
  // skipped the save.
  EXPECT_EQ(settings_.doc->status, "cloning");
  EXPECT_EQ(guard_.Status(ctx_).mode, "external");

  // A failing save still answers not active.
  settings_.doc = Doc("ready", "", true);
  // The Status call above cached cloning. Without this call IsActive would stop at that status and
  // not reach the failing save.
  guard_.InvalidateCache();
  settings_.fail_writes = true;
  EXPECT_FALSE(guard_.IsActive(ctx_));
  EXPECT_EQ(settings_.doc->status, "ready");
}

TEST_F(GuardTest, StatusModes) {
  // An empty directory is enough, since the guard tests for the presence of .git and does not open
  // the repository.
  fs::create_directories(working_ + "/.git");
  // Activity and mode are decided separately: ready without a URL and without autoConfigured is
  // active yet unconfigured, while cloning with a URL is external even when autoConfigured is set,
  // because local requires an empty URL.
  struct Case {
    std::optional<models::GitSettingsDoc> doc;
    bool active;
    std::string mode;
  } cases[] = {
      {std::nullopt, false, "unconfigured"},
      {Doc("ready", "", true), true, "local"},
      {Doc("ready", "https://git.example.com/c.git", false), true, "external"},
      {Doc("error", "https://git.example.com/c.git", false), false, "external"},
      {Doc("cloning", "https://git.example.com/c.git", true), false, "external"},
      {Doc("", "https://git.example.com/c.git", false), false, "unconfigured"},
      {Doc("ready", "", false), true, "unconfigured"},
      {Doc("", "", false), false, "unconfigured"},
  };
  for (const auto& c : cases) {
    settings_.doc = c.doc;
    // The clock is not advanced here, so the previous row's document would still be served from
    // the cache.
    guard_.InvalidateCache();
    GuardStatus st = guard_.Status(ctx_);
    EXPECT_EQ(st.active, c.active) << (c.doc ? c.doc->status : "none") << " " << c.mode;
    EXPECT_EQ(st.mode, c.mode) << (c.doc ? c.doc->status : "none");
    EXPECT_EQ(st.workingClonePath, c.doc ? working_ : "");
  }
  // A store failure reads as unconfigured and inactive.
  guard_.InvalidateCache();
  settings_.fail_reads = true;
  GuardStatus st = guard_.Status(ctx_);
  EXPECT_FALSE(st.active);
  EXPECT_EQ(st.mode, "unconfigured");
  EXPECT_EQ(guard_.GetSettings(ctx_), nullptr);
}

TEST_F(GuardTest, SettingsCacheLastsFiveSeconds) {
  fs::create_directories(working_ + "/.git");
  // Absence is not cached.
  EXPECT_EQ(guard_.GetSettings(ctx_), nullptr);
  EXPECT_EQ(guard_.GetSettings(ctx_), nullptr);
  EXPECT_EQ(settings_.gets, 2);

  settings_.doc = Doc("ready", "", true);
  auto first = guard_.GetSettings(ctx_);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(guard_.IsActive(ctx_));
  EXPECT_EQ(guard_.GetSettings(ctx_), first);  // the same shared object
  // Two absent reads plus one that filled the cache; IsActive and the last GetSettings added none.
  EXPECT_EQ(settings_.gets, 3);

  settings_.doc->status = "error";
  clock_->Advance(Guard::kCacheTTL - std::chrono::milliseconds(1));
  EXPECT_TRUE(guard_.IsActive(ctx_));  // still the cached "ready"
  EXPECT_EQ(settings_.gets, 3);
  // Exactly five seconds after the fill the cache has expired, since it is valid while now is
  // strictly before the expiry: at 4.999 s it is served, at 5.000 s the store is read again.
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(guard_.IsActive(ctx_));  // read again: "error"
  EXPECT_EQ(settings_.gets, 4);
  EXPECT_EQ(first->status, "ready");  // the shared object never changed

  // A failing read keeps the cached document unchanged and is not cached itself.
  clock_->Advance(Guard::kCacheTTL);
  settings_.fail_reads = true;
  EXPECT_EQ(guard_.GetSettings(ctx_), nullptr);
  EXPECT_EQ(guard_.GetSettings(ctx_), nullptr);
  EXPECT_EQ(settings_.gets, 6);
}

// Start-up with the embedded store: auto-init, readiness, and a vanished working clone.
TEST(GuardBoltTest, AutoInitAndDisconnectWithTheEmbeddedStore) {
  TempDir dir;
  Context ctx = Context::Background();
  auto clock = std::make_shared<FakeClock>();
  auto ds = store::bolt::NewBoltStore(dir.Sub("db/dovretan.db"),
                                      {store::bolt::WithExpiryInterval(Duration::zero())});
  // Declared after ds and so destroyed before it, as the guard keeps a reference to the store's
  // settings.
  std::shared_ptr<Guard> guard = NewGuard(*ds, clock);
  std::string working = dir.Sub("config/working");
  std::string production = dir.Sub("config/production");
  // The guard finds no document here and does not remember that, so the Status call after AutoInit
  // sees ready without a cache drop or a clock advance.
  EXPECT_FALSE(guard->IsActive(ctx));
  EXPECT_EQ(guard->Status(ctx).mode, "unconfigured");

  AutoInit(ctx, *ds, working, production, clock);
  // Naming master makes git fail if that branch does not exist, and the Git helper turns a
  // non-zero exit into a test failure.
  EXPECT_EQ(Trim(Git(working, "log --format=%s master")), "Initial commit (auto-init)");
  EXPECT_EQ(Trim(Git(production, "log --format=%s master")), "Initial commit (auto-init)");
  models::GitSettingsDoc stored = ds->GitSettings().Get(ctx);
  EXPECT_EQ(stored.status, "ready");
  EXPECT_EQ(stored.branch, "main");
  EXPECT_EQ(stored.statusMessage, "Auto-configured with local repositories");
  EXPECT_TRUE(stored.autoConfigured);
  GuardStatus st = guard->Status(ctx);
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.mode, "local");
  EXPECT_EQ(st.workingClonePath, working);

  fs::remove_all(working + "/.git");
  EXPECT_FALSE(guard->IsActive(ctx));
  stored = ds->GitSettings().Get(ctx);
  EXPECT_EQ(stored.status, "disconnected");
  EXPECT_EQ(stored.statusMessage, "Working copy lost (pod restart). Re-run Clone & Initialize.");
  EXPECT_FALSE(guard->Status(ctx).active);
  ds->Close(ctx);
}

}  // namespace
}  // namespace dovretan::gitops
