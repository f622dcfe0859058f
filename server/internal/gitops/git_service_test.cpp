#include "server/internal/gitops/git_service.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/testing.h"
#include "server/internal/gitops/git_internal.h"
#include "server/internal/gitops/git_test_util.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/logging/logging.h"

namespace dovretan::gitops {
namespace {

using testing::Git;
using testing::InitRepo;
using testing::ReadFile;
using testing::TempDir;
using testing::Trim;
using testing::WriteFile;

namespace fs = std::filesystem;

using dovretan::testing::CodeOf;

template <typename F>
std::string MessageOf(F&& f) {
  return dovretan::testing::ErrorOf(std::forward<F>(f)).what();
}

bool IsHex40(const std::string& s) { return RE2::FullMatch(s, "[0-9a-f]{40}"); }

class GitServiceTest : public ::testing::Test {
 protected:
  GitServiceTest() : git_(GitServiceOptions{.allowLocalRemotes = true}) {}

  // A repository with one committed file "a.txt".
  std::string MakeRepo(const std::string& name, const std::string& branch = "main") {
    std::string path = dir_.Sub(name);
    InitRepo(path, branch);
    WriteFile(path + "/a.txt", "one\n");
    git_.Commit(path, "first", "");
    return path;
  }

  TempDir dir_;
  GitService git_;
};

TEST(BuildAuthTest, Table) {
  struct Case {
    std::string url, token;
    bool has;
    std::string user;
  } cases[] = {
      {"https://github.com/acme/cfg.git", "", false, ""},
      {"https://github.com/acme/cfg.git", "tok", true, "x-access-token"},
      {"https://api.github.com:443/x", "tok", true, "x-access-token"},
      {"https://gitlab.example.com/x.git", "tok", true, "oauth2"},
      {"not a url at all", "tok", true, "oauth2"},
      {"https://example.com/github.com/x", "tok", true, "oauth2"},
  };
  for (const auto& c : cases) {
    auto auth = BuildAuth(c.url, c.token);
    ASSERT_EQ(auth.has_value(), c.has) << c.url;
    if (auth) {
      EXPECT_EQ(auth->username, c.user) << c.url;
      EXPECT_EQ(auth->password, c.token);
    }
  }
}

TEST(RedactURLTest, Table) {
  EXPECT_EQ(RedactURL("https://user:secret@host.example/repo.git"),
            "https://host.example/repo.git");
  EXPECT_EQ(RedactURL("https://user@host.example/repo"), "https://host.example/repo");
  EXPECT_EQ(RedactURL("https://host.example/a@b"), "https://host.example/a@b");
  EXPECT_EQ(RedactURL("/local/path"), "/local/path");
}

TEST(ValidateRemoteURLTest, Table) {
  GitService strict;
  GitService local(GitServiceOptions{.allowLocalRemotes = true});
  struct Case {
    std::string url, token;
    bool ok_strict, ok_local;
  } cases[] = {
      {"https://git.example.com/cfg.git", "s3cr3t-tkn", true, true},
      {"https://git.example.com/cfg.git", "", true, true},
      {"http://git.example.com/cfg.git", "", true, true},
      {"http://git.example.com/cfg.git", "s3cr3t-tkn", false, false},
      {"https://user:pw@git.example.com/cfg.git", "", false, false},
      {"file:///srv/repo.git", "", false, true},
      {"/srv/repo.git", "", false, true},
      {"ssh://git@git.example.com/cfg.git", "", false, false},
      {"git@git.example.com:cfg.git", "", false, false},
      {"git://git.example.com/cfg.git", "", false, false},
      {"", "", false, false},
      {"https:///nohost", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { strict.ValidateRemoteURL(c.url, c.token); }),
              c.ok_strict ? Code::kUnknown : Code::kInvalidArgument)
        << c.url;
    EXPECT_EQ(CodeOf([&] { local.ValidateRemoteURL(c.url, c.token); }),
              c.ok_local ? Code::kUnknown : Code::kInvalidArgument)
        << c.url;
    if (!c.token.empty()) {
      EXPECT_EQ(MessageOf([&] { strict.ValidateRemoteURL(c.url, c.token); }).find(c.token),
                std::string::npos);
    }
  }
}

TEST(RepoLocksTest, OneRecursiveLockPerPathText) {
  RepoLocks locks;
  std::recursive_mutex& a = locks.For("/srv/working");
  EXPECT_EQ(&locks.For("/srv/working"), &a);
  EXPECT_NE(&locks.For("/srv/production"), &a);
  EXPECT_NE(&locks.For("/srv/working/"), &a);  // the text as given, not normalised
  std::lock_guard outer(a);
  std::lock_guard inner(locks.For("/srv/working"));  // the same thread may take it again
  bool taken_elsewhere = true;
  std::thread([&] {
    taken_elsewhere = a.try_lock();
    if (taken_elsewhere) a.unlock();
  }).join();
  EXPECT_FALSE(taken_elsewhere);
}

// The tree service writes and stages while holding the repository's lock; the git service it
// stages through takes the same (shared, recursive) lock without deadlocking, and a commit
// afterwards records the staged file.
TEST_F(GitServiceTest, TreeWritesStageUnderTheSharedRepositoryLock) {
  const std::string repo = MakeRepo("shared");
  auto locks = std::make_shared<RepoLocks>();
  auto git = NewGitService({}, locks);
  YAMLService tree(repo, locks);
  tree.SetGitService(git);
  Value::Map group{{"name", "g"}};
  const std::string id = tree.CreateGroup(group);
  {
    // While a tree change holds the lock, the same thread may still use the git service.
    std::lock_guard held(locks->For(repo));
    StatusResult st = git->GetStatus(repo);
    ASSERT_TRUE(st.files.has_value());
    EXPECT_EQ((*st.files)[0].path, "groups/" + id + ".yaml");
  }
  git->Commit(repo, "group", "");
  EXPECT_TRUE(git->GetStatus(repo).isClean);
}

TEST_F(GitServiceTest, StatusCommitAndLog) {
  std::string repo = dir_.Sub("w");
  InitRepo(repo);

  StatusResult empty = git_.GetStatus(repo);
  EXPECT_EQ(empty.branch, "");  // no commits yet
  EXPECT_TRUE(empty.isClean);
  EXPECT_EQ(CodeOf([&] { git_.Log(repo, 5); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { git_.GetHeadSHA(repo); }), Code::kNotFound);

  WriteFile(repo + "/a.txt", "one\n");
  StatusResult st = git_.GetStatus(repo);
  EXPECT_EQ(st.changedFiles, 1);
  ASSERT_TRUE(st.files.has_value());
  EXPECT_EQ((*st.files)[0].path, "a.txt");
  EXPECT_EQ((*st.files)[0].status, "added");
  EXPECT_FALSE(st.isClean);

  std::string first = git_.Commit(repo, "  first commit\n", "Alice <alice@example.com>");
  EXPECT_TRUE(IsHex40(first)) << first;
  EXPECT_EQ(git_.GetHeadSHA(repo), first);
  EXPECT_EQ(Trim(Git(repo, "rev-parse HEAD")), first);

  // Nothing staged or changed: the system's own message.
  EXPECT_EQ(MessageOf([&] { git_.Commit(repo, "again", ""); }), "nothing to commit");

  StatusResult clean = git_.GetStatus(repo);
  EXPECT_TRUE(clean.isClean);
  EXPECT_EQ(clean.changedFiles, 0);
  EXPECT_FALSE(clean.files.has_value());
  EXPECT_EQ(clean.branch, "main");
  nlohmann::json cj = clean;
  EXPECT_TRUE(cj["files"].is_null());

  WriteFile(repo + "/a.txt", "one\ntwo\n");
  WriteFile(repo + "/sub/b.txt", "b\n");
  std::string second = git_.Commit(repo, "second", "Bob");
  fs::remove(repo + "/sub/b.txt");
  StatusResult del = git_.GetStatus(repo);
  ASSERT_TRUE(del.files.has_value());
  EXPECT_EQ((*del.files)[0].status, "deleted");
  std::string third = git_.Commit(repo, "third", "");

  std::vector<CommitInfo> log = git_.Log(repo, 10);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].sha, third);
  EXPECT_EQ(log[1].sha, second);
  EXPECT_EQ(log[2].sha, first);
  EXPECT_EQ(log[2].message, "first commit");
  EXPECT_EQ(log[2].author, "Alice");
  EXPECT_EQ(log[2].email, "alice@example.com");
  EXPECT_EQ(log[1].author, "Bob");
  EXPECT_EQ(log[1].email, GitService::kDefaultAuthorEmail);
  EXPECT_EQ(log[0].author, GitService::kDefaultAuthorName);
  EXPECT_EQ(log[0].shortSha, third.substr(0, 8));
  EXPECT_LT(std::abs((Time::Now() - log[0].date).count()),
            std::chrono::nanoseconds(std::chrono::minutes(5)).count());
  nlohmann::json lj = log[0];
  EXPECT_TRUE(RE2::FullMatch(lj["date"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))
      << lj.dump();
  for (const char* key : {"sha", "shortSha", "message", "author", "email", "date"}) {
    EXPECT_TRUE(lj.contains(key)) << key;
  }
  EXPECT_EQ(git_.Log(repo, 1).size(), 1u);
  EXPECT_EQ(git_.Log(repo, 1)[0].sha, third);
  EXPECT_TRUE(git_.Log(repo, 0).empty());
  EXPECT_TRUE(git_.Log(repo, -3).empty());

  // The git command line sees the same history and author.
  EXPECT_EQ(Trim(Git(repo, "log -1 --format=%an%x20%ae " + first)), "Alice alice@example.com");
}

TEST_F(GitServiceTest, LogFollowsFirstParentsDepthFirst) {
  std::string repo = MakeRepo("w");
  std::string base = git_.GetHeadSHA(repo);
  Git(repo, "checkout -q -b side");
  WriteFile(repo + "/side.txt", "s\n");
  std::string side = git_.Commit(repo, "side", "");
  Git(repo, "checkout -q main");
  WriteFile(repo + "/main.txt", "m\n");
  std::string main_tip = git_.Commit(repo, "main", "");
  Git(repo, "-c user.name=t -c user.email=t@t merge -q --no-ff side -m merge");
  std::string merge = git_.GetHeadSHA(repo);
  std::vector<CommitInfo> log = git_.Log(repo, 10);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].sha, merge);
  EXPECT_EQ(log[1].sha, main_tip);  // first parent first
  EXPECT_EQ(log[2].sha, base);      // depth first along the first parent
  EXPECT_EQ(log[3].sha, side);
}

TEST_F(GitServiceTest, GetDiffHeadersAndHunks) {
  std::string repo = dir_.Sub("w");
  InitRepo(repo);
  WriteFile(repo + "/new.txt", "hello\n");

  // An untracked one-line file.
  EXPECT_EQ(git_.GetDiff(repo, ""),
            "diff --git a/new.txt b/new.txt\n"
            "--- /dev/null\n"
            "+++ b/new.txt\n"
            "@@ -1 +1,2 @@\n"
            "+hello\n"
            " \n");

  std::string lines;
  for (int i = 1; i <= 10; ++i) lines += "line" + std::to_string(i) + "\n";
  WriteFile(repo + "/cfg.yaml", lines);
  WriteFile(repo + "/gone.txt", "bye\n");
  git_.Commit(repo, "base", "");
  EXPECT_EQ(git_.GetDiff(repo, ""), "");

  std::string changed = lines;
  changed.replace(changed.find("line5\n"), 6, "LINE5\n");
  WriteFile(repo + "/cfg.yaml", changed);
  fs::remove(repo + "/gone.txt");
  std::string diff = git_.GetDiff(repo, "");
  EXPECT_EQ(diff,
            "diff --git a/cfg.yaml b/cfg.yaml\n"
            "--- a/cfg.yaml\n"
            "+++ b/cfg.yaml\n"
            "@@ -2,7 +2,7 @@\n"
            " line2\n"
            " line3\n"
            " line4\n"
            "-line5\n"
            "+LINE5\n"
            " line6\n"
            " line7\n"
            " line8\n"
            "diff --git a/gone.txt b/gone.txt\n"
            "--- a/gone.txt\n"
            "+++ /dev/null\n"
            "@@ -1,2 +1 @@\n"
            "-bye\n"
            " \n");

  // Only the exact path is kept; a directory name matches nothing.
  EXPECT_EQ(git_.GetDiff(repo, "gone.txt").rfind("diff --git a/gone.txt", 0), 0u);
  WriteFile(repo + "/dir/x.txt", "x\n");
  EXPECT_EQ(git_.GetDiff(repo, "dir"), "");
  EXPECT_NE(git_.GetDiff(repo, "dir/x.txt"), "");
}

TEST_F(GitServiceTest, StagedContentEqualToHeadAfterResetFile) {
  std::string repo = MakeRepo("w");
  WriteFile(repo + "/a.txt", "changed\n");
  git_.StagePath(repo, "a.txt");
  git_.ResetFile(repo, "a.txt");
  EXPECT_EQ(ReadFile(repo + "/a.txt"), "one\n");
  StatusResult st = git_.GetStatus(repo);
  ASSERT_TRUE(st.files.has_value());
  EXPECT_EQ((*st.files)[0].status, "modified");
  EXPECT_EQ(git_.GetDiff(repo, ""), "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n\n");
  EXPECT_EQ(MessageOf([&] { git_.Commit(repo, "x", ""); }), "nothing to commit");
}

TEST_F(GitServiceTest, GetCommitDiff) {
  std::string repo = dir_.Sub("w");
  InitRepo(repo);
  WriteFile(repo + "/a.txt", "one\n");
  WriteFile(repo + "/d/b.txt", "b\n");
  std::string first = git_.Commit(repo, "first", "");
  WriteFile(repo + "/a.txt", "one\ntwo\n");
  std::string second = git_.Commit(repo, "second", "");

  EXPECT_EQ(git_.GetCommitDiff(repo, first), "+++ a.txt\n+++ d/b.txt\n");
  std::string patch = git_.GetCommitDiff(repo, second);
  EXPECT_NE(patch.find("diff --git a/a.txt b/a.txt\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("--- a/a.txt\n+++ b/a.txt\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("@@ -1 +1,2 @@\n one\n+two\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("\nindex "), std::string::npos) << patch;

  std::string abbreviated = MessageOf([&] { git_.GetCommitDiff(repo, second.substr(0, 8)); });
  EXPECT_EQ(abbreviated.rfind("commit not found: ", 0), 0u) << abbreviated;
  EXPECT_EQ(CodeOf([&] { git_.GetCommitDiff(repo, "zz"); }), Code::kNotFound);
}

TEST_F(GitServiceTest, StagePathAdditionsChangesAndRemovals) {
  std::string repo = MakeRepo("w");
  WriteFile(repo + "/collectors/c1/collector.yaml", "a: 1\n");
  WriteFile(repo + "/collectors/c1/extra.yaml", "b: 1\n");
  git_.StagePath(repo, "collectors/c1/collector.yaml");
  EXPECT_EQ(Git(repo, "diff --cached --name-status"), "A\tcollectors/c1/collector.yaml\n");
  git_.StagePath(repo, "collectors/c1");  // a directory: everything below it
  EXPECT_EQ(Git(repo, "diff --cached --name-status"),
            "A\tcollectors/c1/collector.yaml\nA\tcollectors/c1/extra.yaml\n");
  git_.Commit(repo, "add c1", "");

  fs::remove(repo + "/collectors/c1/extra.yaml");
  git_.StagePath(repo, "collectors/c1/extra.yaml");
  EXPECT_EQ(Git(repo, "diff --cached --name-status"), "D\tcollectors/c1/extra.yaml\n");
  git_.Commit(repo, "rm extra", "");

  fs::remove_all(repo + "/collectors/c1");  // a removed directory
  git_.StagePath(repo, "collectors/c1");
  EXPECT_EQ(Git(repo, "diff --cached --name-status"), "D\tcollectors/c1/collector.yaml\n");
  git_.StagePath(repo, "never/existed.yaml");  // nothing to remove: fine

  for (std::string bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a"}) {
    EXPECT_EQ(CodeOf([&] { git_.StagePath(repo, bad); }), Code::kInvalidArgument) << bad;
  }
  EXPECT_EQ(CodeOf([&] { git_.StagePath("", "a.txt"); }), Code::kInvalidArgument);
  EXPECT_EQ(CodeOf([&] { git_.StagePath(dir_.Sub("nope"), "a.txt"); }), Code::kNotFound);
}

TEST_F(GitServiceTest, ResetFileAndResetAll) {
  std::string repo = MakeRepo("w");
  WriteFile(repo + "/a.txt", "edited\n");
  WriteFile(repo + "/new.txt", "n\n");
  git_.ResetFile(repo, "a.txt");
  EXPECT_EQ(ReadFile(repo + "/a.txt"), "one\n");
  git_.ResetFile(repo, "new.txt");  // HEAD lacks it: deleted
  EXPECT_FALSE(fs::exists(repo + "/new.txt"));
  EXPECT_EQ(CodeOf([&] { git_.ResetFile(repo, "new.txt"); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { git_.ResetFile(repo, "../outside"); }), Code::kInvalidArgument);
  EXPECT_EQ(CodeOf([&] { git_.ResetFile(repo, "/etc/hosts"); }), Code::kInvalidArgument);

  // ResetFile never writes through a symlink placed at the file's path.
  WriteFile(dir_.Sub("victim.txt"), "keep\n");
  fs::remove(repo + "/a.txt");
  fs::create_symlink(dir_.Sub("victim.txt"), repo + "/a.txt");
  git_.ResetFile(repo, "a.txt");
  EXPECT_EQ(ReadFile(dir_.Sub("victim.txt")), "keep\n");
  EXPECT_FALSE(fs::is_symlink(repo + "/a.txt"));
  EXPECT_EQ(ReadFile(repo + "/a.txt"), "one\n");

  WriteFile(repo + "/a.txt", "edited\n");
  WriteFile(repo + "/staged.txt", "s\n");
  git_.StagePath(repo, "staged.txt");
  git_.ResetAll(repo);
  EXPECT_EQ(ReadFile(repo + "/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(repo + "/staged.txt"));
  EXPECT_TRUE(git_.GetStatus(repo).isClean);
}

TEST_F(GitServiceTest, LocalSyncAndCheckout) {
  std::string working = MakeRepo("working", "master");
  std::string production = dir_.Sub("production");
  InitRepo(production, "master");
  WriteFile(production + "/.gitkeep", "");
  git_.Commit(production, "unrelated root", "");

  std::string first = git_.GetHeadSHA(working);
  WriteFile(working + "/b.txt", "pending\n");  // uncommitted: LocalSync commits it
  git_.LocalSync(working, production);
  std::string synced = git_.GetHeadSHA(working);
  EXPECT_NE(synced, first);
  EXPECT_EQ(git_.Log(working, 1)[0].message, "dovretan local-sync auto-commit");
  EXPECT_EQ(git_.GetHeadSHA(production), synced);
  EXPECT_EQ(ReadFile(production + "/b.txt"), "pending\n");
  EXPECT_FALSE(fs::exists(production + "/.gitkeep"));
  EXPECT_EQ(Git(production, "remote"), "");
  EXPECT_EQ(ReadFile(production + "/.git/config").find("_dovretan_local_sync"), std::string::npos);
  EXPECT_EQ(Git(production, "for-each-ref refs/remotes"), "");
  EXPECT_TRUE(git_.GetStatus(production).isClean);

  // A second run with nothing new succeeds too.
  git_.LocalSync(working, production);
  EXPECT_EQ(git_.GetHeadSHA(production), synced);
  EXPECT_EQ(Git(production, "remote"), "");

  // Rollback: production detached at the older commit with its files.
  git_.Checkout(production, first);
  EXPECT_EQ(git_.GetHeadSHA(production), first);
  EXPECT_EQ(git_.GetStatus(production).branch, "HEAD");
  EXPECT_FALSE(fs::exists(production + "/b.txt"));
  EXPECT_EQ(CodeOf([&] { git_.Checkout(production, std::string(40, 'a')); }), Code::kNotFound);

  // A failing sync (source gone) also leaves no transient remote behind.
  EXPECT_NE(CodeOf([&] { git_.LocalSync(dir_.Sub("missing"), production); }), Code::kUnknown);
  EXPECT_EQ(Git(production, "remote"), "");
  EXPECT_EQ(CodeOf([&] { git_.LocalSync("", production); }), Code::kInvalidArgument);
  EXPECT_EQ(CodeOf([&] { git_.LocalSync(production, production); }), Code::kInvalidArgument);
}

TEST_F(GitServiceTest, LocalSyncIntoRepositoryWithoutCommits) {
  std::string working = MakeRepo("working");
  std::string production = dir_.Sub("production");
  InitRepo(production);
  git_.LocalSync(working, production);
  EXPECT_EQ(git_.GetHeadSHA(production), git_.GetHeadSHA(working));
  EXPECT_EQ(ReadFile(production + "/a.txt"), "one\n");
  // A source without commits has no HEAD to publish.
  std::string empty = dir_.Sub("empty");
  InitRepo(empty);
  std::string msg = MessageOf([&] { git_.LocalSync(empty, production); });
  EXPECT_EQ(msg.rfind("LocalSync: read src HEAD: ", 0), 0u) << msg;
}

// The production clone matches the working clone exactly: same HEAD, same index entries (mode
// and blob of every path) and no tracked file that differs on disk.
void ExpectSameClone(const std::string& working, const std::string& production) {
  EXPECT_EQ(Trim(Git(production, "rev-parse HEAD")), Trim(Git(working, "rev-parse HEAD")));
  EXPECT_EQ(Git(production, "ls-files -s"), Git(working, "ls-files -s"));
  EXPECT_EQ(Git(production, "status --porcelain --untracked-files=no"), "");
}

TEST_F(GitServiceTest, LocalSyncFollowsEveryKindOfChange) {
  std::string working = MakeRepo("working", "master");
  std::string production = dir_.Sub("production");
  InitRepo(production, "master");
  for (const char* f :
       {"keep.txt", "gone.txt", "dir/x.txt", "dir/sub/y.txt", "becomes_dir", "tool.sh"}) {
    WriteFile(working + "/" + f, std::string(f) + "\n");
  }
  git_.Commit(working, "tree", "");
  git_.LocalSync(working, production);
  ExpectSameClone(working, production);

  // Changed, removed (with the directory it leaves empty), added deep below new directories, a
  // file turned into a directory and an executable bit set.
  WriteFile(working + "/a.txt", "changed\n");
  fs::remove(working + "/gone.txt");
  fs::remove_all(working + "/dir/sub");
  WriteFile(working + "/new/deep/z.txt", "z\n");
  fs::remove(working + "/becomes_dir");
  WriteFile(working + "/becomes_dir/inner.txt", "inner\n");
  fs::permissions(working + "/tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  WriteFile(production + "/untracked.txt", "mine\n");
  git_.LocalSync(working, production);
  ExpectSameClone(working, production);
  EXPECT_EQ(ReadFile(production + "/a.txt"), "changed\n");
  EXPECT_EQ(ReadFile(production + "/becomes_dir/inner.txt"), "inner\n");
  EXPECT_FALSE(fs::exists(production + "/gone.txt"));
  EXPECT_FALSE(fs::exists(production + "/dir/sub"));
  EXPECT_TRUE((fs::status(production + "/tool.sh").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
  EXPECT_EQ(ReadFile(production + "/untracked.txt"), "mine\n");  // a hard reset keeps it
  EXPECT_EQ(Trim(Git(production, "symbolic-ref HEAD")), "refs/heads/master");

  // Whatever was changed in production itself is put back, also where the working clone did
  // not change: a tracked file edited, one removed, another staged.
  WriteFile(production + "/keep.txt", "edited in production\n");
  fs::remove(production + "/dir/x.txt");
  WriteFile(production + "/staged.txt", "s\n");
  git_.StagePath(production, "staged.txt");
  WriteFile(working + "/a.txt", "changed again\n");
  git_.LocalSync(working, production);
  ExpectSameClone(working, production);
  EXPECT_EQ(ReadFile(production + "/keep.txt"), "keep.txt\n");
  EXPECT_EQ(ReadFile(production + "/dir/x.txt"), "dir/x.txt\n");

  // A detached production (left by a rollback) is moved as it is, and its files follow.
  const std::string first = Trim(Git(working, "rev-list --max-parents=0 HEAD"));
  git_.Checkout(production, first);
  WriteFile(working + "/after.txt", "after\n");
  git_.LocalSync(working, production);
  ExpectSameClone(working, production);
  EXPECT_EQ(git_.GetStatus(production).branch, "HEAD");
  EXPECT_EQ(ReadFile(production + "/after.txt"), "after\n");
}

TEST_F(GitServiceTest, CommitStagesFromOneScanAndKeepsTheIndexCaches) {
  std::string repo = MakeRepo("w");
  WriteFile(repo + "/d/one.txt", "1\n");
  WriteFile(repo + "/d/two.txt", "2\n");
  const std::string temp = AtomicTempName("half.txt");
  WriteFile(repo + "/" + temp, "half");
  git_.Commit(repo, "files", "");
  EXPECT_EQ(Trim(Git(repo, "ls-files")), "a.txt\nd/one.txt\nd/two.txt");
  // The index keeps a tree cache for the next commit.
  EXPECT_NE(ReadFile(repo + "/.git/index").find("TREE"), std::string::npos);

  // A file rewritten with the same content (new stat data) is no change.
  WriteFile(repo + "/d/one.txt", "1\n");
  EXPECT_EQ(MessageOf([&] { git_.Commit(repo, "same", ""); }), "nothing to commit");

  // A change staged earlier counts even when the working files add nothing new.
  WriteFile(repo + "/d/two.txt", "two\n");
  git_.StagePath(repo, "d/two.txt");
  const std::string sha = git_.Commit(repo, "staged", "");
  EXPECT_EQ(Trim(Git(repo, "show --format= --name-only " + sha)), "d/two.txt");

  // Changes, removals and a file replaced by a directory in one commit.
  WriteFile(repo + "/a.txt", "changed\n");
  fs::remove(repo + "/d/one.txt");
  fs::remove(repo + "/d/two.txt");
  WriteFile(repo + "/d/two.txt/inner.txt", "inner\n");
  git_.Commit(repo, "mixed", "");
  EXPECT_EQ(Trim(Git(repo, "ls-files")), "a.txt\nd/two.txt/inner.txt");
  EXPECT_EQ(Git(repo, "status --porcelain"), "?? " + temp + "\n");  // never staged
}

TEST_F(GitServiceTest, IgnoredFilesAreNeitherReportedNorCommitted) {
  std::string repo = MakeRepo("w");
  WriteFile(repo + "/.gitignore", "*.tmp\n");
  git_.Commit(repo, "ignore", "");
  WriteFile(repo + "/scratch.tmp", "x");
  EXPECT_TRUE(git_.GetStatus(repo).isClean);
  EXPECT_EQ(MessageOf([&] { git_.Commit(repo, "x", ""); }), "nothing to commit");
  EXPECT_EQ(git_.GetDiff(repo, ""), "");
}

TEST_F(GitServiceTest, LocalSyncFetchFailureRemovesTransientRemote) {
  std::string working = MakeRepo("working");
  std::string production = dir_.Sub("production");
  InitRepo(production);
  WriteFile(production + "/other.txt", "other\n");
  git_.Commit(production, "other root", "");
  // Corrupt the source's object store so that the fetch fails after the remote was added. The
  // blob corrupted is only in the history: the source's status, read before the fetch, never
  // needs it (a.txt's blob would be read whenever a.txt's timestamp looks racy to git).
  WriteFile(working + "/old.txt", "old\n");
  git_.Commit(working, "old", "");
  std::string blob = Trim(Git(working, "rev-parse HEAD:old.txt"));
  fs::remove(working + "/old.txt");
  git_.Commit(working, "drop old", "");
  fs::path obj = fs::path(working) / ".git/objects" / blob.substr(0, 2) / blob.substr(2);
  ASSERT_TRUE(fs::exists(obj));
  fs::permissions(obj, fs::perms::owner_write, fs::perm_options::add);
  WriteFile(obj.string(), "garbage");
  std::string msg = MessageOf([&] { git_.LocalSync(working, production); });
  EXPECT_EQ(msg.rfind("LocalSync: fetch from src: ", 0), 0u) << msg;
  EXPECT_EQ(Git(production, "remote"), "");
  EXPECT_EQ(Git(production, "for-each-ref refs/remotes"), "");
}

// A bare repository as the remote, seeded with one commit on main through a first clone.
class RemoteTest : public GitServiceTest {
 protected:
  void SetUp() override {
    bare_ = dir_.Sub("remote.git");
    InitRepo(bare_, "main", /*bare=*/true);
    url_ = "file://" + bare_;
    std::string seed = dir_.Sub("seed");
    InitRepo(seed);
    WriteFile(seed + "/a.txt", "one\n");
    git_.Commit(seed, "seed", "");
    Git(seed, "remote add origin " + url_);
    git_.Push(seed, "");
  }

  std::string bare_;
  std::string url_;
};

TEST_F(RemoteTest, CloneCommitPushAndPullInSecondClone) {
  std::string working = dir_.Sub("data/working");
  std::string production = dir_.Sub("data/production");
  git_.CloneRepo(url_, "main", working, "");
  git_.CloneRepo(url_, "main", production, "");
  EXPECT_EQ(ReadFile(production + "/a.txt"), "one\n");
  EXPECT_EQ(Trim(Git(working, "config user.name")), GitService::kDefaultAuthorName);
  EXPECT_EQ(Trim(Git(working, "config core.symlinks")), "false");
  EXPECT_EQ(Trim(Git(working, "remote")), "origin");
  EXPECT_EQ(git_.GetStatus(working).branch, "main");
  std::string first = git_.GetHeadSHA(working);

  WriteFile(working + "/b.txt", "two\n");
  std::string second = git_.Commit(working, "second", "");
  git_.Push(working, "");
  EXPECT_EQ(Trim(Git(bare_, "rev-parse refs/heads/main")), second);
  git_.Push(working, "");  // already up to date: fine

  git_.Pull(production, "");
  EXPECT_EQ(git_.GetHeadSHA(production), second);
  EXPECT_EQ(ReadFile(production + "/b.txt"), "two\n");
  git_.Pull(production, "");  // up to date

  // Rollback leaves production detached at the older commit; the next pull re-attaches main.
  git_.Checkout(production, first);
  EXPECT_EQ(git_.GetStatus(production).branch, "HEAD");
  EXPECT_FALSE(fs::exists(production + "/b.txt"));
  WriteFile(working + "/c.txt", "three\n");
  std::string third = git_.Commit(working, "third", "");
  git_.Push(working, "");
  git_.Pull(production, "");
  EXPECT_EQ(git_.GetStatus(production).branch, "main");
  EXPECT_EQ(git_.GetHeadSHA(production), third);
  EXPECT_EQ(Trim(Git(production, "symbolic-ref HEAD")), "refs/heads/main");
  EXPECT_TRUE(fs::exists(production + "/b.txt"));
  EXPECT_TRUE(fs::exists(production + "/c.txt"));
  EXPECT_TRUE(git_.GetStatus(production).isClean);

  // Detached with the branch named explicitly works the same.
  git_.Checkout(production, first);
  git_.Pull(production, "", "main");
  EXPECT_EQ(Trim(Git(production, "symbolic-ref HEAD")), "refs/heads/main");
  EXPECT_EQ(git_.GetHeadSHA(production), third);

  // A pull takes changes and removals; a clean clone gets just those files, one edited locally
  // gets every file back.
  for (bool edit_locally : {false, true}) {
    if (edit_locally) WriteFile(production + "/a.txt", "edited in production\n");
    WriteFile(working + "/c.txt", edit_locally ? "five\n" : "four\n");
    fs::remove(working + (edit_locally ? "/d/e.txt" : "/b.txt"));
    if (!edit_locally) WriteFile(working + "/d/e.txt", "e\n");
    git_.Commit(working, "more", "");
    git_.Push(working, "");
    git_.Pull(production, "");
    ExpectSameClone(working, production);
    EXPECT_EQ(ReadFile(production + "/a.txt"), "one\n");
    EXPECT_FALSE(fs::exists(production + "/b.txt"));
    EXPECT_EQ(fs::exists(production + "/d/e.txt"), !edit_locally);
  }
}

TEST_F(RemoteTest, PushRejectionAndDivergedPullAreConflicts) {
  std::string a = dir_.Sub("a");
  std::string b = dir_.Sub("b");
  git_.CloneRepo(url_, "main", a, "");
  git_.CloneRepo(url_, "main", b, "");
  WriteFile(a + "/x.txt", "a\n");
  git_.Commit(a, "from a", "");
  git_.Push(a, "");
  WriteFile(b + "/y.txt", "b\n");
  std::string b_tip = git_.Commit(b, "from b", "");
  EXPECT_EQ(CodeOf([&] { git_.Push(b, ""); }), Code::kConflict);  // non-fast-forward
  EXPECT_EQ(CodeOf([&] { git_.Pull(b, ""); }), Code::kConflict);  // diverged
  EXPECT_EQ(git_.GetHeadSHA(b), b_tip);                           // nothing moved
  EXPECT_EQ(ReadFile(b + "/y.txt"), "b\n");
}

TEST_F(RemoteTest, CloneRefusalsDeleteNothing) {
  // A non-empty directory that is not a clone is refused and left as it was.
  std::string occupied = dir_.Sub("occupied");
  WriteFile(occupied + "/precious.txt", "keep me\n");
  EXPECT_EQ(CodeOf([&] { git_.CloneRepo(url_, "main", occupied, ""); }), Code::kFailedPrecondition);
  EXPECT_EQ(ReadFile(occupied + "/precious.txt"), "keep me\n");

  // An existing clone stays and the clone fails.
  std::string clone = dir_.Sub("clone");
  git_.CloneRepo(url_, "main", clone, "");
  WriteFile(clone + "/local.txt", "l\n");
  std::string msg = MessageOf([&] { git_.CloneRepo(url_, "main", clone, ""); });
  EXPECT_EQ(msg.rfind("cloning: ", 0), 0u) << msg;
  EXPECT_TRUE(fs::exists(clone + "/local.txt"));

  // An empty directory is cloned into.
  std::string empty = dir_.Sub("empty");
  fs::create_directories(empty);
  git_.CloneRepo(url_, "main", empty, "");
  EXPECT_EQ(ReadFile(empty + "/a.txt"), "one\n");

  // A file at the target is refused.
  WriteFile(dir_.Sub("plainfile"), "x");
  EXPECT_EQ(CodeOf([&] { git_.CloneRepo(url_, "main", dir_.Sub("plainfile"), ""); }),
            Code::kFailedPrecondition);
  EXPECT_EQ(ReadFile(dir_.Sub("plainfile")), "x");

  struct Bad {
    std::string url, branch, path;
  } bad[] = {
      {url_, "main", "relative/path"}, {url_, "main", "/"},
      {url_, "main", "/.."},           {url_, "main", ""},
      {url_, "", dir_.Sub("n1")},      {url_, "bad..name", dir_.Sub("n2")},
      {url_, "-x y", dir_.Sub("n3")},  {"ssh://host/repo.git", "main", dir_.Sub("n4")},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(CodeOf([&] { git_.CloneRepo(c.url, c.branch, c.path, ""); }), Code::kInvalidArgument)
        << c.url << " " << c.branch << " " << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_.Sub("n1")));

  // Local remotes need the option.
  GitService strict;
  EXPECT_EQ(CodeOf([&] { strict.CloneRepo(url_, "main", dir_.Sub("n5"), ""); }),
            Code::kInvalidArgument);
  EXPECT_FALSE(fs::exists(dir_.Sub("n5")));

  // A missing branch fails and leaves no partial repository behind.
  EXPECT_NE(CodeOf([&] { git_.CloneRepo(url_, "nope", dir_.Sub("n6"), ""); }), Code::kUnknown);
  EXPECT_FALSE(fs::exists(dir_.Sub("n6") + "/.git"));
}

TEST_F(RemoteTest, CloneChecksSymlinksOutAsPlainFiles) {
  std::string seed = dir_.Sub("seed");
  fs::create_symlink("/etc/passwd", seed + "/link");
  git_.Commit(seed, "link", "");
  git_.Push(seed, "");
  std::string clone = dir_.Sub("clone");
  git_.CloneRepo(url_, "main", clone, "");
  EXPECT_FALSE(fs::is_symlink(clone + "/link"));
  EXPECT_EQ(ReadFile(clone + "/link"), "/etc/passwd");
}

TEST_F(RemoteTest, ListRemoteRefs) {
  std::vector<std::string> refs = git_.ListRemoteRefs(url_, "");
  EXPECT_NE(std::find(refs.begin(), refs.end(), "refs/heads/main"), refs.end());
  EXPECT_NE(CodeOf([&] { git_.ListRemoteRefs("file://" + dir_.Sub("none"), ""); }), Code::kUnknown);
}

TEST_F(GitServiceTest, PushAndPullWithoutRemoteFail) {
  std::string repo = MakeRepo("w");
  EXPECT_EQ(CodeOf([&] { git_.Push(repo, ""); }), Code::kFailedPrecondition);
  EXPECT_EQ(CodeOf([&] { git_.Pull(repo, ""); }), Code::kFailedPrecondition);
}

TEST_F(GitServiceTest, ConcurrentWritersOnOneRepository) {
  std::string working = MakeRepo("working");
  std::string production = MakeRepo("production");
  // A temporary file of a write under way is never staged.
  const std::string stray = working + "/" + AtomicTempName("stray.txt");
  WriteFile(stray, "half");
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> errors;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string name = "f" + std::to_string(t) + "_" + std::to_string(i) + ".txt";
        // As the tree's writers do: a temporary file beside the target, then a rename.
        WriteFileAtomic(working, name, name);
        try {
          git_.StagePath(working, name);
          if (t == 0) {
            git_.LocalSync(working, production);
          } else {
            git_.Commit(working, name, "");
          }
        } catch (const Error& e) {
          if (std::string(e.what()) != "nothing to commit") {
            std::lock_guard lock(mu);
            errors.push_back(e.what());
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  git_.LocalSync(working, production);
  EXPECT_EQ(Git(working, "log --all --name-only --format=").find(".tmp-"), std::string::npos);
  fs::remove(stray);
  EXPECT_TRUE(git_.GetStatus(working).isClean);
  EXPECT_EQ(git_.GetHeadSHA(production), git_.GetHeadSHA(working));
  EXPECT_EQ(Trim(Git(working, "ls-files")).size(), Trim(Git(production, "ls-files")).size());
}

}  // namespace
}  // namespace dovretan::gitops
